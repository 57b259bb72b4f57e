#include "replica/open_company.h"

#include "common/url.h"
#include "protocol/start_trace.h"
#include "protocol/wire.h"
#include "calls/acl.h"
#include "calls/args.h"
#include "replica/loopback.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "replica/windows.h"

namespace tovek::replica {
namespace {

constexpr const char* missing_local_session = "Chýba lokálna relácia.";
constexpr const char* identity_mismatch = "Nesúhlasí identita lokálnej firmy.";
constexpr const char* no_permission_set = "the application has no permission set";

// True when `text` holds a UUID equal to `expected`, compared as UUID values
// so that letter case does not matter.
bool same_uuid(std::string_view text, std::string_view expected)
{
    auto found = calls::parse_uuid(text);
    auto wanted = calls::parse_uuid(expected);
    return found && wanted && *found == *wanted;
}

// The local session must be the sidecar owner's user in the owner's company.
bool answers_for(const Session& local, const Profile& owner)
{
    if (!local.user.is_object())
        return false;
    auto user_id = local.user.find("id");
    if (user_id == local.user.end() || !user_id->is_string())
        return false;
    return same_uuid(user_id->get_ref<const std::string&>(), owner.user_id) && local.company_id
        && same_uuid(*local.company_id, owner.company_id);
}

platform::WindowSpec replica_window_spec(platform::App& app, const std::shared_ptr<Sidecar>& sidecar, std::string url,
    const std::string& replica_origin, const Session& local)
{
    platform::WindowSpec spec;
    spec.label = sidecar->window_label;
    spec.url = std::move(url);
    spec.own_origin = replica_origin;
    spec.title = std::string(replica_window_title);
    spec.inner_size = {1440, 900};
    spec.min_inner_size = {1100, 700};
    auto& windows = app.state<WindowService>();
    spec.init_scripts = {windows.replica_init_script(replica_origin, local)};
    // The handler's own handle keeps the sidecar alive as long as the window.
    spec.on_navigation_later =
        windows.replica_navigation_policy("http://127.0.0.1:" + std::to_string(sidecar->port), sidecar_live_check(sidecar));
    spec.on_new_window = windows.replica_new_window_policy();
    // No page-load handler: the replica window never receives the cloud session.
    return spec;
}

} // namespace

json::Value open_request_body(const Profile& owner, const std::optional<Session>& cloud_session)
{
    // nlohmann's object is a std::map: the keys go out in ascending order.
    json::Value body = json::Value::object();
    if (cloud_session)
        body[protocol::cloud_token_member] = cloud_session->token;
    body[protocol::company_id_member] = owner.company_id;
    body[protocol::device_id_member] = owner.device_id;
    body[protocol::user_id_member] = owner.user_id;
    return body;
}

Result<Session> request_local_session(Sidecar& sidecar, const std::optional<Session>& cloud_session, std::stop_token stop)
{
    const Profile& owner = sidecar.owner_profile;
    const char* action = cloud_session ? protocol::prepare_action : protocol::open_action;
    ASSIGN_OR_RETURN(auto answer, replica_request(sidecar, action, open_request_body(owner, cloud_session), std::move(stop)));

    protocol::start_mark("open company: open answered");
    auto local = session_from_json(answer);
    if (!local.ok())
        return make_error(missing_local_session);
    if (!answers_for(*local, owner))
        return make_error(identity_mismatch);
    return std::move(local).value();
}

Result<void> open_replica_company(platform::App& app, std::shared_ptr<Sidecar> sidecar, std::string screen_path,
                                  std::optional<Session> cloud_session, std::stop_token stop, SelectedCheckout checkout)
{
    verify(sidecar != nullptr);
    ASSIGN_OR_RETURN(auto local, request_local_session(*sidecar, cloud_session, std::move(stop)));
    return show_replica_company(app, std::move(sidecar), local, std::move(screen_path), checkout);
}

Result<void> show_replica_company(platform::App& app, std::shared_ptr<Sidecar> sidecar, const Session& local, std::string screen_path,
                                  SelectedCheckout checkout)
{
    verify(sidecar != nullptr);
    const Profile owner = sidecar->owner_profile;
    if (checkout == SelectedCheckout::MarkOffline)
        RETURN_IF_ERROR(store_selected_checkout(app, owner, true));

    ASSIGN_OR_RETURN(auto url, screen_url("http://127.0.0.1:" + std::to_string(sidecar->port), screen_path));
    const std::string replica_origin = url::origin_of(url);

    // The grant exists before the window, so the first page may call at once.
    auto acl = app.try_state<calls::Acl>();
    if (!acl)
        return make_error(no_permission_set);
    RETURN_IF_ERROR(app.state<WindowService>().grant_replica_window(*acl, sidecar->window_label, replica_origin));

    // On the event-loop thread (the offline start during setup) the window is
    // built right here; from any other thread the platform carries the work
    // there and this waits for it, with the replica operation lock held: the
    // loop only ever tries that lock.
    RETURN_IF_ERROR(app.windows().open(replica_window_spec(app, sidecar, std::move(url), replica_origin, local)));

    auto& state = app.state<ReplicaState>();
    set_current_sidecar(state, std::move(sidecar));
    state.last_error.set(std::nullopt);

    // The replica window takes the main window's place; a main window that
    // will not close is left as it is.
    if (auto main = app.windows().find("main"))
        (void)main->close();
    return {};
}

} // namespace tovek::replica
