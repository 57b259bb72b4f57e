#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "platform/payload_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::calls {

// Reads a page call's arguments from its JSON payload and the large strings
// beside it, one key at a time, with the toolkit's rejection texts:
//   "command NAME missing required key KEY"
//   "invalid args `KEY` for command `NAME`: REASON"
// A large string under a key is that key's value, whatever the JSON payload
// holds there; it is read as any string value is. A payload that is not a
// JSON object has no keys of its own.
class ArgReader {
public:
    ArgReader(std::string_view command, const nlohmann::json& payload);
    ArgReader(std::string_view command, const nlohmann::json& payload, const platform::LargeTexts& texts);
    // Readers that may also take strings out of what they read.
    ArgReader(std::string_view command, nlohmann::json& payload);
    ArgReader(std::string_view command, nlohmann::json& payload, platform::LargeTexts& texts);

    Result<std::string> string(std::string_view key) const;
    // The same string, moved out instead of copied, so a large argument (a
    // file's base64) is held once and can be decoded in its own buffer; the
    // key then holds an empty string. Only for a reader that may change what
    // it reads.
    Result<platform::PayloadText> take_text(std::string_view key);
    // An unsigned 64-bit integer; negative, fractional and non-number values
    // are refused.
    Result<std::uint64_t> u64(std::string_view key) const;
    // A UUID written hyphenated, as 32 hex digits, braced or as "urn:uuid:",
    // in either letter case; given back hyphenated in lower case.
    Result<std::string> uuid(std::string_view key) const;
    // A missing key and null are both absent.
    Result<std::optional<bool>> optional_bool(std::string_view key) const;

private:
    // The value under a key: a large string or a JSON value, or neither.
    struct Found {
        const platform::PayloadText* text = nullptr;
        const nlohmann::json* json = nullptr;
        explicit operator bool() const { return text || json; }
    };

    Found find(std::string_view key) const;
    // The string value under `key`, or the rejection.
    Result<Found> string_value(std::string_view key) const;
    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view reason) const;

    std::string m_command;
    const nlohmann::json& m_payload;
    const platform::LargeTexts* m_texts = nullptr;
    nlohmann::json* m_changeable = nullptr;
    platform::LargeTexts* m_changeable_texts = nullptr;
};

// The UUID text in canonical form, or none.
std::optional<std::string> parse_uuid(std::string_view text);

// The text that rejects a call whose registered state `input` is missing.
std::string missing_state_text(std::string_view command, std::string_view input);

// The registered state a command takes as its input `input`, or the
// rejection text naming that input and the command.
template<typename T>
Result<std::shared_ptr<T>> command_state(platform::App& app, std::string_view command, std::string_view input)
{
    if (auto state = app.try_state<T>())
        return state;
    return make_error(missing_state_text(command, input));
}

} // namespace tovek::calls
