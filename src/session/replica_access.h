#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "common/session_record.h"
#include "common/shell_mutex.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tovek::session {

// What the device session asks of the offline replica. The session's
// commands and its scheduled refresh run under the replica operation lock,
// and a sign-in, a sign-out or a rejected device token changes the offline
// company; the session knows the replica only through this. The application
// registers it as app state (main/session_replica.h); each member is the
// replica's own operation, called synchronously on the caller's thread.
struct ReplicaAccess {
    // Waits for the replica operation lock; held while the result lives.
    std::function<HeldShellMutex()> lock_operations;
    // At sign-out, before the session goes: locks the company open offline,
    // or else the one checked out for offline work, to the user who signs
    // out (nothing without a `replicas` folder).
    std::function<Result<void>(const std::optional<std::string>& device_token)> lock_company_for_sign_out;
    // Ends offline work without synchronising (a sign-out, a rejected device
    // token); see replica::leave_replica.
    std::function<Result<void>(std::optional<std::string> device_token, bool wipe_requested)> leave;
    // Binds the offline start to `session`'s user and device and the device
    // token the cloud has just returned.
    std::function<Result<void>(const Session& session, const std::string& device_token)> bind_device;
    // At sign-in, under the operation lock the sign-in holds: takes back a
    // company an earlier sign-out of the same user left locked.
    std::function<Result<void>(const Session& new_session, std::stop_token stop)> restore_locked_company;
    // The replica window `window_label`'s own sidecar's answer to "open": the
    // local session it gives that window.
    std::function<Result<json::Value>(const std::string& window_label)> open_local_session;
};

} // namespace tovek::session
