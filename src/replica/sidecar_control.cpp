/*
 * Reaches the running sidecar through the replica state, asking for its status or stopping it, and
 * answers with none when no sidecar is current.
 */
#include "replica/sidecar_control.h"

#include "protocol/status.h"
#include "replica/loopback.h"
#include "replica/sidecar.h"

namespace tovek::replica {

std::optional<Result<json::Value>> running_sidecar_status(ReplicaState& state, std::chrono::milliseconds deadline)
{
    // The handle held here keeps the process alive until the request ends.
    auto sidecar = current_sidecar(state);
    if (!sidecar)
        return std::nullopt;
    return replica_request(*sidecar, protocol::status_action, json::Value::object(), deadline);
}

std::optional<bool> stop_running_sidecar(ReplicaState& state, std::chrono::milliseconds wait)
{
    auto sidecar = current_sidecar(state);
    if (!sidecar)
        return std::nullopt;
    // The handle is handed on, so it also keeps the process alive through the stop.
    return stop_sidecar_blocking(std::move(sidecar), wait);
}

} // namespace tovek::replica
