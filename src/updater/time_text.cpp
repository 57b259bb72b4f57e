#include "updater/time_text.h"

#include "common/date_time.h"

namespace tovek::updater {

// One writer of the date-time text for the replica and the updater.
std::optional<std::string> rfc3339_utc(std::chrono::system_clock::time_point time)
{
    return tovek::rfc3339_utc(time);
}

} // namespace tovek::updater
