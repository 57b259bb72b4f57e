#include "replica/replica.h"

#include "protocol/status.h"
#include "replica/loopback.h"
#include "replica/open_company.h"
#include "replica/replica_keychain.h"
#include "replica/session_access.h"
#include "replica/sidecar.h"

namespace tovek::replica {
namespace {

// A company the sidecar never prepared, with nothing waiting to be sent and
// synchronisation allowed, has nothing to work on offline. A member that is
// absent or of another type ("pending" 0.0, say) keeps the company open.
bool nothing_to_work_on(const json::Value& answer)
{
    auto status = protocol::read_sidecar_status(answer);
    return status.prepared == false && status.pending == 0u && status.sync_enabled == true;
}

} // namespace

Result<bool> start_replica(platform::App& app, std::stop_token quit)
{
    ASSIGN_OR_RETURN(bool has_replicas, replicas_dir_exists(app));
    if (!has_replicas)
        return false;

    ASSIGN_OR_RETURN(auto checkout, run_storage_thread<Result<std::optional<Checkout>>>([&app] { return read_selected_checkout(app); }));
    if (!checkout || !checkout->offline)
        return false;
    const Profile profile = checkout->profile;

    ASSIGN_OR_RETURN(auto device_token, app.state<SessionAccess>().stored_device_token());
    if (!device_token)
        return false;

    ASSIGN_OR_RETURN(bool bound, check_offline_boot(app, profile.user_id, profile.device_id, *device_token));
    if (!bound)
        return false;

    ASSIGN_OR_RETURN(auto sidecar, start_replica_sidecar(app, profile, {}, quit));
    // A failed request releases the only handle, which kills the sidecar.
    ASSIGN_OR_RETURN(auto status, replica_request(*sidecar, protocol::status_action, json::Value::object(), quit));
    if (nothing_to_work_on(status)) {
        RETURN_IF_ERROR(store_selected_checkout(app, profile, false));
        return false;
    }

    RETURN_IF_ERROR(open_replica_company(app, std::move(sidecar), "/", std::nullopt, {}, SelectedCheckout::AlreadyOffline));
    return true;
}

} // namespace tovek::replica
