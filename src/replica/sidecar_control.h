#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "replica/replica_state.h"

#include <chrono>
#include <optional>

// What the shell's other parts may do with the running sidecar without
// knowing how it is reached: ask its status and stop it. Both block their
// thread, never wait for the event loop and take no lock.
namespace tovek::replica {

// The running sidecar's answer to its "status" action, waited for at most
// `deadline`; none when no sidecar runs.
std::optional<Result<json::Value>> running_sidecar_status(ReplicaState& state, std::chrono::milliseconds deadline);

// Stops the running sidecar, killing it when it has not ended by itself within
// `wait`: whether it ended by itself; none when no sidecar ran.
std::optional<bool> stop_running_sidecar(ReplicaState& state, std::chrono::milliseconds wait);

} // namespace tovek::replica
