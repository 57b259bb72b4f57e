/*
 * Plans retries after failed page loads. Each unreachable failure lengthens the wait and sets a
 * retry time that take_due_retry hands out once. A refused load or a committed page clears both
 * the count and the plan.
 */
#include "platform/load_retries.h"

#include <algorithm>
#include <utility>

namespace tovek::platform {

std::chrono::seconds load_retry_wait(std::size_t failures)
{
    auto wait = k_first_load_retry;
    // Doubling stops at the cap, so a huge failure count cannot overflow. For 5 failures the wait
    // goes 5, 10, 20, 40, 80, and the min below gives 60 seconds; 0 or 1 failures give 5.
    for (std::size_t failure = 1; failure < failures && wait < k_longest_load_retry; ++failure)
        wait *= 2;
    return std::min(wait, k_longest_load_retry);
}

LoadFailureStep LoadRetries::failed(LoadFailure failure, LoadTime now)
{
    switch (failure) {
    case LoadFailure::Stopped:
        return {};
    case LoadFailure::Unreachable:
        ++m_unreachable_in_a_row;
        m_retry_at = now + load_retry_wait(m_unreachable_in_a_row);
        return {NoticeReason::Unreachable, m_retry_at};
    case LoadFailure::Refused:
        // The server answered: the next unreachable spell starts calm again.
        m_unreachable_in_a_row = 0;
        m_retry_at.reset();
        return {NoticeReason::LoadFailed, std::nullopt};
    }
    return {};
}

bool LoadRetries::loaded()
{
    m_retry_at.reset();
    // True only when at least one unreachable failure was counted; the count is zeroed either way.
    return std::exchange(m_unreachable_in_a_row, 0) > 0;
}

bool LoadRetries::take_due_retry(LoadTime now)
{
    if (!m_retry_at || now < *m_retry_at)
        return false;
    m_retry_at.reset();
    return true;
}

} // namespace tovek::platform
