/*
 * Parses version text into its three numbers, its pre-release and its build part, and orders two
 * parsed versions. Parsing splits off the build part at the first "+", then the pre-release at the
 * first "-" of what remains, and checks each piece with the helpers below. Comparison walks the
 * numbers first, then the dot-separated identifiers one at a time.
 */
#include "common/semver.h"

#include <algorithm>
#include <charconv>

namespace tovek {
namespace {

bool is_digits(std::string_view text)
{
    // An empty text is not digits, so an empty identifier is never read as a number.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::uint64_t> version_number(std::string_view text, const char* which)
{
    std::uint64_t value = 0;
    // A leading zero is refused unless the part is "0" alone, so "01" fails. Past 2^64 − 1
    // from_chars fails too, which gives the same error naming the part.
    if (is_digits(text) && (text.size() == 1 || text[0] != '0')) {
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size())
            return value;
    }
    return make_error(std::string("invalid ") + which + " version number");
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; with
// `numbers_without_leading_zero` (a pre-release) an identifier of digits only
// is a number and may not start with "0" unless it is "0", since its order is
// numeric and "01" and "1" would otherwise be two texts of one version.
bool valid_identifiers(std::string_view text, bool numbers_without_leading_zero)
{
    // An empty part after "-" or "+", as in "1.0.0-", is refused here, and an empty identifier
    // such as "a..b" or "rc." is refused at the check below.
    if (text.empty())
        return false;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty())
            return false;
        for (char c : part) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok)
                return false;
        }
        if (numbers_without_leading_zero && part.size() > 1 && part[0] == '0' && is_digits(part))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

std::string_view next_identifier(std::string_view& rest)
{
    auto dot = rest.find('.');
    auto part = rest.substr(0, dot);
    // With no dot left the rest becomes empty, which ends the caller's loop.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return part;
}

// Identifier lists in precedence order: numeric ones numerically and below
// alphanumeric ones, those in ASCII order; a shorter list of equal
// identifiers is lower.
int compare_identifiers(std::string_view a, std::string_view b)
{
    while (!a.empty() && !b.empty()) {
        auto x = next_identifier(a);
        auto y = next_identifier(b);
        bool x_number = is_digits(x);
        bool y_number = is_digits(y);
        if (x_number && y_number) {
            // Without leading zeros the longer number is the larger one.
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
            // Same length, so the byte order of the digits is their numeric order: "10" < "99".
            if (int c = x.compare(y); c != 0)
                return c < 0 ? -1 : 1;
        } else if (x_number != y_number) {
            // A number is below any alphanumeric identifier: "1" < "alpha".
            return x_number ? -1 : 1;
        } else if (int c = x.compare(y); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // All identifiers matched up to the end of the shorter list: "alpha" < "alpha.1".
    if (a.empty() && b.empty())
        return 0;
    return a.empty() ? -1 : 1;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

} // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text)
{
    SemanticVersion version;
    // The build part is cut off first, so it may hold "-": "1.0.0-rc+build-7" gives build
    // "build-7" and pre-release "rc". The pre-release is cut at the first "-", so "1.0.0-x-y"
    // gives "x-y".
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false))
            return make_error("invalid build metadata in a version");
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre_release, true))
            return make_error("invalid pre-release in a version");
        text = text.substr(0, dash);
    }
    auto first = text.find('.');
    auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return make_error("expected a version MAJOR.MINOR.PATCH");
    ASSIGN_OR_RETURN(version.major, version_number(text.substr(0, first), "major"));
    ASSIGN_OR_RETURN(version.minor, version_number(text.substr(first + 1, second - first - 1), "minor"));
    ASSIGN_OR_RETURN(version.patch, version_number(text.substr(second + 1), "patch"));
    return version;
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b)
{
    if (int c = compare_numbers(a.major, b.major))
        return c;
    if (int c = compare_numbers(a.minor, b.minor))
        return c;
    if (int c = compare_numbers(a.patch, b.patch))
        return c;
    // A version without a pre-release is above one with it: 1.0.0-rc.1 < 1.0.0.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? 1 : -1;
    // Two empty lists compare equal, so versions with neither part and equal numbers give zero.
    if (int c = compare_identifiers(a.pre_release, b.pre_release))
        return c;
    return compare_identifiers(a.build, b.build);
}

} // namespace tovek
