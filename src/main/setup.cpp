/*
 * Runs the shell's start-up once the event loop is running. run_setup takes every operation of
 * other modules from a SetupSteps, and setup_shell passes the real ones. It claims the lock,
 * registers the session state and sweeps old previews. It then branches into the outbox recovery
 * or the normal start: offline replica, first refresh, main window and background tasks. After
 * each long step a check of outside_quit ends setup early without an error.
 */
#include "main/setup.h"

#include "bridge/file_commands.h"
#include "common/log.h"
#include "launcher/main_window.h"
#include "main/session_events.h"
#include "main/shell_lock.h"
#include "platform/dialog_wait.h"
#include "replica/replica.h"
#include "session/refresh.h"
#include "updater/updater.h"

#include <cstdio>
#include <cstdlib>

namespace tovek::shell {
namespace {

// One day in seconds; previews older than this are swept at every start.
constexpr std::uint64_t preview_max_age_seconds = 86'400;

// A platform that names no data folder gets the same kind of start-failure text as a folder that
// cannot be created or locked.
Result<ShellLock> claim_data_folder(platform::App& app)
{
    const auto& data_dir = app.paths().app_data_dir;
    if (!data_dir)
        return make_error(data_folder_unavailable_text("the platform names no application-data folder"));
    return ShellLock::acquire(*data_dir);
}

void start_failure(platform::App& app, std::string text)
{
    log::warn("tovek_shell", "shell not started: {}", text);
    platform::MessageDialog dialog{"Tovek", std::move(text), platform::MessageKind::Info};
    // The dialog waits on a task of its own, so setup returns at once and the event loop stays
    // free to show it.
    app.tasks().spawn([&app, dialog = std::move(dialog)](std::stop_token stop) mutable {
        show_startup_error_blocking(std::move(dialog), app, stop);
    });
}

// Shown without waiting; setup then goes on to the first refresh and the main window.
void offline_start_failed(platform::App& app, const std::string& reason)
{
    log::warn("tovek_shell::launcher", "checkout unavailable: {}", reason);
    app.dialogs().show_message(
        {"Offline účtovníctvo", "Lokálne účtovníctvo sa nepodarilo otvoriť. " + reason, platform::MessageKind::Info});
}

void spawn_background_tasks(platform::App& app, const SetupSteps& steps)
{
    app.tasks().spawn([&app, task = steps.schedule_session_refresh](std::stop_token stop) { task(app, stop); });
    app.tasks().spawn([&app, task = steps.supervise_replica](std::stop_token stop) { task(app, stop); });
    // The updater task is spawned whether or not a key is configured; only this log line depends
    // on it.
    if (!updater::active_updater_key(app.config()))
        log::info("tovek_shell::updater", "updater disabled: no TOVEK_UPDATER_PUBKEY at build time (forced-update check stays on)");
    app.tasks().spawn([&app, task = steps.run_updater](std::stop_token stop) { task(app, stop); });
}

Result<void> open_main_window_after_refresh(platform::App& app, const SetupSteps& steps)
{
    auto outcome = steps.refresh_device_session(app, app.outside_quit());
    // The quit stopped the exchange: its outcome decides nothing, and no
    // window opens for a shell that is ending.
    if (app.outside_quit().stop_requested())
        return {};
    // For example, the cloud origin followed by "/login?shell=1" after a rejected refresh, or by
    // "/" after a successful one.
    auto url = app.config().cloud_origin + start_path_after_refresh(outcome);
    // Read after the refresh, so it holds whatever the refresh published, or nothing.
    auto session = session::current_session(app.state<session::SessionState>());
    return steps.open_main_window(app, url, session);
}

} // namespace

SetupSteps SetupSteps::real()
{
    SetupSteps steps;
    steps.make_cloud_client = [](platform::App& app) {
        return session::make_http_client(session::cloud_client_options(app.config().version));
    };
    steps.sweep_pdf_previews = bridge::sweep_pdf_previews;
    steps.recover_outbox_task = replica::recover_outbox_task;
    steps.start_replica = replica::start_replica;
    steps.refresh_device_session = [](platform::App& app, std::stop_token quit) { return session::refresh_device_session(app, std::move(quit)); };
    steps.open_main_window = launcher::open_main_window;
    steps.schedule_session_refresh = session::schedule_session_refresh;
    steps.supervise_replica = replica::supervise_replica;
    steps.run_updater = updater::run_updater;
    return steps;
}

Result<void> setup_shell(platform::App& app) { return run_setup(app, SetupSteps::real()); }

Result<void> run_setup(platform::App& app, const SetupSteps& steps)
{
    auto lock = claim_data_folder(app);
    // Returns success so the failure is not reported as a failed setup; the exit comes later from
    // the dialog task.
    if (!lock) {
        start_failure(app, lock.error());
        return {};
    }
    app.manage(std::make_shared<ShellLock>(std::move(lock).value()));

    auto client = steps.make_cloud_client(app);
    // Without a client the process ends at once with code 101; _Exit runs no destructors and no
    // exit handlers.
    if (!client) {
        std::fputs("HTTP client\n", stderr);
        std::_Exit(101);
    }
    app.manage(std::make_shared<session::SessionState>(std::move(client), main_window_session_events(app)));

    steps.sweep_pdf_previews(app, preview_max_age_seconds);

    auto args = app.args();
    // Recovery runs only when "--recover-outbox" is the first argument after the program path. The
    // arguments after it go to the task, and no replica, window or background task is started.
    if (args.size() >= 2 && args[1] == "--recover-outbox") {
        std::vector<std::string> rest(args.begin() + 2, args.end());
        app.tasks().spawn([&app, task = steps.recover_outbox_task, rest = std::move(rest)](std::stop_token) mutable {
            task(app, std::move(rest));
        });
        return {};
    }

    auto offline = steps.start_replica(app, app.outside_quit());
    if (app.outside_quit().stop_requested())
        return {};
    if (!offline)
        offline_start_failed(app, offline.error());
    // Only a true result skips the refresh and the main window; an error is reported first and is
    // then treated like false.
    if (!offline || !*offline)
        RETURN_IF_ERROR(open_main_window_after_refresh(app, steps));
    // Checked again because a quit may arrive while the refresh runs or the window opens.
    if (app.outside_quit().stop_requested())
        return {};

    spawn_background_tasks(app, steps);
    return {};
}

std::string start_path_after_refresh(const session::RefreshOutcome& outcome)
{
    if (std::holds_alternative<session::Session>(outcome))
        return "/";
    const auto& error = std::get<session::RefreshError>(outcome);
    // Only an unreachable cloud keeps the start page. Any other error kind, such as a rejection,
    // leads to the login page.
    if (std::holds_alternative<session::RefreshError::Unreachable>(error.kind))
        return "/";
    return "/login?shell=1";
}

void show_startup_error_blocking(platform::MessageDialog dialog, platform::App& app, std::stop_token stop)
{
    if (platform::show_message_and_wait(app, std::move(dialog), stop))
        app.request_exit(0);
}

} // namespace tovek::shell
