#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovek {

// An unsigned 64-bit decimal of ASCII digits after at most one leading "+"
// (leading zeros allowed), as a Content-Length or a count in a result line is
// written; none for anything else or a value past 2^64 - 1.
constexpr std::optional<std::uint64_t> plus_decimal(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Whether a header line still ends in its line break when it is trimmed.
enum class LineEnd { Removed, Present };

// A header name or value without the spaces and tabs around it; with
// LineEnd::Present also without the carriage returns and line feeds that a
// header callback still sees at the end of the line.
constexpr std::string_view trim_header_text(std::string_view text, LineEnd line_end = LineEnd::Removed)
{
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    auto trailing = [&](char c) { return space(c) || (line_end == LineEnd::Present && (c == '\r' || c == '\n')); };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && trailing(text.back()))
        text.remove_suffix(1);
    return text;
}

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
