#include "replica/recovery/restore_locked.h"

#include "replica/device_binding.h"
#include "replica/open_company.h"
#include "replica/recovery/device_key.h"
#include "replica/replica.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "session/device_token_exchange.h"
#include "session/device_token_store.h"
#include "session/refresh.h"

namespace tovek::replica {
namespace {

constexpr const char* other_user = "Lokálna firma patrí inému používateľovi.";
constexpr std::string_view exchange_refused = "Pôvodné zariadenie nedovolilo obnovenie lokálnej firmy: ";
constexpr const char* session_mismatch = "Nesúhlasí pôvodná relácia zariadenia.";
constexpr const char* sign_in_changed = "Prihlásenie sa medzitým zmenilo.";
constexpr const char* company_not_open = "Firma už nie je otvorená.";

// The earlier device's exchange: its answer, or how the restore ends here.
// A rejection secures the earlier device's key and removes the locked record;
// the restore then ends well and the new device stays signed in.
Result<std::optional<session::DeviceTokenResponse>> exchange_earlier_token(platform::App& app, const LockedCheckout& locked)
{
    auto exchanged = session::request_device_token(app, locked.token);
    if (auto* response = std::get_if<session::DeviceTokenResponse>(&exchanged))
        return std::optional<session::DeviceTokenResponse>{std::move(*response)};
    const auto& error = std::get<session::RefreshError>(exchanged);
    if (auto* rejected = std::get_if<session::RefreshError::Rejected>(&error.kind)) {
        auto profile = locked.profile;
        bool wipe = rejected->wipe_requested;
        RETURN_IF_ERROR(run_storage_thread<Result<void>>([&app, profile, wipe] { return wipe_locked_company(app, profile, wipe); }));
        return std::optional<session::DeviceTokenResponse>{};
    }
    return make_error(std::string(exchange_refused) + session::refresh_error_text(error));
}

// Under the refresh lock, and only while the sign-in's session is still the
// current one: the earlier device's token, its binding and its session
// replace the new device's.
Result<void> adopt_earlier_device(platform::App& app, const session::Session& new_session, const session::DeviceTokenResponse& response)
{
    auto& state = app.state<session::SessionState>();
    std::lock_guard refresh_lock(state.refresh_lock);
    auto current = session::current_session(state);
    if (!current || *current != new_session)
        return make_error(sign_in_changed);
    auto earlier = session::session_from_token_response(response);
    if (auto stored = session::store_device_token(app, response.device_token); !stored.ok())
        return make_error(session::refresh_error_text(stored.error()));
    RETURN_IF_ERROR(bind_offline_boot(app, earlier, response.device_token));
    session::publish_session(state, std::move(earlier));
    return {};
}

// Asks the cloud to forget the device the sign-in made; whatever it answers,
// or whether it answers at all, changes nothing here.
void delete_new_device(platform::App& app, const session::Session& new_session, std::string_view device_id)
{
    session::HttpRequest request;
    request.method = "DELETE";
    request.url = app.config().cloud_origin + "/api/auth/devices/" + std::string(device_id);
    request.headers = {{"Authorization", "Bearer " + new_session.token}};
    (void)app.state<session::SessionState>().http->send(request);
}

} // namespace

Result<void> restore_locked_company(platform::App& app, const session::Session& new_session, std::stop_token stop)
{
    ASSIGN_OR_RETURN(bool has_replicas, replicas_dir_exists(app));
    if (!has_replicas)
        return {};
    ASSIGN_OR_RETURN(auto signed_in, token_identity(new_session));
    const auto user_id = signed_in.user_id;
    ASSIGN_OR_RETURN(auto found, run_storage_thread<Result<std::optional<LockedCheckout>>>([&app, user_id] {
        return load_locked_checkout(app, user_id);
    }));
    if (!found)
        return {};
    auto locked = std::move(*found);
    if (locked.profile.user_id != signed_in.user_id)
        return make_error(other_user);

    ASSIGN_OR_RETURN(auto response, exchange_earlier_token(app, locked));
    if (!response)
        return {};
    auto earlier = session::session_from_token_response(*response);
    ASSIGN_OR_RETURN(auto earlier_identity, token_identity(earlier, locked.profile.company_id));
    if (earlier_identity.user_id != locked.profile.user_id || earlier_identity.device_id != locked.profile.device_id)
        return make_error(session_mismatch);

    // The earlier device's token has changed with the exchange; the record
    // keeps the one that still works until the company is open again.
    locked.token = response->device_token;
    RETURN_IF_ERROR(run_storage_thread<Result<void>>([&app, locked] { return write_locked_checkout(app, locked); }));

    ASSIGN_OR_RETURN(auto sidecar, start_replica_sidecar(app, locked.profile, {}, std::move(stop)));
    RETURN_IF_ERROR(adopt_earlier_device(app, new_session, *response));
    RETURN_IF_ERROR(open_replica_company(app, std::move(sidecar), "/", std::nullopt));
    RETURN_IF_ERROR(run_storage_thread<Result<void>>([&app, user_id] { return delete_locked_checkout(app, user_id); }));

    auto running = current_sidecar(app.state<ReplicaState>());
    if (!running)
        return make_error(company_not_open);
    if (running->owner_profile.device_id != signed_in.device_id)
        delete_new_device(app, new_session, signed_in.device_id);
    return {};
}

} // namespace tovek::replica
