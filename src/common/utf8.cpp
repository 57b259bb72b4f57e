/*
 * Two checks over byte strings: whether all bytes are ASCII and whether the bytes are well-formed
 * UTF-8. Both start from ascii_prefix, which skips long ASCII runs a word at a time, so the
 * validator only does byte-by-byte work where a multi-byte sequence begins and then returns to the
 * fast skip.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace tovek {
namespace {

// The length of the run of ASCII bytes at the start of `text`. A file's
// base64 is megabytes of ASCII: it is stepped over 32 bytes at a time.
std::size_t ascii_prefix(std::string_view text)
{
    // Each byte's top bit; a word ANDed with this is non-zero exactly when one of its eight bytes
    // is 0x80 or above.
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    const char* data = text.data();
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (; i + 32 <= n; i += 32) {
        std::uint64_t words[4];
        // memcpy reads the bytes at any alignment, which a pointer cast to uint64_t would not
        // allow.
        std::memcpy(words, data + i, sizeof(words));
        if (((words[0] | words[1] | words[2] | words[3]) & high_bits) != 0)
            break;
    }
    // Entered after the 32-byte loop stops, on a non-ASCII block or a short tail, so the exact
    // position is narrowed to an 8-byte word, then to a byte below.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof(word));
        if ((word & high_bits) != 0)
            break;
    }
    while (i < n && static_cast<unsigned char>(data[i]) < 0x80)
        ++i;
    return i;
}

} // namespace

bool is_ascii(std::string_view text) { return ascii_prefix(text) == text.size(); }

bool is_valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    auto continuation = [&](std::size_t at) { return at < n && (byte(at) & 0xC0) == 0x80; };

    while (i < n) {
        i += ascii_prefix(text.substr(i));
        if (i >= n)
            break;
        unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        // For example, E0 80 80 (an overlong form) is refused because E0 raises the second byte's
        // floor to A0.
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        // C0 and C1 only start overlong two-byte forms, so they fall with stray continuation bytes
        // (80 to BF) and F5 to FF into the refusal below.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0; // overlong
            else if (c == 0xED)
                high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90; // overlong
            else if (c == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // Also refuses a lead byte at the very end of the text (a truncated sequence).
        if (i + 1 >= n || byte(i + 1) < low || byte(i + 1) > high)
            return false;
        // Starts at 2 because the second byte was range-checked above; later bytes need only be
        // continuations.
        for (std::size_t k = 2; k < length; ++k) {
            if (!continuation(i + k))
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace tovek
