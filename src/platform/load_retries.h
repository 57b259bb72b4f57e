#pragma once

#include "platform/page_notice.h"

#include <chrono>
#include <cstddef>
#include <optional>

// What a window does when the engine gives up loading its page. A load that
// the engine or the shell stopped on purpose (a newer load took its place, a
// navigation was refused) changes nothing. Any other failure puts up the
// window's notice with a button that loads the page again; when the server
// could not be reached at all, the window also tries again by itself, ever
// more calmly, and the page comes back once the server answers.
namespace tovek::platform {

enum class LoadFailure {
    // Stopped on purpose; the window stays as it is.
    Stopped,
    // No connection to the server (refused, unreachable, timed out, no such
    // name): worth trying again later.
    Unreachable,
    // Anything else (e.g. a redirect to an address the engine refuses):
    // loading it again by itself would only fail again.
    Refused,
};

using LoadTime = std::chrono::steady_clock::time_point;

// The waits before the retries after failures in a row: the first, doubled
// after each further failure, up to the longest.
inline constexpr std::chrono::seconds k_first_load_retry{5};
inline constexpr std::chrono::seconds k_longest_load_retry{60};

// The wait before the retry that follows the `failures`-th unreachable
// failure in a row (1 for the first).
std::chrono::seconds load_retry_wait(std::size_t failures);

struct LoadFailureStep {
    // The notice to show in place of the page; none leaves the window as it is.
    std::optional<NoticeReason> notice;
    // When the window loads the page again by itself; none when only the
    // user (the notice's button, a second launch) brings it back.
    std::optional<LoadTime> retry_at;
};

// The failed loads of one window's page. Event-loop thread only.
class LoadRetries {
public:
    // A top-frame load failed at `now`: what the window does. Unreachable
    // failures are retried without end, at most once a minute once the waits
    // have grown; the count restarts only when a page loads.
    LoadFailureStep failed(LoadFailure failure, LoadTime now);
    // A page (not the notice) was committed: failures no longer count and no
    // retry is planned. True when it ends a spell of unreachable failures.
    bool loaded();
    // Whether the planned retry is due at `now`; a due retry is taken (the
    // next call gives false until another failure plans one).
    bool take_due_retry(LoadTime now);
    // Unreachable failures since a page last loaded or the server last answered.
    std::size_t unreachable_in_a_row() const { return m_unreachable_in_a_row; }
    // The planned retry's time, if one is planned.
    std::optional<LoadTime> planned_retry() const { return m_retry_at; }

private:
    std::size_t m_unreachable_in_a_row = 0;
    std::optional<LoadTime> m_retry_at;
};

} // namespace tovek::platform
