/*
 * Reads the typed arguments of one page command out of its JSON payload. Each absence or type
 * mismatch becomes an error that names the command and key and only the kind of the value.
 * parse_uuid turns each accepted UUID spelling into lowercase hyphenated form.
 */
#include "platform/args.h"

#include "common/json_record.h"

#include <fmt/format.h>

namespace tovek::platform {
namespace {

// The kind of a JSON value as reasons name it. Never the value itself: the
// reason may reach the log, and a page's argument may hold a token.
std::string describe(const nlohmann::json& value) { return json::kind_name(value); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

} // namespace

ArgReader::ArgReader(std::string_view command, const nlohmann::json& payload)
    : m_command(command)
    , m_payload(payload)
{
}

// Only this constructor, which takes a non-const payload, makes take_string usable; that call
// moves a string out instead of copying it.
ArgReader::ArgReader(std::string_view command, nlohmann::json& payload)
    : m_command(command)
    , m_payload(payload)
    , m_changeable(&payload)
{
}

const nlohmann::json* ArgReader::find(std::string_view key) const
{
    // A payload that is not an object (null, an array, a scalar) has no keys, so every lookup
    // reports the key as missing.
    if (!m_payload.is_object())
        return nullptr;
    auto it = m_payload.find(key);
    return it == m_payload.end() ? nullptr : &*it;
}

Error ArgReader::missing(std::string_view key) const
{
    return make_error(fmt::format("command {} missing required key {}", m_command, key));
}

Error ArgReader::invalid(std::string_view key, std::string_view reason) const
{
    return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason));
}

Result<const nlohmann::json*> ArgReader::string_value(std::string_view key) const
{
    const auto* value = find(key);
    if (!value)
        return missing(key);
    if (!value->is_string())
        return invalid(key, fmt::format("invalid type: {}, expected a string", describe(*value)));
    return value;
}

Result<std::string> ArgReader::string(std::string_view key) const
{
    ASSIGN_OR_RETURN(const auto* value, string_value(key));
    return value->get<std::string>();
}

Result<std::string> ArgReader::take_string(std::string_view key)
{
    verify(m_changeable != nullptr);
    // The check runs through the read-only view. Once it passes, the same key is found again
    // through the changeable pointer so the string can be moved out, which leaves the payload's
    // value moved-from.
    RETURN_IF_ERROR(string_value(key));
    return std::move(m_changeable->find(key)->get_ref<std::string&>());
}

Result<std::uint64_t> ArgReader::u64(std::string_view key) const
{
    const auto* value = find(key);
    if (!value)
        return missing(key);
    // A non-negative integer may be held as unsigned or as signed, and both are accepted. A value
    // of -1 gets the negative-value error, and 1.5 falls through to the type error.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    if (value->is_number_integer())
        return invalid(key, "invalid value: negative integer, expected u64");
    return invalid(key, fmt::format("invalid type: {}, expected u64", describe(*value)));
}

Result<std::string> ArgReader::uuid(std::string_view key) const
{
    const auto* value = find(key);
    if (!value)
        return missing(key);
    if (!value->is_string())
        return invalid(key, fmt::format("invalid type: {}, expected a UUID string", describe(*value)));
    auto parsed = parse_uuid(value->get_ref<const std::string&>());
    if (!parsed)
        return invalid(key, fmt::format("invalid value: {}, expected a UUID string", describe(*value)));
    return *parsed;
}

Result<std::optional<bool>> ArgReader::optional_bool(std::string_view key) const
{
    const auto* value = find(key);
    // An absent key and an explicit null both mean "not given". Either one yields an empty
    // optional, not an error.
    if (!value || value->is_null())
        return std::optional<bool>{};
    if (!value->is_boolean())
        return invalid(key, fmt::format("invalid type: {}, expected a boolean", describe(*value)));
    return std::optional<bool>{value->get<bool>()};
}

std::optional<std::string> parse_uuid(std::string_view text)
{
    // Accepted forms are an optional urn:uuid: prefix or enclosing braces, followed by either 36
    // characters with hyphens exactly at 8, 13, 18 and 23, or 32 bare hex digits.
    if (text.starts_with("urn:uuid:"))
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);

    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Fails when a hyphen sits elsewhere, and also when one of the four hyphen places
            // holds something else.
            if (hyphen_place != (text[i] == '-'))
                return std::nullopt;
            if (!hyphen_place)
                hex.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        hex = text;
    } else {
        return std::nullopt;
    }
    for (auto& c : hex) {
        if (!is_hex(c))
            return std::nullopt;
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // Regroups the 32 lowercase digits as 8-4-4-4-12. For example,
    // 0123456789ABCDEF0123456789ABCDEF becomes 01234567-89ab-cdef-0123-456789abcdef.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string missing_state_text(std::string_view command, std::string_view input)
{
    return fmt::format("state not managed for field `{}` on command `{}`", input, command);
}

} // namespace tovek::platform
