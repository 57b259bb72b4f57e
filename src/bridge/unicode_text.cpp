/*
 * Walks UTF-8 text one code point at a time: decode_at validates and reads a character, and encode
 * writes one back. Trimming, casing and repair all use decode_at. Casing and trimming pass invalid
 * bytes through unchanged, while to_valid_utf8 replaces them. Non-ASCII casing uses one C.UTF-8
 * locale created on first use and shared by all calls; if that locale is missing, the characters
 * stay as they are.
 */
#include "bridge/unicode_text.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <optional>
#include <wctype.h>

namespace tovek::bridge {
namespace {

struct CodePoint {
    char32_t value;
    std::size_t length; // bytes taken; 0 when the bytes at the position are not valid UTF-8
};

// Requires pos < text.size(). Rejects stray continuation bytes, truncated or broken sequences,
// overlong forms, surrogates and values past U+10FFFF. For example, C0 80 builds value 0, which is
// below the two-byte minimum 0x80, so it is refused.
CodePoint decode_at(std::string_view text, std::size_t pos)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {0, 0};
    }
    if (pos + length > text.size())
        return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80)
            return {0, 0};
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {0, 0};
    return {value, length};
}

// Expects a valid scalar value, as decode_at and the locale mappings give. The branch picks the
// shortest form; for example, U+00E9 becomes the two bytes C3 A9.
void encode(char32_t value, std::string& out)
{
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the white-space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end)
{
    // Steps back one to four bytes and takes the first start that decodes to exactly the bytes up
    // to end. For U+3000, the starts one and two bytes back are continuation bytes and fail, so
    // the three-byte start wins.
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        auto cp = decode_at(text, end - length);
        if (cp.length == length)
            return is_white_space(cp.value) ? length : 0;
    }
    return 0;
}

// The C.UTF-8 locale's case tables; the process locale may be anything.
locale_t utf8_locale()
{
    // newlocale gives a null locale when C.UTF-8 is unavailable; the casing lambdas check for that
    // and keep the character.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

template<typename Map>
std::string map_code_points(std::string_view text, Map map)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        auto cp = decode_at(text, pos);
        // An invalid byte is copied as it is and the walk moves on by one byte, so later valid
        // characters are still mapped.
        if (cp.length == 0) {
            out.push_back(text[pos]);
            ++pos;
            continue;
        }
        map(cp.value, out);
        pos += cp.length;
    }
    return out;
}

} // namespace

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto cp = decode_at(text, begin);
        // An invalid byte ends the leading trim just as a non-space character does.
        if (cp.length == 0 || !is_white_space(cp.value))
            break;
        begin += cp.length;
    }
    std::size_t end = text.size();
    // Stopping at begin keeps the trailing scan from crossing into space already trimmed, so
    // all-space text gives an empty view.
    while (end > begin) {
        auto length = white_space_before(text, end);
        if (length == 0)
            break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text)
{
    return map_code_points(text, [](char32_t c, std::string& out) {
        if (c == 0x130) {
            // The one character whose full lower-case form is two characters.
            out += "i\xCC\x87";
            return;
        }
        // ASCII is cased directly, so these characters never depend on the locale.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            return;
        }
        auto locale = utf8_locale();
        encode(locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)) : c, out);
    });
}

std::string to_upper(std::string_view text)
{
    return map_code_points(text, [](char32_t c, std::string& out) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
            return;
        }
        auto locale = utf8_locale();
        encode(locale ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale)) : c, out);
    });
}

std::string to_valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        auto cp = decode_at(text, pos);
        if (cp.length == 0) {
            // Each invalid byte becomes its own U+FFFD, so two bad bytes in a row give two
            // replacement characters.
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(text.substr(pos, cp.length));
            pos += cp.length;
        }
    }
    return out;
}

} // namespace tovek::bridge
