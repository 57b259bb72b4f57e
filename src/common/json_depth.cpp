/*
 * Scans the text once, counting how deeply brackets nest outside string literals, and stops at the
 * first bracket that goes past the limit.
 */
#include "common/json_depth.h"

namespace tovek::json {

std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth)
{
    std::size_t depth = 0;
    bool in_string = false;
    // Tracks backslashes so that an escaped quote does not end the string.
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            // With max_depth 1, "[[" gives position 2, the second bracket.
            if (++depth > max_depth)
                return i + 1;
            break;
        case ']':
        case '}':
            // An unmatched closing bracket leaves the count at zero instead of wrapping the
            // unsigned counter.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

} // namespace tovek::json
