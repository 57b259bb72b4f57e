#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "platform/app.h"
#include "session/http_client.h"
#include "session/session.h"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

// The one client of the cloud's device-token endpoint, which turns a device
// token into a short-lived web session and replaces the device token.
namespace tovek::session {

// The answer to a successful exchange.
struct DeviceTokenResponse {
    std::string access_token; // "accessToken": the JWT of the new web session
    std::string expires_at;   // "expiresAt": RFC 3339, kept as sent
    std::string device_token; // "deviceToken": stored in place of the one sent
    json::Value user;         // "user": passed on unchanged

    bool operator==(const DeviceTokenResponse&) const = default;
};

// The body of a refused exchange.
struct Problem {
    std::optional<std::string> code;
    std::optional<bool> wipe_requested;

    bool operator==(const Problem&) const = default;
};

// Readers of the raw answer bodies: one JSON value (white space around it
// allowed, nothing else), object or array form, a repeated key refused.
Result<DeviceTokenResponse> read_device_token_response(std::string_view body);
Result<Problem> read_problem(std::string_view body);

// A session built from an exchange alone, without a company.
Session session_from_token_response(const DeviceTokenResponse& response);

using TokenExchangeOutcome = std::variant<DeviceTokenResponse, RefreshError>;

// The exact request body: {"deviceToken":…,"shellVersion":…}, compact, keys in
// ascending order.
std::string device_token_request_body(std::string_view device_token, std::string_view shell_version);

// Sorts an answer (or its absence) into the outcome: 200 with a readable
// body is the response; no answer, 429 and 500–599 are Unreachable; every
// other status is Rejected with one of the five accepted codes.
TokenExchangeOutcome classify_token_answer(const HttpResult& answer);

// Sends `device_token` to the cloud with the shared client of SessionState.
// Gives the response, Unreachable or Rejected; never NoToken or Keychain.
// Holds no lock; callers hold the refresh lock or the replica operation lock.
TokenExchangeOutcome request_device_token(platform::App& app, const std::string& device_token, std::stop_token stop = {});

} // namespace tovek::session
