#pragma once

#include <string>
#include <string_view>

// The bits of Unicode text handling that file names and page payloads need.
// Bytes that are not valid UTF-8 are kept as they are unless a function says
// otherwise.
namespace tovek::bridge {

// `text` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// Unicode lower and upper casing (the full lower-case mapping of U+0130
// included); characters without a mapping stay.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

} // namespace tovek::bridge
