#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a window does when the web process behind its page ends (a crash, or
// the engine's own limits): it reloads its page, but not without end, so a
// page that kills its web process at once does not keep the machine busy.
// Once the reloads are used up it shows a notice of its own in place of the
// page, which says so and offers to load the page again.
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

// The address the notice is shown at; nothing is ever fetched from it.
inline constexpr std::string_view crash_notice_url = "tovek-notice:web-process";

// The notice as a whole HTML document: what happened and, when `page_url` is
// an http(s) URL, a link (id "load-again") that loads it again. It runs no
// script and loads nothing.
std::string crash_notice_page(std::string_view page_url);

} // namespace tovek::platform
