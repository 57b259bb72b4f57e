#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "common/session_record.h"
#include "common/shell_mutex.h"
#include "session/http_client.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tovek::session {

class SessionEvents;

// The web session as the pages see it, and its JSON (common/session_record.h).
using tovek::Session;
using tovek::session_from_json;
using tovek::session_to_json;

// Why a device-session refresh did not give a session.
struct RefreshError {
    struct NoToken {
        bool operator==(const NoToken&) const = default;
    };
    struct Unreachable {
        bool operator==(const Unreachable&) const = default;
    };
    struct Rejected {
        std::string code;
        bool wipe_requested = false;
        bool operator==(const Rejected&) const = default;
    };
    struct Keychain {
        std::string text;
        bool operator==(const Keychain&) const = default;
    };

    std::variant<NoToken, Unreachable, Rejected, Keychain> kind;

    bool operator==(const RefreshError&) const = default;
};

// The display text that logs and answers embed.
std::string refresh_error_text(const RefreshError& error);

// A session or why there is none.
using RefreshOutcome = std::variant<Session, RefreshError>;

// The shared state of the device session; registered by setup.
class SessionState {
public:
    // Without `events` (tests of other parts) nothing hears of changes.
    explicit SessionState(std::shared_ptr<HttpClient> http, std::shared_ptr<SessionEvents> events = nullptr)
        : http(std::move(http))
        , events(std::move(events))
    {
    }

    const std::shared_ptr<HttpClient> http;
    const std::shared_ptr<SessionEvents> events;

    // Serialises refreshes of the device session; held across keychain work
    // and cloud requests. Take the replica operation lock first when both are
    // needed. Never wait for the event loop while holding it.
    ShellMutex refresh_lock;

    // Exchanges with the cloud that have finished, and (under refresh_lock)
    // the outcome of the last one while it still stands: any change of the
    // session by other means drops it. A refresh that waited while an
    // exchange ran takes that outcome instead of rotating the token again.
    std::atomic<std::uint64_t> finished_exchanges{0};
    std::optional<RefreshOutcome> last_exchange;

private:
    friend std::optional<Session> current_session(SessionState&);
    friend Result<std::string> current_session_json(SessionState&);
    friend void set_current_session(SessionState&, std::optional<Session>);

    std::mutex m_active_mutex;
    std::optional<Session> m_active_session;
    // The session as pages read it, written once when it changes: pages ask
    // for it far more often than it changes.
    Result<std::string> m_active_json = std::string("null");
};

std::optional<Session> current_session(SessionState& state);
// The current session as session_to_json writes it, "null" without one.
Result<std::string> current_session_json(SessionState& state);
void set_current_session(SessionState& state, std::optional<Session> session);

} // namespace tovek::session
