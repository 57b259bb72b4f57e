#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace tovek::testing {

// A parameterised case's name built from its input, so ctest lists
// "7_https_app_tovek_sk_8443" instead of a number or a byte dump: the case's
// index (names stay unique) and the input's letters and digits, every other
// run of bytes turned into one underscore, cut at 48 characters.
inline std::string case_name(std::size_t index, std::string_view input)
{
    std::string name = std::to_string(index);
    bool gap = true;
    for (unsigned char c : input) {
        if (name.size() >= 48)
            break;
        if (std::isalnum(c) && c < 0x80) {
            if (gap)
                name += '_';
            name += static_cast<char>(c);
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

} // namespace tovek::testing
