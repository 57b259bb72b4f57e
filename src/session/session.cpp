#include "session/session.h"

#include <array>

namespace tovek::session {
namespace {

constexpr std::array<json::Field, 4> session_fields{{
    {"token"},
    {"user"},
    {"companyId", json::Presence::Optional},
    {"expiresAt"},
}};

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
    Result<std::string> json = std::string("null");
    if (session) {
        std::string text;
        auto written = session_to_json(*session, text);
        json = written.ok() ? Result<std::string>(std::move(text)) : Result<std::string>(std::move(written).take_error());
    }
    std::optional<Session> previous;
    std::lock_guard lock(state.m_active_mutex);
    previous.swap(state.m_active_session);
    state.m_active_session = std::move(session);
    std::swap(state.m_active_json, json);
}

Result<void> session_to_json(const Session& session, std::string& out)
{
    try {
        out += "{\"token\":";
        out += json::Value(session.token).dump();
        out += ",\"user\":";
        out += session.user.dump();
        out += ",\"companyId\":";
        out += session.company_id ? json::Value(*session.company_id).dump() : "null";
        out += ",\"expiresAt\":";
        out += json::Value(session.expires_at).dump();
        out += "}";
        return {};
    } catch (const json::Value::exception&) {
        // Only text that is not valid UTF-8 can fail here. The library's
        // message quotes the offending bytes, which may be part of a token.
        return make_error("the session holds text that is not valid UTF-8");
    }
}

std::string session_to_json(const Session& session)
{
    std::string out;
    if (!session_to_json(session, out).ok())
        return "null";
    return out;
}

Result<Session> session_from_json(const json::Value& value)
{
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "Session", session_fields));
    Session session;
    ASSIGN_OR_RETURN(session.token, view.string(0));
    session.user = view.any(1);
    ASSIGN_OR_RETURN(session.company_id, view.optional_string(2));
    ASSIGN_OR_RETURN(session.expires_at, view.string(3));
    return session;
}

} // namespace tovek::session
