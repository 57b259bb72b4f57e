#include "updater/time_text.h"

#include <fmt/format.h>

namespace tovek::updater {

std::optional<std::string> rfc3339_utc(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto nanos = time_point_cast<nanoseconds>(time);
    auto day = floor<days>(nanos);
    year_month_day date(day);
    int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999)
        return std::nullopt;
    hh_mm_ss clock(nanos - day);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    auto fraction = clock.subseconds().count();
    if (fraction != 0) {
        auto digits = fmt::format("{:09}", fraction);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + "Z";
}

} // namespace tovek::updater
