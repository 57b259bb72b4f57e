#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tovek::updater {

// The RFC 3339 text of `time` in UTC ("2026-12-10T16:26:19Z", fractions of a
// second without trailing zeros: "…19.5Z"), or none when the year lies
// outside 0 to 9999.
std::optional<std::string> rfc3339_utc(std::chrono::system_clock::time_point time);

} // namespace tovek::updater
