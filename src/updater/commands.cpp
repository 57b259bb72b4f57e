#include "updater/updater.h"

#include "updater/install.h"
#include "updater/neighbours.h"

// The four page commands of self-update. Each answers the status snapshot, so
// a page sees the state its action left behind.
namespace tovek::updater {
namespace {

using namespace std::chrono_literals;

// The shortest span between two manual checks that are both carried out.
constexpr auto manual_check_spacing = 10s;

std::string snapshot_json(platform::App& app) { return update_status_to_json(update_status_snapshot(app)); }

// Accepts a manual check when none was accepted before or the last one is at
// least ten whole seconds old; an accepted check is remembered.
bool accept_manual_check(UpdaterState& state, platform::Clock& clock)
{
    auto now = clock.steady_now();
    return state.last_manual_check.with([&](std::optional<std::chrono::steady_clock::time_point>& last) {
        if (last && std::chrono::floor<std::chrono::seconds>(now - *last) < manual_check_spacing)
            return false;
        last = now;
        return true;
    });
}

} // namespace

Result<std::string> update_status(platform::App& app) { return snapshot_json(app); }

Result<std::string> update_check(platform::App& app)
{
    auto& state = app.state<UpdaterState>();
    if (state.updates_enabled && accept_manual_check(state, app.clock())) {
        state.check_requested.store(true);
        record_update_event(state, events::CheckRequested{});
        state.wake_loop.notify();
    }
    return snapshot_json(app);
}

Result<std::string> update_install(platform::App& app)
{
    RETURN_IF_ERROR(install_update(app, RestartAfterwards::Yes));
    return snapshot_json(app);
}

Result<std::string> update_set_prefs(platform::App& app, std::optional<bool> install_on_quit, std::optional<bool> auto_download)
{
    bool auto_download_on = false;
    app.state<UpdatePreferences>().change([&](UpdatePrefs& prefs) {
        if (install_on_quit)
            prefs.install_on_quit = *install_on_quit;
        if (auto_download)
            prefs.auto_download = *auto_download;
        auto_download_on = prefs.auto_download;
    });
    auto& state = app.state<UpdaterState>();
    // An offer that waited only for the preference is fetched at once.
    if (auto_download_on && update_status_copy(state).phase == UpdatePhase::Available)
        state.wake_loop.notify();
    return snapshot_json(app);
}

} // namespace tovek::updater
