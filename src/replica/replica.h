#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "common/session_record.h"
#include "platform/app.h"
#include "replica/device_binding.h"
#include "replica/recovery/outbox_recovery.h"
#include "replica/recovery/restore_locked.h"
#include "replica/replica_commands.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The operations of the offline replica that the shell core and the device
// session call. Until the offline replica is built they answer as a computer
// without any company checked out for offline work.
namespace tovek::replica {

// Offline start at launch: true when a company opened in the replica window,
// false to go on online, or the error text.
Result<bool> start_replica(platform::App& app, std::stop_token quit = {});

// The supervisor loop (replica/supervisor.h): a cycle every 5 s, longer
// after failed ones; returns when `stop` is requested.
void supervise_replica(platform::App& app, std::stop_token stop);

// Ends offline work without synchronising, after a sign-out (no token) or a
// rejected device token: kills a running sidecar, puts the main window on the
// login page in place of the replica window, and forgets the device binding
// as forget_device_binding decides. Nothing happens without a `replicas`
// folder. Takes no lock. A caller holding a lock the event loop may wait for
// (the session's refresh lock) has the window work handed to the loop; any
// other waits for it and gets the login page's failure as the result.
Result<void> leave_replica(platform::App& app, std::optional<std::string> device_token, bool wipe_requested);

// True when the application-data folder holds a `replicas` folder.
Result<bool> replicas_dir_exists(platform::App& app);

// True when some company's database lies in the `replicas` folder: only then
// can a company have been left offline on this computer (a folder that a
// failed first start left empty holds none).
Result<bool> company_database_exists(platform::App& app);

// At sign-out, with a `replicas` folder: locks the company open offline (the
// running sidecar's), or else the one checked out for offline work, to the
// user who signs out (lock_checkout_on_sign_out), on a thread of its own
// because it works on the keychain. Takes no lock.
Result<void> lock_company_for_sign_out(platform::App& app, const std::optional<std::string>& device_token);

// The running sidecar's answer to "open" for its owner, when `window_label`
// names its replica window ("Firma už nie je otvorená." otherwise): the local
// session of that window. Callers hold the replica operation lock.
Result<json::Value> open_local_session(platform::App& app, std::string_view window_label);

// Replica command bodies (the others are in replica/replica_commands.h).
// navigate_online and replica_retry synchronise through resume_replica
// (replica/sync.h).
Result<std::string> replica_retry(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::stop_token stop = {});
Result<std::string> navigate_online(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::string path,
    std::stop_token stop = {});

} // namespace tovek::replica
