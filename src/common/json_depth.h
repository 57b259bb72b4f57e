#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tovek::json {

// Finds the first place where arrays and objects nest deeper than
// `max_depth`, looking past the contents of strings, so a caller can refuse a
// text before a recursive parser sees it. Gives the position counted from 1.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth);

} // namespace tovek::json
