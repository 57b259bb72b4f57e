#pragma once

#include <cstdint>
#include <optional>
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

// An unsigned decimal number of ASCII digits only (no sign, no space), at
// most `max_digits` long so that it cannot overflow.
constexpr std::optional<std::uint64_t> ascii_decimal(std::string_view text, std::size_t max_digits = 18)
{
    if (text.empty() || text.size() > max_digits || max_digits > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

} // namespace tovek
