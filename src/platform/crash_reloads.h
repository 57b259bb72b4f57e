#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

// What a window does when the web process behind its page ends (a crash, or
// the engine's own limits): it reloads its page, but not without end, so a
// page that kills its web process at once does not keep the machine busy.
// Once the reloads are used up it shows its notice (page_notice.h) in place
// of the page, which says so and offers to load the page again.
namespace tovek::platform {

using CrashTime = std::chrono::steady_clock::time_point;

// At most this many reloads within any window of this length.
inline constexpr std::size_t k_max_crash_reloads = 3;
inline constexpr std::chrono::seconds k_crash_reload_period{60};

// Whether to reload at `now`, given the times of the earlier reloads.
bool should_reload_after_crash(std::span<const CrashTime> earlier_reloads, CrashTime now);

// The reloads of one window. Event-loop thread only.
class CrashReloads {
public:
    // Decides for a web process that ended at `now` and remembers a reload.
    bool decide(CrashTime now);

private:
    std::vector<CrashTime> m_reloads;
};

} // namespace tovek::platform
