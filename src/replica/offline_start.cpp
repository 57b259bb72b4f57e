#include "replica/replica.h"

#include "common/oneshot.h"
#include "protocol/start_trace.h"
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

// The started sidecar of the company to open offline with the local session
// it answered, or no sidecar when the shell starts online.
struct OpenOffline {
    std::shared_ptr<Sidecar> sidecar;
    Session local;
};
using OfflineDecision = Result<OpenOffline>;

// Everything the offline start decides before any window: the stored
// checkout, the device's binding, the sidecar, its status and the local
// session. Blocking; it never touches the event loop.
OfflineDecision decide_offline_start(platform::App& app, std::stop_token quit)
{
    ASSIGN_OR_RETURN(auto checkout, run_storage_thread<Result<std::optional<Checkout>>>([&app] { return read_selected_checkout(app); }));
    if (!checkout || !checkout->offline)
        return OpenOffline{};
    const Profile profile = checkout->profile;
    protocol::start_mark("offline start: checkout read");

    ASSIGN_OR_RETURN(auto device_token, app.state<SessionAccess>().stored_device_token());
    if (!device_token)
        return OpenOffline{};
    protocol::start_mark("offline start: device token read");

    ASSIGN_OR_RETURN(bool bound, check_offline_boot(app, profile.user_id, profile.device_id, *device_token));
    if (!bound)
        return OpenOffline{};
    protocol::start_mark("offline start: binding checked");

    ASSIGN_OR_RETURN(auto sidecar, start_replica_sidecar(app, profile, {}, quit));
    protocol::start_mark("offline start: sidecar announced");
    // A failed request releases the only handle, which kills the sidecar.
    ASSIGN_OR_RETURN(auto status, replica_request(*sidecar, protocol::status_action, json::Value::object(), quit));
    protocol::start_mark("offline start: status answered");
    if (nothing_to_work_on(status)) {
        RETURN_IF_ERROR(store_selected_checkout(app, profile, false));
        return OpenOffline{};
    }
    // A failed request releases the only handle here too.
    ASSIGN_OR_RETURN(auto local, request_local_session(*sidecar, std::nullopt, quit));
    return OpenOffline{std::move(sidecar), std::move(local)};
}

} // namespace

Result<bool> start_replica(platform::App& app, std::stop_token quit)
{
    protocol::start_mark("offline start: begin");
    // Without a company database no company was left offline here: the
    // start goes on online without asking the keychain, which may be locked
    // or missing, so nothing about offline work is shown.
    ASSIGN_OR_RETURN(bool has_company, company_database_exists(app));
    if (!has_company)
        return false;

    // The decision runs on a thread of its own while this one makes the
    // next window's web view, hidden: the keyring reads, the sidecar's start
    // and its opening of the company overlap the engine's start instead of
    // coming before it. Nothing is shown until the decision is made.
    auto [sender, receiver] = make_oneshot<OfflineDecision>();
    std::jthread deciding;
    try {
        deciding = std::jthread([&app, quit, sender = std::move(sender)]() mutable {
            // A throw drops the sender unsent, which the waiter below reports.
            guard_boundary("the offline start", [&] { sender.send(decide_offline_start(app, quit)); });
        });
    } catch (const std::system_error&) {
    }
    app.windows().prewarm();
    auto decided = receiver.receive();
    if (!decided)
        return make_error(std::string(storage_thread_stopped));
    ASSIGN_OR_RETURN(auto opening, std::move(*decided));
    if (!opening.sidecar)
        return false;

    RETURN_IF_ERROR(show_replica_company(app, std::move(opening.sidecar), opening.local, "/", SelectedCheckout::AlreadyOffline));
    protocol::start_mark("offline start: window built");
    return true;
}

} // namespace tovek::replica
