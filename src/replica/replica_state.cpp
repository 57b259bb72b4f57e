#include "replica/replica_state.h"

namespace tovek::replica {

ReplicaOpsGuard lock_replica_ops(platform::App& app)
{
    auto lock = app.state<ReplicaState>().op_lock;
    std::unique_lock held(*lock);
    return ReplicaOpsGuard(std::move(lock), std::move(held));
}

std::optional<ReplicaOpsGuard> try_lock_replica_ops(platform::App& app)
{
    auto lock = app.state<ReplicaState>().op_lock;
    std::unique_lock held(*lock, std::try_to_lock);
    if (!held.owns_lock())
        return std::nullopt;
    return ReplicaOpsGuard(std::move(lock), std::move(held));
}

std::shared_ptr<Sidecar> current_sidecar(ReplicaState& state)
{
    std::lock_guard lock(state.running_sidecar_mutex);
    return state.running_sidecar;
}

void set_current_sidecar(ReplicaState& state, std::shared_ptr<Sidecar> sidecar)
{
    std::lock_guard lock(state.running_sidecar_mutex);
    state.running_sidecar = std::move(sidecar);
}

// Seam until the sidecar lands: no sidecar ever runs.
std::optional<std::string> replica_window_label(ReplicaState&) { return std::nullopt; }

} // namespace tovek::replica
