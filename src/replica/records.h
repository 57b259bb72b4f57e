#pragma once

#include "common/json_record.h"
#include "common/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The small records the offline replica keeps in the keychain. Writers give
// compact JSON with keys in declared order; readers accept the object form
// (every key required, repeats refused, unknown keys skipped) or the array of
// fields in declared order. UUIDs are held in the hyphenated lowercase form.
namespace tovek::replica {

// The all-zero UUID, for an identity without a company.
inline constexpr std::string_view nil_uuid = "00000000-0000-0000-0000-000000000000";

// One company of one user on one device.
struct Profile {
    std::string user_id;
    std::string device_id;
    std::string company_id;

    bool operator==(const Profile&) const = default;
};

struct Checkout {
    Profile profile;
    bool offline = false;

    bool operator==(const Checkout&) const = default;
};

struct LockedCheckout {
    Profile profile;
    std::string token;

    bool operator==(const LockedCheckout&) const = default;
};

// Ties a user and a device to the SHA-256 of the device token that was current
// at the last successful exchange with the cloud.
struct DeviceBinding {
    std::string user_id;
    std::string device_id;
    std::string digest;

    bool operator==(const DeviceBinding&) const = default;
};

// The 16 bytes of a UUID in the order its text reads; the text must already
// be in the canonical form.
std::array<std::uint8_t, 16> uuid_bytes(std::string_view canonical);

std::string to_json(const Profile& profile);
std::string to_json(const Checkout& checkout);
std::string to_json(const LockedCheckout& locked);
std::string to_json(const DeviceBinding& binding);

Result<Profile> profile_from_value(const json::Value& value);
Result<Checkout> checkout_from_value(const json::Value& value);
Result<LockedCheckout> locked_checkout_from_value(const json::Value& value);
Result<DeviceBinding> device_binding_from_value(const json::Value& value);

// Strict parse of the whole text, then the record.
Result<Profile> read_profile(std::string_view text);
Result<Checkout> read_checkout(std::string_view text);
Result<LockedCheckout> read_locked_checkout(std::string_view text);
Result<DeviceBinding> read_device_binding(std::string_view text);

} // namespace tovek::replica
