#include "prefs/prefs.h"

// Seam until the preferences land: defaults, kept in memory.
namespace tovek::prefs {

Prefs prefs_get(PrefsState& state, platform::App&)
{
    std::lock_guard lock(state.mutex);
    if (!state.cached_prefs)
        state.cached_prefs = Prefs{};
    return *state.cached_prefs;
}

void prefs_change(PrefsState& state, platform::App&, const std::function<void(Prefs&)>& change)
{
    std::lock_guard lock(state.mutex);
    if (!state.cached_prefs)
        state.cached_prefs = Prefs{};
    change(*state.cached_prefs);
}

} // namespace tovek::prefs
