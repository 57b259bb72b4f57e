/*
 * Builds the JSON body for the cloud's device-token endpoint, sends it with the HTTP client shared
 * through SessionState, and sorts the answer into a token response or a RefreshError. A 200 whose
 * body reads strictly becomes a DeviceTokenResponse. A missing answer, an unreadable 200, 429 and
 * 5xx become Unreachable. Every other status becomes Rejected, with its code and wipe flag read
 * from an optional Problem body. Both readers share the strict parser and a field table read by
 * index.
 */
#include "session/device_token_exchange.h"

#include "common/log.h"

#include <array>

namespace tovek::session {
namespace {

constexpr std::string_view log_target = "tovek_shell::session";
constexpr std::string_view token_path = "/api/auth/device/token";
constexpr std::string_view fallback_code = "device_token_invalid";

// The readers fetch fields by position, so this order is what the indices 0–3 in
// read_device_token_response refer to.
constexpr std::array<json::Field, 4> response_fields{{
    {"accessToken"},
    {"expiresAt"},
    {"deviceToken"},
    {"user"},
}};

constexpr std::array<json::Field, 2> problem_fields{{
    {"code", json::Presence::Optional},
    {"wipeRequested", json::Presence::Optional},
}};

// A refused answer's code is kept only when it equals one of these; any other or absent code
// leaves fallback_code.
constexpr std::array<std::string_view, 5> accepted_codes{
    "device_revoked",
    "device_expired",
    "user_deactivated",
    "user_not_found",
    "device_token_invalid",
};

RefreshError unreachable() { return RefreshError{RefreshError::Unreachable{}}; }

RefreshError rejection_from_body(std::string_view body)
{
    // Starting from the fallback with no wipe means a body that does not parse still yields
    // Rejected. For example, {"code":"teapot","wipeRequested":true} gives code
    // "device_token_invalid" with wipe_requested true.
    RefreshError::Rejected rejected{std::string(fallback_code), false};
    auto problem = read_problem(body);
    if (!problem.ok())
        return RefreshError{rejected};
    if (problem->code) {
        for (auto code : accepted_codes) {
            if (*problem->code == code)
                rejected.code = std::string(code);
        }
    }
    rejected.wipe_requested = problem->wipe_requested.value_or(false);
    return RefreshError{rejected};
}

} // namespace

Result<DeviceTokenResponse> read_device_token_response(std::string_view body)
{
    ASSIGN_OR_RETURN(auto value, json::parse_strict(body));
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "DeviceTokenResponse", response_fields));
    DeviceTokenResponse response;
    ASSIGN_OR_RETURN(response.access_token, view.string(0));
    ASSIGN_OR_RETURN(response.expires_at, view.string(1));
    ASSIGN_OR_RETURN(response.device_token, view.string(2));
    // "user" is taken as whatever JSON value it holds, with no type check.
    response.user = view.any(3);
    return response;
}

Result<Problem> read_problem(std::string_view body)
{
    ASSIGN_OR_RETURN(auto value, json::parse_strict(body));
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "Problem", problem_fields));
    Problem problem;
    ASSIGN_OR_RETURN(problem.code, view.optional_string(0));
    ASSIGN_OR_RETURN(problem.wipe_requested, view.optional_boolean(1));
    return problem;
}

Session session_from_token_response(const DeviceTokenResponse& response)
{
    // The third field, the company, stays empty; a caller that keeps a company must fill it in
    // itself.
    return Session{response.access_token, response.user, std::nullopt, response.expires_at};
}

std::string device_token_request_body(std::string_view device_token, std::string_view shell_version)
{
    json::Value body = json::Value::object();
    body["deviceToken"] = std::string(device_token);
    body["shellVersion"] = std::string(shell_version);
    // A token that is not UTF-8 (only a tampered keychain item can hold one)
    // is sent with replacement characters and refused by the cloud, rather
    // than failing the refresh here.
    return body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

TokenExchangeOutcome classify_token_answer(const HttpResult& answer)
{
    if (!answer.ok())
        return unreachable();
    const HttpResponse& response = *answer;
    if (response.status == 200) {
        auto read = read_device_token_response(response.body);
        if (read.ok())
            return std::move(read).value();
        // An unreadable success body is classed as Unreachable rather than Rejected, so the device
        // is not treated as refused.
        log::warn(log_target, "unreadable token response: {}", read.error());
        return unreachable();
    }
    // Rate limiting and server errors count as passing trouble, not as a refusal.
    if (response.status == 429 || (response.status >= 500 && response.status <= 599))
        return unreachable();
    return rejection_from_body(response.body);
}

TokenExchangeOutcome request_device_token(platform::App& app, const std::string& device_token, std::stop_token stop)
{
    HttpRequest request;
    request.method = "POST";
    request.url = app.config().cloud_origin + std::string(token_path);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = device_token_request_body(device_token, app.config().version);
    // The stop travels with the request, so it can cut the transfer short.
    request.stop = std::move(stop);
    return classify_token_answer(app.state<SessionState>().http->send(request));
}

} // namespace tovek::session
