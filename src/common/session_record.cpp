/*
 * Writes a Session as compact JSON with its keys in a fixed order, and reads it back through a
 * field-checked record view whose indices follow session_fields.
 */
#include "common/session_record.h"

#include <array>

namespace tovek {
namespace {

// The reader below addresses these fields by their position here, so reordering them means
// changing the indices in session_from_json.
constexpr std::array<json::Field, 4> session_fields{{
    {"token"},
    {"user"},
    {"companyId", json::Presence::Optional},
    {"expiresAt"},
}};

} // namespace

Result<void> session_to_json(const Session& session, std::string& out)
{
    // Appends to `out`. When a dump throws, `out` keeps whatever was appended before the failing
    // field.
    try {
        out += "{\"token\":";
        out += json::Value(session.token).dump();
        out += ",\"user\":";
        out += session.user.dump();
        out += ",\"companyId\":";
        // An absent company id is written as JSON null.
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
    // A failed write gives the literal "null" and drops the partial text.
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

} // namespace tovek
