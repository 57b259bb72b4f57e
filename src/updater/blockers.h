#pragma once

#include "platform/app.h"
#include "updater/status.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// What holds an update install back: unsent offline documents, a conflicted
// or running synchronisation of the offline replica, a save or print in
// progress.
namespace tovek::updater {

// How asking the sidecar for its status went.
enum class SyncProbe { StatusRead, RequestFailed, NoSidecar };

struct ActivitySnapshot {
    std::uint64_t pending_count = 0;
    bool has_conflict = false;
    SyncProbe sync_probe = SyncProbe::NoSidecar;
    std::uint64_t busy_count = 0;
    // The replica operation lock was held by someone else.
    bool op_running = false;
    bool operator==(const ActivitySnapshot&) const = default;
};

// How long the probe waits for the sidecar's status.
inline constexpr std::chrono::milliseconds sidecar_status_deadline{5000};

// Probes the replica and the busy counter. With `may_try_ops_lock` it tries
// the replica operation lock without waiting (a caller that holds it passes
// false). Blocks its thread for up to `status_deadline` while the sidecar is
// asked; never waits for the event loop.
ActivitySnapshot install_blocker_state(platform::App& app, bool may_try_ops_lock,
    std::chrono::milliseconds status_deadline = sidecar_status_deadline);

// The blockers in the order the install reports them: pendingDocuments,
// conflict, syncing, busy.
std::vector<InstallBlocker> install_blockers(const ActivitySnapshot& snapshot);

// The user text of a blocker, a finished Slovak sentence.
std::string blocker_text(const InstallBlocker& blocker);

} // namespace tovek::updater
