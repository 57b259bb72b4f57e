#include "replica/recovery/restore_locked.h"

#include "replica/device_binding.h"
#include "replica/open_company.h"
#include "replica/recovery/device_key.h"
#include "replica/replica.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/session_access.h"
#include "replica/sidecar.h"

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
Result<std::optional<ExchangedDevice>> exchange_earlier_token(platform::App& app, const LockedCheckout& locked)
{
    auto exchanged = app.state<SessionAccess>().exchange_device_token(locked.token);
    if (exchanged.ok())
        return std::optional<ExchangedDevice>{std::move(exchanged).value()};
    const auto& error = exchanged.error();
    if (error.kind != ExchangeFailure::Failed) {
        auto profile = locked.profile;
        bool wipe = error.kind == ExchangeFailure::RejectedWithWipe;
        RETURN_IF_ERROR(run_storage_thread<Result<void>>([&app, profile, wipe] { return wipe_locked_company(app, profile, wipe); }));
        return std::optional<ExchangedDevice>{};
    }
    return make_error(std::string(exchange_refused) + error.text);
}

// Under the refresh lock, and only while the sign-in's session is still the
// current one: the earlier device's token, its binding and its session
// replace the new device's.
Result<void> adopt_earlier_device(platform::App& app, const Session& new_session, const ExchangedDevice& earlier)
{
    auto& session = app.state<SessionAccess>();
    return session.with_refresh_lock([&]() -> Result<void> {
        auto current = session.current_session();
        if (!current || *current != new_session)
            return make_error(sign_in_changed);
        RETURN_IF_ERROR(session.store_device_token(earlier.device_token));
        RETURN_IF_ERROR(bind_offline_boot(app, earlier.session, earlier.device_token));
        session.publish_session(earlier.session);
        return {};
    });
}

// Asks the cloud to forget the device the sign-in made; whatever it answers,
// or whether it answers at all, changes nothing here.
void delete_new_device(platform::App& app, const Session& new_session, std::string_view device_id)
{
    HttpRequest request;
    request.method = "DELETE";
    request.url = app.config().cloud_origin + "/api/auth/devices/" + std::string(device_id);
    request.headers = {{"Authorization", "Bearer " + new_session.token}};
    (void)app.state<SessionAccess>().send_to_cloud(request);
}

} // namespace

Result<void> restore_locked_company(platform::App& app, const Session& new_session, std::stop_token stop)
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
    ASSIGN_OR_RETURN(auto earlier_identity, token_identity(response->session, locked.profile.company_id));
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
