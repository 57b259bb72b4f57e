#include "updater/install.h"

#include "common/boundary.h"
#include "common/log.h"
#include "common/shell_mutex.h"
#include "updater/blockers.h"
#include "updater/install_blocking.h"
#include "updater/loop.h"
#include "updater/neighbours.h"
#include "updater/updater.h"

#include <thread>

namespace tovek::updater {
namespace {

constexpr std::string_view target = "tovek_shell::updater";

constexpr const char* disabled_text = "Automatické aktualizácie nie sú v tejto verzii aplikácie zapnuté.";
constexpr const char* not_downloaded_text = "Aktualizácia ešte nie je stiahnutá.";
constexpr const char* withdrawn_text = "Táto aktualizácia už nie je aktuálna. Skontrolujeme, či je dostupná novšia.";
constexpr const char* unconfirmed_text = "Aktualizáciu sa bez pripojenia nepodarilo overiť. Nainštaluje sa pri ďalšom zatvorení aplikácie.";
constexpr const char* install_failed_text = "Aktualizáciu sa nepodarilo nainštalovať. Skúsime to znova neskôr.";
constexpr const char* no_room_text = "Aktualizáciu sa nepodarilo nainštalovať: na disku nie je dosť miesta. Uvoľnite miesto a skúsime to znova neskôr.";

// What the user is told when an install fails: only a full disk asks
// something of them.
const char* install_failure_text(updater::InstallFailure kind)
{
    switch (kind) {
    case updater::InstallFailure::NoRoom: return no_room_text;
    case updater::InstallFailure::Refused: break;
    }
    return install_failed_text;
}

// The replica operation lock, waited for at most `limit` on the app's clock.
std::optional<HeldShellMutex> lock_replica_ops_within(platform::App& app, std::chrono::nanoseconds limit)
{
    auto replica = app.try_state<OfflineReplica>();
    auto lock = replica ? replica->operation_lock() : nullptr;
    if (!lock) {
        // Without an offline replica no operation can be running.
        auto own = std::make_shared<ShellMutex>(LoopUse::OnlyTries);
        return HeldShellMutex(own, std::unique_lock<ShellMutex>(*own));
    }
    if (std::unique_lock<ShellMutex> held(*lock, std::try_to_lock); held.owns_lock())
        return HeldShellMutex(std::move(lock), std::move(held));
    std::stop_source expired;
    bool held = false;
    {
        std::jthread timer([&app, &expired, limit](std::stop_token stop) {
            bool ran_out = guard_boundary_or("the install's lock timer", true, [&] { return app.clock().sleep_for(limit, stop); });
            if (ran_out)
                expired.request_stop();
        });
        held = lock->lock_until(expired.get_token());
    }
    if (!held)
        return std::nullopt;
    std::unique_lock<ShellMutex> owned(*lock, std::adopt_lock);
    return HeldShellMutex(std::move(lock), std::move(owned));
}

// Stops a running sidecar before its files are replaced.
void stop_running_sidecar(platform::App& app)
{
    auto replica = app.try_state<OfflineReplica>();
    if (!replica)
        return;
    auto graceful = guard_boundary_or("stopping the sidecar for the update", std::optional<bool>(false),
        [&] { return replica->stop_sidecar(sidecar_stop_wait); });
    if (graceful)
        log::info("tovek_shell::replica", "offline sidecar stopped for the update (graceful: {})", *graceful);
}

Result<void, updater::InstallError> run_install_blocking(platform::App& app, const DownloadedUpdate& update)
{
    Result<void, updater::InstallError> installed = updater::InstallError{updater::InstallFailure::Refused, "the install task failed"};
    guard_boundary("the update install", [&] { installed = install_update_blocking(app, update.offer, update); });
    return installed;
}

// After a successful install that is to restart: a quit that the user, the
// desktop's logout or a termination signal asked for while the install ran
// ends the process on the new version instead; nothing starts again.
// Decided on the event loop, where quits arrive and are held back while the
// phase is installing, so every quit that came before the decision is seen.
void restart_unless_quitting(platform::App& app)
{
    app.run_on_main([&app] {
        bool quitting = app.state<UpdaterState>().quit_install_running.load();
        if (quitting)
            log::info(target, "the update is installed; the shell ends as asked instead of restarting");
        app.request_exit(quitting ? 0 : restart_exit_code);
    });
}

// The install; `process_ends` tells whether it asked the process to end
// after a failure (the user quit while it ran).
Result<void> install_flow(platform::App& app, RestartAfterwards restart, bool& process_ends)
{
    process_ends = false;
    auto& state = app.state<UpdaterState>();
    if (!state.updates_enabled)
        return make_error(disabled_text);
    if (update_status_copy(state).phase != UpdatePhase::Ready)
        return make_error(not_downloaded_text);

    auto ops = lock_replica_ops_within(app, install_lock_wait);
    if (!ops)
        return make_error(blocker_text({BlockerKind::Syncing, std::nullopt}));

    auto blockers = install_blockers(install_blocker_state(app, false));
    if (!blockers.empty())
        return make_error(blocker_text(blockers.front()));

    switch (revalidate_update(app)) {
    case Revalidation::Withdrawn:
        log::info(target, "the downloaded update is no longer offered; it will not be installed");
        discard_downloaded_update(state);
        state.wake_loop.notify();
        return make_error(withdrawn_text);
    case Revalidation::Unconfirmed:
        if (restart == RestartAfterwards::No && !update_status_copy(state).mandatory) {
            log::info(target, "the update endpoint did not answer; the install on quit waits for a confirmed offer");
            return make_error(unconfirmed_text);
        }
        break;
    case Revalidation::StillOffered:
        break;
    }

    if (!record_update_event_if_ready(state, events::InstallStarted{}))
        return make_error(not_downloaded_text);
    auto update = take_downloaded_update(state);
    if (!update) {
        record_update_event(state, events::Failed{not_downloaded_text, std::nullopt});
        return make_error(not_downloaded_text);
    }

    stop_running_sidecar(app);
    log::info(target, "installing update {} (restart afterwards: {})", update->offer.version, restart == RestartAfterwards::Yes);
    auto installed = run_install_blocking(app, *update);
    if (!installed) {
        log::warn(target, "update install failed: {}", installed.error().text);
        const char* failed_text = install_failure_text(installed.error().kind);
        record_update_event(state, events::Failed{failed_text, std::nullopt});
        if (state.quit_install_running.load()) {
            // The user quit while this install ran; the quit goes on now.
            process_ends = true;
            app.request_exit(0);
        }
        return make_error(failed_text);
    }
    if (restart == RestartAfterwards::Yes)
        restart_unless_quitting(app);
    return {};
}

} // namespace

Result<void> install_update(platform::App& app, RestartAfterwards restart)
{
    bool process_ends = false;
    return install_flow(app, restart, process_ends);
}

void install_on_quit(platform::App& app)
{
    // The user's quit was held back for this task, so the process ends
    // whatever happens here, unless another install ends it.
    bool process_ends = false;
    bool ends_here = guard_boundary_or("the install on quit", true, [&] {
        auto installed = install_flow(app, RestartAfterwards::No, process_ends);
        if (installed)
            return true;
        log::info(target, "update not installed on quit: {}", installed.error());
        return !process_ends && update_status_copy(app.state<UpdaterState>()).phase != UpdatePhase::Installing;
    });
    if (ends_here)
        app.request_exit(0);
}

} // namespace tovek::updater
