/*
 * decide forgets reload times that fall outside the period, asks should_reload_after_crash, and
 * records the new time only when a reload is allowed.
 */
#include "platform/crash_reloads.h"

#include <algorithm>

namespace tovek::platform {

bool should_reload_after_crash(std::span<const CrashTime> earlier_reloads, CrashTime now)
{
    // With reloads at 0s, 20s and 50s, a crash at 55s sees three recent reloads and is refused. At
    // 61s the first reload has aged out, two remain, and the reload is allowed.
    auto recent = std::count_if(earlier_reloads.begin(), earlier_reloads.end(),
        [&](CrashTime reload) { return reload <= now && now - reload < k_crash_reload_period; });
    return static_cast<std::size_t>(recent) < k_max_crash_reloads;
}

bool CrashReloads::decide(CrashTime now)
{
    // Reloads older than the period no longer count and are forgotten.
    std::erase_if(m_reloads, [&](CrashTime reload) { return reload <= now && now - reload >= k_crash_reload_period; });
    if (!should_reload_after_crash(m_reloads, now))
        return false;
    m_reloads.push_back(now);
    return true;
}

} // namespace tovek::platform
