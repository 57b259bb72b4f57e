#include "main/run_events.h"

#include "common/log.h"
#include "prefs/prefs.h"
#include "replica/replica_state.h"
#include "replica/sidecar_control.h"
#include "updater/updater.h"

#include <algorithm>
#include <chrono>

namespace tovek::shell {
namespace {

using namespace std::chrono_literals;

// A quit is obeyed within a second, the sidecar's stop included.
constexpr auto sidecar_quit_wait = 1s;

void start_install_on_quit(platform::App& app)
{
    app.tasks().spawn([&app](std::stop_token) { updater::install_on_quit(app); });
}

std::shared_ptr<platform::Window> window_to_front(platform::App& app)
{
    if (auto main = app.windows().find("main"))
        return main;
    if (auto replica = app.try_state<replica::ReplicaState>()) {
        if (auto label = replica::replica_window_label(*replica)) {
            if (auto window = app.windows().find(*label))
                return window;
        }
    }
    auto all = app.windows().all();
    return all.empty() ? nullptr : all.front();
}

void bring_to_front(platform::Window& window)
{
    auto minimized = window.is_minimized();
    if (minimized.ok() && *minimized)
        (void)window.unminimize();
    (void)window.show();
    // A window that gave up on its page after its web process kept ending
    // shows a notice; launching the shell again is asking for the page.
    (void)window.bring_back_page();
    auto focused = window.focus();
    if (!focused)
        log::debug("tovek_shell::launcher", "could not focus the window: {}", focused.error());
}

} // namespace

void on_run_event(platform::App& app, platform::ExitRequest& request)
{
    if (request.code)
        return;
    auto updater = app.try_state<updater::UpdaterState>();
    if (!updater || !updater->updates_enabled)
        return;

    auto phase = updater::update_status_copy(*updater).phase;

    if (phase == updater::UpdatePhase::Installing) {
        // Tells the running install that the user wants to quit once it ends,
        // and ends its start check of the new shell, which may take long.
        updater->quit_install_running.exchange(true);
        updater->install_quit.request_stop();
        request.prevent();
    } else if (phase == updater::UpdatePhase::Ready) {
        if (updater->quit_install_running.exchange(true)) {
            // A second quit while the install on quit gets under way.
            updater->install_quit.request_stop();
            request.prevent();
            return;
        }
        auto prefs = prefs::prefs_get(app.state<prefs::PrefsState>(), app);
        if (prefs.updates.install_on_quit) {
            start_install_on_quit(app);
            request.prevent();
        } else {
            updater->quit_install_running.exchange(false);
        }
    }
}

void on_quit(platform::App& app)
{
    if (auto replica = app.try_state<replica::ReplicaState>())
        (void)replica::stop_running_sidecar(*replica, sidecar_quit_wait);
}

void on_second_instance(platform::App& app, std::vector<std::string> args, std::string /*cwd*/)
{
    if (std::find(args.begin(), args.end(), "--recover-outbox") != args.end()) {
        app.run_on_main([&app] {
            app.dialogs().show_message({"Obnova neodoslaných dokladov",
                "Obnovu neodoslaných dokladov spustíte až po zatvorení aplikácie Tovek.", platform::MessageKind::Info});
        });
    }
    if (auto window = window_to_front(app))
        bring_to_front(*window);
}

} // namespace tovek::shell
