/*
 * Both calls act on the sidecar currently stored in the replica state. The sign-out lock returns
 * at once when no replicas folder exists. Otherwise it runs lock_checkout_on_sign_out on its own
 * thread with the running sidecar's owner profile, if there is one, and waits for its one answer.
 * Opening the local session requires the calling window to be the running sidecar's window, and
 * sends the open action with the owner's company, device and user ids.
 */
#include "replica/replica.h"

#include "common/boundary.h"
#include "common/oneshot.h"
#include "protocol/wire.h"
#include "replica/device_binding.h"
#include "replica/loopback.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"

// What the device session asks of the offline replica at sign-out and for
// the replica window's local session.
namespace tovek::replica {
namespace {

constexpr const char* company_not_open = "Firma už nie je otvorená.";

} // namespace

Result<void> lock_company_for_sign_out(platform::App& app, const std::optional<std::string>& device_token)
{
    ASSIGN_OR_RETURN(bool has_replicas, replicas_dir_exists(app));
    if (!has_replicas)
        return {};
    std::optional<Profile> profile;
    if (auto sidecar = current_sidecar(app.state<ReplicaState>()))
        profile = sidecar->owner_profile;
    // device_token and profile are copied into the closure; a thread that ends without answering
    // gives the storage-thread-stopped text.
    auto answer = run_on_own_thread<Result<void>>([&app, device_token, profile](OneShotSender<Result<void>> sender) {
        // Unsent when it throws: the waiter reports the stopped thread.
        guard_boundary("sign-out lock thread", [&] { sender.send(lock_checkout_on_sign_out(app, device_token, profile)); });
    });
    if (!answer)
        return make_error(std::string(storage_thread_stopped));
    return std::move(*answer);
}

Result<json::Value> open_local_session(platform::App& app, std::string_view window_label)
{
    auto sidecar = current_sidecar(app.state<ReplicaState>());
    if (!sidecar || sidecar->window_label != window_label)
        return make_error(company_not_open);
    const auto& owner = sidecar->owner_profile;
    json::Value body{{protocol::company_id_member, owner.company_id}, {protocol::device_id_member, owner.device_id},
        {protocol::user_id_member, owner.user_id}};
    return replica_request(*sidecar, protocol::open_action, body);
}

} // namespace tovek::replica
