/*
 * Writes and reads the four keychain records. Writers build compact JSON by hand in the order of
 * the field tables, quoting strings through nlohmann's dump. Readers open a RecordView over a
 * field table whose order gives the indices passed to uuid_field, view.string and view.boolean, so
 * a table and its reader must change together. UUID fields are stored as parse_uuid returns them,
 * and errors from a nested Profile are prefixed with the outer field and struct names.
 */
#include "replica/records.h"

#include "calls/args.h"

#include <fmt/format.h>

namespace tovek::replica {
namespace {

// Each table's order fixes the indices its reader uses and the field order the writers emit.
constexpr json::Field profile_fields[] = {{"userId"}, {"deviceId"}, {"companyId"}};
constexpr json::Field checkout_fields[] = {{"profile"}, {"offline"}};
constexpr json::Field locked_checkout_fields[] = {{"profile"}, {"token"}};
constexpr json::Field device_binding_fields[] = {{"user_id"}, {"device_id"}, {"digest"}};

std::string quote(std::string_view text)
{
    // An indent of -1 gives compact output, ensure_ascii false keeps non-ASCII bytes as they are,
    // and replace swaps invalid UTF-8 for U+FFFD instead of throwing.
    return json::Value(std::string(text)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

Result<std::string> uuid_field(const json::RecordView& view, std::size_t index)
{
    ASSIGN_OR_RETURN(auto text, view.string(index));
    // The stored text is what parse_uuid returns, not the raw field text.
    auto canonical = calls::parse_uuid(text);
    if (!canonical)
        return make_error(fmt::format("invalid value: not a UUID for field `{}` of struct {}", view.field_name(index), view.struct_name()));
    return *canonical;
}

Result<Profile> nested_profile(const json::RecordView& view, std::size_t index)
{
    const auto* value = view.get(index);
    auto profile = profile_from_value(*value);
    if (!profile.ok())
        return make_error(fmt::format("{} in field `{}` of struct {}", profile.error(), view.field_name(index), view.struct_name()));
    return profile;
}

template<typename Record, typename Reader>
Result<Record> read_text(std::string_view text, Reader reader)
{
    // A text that fails the strict parse returns before the reader runs.
    ASSIGN_OR_RETURN(auto value, json::parse_strict(text));
    return reader(value);
}

// Expects the lowercase canonical form: '7' gives 7, 'a' 10 and 'f' 15.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return c - 'a' + 10;
}

} // namespace

std::array<std::uint8_t, 16> uuid_bytes(std::string_view canonical)
{
    std::array<std::uint8_t, 16> bytes{};
    std::size_t out = 0;
    // Takes two hex digits per byte and skips hyphens, so "12345678-…" gives bytes 0x12, 0x34,
    // 0x56, 0x78; the loop stops after 16 bytes or when fewer than two characters remain.
    for (std::size_t i = 0; i + 1 < canonical.size() && out < bytes.size();) {
        if (canonical[i] == '-') {
            ++i;
            continue;
        }
        bytes[out++] = static_cast<std::uint8_t>((hex_digit(canonical[i]) << 4) | hex_digit(canonical[i + 1]));
        i += 2;
    }
    return bytes;
}

std::string to_json(const Profile& profile)
{
    // Keys in the same order as profile_fields, so the output reads back through read_profile.
    return "{\"userId\":" + quote(profile.user_id) + ",\"deviceId\":" + quote(profile.device_id)
        + ",\"companyId\":" + quote(profile.company_id) + "}";
}

std::string to_json(const Checkout& checkout)
{
    return "{\"profile\":" + to_json(checkout.profile) + ",\"offline\":" + (checkout.offline ? "true" : "false") + "}";
}

std::string to_json(const LockedCheckout& locked)
{
    return "{\"profile\":" + to_json(locked.profile) + ",\"token\":" + quote(locked.token) + "}";
}

std::string to_json(const DeviceBinding& binding)
{
    return "{\"user_id\":" + quote(binding.user_id) + ",\"device_id\":" + quote(binding.device_id)
        + ",\"digest\":" + quote(binding.digest) + "}";
}

Result<Profile> profile_from_value(const json::Value& value)
{
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "Profile", profile_fields));
    Profile profile;
    // Indices 0, 1 and 2 follow profile_fields; the first failing field ends the read.
    ASSIGN_OR_RETURN(profile.user_id, uuid_field(view, 0));
    ASSIGN_OR_RETURN(profile.device_id, uuid_field(view, 1));
    ASSIGN_OR_RETURN(profile.company_id, uuid_field(view, 2));
    return profile;
}

Result<Checkout> checkout_from_value(const json::Value& value)
{
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "Checkout", checkout_fields));
    Checkout checkout;
    ASSIGN_OR_RETURN(checkout.profile, nested_profile(view, 0));
    ASSIGN_OR_RETURN(checkout.offline, view.boolean(1));
    return checkout;
}

Result<LockedCheckout> locked_checkout_from_value(const json::Value& value)
{
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "LockedCheckout", locked_checkout_fields));
    LockedCheckout locked;
    ASSIGN_OR_RETURN(locked.profile, nested_profile(view, 0));
    ASSIGN_OR_RETURN(locked.token, view.string(1));
    return locked;
}

Result<DeviceBinding> device_binding_from_value(const json::Value& value)
{
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "DeviceBinding", device_binding_fields));
    DeviceBinding binding;
    ASSIGN_OR_RETURN(binding.user_id, uuid_field(view, 0));
    ASSIGN_OR_RETURN(binding.device_id, uuid_field(view, 1));
    // The digest is taken as any string, with no UUID check.
    ASSIGN_OR_RETURN(binding.digest, view.string(2));
    return binding;
}

// Each reader strictly parses the whole text, then hands the value to its from_value function.
Result<Profile> read_profile(std::string_view text) { return read_text<Profile>(text, profile_from_value); }
Result<Checkout> read_checkout(std::string_view text) { return read_text<Checkout>(text, checkout_from_value); }
Result<LockedCheckout> read_locked_checkout(std::string_view text) { return read_text<LockedCheckout>(text, locked_checkout_from_value); }
Result<DeviceBinding> read_device_binding(std::string_view text) { return read_text<DeviceBinding>(text, device_binding_from_value); }

} // namespace tovek::replica
