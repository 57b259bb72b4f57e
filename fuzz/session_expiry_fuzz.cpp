// Any expiry text the cloud may send with a session: reading it never
// overflows or crashes, and the schedule's wait always stays within its
// bounds (60-21,600 s, or 300 s when the text does not read).
#include "session/refresh.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::session;
    using namespace std::chrono;
    std::string text(reinterpret_cast<const char*>(data), size);
    auto expires = parse_rfc3339(text);
    const auto now = sys_days(year(2026) / 12 / 12) + hours(12);
    std::optional<Session> session = Session{"t", nullptr, std::nullopt, text};
    auto wait = next_refresh_wait(session, now);
    bool due = should_refresh(session, now);
    if (!expires) {
        if (wait != seconds(300) || !due)
            std::abort();
    } else if (wait < seconds(60) || wait > seconds(21600)) {
        std::abort();
    }
    return 0;
}
