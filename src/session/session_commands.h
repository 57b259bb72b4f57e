#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "session/session.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// Bodies of the session commands. Each gives the JSON text of its answer or
// the Slovak text that rejects the page's call.
namespace tovek::session {

// Sign-in: makes `device_token` (handed over by the cloud's login page) this
// device's token and exchanges it for a session.
Result<std::string> store_session(platform::App& app, SessionState& state, std::string device_token, std::stop_token stop = {});
// A fresh access token for the calling window's page, as a RefreshResult.
// `shared_since`: see refresh_device_session (the main window's only).
Result<std::string> refresh_session(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::stop_token stop = {},
    std::optional<std::uint64_t> shared_since = {});
// Sign-out.
Result<std::string> clear_session(platform::App& app, SessionState& state);

// The form the cloud gives device tokens: 36 to 132 bytes, the configured
// four-character `prefix`, then ASCII letters and digits only.
bool is_device_token_form(std::string_view token, std::string_view prefix);

// The answer of refresh_session, written with its members in order and each
// only when present.
struct RefreshResult {
    bool ok = false;
    std::optional<std::string> token;
    std::optional<std::string> expires_at;
    std::optional<std::string> code;
    bool wipe_requested = false;

    static RefreshResult success(const Session& session);
    static RefreshResult failure(std::string code, bool wipe_requested = false);

    std::string to_json() const;
};

// The replica window's answer from the sidecar's "open" answer: its local
// session's token and expiry, or "Neplatná lokálna relácia." when the answer
// is not a session.
Result<std::string> local_refresh_answer(std::string_view sidecar_answer);

} // namespace tovek::session
