/*
 * ArgReader looks a key up first among the large strings, where the last entry under that key
 * wins, and then in the JSON object. Each typed reader turns what it finds into its type, or into
 * the missing or invalid rejection text that names the key and the command. take_text moves the
 * string out of whichever store holds it, so it needs a reader built over a changeable payload and
 * changeable texts. parse_uuid turns any of its accepted spellings into lower-case hyphenated
 * text.
 */
#include "calls/args.h"

#include "common/json_record.h"

#include <fmt/format.h>

namespace tovek::calls {
namespace {

// The kind of a JSON value as reasons name it. Never the value itself: the
// reason may reach the log, and a page's argument may hold a token.
std::string describe(const nlohmann::json& value) { return json::kind_name(value); }

// The large string under `key`; a key sent twice holds its last value.
template<typename Texts>
auto* last_text(Texts* texts, std::string_view key)
{
    // The result points at the pair's second member, so it is const for a const list and writable
    // for take_text's list; a null list gives null.
    decltype(&texts->back().second) found = nullptr;
    if (!texts)
        return found;
    // Walking from the back returns the later of two entries sent under the same key, and the walk
    // stops at the first match.
    for (auto it = texts->rbegin(); it != texts->rend() && !found; ++it) {
        if (it->first == key)
            found = &it->second;
    }
    return found;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

} // namespace

ArgReader::ArgReader(std::string_view command, const nlohmann::json& payload)
    : m_command(command)
    , m_payload(payload)
{
}

ArgReader::ArgReader(std::string_view command, const nlohmann::json& payload, const platform::LargeTexts& texts)
    : m_command(command)
    , m_payload(payload)
    , m_texts(&texts)
{
}

ArgReader::ArgReader(std::string_view command, nlohmann::json& payload)
    : m_command(command)
    , m_payload(payload)
    , m_changeable(&payload)
{
}

ArgReader::ArgReader(std::string_view command, nlohmann::json& payload, platform::LargeTexts& texts)
    : m_command(command)
    , m_payload(payload)
    , m_texts(&texts)
    , m_changeable(&payload)
    , m_changeable_texts(&texts)
{
}

ArgReader::Found ArgReader::find(std::string_view key) const
{
    // A large string shadows whatever the JSON payload holds under the same key, even a non-string
    // value.
    if (const auto* text = last_text(m_texts, key))
        return {text, nullptr};
    // An array or scalar payload has no keys, so every key is missing.
    if (!m_payload.is_object())
        return {};
    auto it = m_payload.find(key);
    return it == m_payload.end() ? Found{} : Found{nullptr, &*it};
}

Error ArgReader::missing(std::string_view key) const
{
    return make_error(fmt::format("command {} missing required key {}", m_command, key));
}

Error ArgReader::invalid(std::string_view key, std::string_view reason) const
{
    return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason));
}

Result<ArgReader::Found> ArgReader::string_value(std::string_view key) const
{
    auto value = find(key);
    if (!value)
        return missing(key);
    // A large string is always a string, so only the JSON side needs the type check.
    if (value.json && !value.json->is_string())
        return invalid(key, fmt::format("invalid type: {}, expected a string", describe(*value.json)));
    return value;
}

Result<std::string> ArgReader::string(std::string_view key) const
{
    ASSIGN_OR_RETURN(auto value, string_value(key));
    if (value.text)
        return std::string(value.text->view());
    return value.json->get<std::string>();
}

Result<platform::PayloadText> ArgReader::take_text(std::string_view key)
{
    // Readers built over a const payload have no changeable pointer, and taking from them is
    // refused here.
    verify(m_changeable != nullptr);
    ASSIGN_OR_RETURN(auto value, string_value(key));
    if (value.text) {
        verify(m_changeable_texts != nullptr);
        // m_texts and m_changeable_texts point at the same list, so the entry string_value found
        // is found again here and the pointer is not null.
        return std::move(*last_text(m_changeable_texts, key));
    }
    // No large string exists under the key, so string_value found it in the JSON object and this
    // find does not give end().
    return platform::PayloadText(std::move(m_changeable->find(key)->get_ref<std::string&>()));
}

Result<std::uint64_t> ArgReader::u64(std::string_view key) const
{
    auto found = find(key);
    if (!found)
        return missing(key);
    // A large string is never a number.
    if (found.text)
        return invalid(key, "invalid type: string, expected u64");
    const auto* value = found.json;
    // Parsed non-negative integers are held as unsigned, so a signed value is accepted only when
    // it is at least 0; -3 is refused as negative, and 2.5 as the wrong type.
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
    auto found = find(key);
    if (!found)
        return missing(key);
    if (found.json && !found.json->is_string())
        return invalid(key, fmt::format("invalid type: {}, expected a UUID string", describe(*found.json)));
    auto parsed = parse_uuid(found.text ? found.text->view() : std::string_view(found.json->get_ref<const std::string&>()));
    if (!parsed)
        return invalid(key, "invalid value: string, expected a UUID string");
    return *parsed;
}

Result<std::optional<bool>> ArgReader::optional_bool(std::string_view key) const
{
    auto found = find(key);
    // Only a JSON null counts as absent; a large string under the key is refused below as the
    // wrong type.
    if (!found || (found.json && found.json->is_null()))
        return std::optional<bool>{};
    if (found.text)
        return invalid(key, "invalid type: string, expected a boolean");
    if (!found.json->is_boolean())
        return invalid(key, fmt::format("invalid type: {}, expected a boolean", describe(*found.json)));
    return std::optional<bool>{found.json->get<bool>()};
}

std::optional<std::string> parse_uuid(std::string_view text)
{
    // The "urn:uuid:" prefix is 9 characters; the braced form must be exactly 38 long, leaving the
    // 36 characters between the braces.
    if (text.starts_with("urn:uuid:"))
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);

    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Hyphens must sit at positions 8, 13, 18 and 23 and nowhere else, the 8-4-4-4-12
            // grouping.
            bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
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
    // Any non-hex digit refuses the text; upper-case letters are folded so the output is always
    // lower case.
    for (auto& c : hex) {
        if (!is_hex(c))
            return std::nullopt;
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // The 32 digits are regrouped as 8-4-4-4-12, so "{0123ABCD-...}" and its bare 32-digit form
    // give the same text.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string missing_state_text(std::string_view command, std::string_view input)
{
    return fmt::format("state not managed for field `{}` on command `{}`", input, command);
}

} // namespace tovek::calls
