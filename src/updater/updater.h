#pragma once

#include "common/guarded.h"
#include "common/result.h"
#include "platform/app.h"
#include "updater/update_facility.h"
#include "updater/status.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tovek::updater {

// A downloaded and verified package with the offer it answers and the key
// that verified it; the install verifies it again with that same key, so a
// package that only the standby key vouches for can still be installed.
// Moved, never copied: the package is held once.
struct DownloadedUpdate {
    updater::UpdateOffer offer;
    std::string verified_key;
    std::string bytes;

    DownloadedUpdate() = default;
    DownloadedUpdate(DownloadedUpdate&&) = default;
    DownloadedUpdate& operator=(DownloadedUpdate&&) = default;
    DownloadedUpdate(const DownloadedUpdate&) = delete;
    DownloadedUpdate& operator=(const DownloadedUpdate&) = delete;
};

// Ends the update loop's current wait early. A signal given while the loop
// is not waiting is kept (at most one) and ends its next wait at once.
class WakeSignal {
public:
    void notify();
    // Waits `duration` on `clock`, or less when signalled; false when `stop`
    // was requested.
    bool wait(platform::Clock& clock, std::chrono::nanoseconds duration, std::stop_token stop);

private:
    std::mutex m_mutex;
    bool m_pending = false;
    std::stop_source* m_waiting = nullptr; // guarded by m_mutex
    bool m_woken = false;                  // guarded by m_mutex
};

// Everything self-update remembers; created once at start-up.
class UpdaterState {
public:
    explicit UpdaterState(bool updates_enabled);

    const bool updates_enabled;

    Guarded<UpdateStatus> status_record;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> last_manual_check;
    Guarded<std::optional<DownloadedUpdate>> downloaded_update;

    WakeSignal wake_loop;

    std::atomic<bool> check_requested{false};
    std::atomic<bool> quit_install_running{false};
    // Stopped by a quit that comes while an install runs (or while an install
    // on quit is starting): the new shell's start check then ends at once,
    // since the process ends after it anyway.
    std::stop_source install_quit;
    std::atomic<bool> download_prompt_shown{false};
    std::atomic<bool> health_checked{false};
};

void record_update_event(UpdaterState& state, const UpdateEvent& event);
// Records `event` only in phase ready, in one step with the look at the
// phase; whether the phase was ready.
bool record_update_event_if_ready(UpdaterState& state, const UpdateEvent& event);
// A copy of the status record.
UpdateStatus update_status_copy(UpdaterState& state);
std::optional<DownloadedUpdate> take_downloaded_update(UpdaterState& state);
// In phase ready: records DownloadDiscarded and drops the package. Whether the
// phase was ready.
bool discard_downloaded_update(UpdaterState& state);

// Checks the package again with the key that verified it when it arrived, so
// a package that only the standby key vouches for stays installable.
Result<void> verify_downloaded_update(const DownloadedUpdate& update);

// The snapshot the update commands answer. Outside phase ready the blocker
// list is empty and nothing is asked.
UpdateSnapshot update_status_snapshot(platform::App& app);

// The usable signing keys of `config`: the active key first, then the standby
// key; trimmed, empty ones skipped, a repeated one dropped.
std::vector<std::string> updater_keys(const ShellConfig& config);
// The first of updater_keys(), or none.
std::optional<std::string> active_updater_key(const ShellConfig& config);

// The update loop; returns when `stop` is requested.
void run_updater(platform::App& app, std::stop_token stop);

// Installs a downloaded update after the user quit, then ends the process.
void install_on_quit(platform::App& app);

Result<std::string> update_status(platform::App& app);
Result<std::string> update_check(platform::App& app);
Result<std::string> update_install(platform::App& app);
Result<std::string> update_set_prefs(platform::App& app, std::optional<bool> install_on_quit, std::optional<bool> auto_download);

} // namespace tovek::updater
