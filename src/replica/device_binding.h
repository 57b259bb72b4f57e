#pragma once

#include "common/result.h"
#include "common/session_record.h"
#include "platform/app.h"
#include "replica/records.h"

#include <optional>
#include <string>
#include <string_view>

// The device binding: the user and device of the access token tied to the
// SHA-256 of the device token that the cloud last confirmed on this computer,
// kept in "verified-device". The offline replica opens a company only for the
// binding's user and device.
namespace tovek::replica {

// The user ("sub") and device ("device") named in the session's access token;
// "sub" must be the session user's "id". `company_id` completes the profile.
Result<Profile> token_identity(const Session& session, std::string_view company_id = nil_uuid);

// The binding of `user_id`, `device_id` and the device token.
DeviceBinding binding_for(std::string_view user_id, std::string_view device_id, std::string_view device_token);

// Writes a new binding for the session's identity and the device token the
// cloud returned, on a thread of its own.
Result<void> bind_offline_boot(platform::App& app, const Session& session, const std::string& device_token);
// Blocking: writes the binding to "verified-device".
Result<void> store_device_binding(platform::App& app, const DeviceBinding& binding);

// True only when the stored binding equals the expected one; runs on a thread
// of its own.
Result<bool> check_offline_boot(platform::App& app, std::string_view user_id, std::string_view device_id, std::string_view device_token);
// Blocking: an absent or unreadable binding is false, not an error.
Result<bool> verify_device_binding(platform::App& app, const DeviceBinding& expected);

// Blocking: locks the company of `profile` (or of the selected offline
// checkout) to the signed-out user while the binding still matches the device
// token.
Result<void> lock_checkout_on_sign_out(platform::App& app, const std::optional<std::string>& device_token, const std::optional<Profile>& profile);

// Blocking: forgets the binding and the records that depend on it. Without a
// device token only "selected-checkout" and "verified-device" go; with one,
// only a binding of that token is forgotten, with the matching checkouts, and
// the device key is secured (replica/recovery/device_key.h).
Result<void> forget_device_binding(platform::App& app, const std::optional<std::string>& device_token, bool wipe);

} // namespace tovek::replica
