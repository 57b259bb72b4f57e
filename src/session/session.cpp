/*
 * Turns a refresh failure into display text and keeps the current session and its JSON text
 * together behind one mutex. set_current_session renders the JSON before it takes the lock, so
 * current_session_json hands out a string written once per change and does no serialising while
 * the lock is held.
 */
#include "session/session.h"

namespace tovek::session {
namespace {

template<class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template<class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

std::string refresh_error_text(const RefreshError& error)
{
    return std::visit(Overloaded{
                          [](const RefreshError::NoToken&) -> std::string { return "no device token in the keychain"; },
                          [](const RefreshError::Unreachable&) -> std::string { return "cloud unreachable"; },
                          [](const RefreshError::Rejected& r) -> std::string {
                              // For example, a Rejected with code "x" and wipe_requested set reads
                              // "rejected: x (wipeRequested: true)".
                              return "rejected: " + r.code + " (wipeRequested: " + (r.wipe_requested ? "true" : "false") + ")";
                          },
                          [](const RefreshError::Keychain& k) -> std::string { return "keychain: " + k.text; },
                      },
        error.kind);
}

std::optional<Session> current_session(SessionState& state)
{
    std::lock_guard lock(state.m_active_mutex);
    return state.m_active_session;
}

Result<std::string> current_session_json(SessionState& state)
{
    std::lock_guard lock(state.m_active_mutex);
    return state.m_active_json;
}

void set_current_session(SessionState& state, std::optional<Session> session)
{
    // Without a session the text stays "null". A session that fails to serialise is stored as that
    // error, which current_session_json then returns to every reader.
    Result<std::string> json = std::string("null");
    if (session) {
        std::string text;
        auto written = session_to_json(*session, text);
        json = written.ok() ? Result<std::string>(std::move(text)) : Result<std::string>(std::move(written).take_error());
    }
    // Declared before the lock guard, so the replaced session is destroyed only after the guard
    // has released the mutex.
    std::optional<Session> previous;
    std::lock_guard lock(state.m_active_mutex);
    previous.swap(state.m_active_session);
    state.m_active_session = std::move(session);
    std::swap(state.m_active_json, json);
}

} // namespace tovek::session
