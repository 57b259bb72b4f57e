#pragma once

#include <string_view>

namespace tovek {

// Compares two texts with ASCII letters folded to lower case, as HTTP header
// names and tokens are compared; other bytes must match exactly.
constexpr bool ascii_iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace tovek
