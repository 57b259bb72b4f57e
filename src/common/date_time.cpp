/*
 * Converts a wall-clock reading with its offset to UTC and writes it as RFC 3339; the time_point
 * overload splits the time into whole seconds and nanoseconds, with offset zero, and passes them
 * on.
 */
#include "common/date_time.h"

#include <fmt/format.h>

namespace tovek {

std::optional<std::string> rfc3339_utc(const OffsetDateTime& time)
{
    using namespace std::chrono;
    if (time.nanosecond > 999'999'999)
        return std::nullopt;
    // Whole seconds keep the range wide enough for any year the caller can
    // name; the calendar is consulted only inside 0000..9999.
    auto utc = sys_seconds((time.local - time.offset).time_since_epoch());
    constexpr sys_days first = year{0} / January / 1;
    constexpr sys_days last = year{9999} / December / 31;
    // floor, not truncation, keeps instants before 1970 on their own day; for example
    // 1969-12-31T23:00 stays on December 31.
    auto day = floor<days>(utc);
    if (day < first || day > last)
        return std::nullopt;
    year_month_day date{day};
    hh_mm_ss clock{utc - day};
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
        clock.minutes().count(), clock.seconds().count());
    if (time.nanosecond != 0) {
        auto fraction = fmt::format("{:09}", time.nanosecond);
        // The loop ends because the nanosecond is not zero: 500000000 becomes "500000000", then
        // "5", giving ".5".
        while (fraction.back() == '0')
            fraction.pop_back();
        text += "." + fraction;
    }
    return text + "Z";
}

std::optional<std::string> rfc3339_utc(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto nanos = time_point_cast<nanoseconds>(time);
    // Flooring to seconds leaves a non-negative nanosecond remainder even before the epoch.
    auto seconds = floor<std::chrono::seconds>(nanos);
    return rfc3339_utc(OffsetDateTime{local_seconds(seconds.time_since_epoch()),
        static_cast<std::uint32_t>((nanos - seconds).count()), minutes{0}});
}

} // namespace tovek
