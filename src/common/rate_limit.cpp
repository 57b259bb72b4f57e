#include "common/rate_limit.h"

#include <algorithm>
#include <utility>

namespace tovek {

RateLimiter::RateLimiter(RateLimits limits)
    : m_limits(limits)
{
    if (m_limits.period <= Clock::duration::zero())
        m_limits.period = Clock::duration(1);
}

RateLimiter::Verdict RateLimiter::admit(std::string_view kind, Clock::time_point now)
{
    auto found = m_kinds.find(kind);
    if (found == m_kinds.end())
        found = m_kinds.emplace(std::string(kind), Kind{m_limits.burst, now, 0}).first;
    auto& state = found->second;

    // Whole periods since the last refill each give one more; a clock that
    // went back gives nothing.
    if (now > state.refilled) {
        auto periods = (now - state.refilled) / m_limits.period;
        if (periods > 0) {
            auto room = static_cast<decltype(periods)>(m_limits.burst - state.allowance);
            state.allowance += static_cast<std::uint32_t>(std::min(periods, room));
            // A full allowance starts its next period now, or a quiet hour
            // would be counted again on top of it.
            if (state.allowance == m_limits.burst)
                state.refilled = now;
            else
                state.refilled += periods * m_limits.period;
        }
    }

    if (state.allowance == 0)
        return {false, ++state.left_out};
    --state.allowance;
    return {true, std::exchange(state.left_out, 0)};
}

} // namespace tovek
