/*
 * Implements the sign-in, sign-out and refresh commands that pages call. Each returns the JSON
 * text of its answer or a Slovak rejection. Sign-in and sign-out take the replica operation lock
 * first and the session's refresh lock second. Refresh takes only the replica lock and leaves the
 * refresh lock to refresh_device_session. A refresh from the main window goes through the cloud
 * device session, while any other window gets a local session from its replica sidecar.
 * RefreshResult::to_json builds the answer by hand and quotes its strings through the JSON
 * library.
 */
#include "session/session_commands.h"

#include "common/log.h"
#include "session/device_token_store.h"
#include "session/refresh.h"
#include "session/replica_access.h"
#include "session/session_events.h"

namespace tovek::session {
namespace {

constexpr std::string_view log_target = "tovek_shell::session";
constexpr const char* empty_answer = "{}";
constexpr const char* bad_token_form = "Neplatný tvar tokenu zariadenia.";
constexpr const char* company_not_open = "Firma už nie je otvorená.";

std::string quote(std::string_view text)
{
    // An indent of -1 gives compact output. The replace handler substitutes invalid UTF-8 instead
    // of throwing, so any token or code becomes a JSON string literal.
    return json::Value(std::string(text)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

bool is_ascii_alnum(char c)
{
    // Explicit ranges avoid the locale and signed-char behaviour of std::isalnum, so every byte
    // above 127 fails.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A session is pushed to the main window's page and returned. NoToken answers "no_session" and
// Unreachable answers "offline". A rejection passes the cloud's code and wipe flag through and
// shows the login page only when a wipe was requested. Only a keychain error rejects the call
// itself.
Result<std::string> refresh_main_window(platform::App& app, std::stop_token stop, std::optional<std::uint64_t> shared_since)
{
    auto& state = app.state<SessionState>();
    auto outcome = refresh_device_session(app, stop, shared_since);
    if (auto* session = std::get_if<Session>(&outcome)) {
        if (state.events)
            state.events->session_refreshed(*session);
        return RefreshResult::success(*session).to_json();
    }
    const auto& error = std::get<RefreshError>(outcome);
    if (std::holds_alternative<RefreshError::NoToken>(error.kind))
        return RefreshResult::failure("no_session").to_json();
    if (std::holds_alternative<RefreshError::Unreachable>(error.kind))
        return RefreshResult::failure("offline").to_json();
    if (auto* rejected = std::get_if<RefreshError::Rejected>(&error.kind)) {
        if (rejected->wipe_requested && state.events)
            state.events->sign_in_needed();
        return RefreshResult::failure(rejected->code, rejected->wipe_requested).to_json();
    }
    return make_error("Kľúčenka nie je dostupná: " + std::get<RefreshError::Keychain>(error.kind).text);
}

// The replica window asks its own sidecar for a local session; the cloud
// session is never involved, and the local one is neither stored nor pushed.
Result<std::string> refresh_replica_window(platform::App& app, const platform::Window& window)
{
    // An error from the sidecar is passed up unchanged.
    ASSIGN_OR_RETURN(auto answer, app.state<ReplicaAccess>().open_local_session(window.label()));
    auto session = session_from_json(answer);
    if (!session.ok())
        return make_error("Neplatná lokálna relácia.");
    return RefreshResult::success(*session).to_json();
}

} // namespace

bool is_device_token_form(std::string_view token, std::string_view prefix)
{
    // The bounds count the whole token, prefix included. A four-character prefix followed by 32
    // letters or digits gives 36 bytes and passes, while one with 31 fails. A prefix that is not
    // exactly four characters long rejects every token.
    if (token.size() < 36 || token.size() > 132 || prefix.size() != 4 || !token.starts_with(prefix))
        return false;
    for (char c : token.substr(prefix.size())) {
        if (!is_ascii_alnum(c))
            return false;
    }
    return true;
}

RefreshResult RefreshResult::success(const Session& session)
{
    return RefreshResult{true, session.token, session.expires_at, std::nullopt, false};
}

RefreshResult RefreshResult::failure(std::string code, bool wipe_requested)
{
    return RefreshResult{false, std::nullopt, std::nullopt, std::move(code), wipe_requested};
}

std::string RefreshResult::to_json() const
{
    // Members are appended in a fixed order and absent ones are left out. For example,
    // failure("offline") writes {"ok":false,"code":"offline"}.
    std::string out = ok ? "{\"ok\":true" : "{\"ok\":false";
    if (token)
        out += ",\"token\":" + quote(*token);
    if (expires_at)
        out += ",\"expiresAt\":" + quote(*expires_at);
    if (code)
        out += ",\"code\":" + quote(*code);
    if (wipe_requested)
        out += ",\"wipeRequested\":true";
    out += "}";
    return out;
}

Result<std::string> local_refresh_answer(std::string_view sidecar_answer)
{
    auto value = json::parse_strict(sidecar_answer);
    if (!value.ok())
        return make_error("Neplatná lokálna relácia.");
    auto session = session_from_json(*value);
    if (!session.ok())
        return make_error("Neplatná lokálna relácia.");
    return RefreshResult::success(*session).to_json();
}

Result<std::string> store_session(platform::App& app, SessionState& state, std::string device_token, std::stop_token stop)
{
    // The form is checked before any lock is taken, so a malformed token touches neither the
    // keychain nor the session.
    if (!is_device_token_form(device_token, app.config().device_token_prefix))
        return make_error(bad_token_form);

    auto& replica = app.state<ReplicaAccess>();
    // Held to the end, the restore of a locked company included.
    auto replica_ops = replica.lock_operations();
    {
        // The refresh lock is released before refresh_device_session, which takes it itself, while
        // the replica lock stays held throughout.
        std::lock_guard refresh_lock(state.refresh_lock);
        if (auto stored = store_device_token(app, device_token); !stored.ok())
            return make_error("Token zariadenia sa nepodarilo uložiť: " + refresh_error_text(stored.error()));
        // The refresh below then builds a session without a company.
        publish_session(state, std::nullopt);
    }

    // No shared_since is passed, so an outcome from an exchange with the previous token is not
    // taken as the answer.
    auto outcome = refresh_device_session(app, stop);
    if (auto* error = std::get_if<RefreshError>(&outcome))
        return make_error("Nepodarilo sa overiť novú reláciu: " + refresh_error_text(*error));

    // Runs while replica_ops still holds the operation lock, the lock restore_locked_company
    // expects the sign-in to hold.
    if (auto restored = replica.restore_locked_company(std::get<Session>(outcome), stop); !restored.ok())
        return std::move(restored).take_error();
    return std::string(empty_answer);
}

Result<std::string> clear_session(platform::App& app, SessionState& state)
{
    auto& replica = app.state<ReplicaAccess>();
    // Both held to the end; released in the opposite order.
    auto replica_ops = replica.lock_operations();
    std::lock_guard refresh_lock(state.refresh_lock);

    // The token is read before anything changes, so a keychain failure leaves the session, the
    // token and the replica as they were.
    auto loaded = load_device_token(app);
    if (!loaded.ok())
        return make_error(refresh_error_text(loaded.error()));
    const std::optional<std::string> device_token = loaded.value();

    // If the company cannot be locked, the call returns here and the user stays signed in.
    RETURN_IF_ERROR(replica.lock_company_for_sign_out(device_token));

    // The session and the PDF previews go before the token is deleted. If the deletion fails, the
    // session is already gone but offline work has not been left.
    publish_session(state, std::nullopt);
    if (state.events)
        state.events->user_signed_out();

    if (auto deleted = delete_device_token(app); !deleted.ok())
        return make_error("Token zariadenia sa nepodarilo zmazať z kľúčenky: " + refresh_error_text(deleted.error()));

    // Leaves with no device token and no wipe request.
    RETURN_IF_ERROR(replica.leave(std::nullopt, false));
    log::info(log_target, "session cleared on logout");
    return std::string(empty_answer);
}

Result<std::string> refresh_session(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::stop_token stop,
    std::optional<std::uint64_t> shared_since)
{
    // The operation lock is held for every caller, including a replica window's call to its
    // sidecar, and is released on return.
    auto replica_ops = app.state<ReplicaAccess>().lock_operations();
    // Only the window labelled "main" reaches the cloud session. A call without a window is
    // rejected as the company no longer being open.
    if (calling_window && calling_window->label() == "main")
        return refresh_main_window(app, stop, shared_since);
    if (!calling_window)
        return make_error(company_not_open);
    return refresh_replica_window(app, *calling_window);
}

} // namespace tovek::session
