#pragma once

#include "common/guarded.h"
#include "common/result.h"
#include "common/shell_mutex.h"
#include "platform/app.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovek::replica {

class Sidecar; // the running sidecar (replica/sidecar.h)

// Holds the replica operation lock while it lives.
using ReplicaOpsGuard = HeldShellMutex;

// The one state object of the offline replica.
class ReplicaState {
public:
    // A holder owns the whole replica for the duration of one operation and
    // may wait for the event loop to build or close its windows: the loop
    // only ever tries this lock, never waits for it.
    const std::shared_ptr<ShellMutex> op_lock = std::make_shared<ShellMutex>(LoopUse::OnlyTries);

    Guarded<std::shared_ptr<Sidecar>> running_sidecar;
    Guarded<std::optional<std::string>> pending_destination;
    Guarded<std::optional<std::string>> last_error;
    Guarded<std::optional<std::pair<std::string, std::string>>> last_sync; // company id, RFC 3339 time
};

// Waits for the replica operation lock.
ReplicaOpsGuard lock_replica_ops(platform::App& app);
// Takes the lock only when it is free.
std::optional<ReplicaOpsGuard> try_lock_replica_ops(platform::App& app);

std::shared_ptr<Sidecar> current_sidecar(ReplicaState& state);
void set_current_sidecar(ReplicaState& state, std::shared_ptr<Sidecar> sidecar);

// The label of the running sidecar's replica window, or none when no sidecar runs.
std::optional<std::string> replica_window_label(ReplicaState& state);

// The URL a window is pointed at for the screen `path` on `base` (an absolute
// URL): the path must start with one "/", hold no backslash and no control
// character, and the result must stay on the base's origin; otherwise
// "Neplatná cesta obrazovky.". A base that does not parse gives the parser's
// text.
Result<std::string> screen_url(std::string_view base, std::string_view path);

} // namespace tovek::replica
