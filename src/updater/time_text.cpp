#include "updater/time_text.h"

#include "replica/keys.h"

namespace tovek::updater {

// One writer of the date-time text for the replica and the updater.
std::optional<std::string> rfc3339_utc(std::chrono::system_clock::time_point time)
{
    return replica::rfc3339_utc(time);
}

} // namespace tovek::updater
