/*
 * Parses absolute URL text into scheme, host, port and the remaining path, and derives the
 * serialized origin that the shell compares pages against. parse trims the input and reads and
 * lowercases the scheme. For http(s), ws(s) and ftp it then reads the authority: credentials are
 * only noted, the host goes through percent-decoding, lowercasing and IPv4 or IPv6
 * canonicalization, and a default port is dropped. Other schemes keep their text after the colon
 * unparsed, and a blob URL's text is parsed again when its origin is asked for. No base URL is
 * applied, so relative text fails.
 */
#include "common/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tovek::url {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c)
{
    if (is_ascii_digit(c))
        return c - '0';
    // Only called on bytes that passed is_ascii_hex, so a letter here is a-f or A-F.
    return ascii_lower(c) - 'a' + 10;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = ascii_lower(c);
    return out;
}

// Leading and trailing C0 controls and spaces go, and so do tabs and line
// breaks anywhere, as browsers do before parsing.
std::string preprocess(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char c = text[i];
        if (c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    }
    return out;
}

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file";
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only "%" followed by two hex digits decodes. "%zz", or a "%" too near the end, stays as
        // it is. Decoded bytes may be controls or non-ASCII, which parse_host then refuses.
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_forbidden_domain_byte(unsigned char c)
{
    // Checked after percent-decoding, so host text "a%25b" decodes to "a%b" and is refused.
    if (c <= 0x1F || c == 0x7F)
        return true;
    switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

std::vector<std::string_view> split_dots(std::string_view text)
{
    // Always yields at least one part: "" gives one empty part, and a trailing dot gives an empty
    // last part.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address in decimal, octal (leading zero) or hex ("0x").
// Values past 2^40 are cut short: they are refused later in any case.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    // A bare "0x" leaves no digits and reads as 0. "0" alone is decimal. "08" is octal and fails
    // on the 8.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_ascii_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Capping keeps the multiply from wrapping. Any capped value is above 2^32 − 1, the most
        // even a single part may hold, so parse_ipv4 refuses it.
        if (value > (std::uint64_t{1} << 40))
            value = std::uint64_t{1} << 40;
    }
    return value;
}

bool ends_in_number(std::string_view domain)
{
    auto parts = split_dots(domain);
    // One trailing dot is ignored, so "a.b." looks at "b".
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // A last label of plain digits counts even when it fails to parse, as octal "09" does, so the
    // host goes to parse_ipv4 and is refused there rather than kept as a name. "foo.123" fails the
    // same way, on "foo".
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
        return true;
    // Hex labels such as "0x1f" also count.
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain)
{
    auto parts = split_dots(domain);
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    if (parts.size() > 4)
        return make_error("IPv4 address with too many parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return make_error("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return make_error("IPv4 address part out of range");
    }
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return make_error("IPv4 address out of range");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input)
{
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // at() returns -1 past the end, and every test below reads -1 as end of input.
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    auto bad = [] { return make_error("invalid IPv6 address"); };

    // A leading ":" must be "::". It skips piece 0 and records piece 1 as the start of the zero
    // run; the pieces read after it are moved to the end below.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return bad();
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        // A ninth piece is refused.
        if (piece == 8)
            return bad();
        // A ":" at the start of a piece follows the one that ended the previous piece, so this is
        // "::". Only one is allowed.
        if (at(p) == ':') {
            if (compress)
                return bad();
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits make one 16-bit piece. A fifth digit ends the loop and then
        // fails at the separator check below.
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        // A "." means the digits just read begin a dotted IPv4 tail. They are reread as four
        // decimal numbers, which need the last two pieces, hence piece at most 6.
        if (at(p) == '.') {
            if (length == 0)
                return bad();
            p -= length;
            if (piece > 6)
                return bad();
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return bad();
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p))))
                    return bad();
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return bad();
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return bad();
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return bad();
            break;
        }
        // A single ":" must be followed by more input. "1:" fails, while "1::" reaches the
        // compress branch on the next turn.
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1)
                return bad();
        } else if (at(p) != -1) {
            return bad();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // The pieces read after "::" move to the end, last first, leaving zeros between them:
        // "1::2" reads [1, 0, 2, 0…] and becomes 1:0:0:0:0:0:0:2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address)
{
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // best starts at 1, so a single zero piece is never compressed, and the strict > keeps the
    // first of two equal-length runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0)
            continue;
        ignore_zero = false;
        if (compress == i) {
            // A run at the start writes "::". Elsewhere the previous piece already wrote its ":",
            // so one more makes "::". [1,0,…,0] gives "[1::]" and [0,…,0,1] gives "[::1]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        // Lowercase hex without leading zeros.
        out += fmt::format("{:x}", address[i]);
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

Result<std::string> parse_host(std::string_view input)
{
    // Bracketed text is IPv6 only and comes back bracketed in canonical form. "[" and "[]" both
    // fail.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return make_error("invalid IPv6 address");
        ASSIGN_OR_RETURN(auto address, parse_ipv6(input.substr(1, input.size() - 2)));
        return serialize_ipv6(address);
    }
    // Decoding comes before lowercasing and the checks, so escaped bytes are checked like literal
    // ones. Non-ASCII is refused, not converted.
    std::string domain = lower(percent_decode(input));
    if (domain.empty())
        return make_error("empty host");
    for (unsigned char c : domain) {
        if (c >= 0x80)
            return make_error("host with non-ASCII characters");
        if (is_forbidden_domain_byte(c))
            return make_error("forbidden character in host");
    }
    // A host ending in a number must be a whole IPv4 address, and it is returned in dotted
    // decimal.
    if (ends_in_number(domain))
        return parse_ipv4(domain);
    return domain;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view text, std::string_view scheme)
{
    if (text.empty())
        return std::optional<std::uint16_t>{};
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c))
            return make_error("invalid port");
        // The range check after each digit keeps value at most 65535 before the next multiply, so
        // the 32-bit value never wraps. Leading zeros are allowed: "0080" is 80.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return make_error("port out of range");
    }
    auto port = static_cast<std::uint16_t>(value);
    if (default_port(scheme) == port)
        return std::optional<std::uint16_t>{};
    return std::optional<std::uint16_t>{port};
}

// The authority of an http(s), ws(s) or ftp URL: credentials, host, port.
Result<void> parse_authority(std::string_view authority, Url& url)
{
    // The last "@" ends the credentials, so "a@b@host" has host "host". Only whether credentials
    // were given is kept, and "@host" counts as none.
    auto at_sign = authority.rfind('@');
    if (at_sign != std::string_view::npos) {
        url.has_credentials = at_sign > 0;
        authority.remove_prefix(at_sign + 1);
        if (authority.empty())
            return make_error("credentials without a host");
    }
    bool inside_brackets = false;
    std::size_t colon = std::string_view::npos;
    // The port colon is the first ":" outside brackets, so "[::1]:8080" splits after the "]".
    for (std::size_t i = 0; i < authority.size(); ++i) {
        char c = authority[i];
        if (c == '[')
            inside_brackets = true;
        else if (c == ']')
            inside_brackets = false;
        else if (c == ':' && !inside_brackets) {
            colon = i;
            break;
        }
    }
    auto host_text = authority.substr(0, colon);
    if (host_text.empty())
        return make_error("empty host");
    ASSIGN_OR_RETURN(url.host, parse_host(host_text));
    if (colon != std::string_view::npos) {
        ASSIGN_OR_RETURN(url.port, parse_port(authority.substr(colon + 1), url.scheme));
    }
    return {};
}

} // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

Result<Url> parse(std::string_view text)
{
    std::string input = preprocess(text);
    std::string_view view = input;

    // A scheme is a letter followed by letters, digits, "+", "-" or ".". Text with no such scheme
    // before a ":" is taken as relative and refused.
    if (view.empty() || !is_ascii_alpha(view[0]))
        return make_error("relative URL without a base");
    std::size_t colon = 1;
    while (colon < view.size() && (is_ascii_alpha(view[colon]) || is_ascii_digit(view[colon]) || view[colon] == '+' || view[colon] == '-' || view[colon] == '.'))
        ++colon;
    if (colon >= view.size() || view[colon] != ':')
        return make_error("relative URL without a base");

    Url url;
    url.scheme = lower(view.substr(0, colon));
    url.special = is_special_scheme(url.scheme);
    auto rest = view.substr(colon + 1);

    // For these schemes the text after ":" is kept raw and host and port stay unset. A blob URL
    // also keeps that text as inner, which origin() parses later.
    if (!url.special || url.scheme == "file") {
        // File URLs and non-special URLs have opaque origins; the shell needs
        // nothing from them beyond their scheme.
        url.rest = std::string(rest);
        if (url.scheme == "blob")
            url.inner = url.rest;
        return url;
    }

    // Any number of slashes or backslashes may come before the host, including none:
    // "http:example.com" reads host "example.com". Input that is all slashes, or empty, leaves no
    // host.
    std::size_t start = rest.find_first_not_of("/\\");
    if (start == std::string_view::npos)
        return make_error("empty host");
    rest.remove_prefix(start);
    // The authority ends at the first "/", "\", "?" or "#". The rest, starting with that byte, is
    // kept unnormalized.
    auto end = rest.find_first_of("/\\?#");
    RETURN_IF_ERROR(parse_authority(rest.substr(0, end), url));
    url.rest = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
    return url;
}

std::string origin(const Url& url)
{
    if (url.scheme == "blob") {
        auto inner = parse(url.inner);
        if (inner.ok() && (inner->scheme == "http" || inner->scheme == "https"))
            return origin(*inner);
        return "null";
    }
    // Hosts are already canonical and default ports already dropped, so the joined string is the
    // serialized origin.
    if (!url.special || url.scheme == "file" || !url.host)
        return "null";
    std::string out = url.scheme + "://" + *url.host;
    if (url.port)
        out += ":" + std::to_string(*url.port);
    return out;
}

std::string origin_of(std::string_view text)
{
    auto parsed = parse(text);
    // Text that fails to parse has the origin "null".
    return parsed.ok() ? origin(*parsed) : "null";
}

bool is_cloud_origin(std::string_view url, std::string_view cloud_origin)
{
    auto parsed = parse(url);
    // Only http and https count, so a blob URL on the cloud origin is refused. cloud_origin must
    // be in the same canonical form, lowercase and without a default port, because this is a plain
    // string comparison.
    if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https"))
        return false;
    return origin(*parsed) == cloud_origin;
}

} // namespace tovek::url
