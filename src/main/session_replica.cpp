/*
 * Builds two tables of callbacks and registers each as app state. replica::SessionAccess forwards
 * to session operations, and session::ReplicaAccess forwards to replica operations. Every lambda
 * captures the app by reference and finds the state it needs only when it is called. On the
 * session-to-replica side, session outcome variants and errors are converted into the replica's
 * Result and ExchangeError forms, keeping the session's error text.
 */
#include "main/session_replica.h"

#include "replica/device_binding.h"
#include "replica/recovery/restore_locked.h"
#include "replica/replica.h"
#include "replica/replica_state.h"
#include "replica/session_access.h"
#include "session/device_token_exchange.h"
#include "session/device_token_store.h"
#include "session/refresh.h"
#include "session/replica_access.h"

#include <mutex>

namespace tovek::shell {
namespace {

void link_replica_to_session(platform::App& app)
{
    auto access = std::make_shared<replica::SessionAccess>();
    // The refresh outcome is a variant: a RefreshError becomes a plain error carrying its text,
    // otherwise the Session is moved out of the variant.
    access->refresh = [&app](std::stop_token stop) -> Result<Session> {
        auto outcome = session::refresh_device_session(app, std::move(stop));
        if (auto* error = std::get_if<session::RefreshError>(&outcome))
            return make_error(session::refresh_error_text(*error));
        return std::get<Session>(std::move(outcome));
    };
    access->stored_device_token = [&app] { return session::stored_device_token(app); };
    // A token response becomes an ExchangedDevice built from the response's session and its new
    // device token. A Rejected error maps to RejectedWithWipe or Rejected by its wipe flag, and
    // every other error kind maps to Failed; the error text is kept in each case.
    access->exchange_device_token = [&app](const std::string& device_token) -> Result<replica::ExchangedDevice, replica::ExchangeError> {
        auto exchanged = session::request_device_token(app, device_token);
        if (auto* response = std::get_if<session::DeviceTokenResponse>(&exchanged))
            return replica::ExchangedDevice{session::session_from_token_response(*response), response->device_token};
        const auto& error = std::get<session::RefreshError>(exchanged);
        auto kind = replica::ExchangeFailure::Failed;
        if (auto* rejected = std::get_if<session::RefreshError::Rejected>(&error.kind))
            kind = rejected->wipe_requested ? replica::ExchangeFailure::RejectedWithWipe : replica::ExchangeFailure::Rejected;
        return replica::ExchangeError(kind, session::refresh_error_text(error));
    };
    // Runs the replica's work while holding the session state's refresh lock, so the work cannot
    // overlap anything else that takes the same lock; the guard releases it when work returns or
    // throws.
    access->with_refresh_lock = [&app](const std::function<Result<void>()>& work) {
        std::lock_guard refresh_lock(app.state<session::SessionState>().refresh_lock);
        return work();
    };
    access->current_session = [&app] { return session::current_session(app.state<session::SessionState>()); };
    // A failed store is reported as the session's error text, so the replica sees only a plain
    // error.
    access->store_device_token = [&app](const std::string& device_token) -> Result<void> {
        if (auto stored = session::store_device_token(app, device_token); !stored.ok())
            return make_error(session::refresh_error_text(stored.error()));
        return {};
    };
    access->publish_session = [&app](Session session) { session::publish_session(app.state<session::SessionState>(), std::move(session)); };
    // The replica's cloud requests go through the same HTTP client that setup handed to the
    // session state.
    access->send_to_cloud = [&app](const HttpRequest& request) { return app.state<session::SessionState>().http->send(request); };
    app.manage(std::move(access));
}

void link_session_to_replica(platform::App& app)
{
    auto access = std::make_shared<session::ReplicaAccess>();
    // Each entry forwards to the replica module's function for that role, passing the app and the
    // arguments through unchanged.
    access->lock_operations = [&app] { return replica::lock_replica_ops(app); };
    access->lock_company_for_sign_out = [&app](const std::optional<std::string>& device_token) {
        return replica::lock_company_for_sign_out(app, device_token);
    };
    access->leave = [&app](std::optional<std::string> device_token, bool wipe_requested) {
        return replica::leave_replica(app, std::move(device_token), wipe_requested);
    };
    access->bind_device = [&app](const Session& session, const std::string& device_token) {
        return replica::bind_offline_boot(app, session, device_token);
    };
    access->restore_locked_company = [&app](const Session& new_session, std::stop_token stop) {
        return replica::restore_locked_company(app, new_session, std::move(stop));
    };
    access->open_local_session = [&app](const std::string& window_label) { return replica::open_local_session(app, window_label); };
    app.manage(std::move(access));
}

} // namespace

void link_session_and_replica(platform::App& app)
{
    link_session_to_replica(app);
    link_replica_to_session(app);
}

} // namespace tovek::shell
