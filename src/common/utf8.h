#pragma once

#include <string_view>

namespace tovek {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogate
// code points, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// True when every byte of `text` is ASCII (below 0x80).
bool is_ascii(std::string_view text);

} // namespace tovek
