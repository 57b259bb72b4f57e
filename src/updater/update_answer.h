#pragma once

#include "common/result.h"
#include "updater/update_facility.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace tovek::updater {

// The update endpoint's answer must not grow past this.
inline constexpr std::size_t max_update_answer_bytes = 1024 * 1024;

// Reads the endpoint's answer (docs/update-endpoint.md): an offer when its
// "version" is newer than `current_version`, none when it is not, an error
// when the answer is unreadable or names no usable package for
// `platform_key`. The offer's headers and time-out are left to the caller.
Result<std::optional<UpdateOffer>> read_update_answer(std::string_view body, std::string_view current_version, std::string_view platform_key);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" as UTC, or none.
std::optional<std::chrono::system_clock::time_point> parse_publication_time(std::string_view text);

} // namespace tovek::updater
