#include "main/call_payload.h"

#include "common/json_depth.h"
#include "common/utf8.h"

#include <fmt/format.h>

namespace tovek::shell {
Result<CallArguments> read_call_payload(platform::RawPayload raw, std::size_t max_bytes, std::size_t max_depth)
{
    std::size_t total = raw.json.size();
    for (const auto& [key, value] : raw.strings)
        total += key.size() + value.size();
    if (total > max_bytes)
        return make_error(fmt::format("the arguments are larger than {} bytes", max_bytes));

    // Most calls carry no arguments at all.
    if (raw.strings.empty() && raw.json == "{}")
        return CallArguments{nlohmann::json::object(), {}};

    // A page's JSON writer never leaves a raw NUL in its text; the JSON
    // parser would take one for the end of its input.
    if (auto nul = raw.json.find('\0'); nul != std::string::npos)
        return make_error(fmt::format("invalid JSON: control character at byte {}", nul + 1));
    if (auto deep = json::too_deep_at(raw.json, max_depth))
        return make_error(fmt::format("the arguments nest deeper than {} levels at byte {}", max_depth, *deep));

    nlohmann::json payload;
    try {
        payload = nlohmann::json::parse(raw.json);
    } catch (const nlohmann::json::parse_error& e) {
        // The library's own text quotes the input around the fault.
        return make_error(fmt::format("invalid JSON at byte {}", e.byte));
    } catch (const nlohmann::json::exception&) {
        return make_error("invalid JSON");
    }
    std::string().swap(raw.json);
    if (!payload.is_object())
        payload = nlohmann::json::object();

    for (const auto& [key, value] : raw.strings) {
        if (!is_valid_utf8(key) || !is_valid_utf8(value.view()))
            return make_error("invalid string argument: not valid UTF-8");
    }
    return CallArguments{std::move(payload), std::move(raw.strings)};
}

} // namespace tovek::shell
