#include "replica/sync.h"

#include "common/log.h"
#include "common/url.h"
#include "protocol/wire.h"
#include "replica/device_binding.h"
#include "replica/keys.h"
#include "replica/loopback.h"
#include "replica/replica.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/session_access.h"
#include "replica/sidecar.h"
#include "replica/windows.h"

namespace tovek::replica {
namespace {

constexpr std::string_view log_target = "tovek_shell::replica";
constexpr const char* other_identity = "Prihlásené je iné zariadenie alebo používateľ.";
constexpr const char* replica_not_open = "Lokálne účtovníctvo nie je otvorené.";
constexpr const char* empty_answer = "{}";

void set_last_error(ReplicaState& state, std::optional<std::string> text)
{
    state.last_error.set(std::move(text));
}

void set_pending_destination(ReplicaState& state, std::optional<std::string> destination)
{
    state.pending_destination.set(std::move(destination));
}

// Brings the company of `sidecar`, just synchronised, back online: its
// time, the checkout, the main window on `destination` with `session`, and
// only then the sidecar forgotten, its window closed and its process killed.
Result<void> return_online(platform::App& app, Sidecar& sidecar, const std::string& destination, Session session)
{
    auto& state = app.state<ReplicaState>();
    const Profile& owner = sidecar.owner_profile;
    if (auto now = rfc3339_utc(app.clock().now()))
        state.last_sync.set(std::make_pair(owner.company_id, *now));

    RETURN_IF_ERROR(store_selected_checkout(app, owner, false));
    ASSIGN_OR_RETURN(auto url, screen_url(app.config().cloud_origin, destination));

    // The main window comes back before anything else goes: when it cannot,
    // the company stays open offline with its sidecar and window, and a later
    // synchronisation completes the return. The checkout is marked offline
    // again, so the documents recorded once the sidecar takes them again,
    // and a quit before that synchronisation, still bring the company back
    // offline at the next start.
    // The caller holds only the replica operation lock, which the loop never
    // waits for, so this may wait for it.
    session.company_id = owner.company_id;
    if (auto opened = app.state<WindowService>().open_main_window(url, session); !opened.ok()) {
        if (auto remarked = store_selected_checkout(app, owner, true); !remarked.ok())
            log::warn(log_target, "the main window did not open, and the checkout stays marked online: {}", remarked.error());
        return opened;
    }

    set_current_sidecar(state, nullptr);
    set_pending_destination(state, std::nullopt);
    if (auto window = app.windows().find(sidecar.window_label))
        (void)window->close();
    kill_sidecar(sidecar);
    return {};
}

} // namespace

std::string page_path(const Result<std::string>& url)
{
    if (!url.ok())
        return "/";
    auto parsed = url::parse(*url);
    if (!parsed.ok())
        return "/";
    std::string_view rest = parsed->rest;
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? "/" : std::string(rest);
}

Result<void> sync_replica(platform::App& app, std::shared_ptr<Sidecar> sidecar, const std::string& destination, bool retry,
    std::stop_token stop)
{
    auto& state = app.state<ReplicaState>();
    const Profile& owner = sidecar->owner_profile;

    auto outcome = app.state<SessionAccess>().refresh(stop);
    if (!outcome.ok()) {
        std::string text = "Pripojenie na server zlyhalo (" + outcome.error() + ").";
        set_last_error(state, text);
        return make_error(std::move(text));
    }
    Session session = std::move(outcome).value();
    set_last_error(state, std::nullopt);

    ASSIGN_OR_RETURN(auto identity, token_identity(session, owner.company_id));
    if (identity != owner)
        return make_error(other_identity);

    // The sidecar answers success only when it sent everything and found
    // synchronisation still enabled, in the step under its own lock that
    // also closes it to new documents and pauses: a pause that came first
    // fails the synchronisation and keeps the company offline, and nothing
    // the replica window records from here on is left behind online. A
    // return that fails below opens the sidecar again.
    json::Value body{{protocol::cloud_token_member, session.token}};
    RETURN_IF_ERROR(replica_request(*sidecar, retry ? protocol::retry_action : protocol::sync_action, body, stop));
    auto returned = return_online(app, *sidecar, destination, std::move(session));
    if (!returned.ok()) {
        if (auto reopened = replica_request(*sidecar, protocol::reopen_action, json::Value::object(), stop); !reopened.ok())
            log::warn(log_target, "the sidecar stays closed to new documents after a failed return online: {}", reopened.error());
    }
    return returned;
}

Result<void> resume_replica(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::optional<std::string> path,
    bool retry, std::stop_token stop)
{
    auto replica_ops = lock_replica_ops(app);
    auto& state = app.state<ReplicaState>();
    auto sidecar = current_sidecar(state);
    if (!sidecar || !calling_window || sidecar->window_label != calling_window->label())
        return make_error(replica_not_open);

    std::string destination = path ? std::move(*path) : page_path(calling_window->url());
    RETURN_IF_ERROR(screen_url(app.config().cloud_origin, destination));
    RETURN_IF_ERROR(replica_request(*sidecar, protocol::resume_action, json::Value::object(), stop));
    set_pending_destination(state, destination);
    return sync_replica(app, std::move(sidecar), destination, retry, std::move(stop));
}

Result<std::string> navigate_online(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::string path,
    std::stop_token stop)
{
    RETURN_IF_ERROR(resume_replica(app, std::move(calling_window), std::move(path), false, std::move(stop)));
    return std::string(empty_answer);
}

Result<std::string> replica_retry(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::stop_token stop)
{
    RETURN_IF_ERROR(resume_replica(app, std::move(calling_window), std::nullopt, true, std::move(stop)));
    return std::string(empty_answer);
}

} // namespace tovek::replica
