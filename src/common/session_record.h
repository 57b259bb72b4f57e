#pragma once

#include "common/json_record.h"
#include "common/result.h"

#include <optional>
#include <string>

namespace tovek {

// The web session as the pages see it.
struct Session {
    std::string token;                    // the access token (a JWT)
    json::Value user;                     // the user value as the cloud sent it
    std::optional<std::string> company_id;
    std::string expires_at;               // RFC 3339, kept as sent

    bool operator==(const Session&) const = default;
};

// Compact {"token":…,"user":…,"companyId":…,"expiresAt":…}; objects inside
// "user" come out with their keys in ascending byte order.
Result<void> session_to_json(const Session& session, std::string& out);
std::string session_to_json(const Session& session);

// Reads the object form (token, user and expiresAt required, companyId
// optional or null) or the array form of exactly four elements.
Result<Session> session_from_json(const json::Value& value);

} // namespace tovek
