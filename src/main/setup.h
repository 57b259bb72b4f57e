#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "platform/dialogs.h"
#include "session/http_client.h"
#include "session/session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tovek::shell {

// What setup drives in other modules. `real()` gives the shell's own
// operations; tests substitute recorders to walk every road of setup.
struct SetupSteps {
    std::function<std::shared_ptr<session::HttpClient>(platform::App&)> make_cloud_client;
    std::function<void(platform::App&, std::uint64_t max_age_seconds)> sweep_pdf_previews;
    std::function<void(platform::App&, std::vector<std::string> args)> recover_outbox_task;
    // Both run on the event-loop thread and give up when `quit` is stopped.
    std::function<Result<bool>(platform::App&, std::stop_token quit)> start_replica;
    std::function<session::RefreshOutcome(platform::App&, std::stop_token quit)> refresh_device_session;
    std::function<Result<void>(platform::App&, const std::string& url, const std::optional<session::Session>&)> open_main_window;
    std::function<void(platform::App&, std::stop_token)> schedule_session_refresh;
    std::function<void(platform::App&, std::stop_token)> supervise_replica;
    std::function<void(platform::App&, std::stop_token)> run_updater;

    static SetupSteps real();
};

// The setup step, run once on the main thread when the event loop has
// started: claims the data folder under shell.lock, builds the cloud client
// and the session state, sweeps old PDF previews, then either starts the
// outbox recovery or runs the offline start, the first session refresh, opens
// the main window and starts the background tasks. A data folder that cannot
// be claimed is shown in a dialog after which the process exits with code 0;
// setup still succeeds then. A quit from outside while the offline start or
// the first refresh runs (`App::outside_quit`) ends them early, and setup
// then opens no window and starts nothing: the loop ends on that quit.
// Errors only when the main window cannot be built.
Result<void> setup_shell(platform::App& app);
Result<void> run_setup(platform::App& app, const SetupSteps& steps);

// "/" after a successful refresh or an unreachable cloud, else the login page.
std::string start_path_after_refresh(const session::RefreshOutcome& outcome);

// Shows the start-failure dialog, waits until it is closed (or can no longer
// be shown) and asks the application to exit with code 0. Runs as a task of
// its own; a stop request ends the wait without asking for the exit.
void show_startup_error_blocking(platform::MessageDialog dialog, platform::App& app, std::stop_token stop);

} // namespace tovek::shell
