#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The one writer of the date-time text that the offline replica and the
// updater put in their records.
namespace tovek {

// A wall-clock reading together with the UTC offset it was written in.
struct OffsetDateTime {
    std::chrono::local_seconds local;
    std::uint32_t nanosecond = 0; // 0..999,999,999
    std::chrono::minutes offset{0};
};

// RFC 3339 in UTC ("2026-12-10T16:26:19.5Z"): the fraction only when it is not
// zero, without trailing zeros; none when the UTC year is outside 0..9999.
std::optional<std::string> rfc3339_utc(const OffsetDateTime& time);
std::optional<std::string> rfc3339_utc(std::chrono::system_clock::time_point time);

} // namespace tovek
