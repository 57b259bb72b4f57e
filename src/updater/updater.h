#pragma once

#include "common/result.h"
#include "platform/app.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

// Self-update. Until it is built, the state and the loop are seams: the state
// holds what the quit handling reads, and the commands say they are not ready.
namespace tovek::updater {

class UpdaterState {
public:
    explicit UpdaterState(bool updates_enabled)
        : updates_enabled(updates_enabled)
        , phase(updates_enabled ? "idle" : "disabled")
    {
    }

    const bool updates_enabled;
    std::mutex status_mutex;
    std::string phase; // guarded by status_mutex
    std::atomic<bool> quit_install_running{false};
};

// The first usable build-time signing key, or none.
std::optional<std::string> active_updater_key();

// The update loop; returns when `stop` is requested.
void run_updater(platform::App& app, std::stop_token stop);

// Installs a downloaded update after the user quit, then ends the process.
void install_on_quit(platform::App& app);

Result<std::string> update_status(platform::App& app);
Result<std::string> update_check(platform::App& app);
Result<std::string> update_install(platform::App& app);
Result<std::string> update_set_prefs(platform::App& app, std::optional<bool> install_on_quit, std::optional<bool> auto_download);

} // namespace tovek::updater
