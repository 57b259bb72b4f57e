/*
 * Checks how the device-token exchange reads the cloud's answers and builds its request. Answer
 * bodies go through read_device_token_response or read_problem, and classify_token_answer turns a
 * status and body into either the new token record or a RefreshError, Rejected with a code and
 * wipe flag, or Unreachable. Only status 200 with a readable body yields the record. An unreadable
 * 200 logs one warning that must never quote the tokens. request_device_token posts the JSON from
 * device_token_request_body to the cloud's token endpoint.
 */
#include "session/device_token_exchange.h"

#include "support/fake_http.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovek::session {
namespace {

using testing::FakeApp;
using testing::FakeHttpClient;
using testing::LogCapture;

// A well-formed success answer. The classification and request tests expect its deviceToken,
// tvd_next, to come back in the record.
constexpr const char* good_body =
    R"({"accessToken":"a.b.c","expiresAt":"2026-12-12T10:00:00Z","deviceToken":"tvd_next","user":{"id":"u"}})";

RefreshError rejected(std::string code, bool wipe) { return RefreshError{RefreshError::Rejected{std::move(code), wipe}}; }
RefreshError unreachable() { return RefreshError{RefreshError::Unreachable{}}; }

// Wraps a status and body in an HttpResponse with no headers, so each case needs to state only
// those two.
TokenExchangeOutcome classify(long status, std::string body)
{
    return classify_token_answer(HttpResponse{status, {}, std::move(body)});
}

// The object form is matched by key and accepts surrounding whitespace and unknown members such as
// extra. The array form is positional, in the order accessToken, expiresAt, deviceToken, user.
TEST(DeviceTokenResponseReader, ReadsObjectInAnyOrderAndArrayForm)
{
    DeviceTokenResponse expected{"a.b.c", "2026-12-12T10:00:00Z", "tvd_next", json::Value::parse(R"({"id":"u"})")};
    auto object = read_device_token_response(
        R"(  {"user":{"id":"u"},"deviceToken":"tvd_next","extra":[1],"expiresAt":"2026-12-12T10:00:00Z","accessToken":"a.b.c"} )");
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_EQ(*object, expected);
    auto array = read_device_token_response(R"(["a.b.c","2026-12-12T10:00:00Z","tvd_next",{"id":"u"}])");
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(*array, expected);
}

TEST(DeviceTokenResponseReader, RefusesIncompleteRepeatedOrMistypedAnswers)
{
    // Each body fails for its own reason: a missing or repeated key, a wrong member type, an array
    // of the wrong length, text after the value, non-JSON, an empty body, or a leading UTF-8
    // byte-order mark.
    for (const char* body : {
             R"({"accessToken":"a","expiresAt":"e","user":{}})",                                  // no deviceToken
             R"({"accessToken":"a","expiresAt":"e","deviceToken":"d"})",                          // no user
             R"({"accessToken":"a","accessToken":"b","expiresAt":"e","deviceToken":"d","user":1})", // repeated key
             R"({"accessToken":1,"expiresAt":"e","deviceToken":"d","user":1})",                   // wrong type
             R"(["a","e","d"])",                                                                  // short array
             R"(["a","e","d",null,5])",                                                           // long array
             R"({"accessToken":"a","expiresAt":"e","deviceToken":"d","user":1} x)",               // trailing text
             "<html></html>",
             "",
             "\xEF\xBB\xBF{}",
         }) {
        EXPECT_FALSE(read_device_token_response(body).ok()) << body;
    }
}

TEST(ProblemReader, ReadsOptionalMembersAndNulls)
{
    struct Case {
        const char* body;
        Problem expected;
    };
    // Absent and null members both read as nullopt, and unknown members are skipped. The
    // two-element array gives the code, then wipeRequested.
    for (const auto& c : std::vector<Case>{
             {R"({"code":"device_revoked","wipeRequested":true})", {"device_revoked", true}},
             {R"({"code":null,"wipeRequested":null})", {std::nullopt, std::nullopt}},
             {R"({})", {std::nullopt, std::nullopt}},
             {R"({"detail":"x","code":"c"})", {"c", std::nullopt}},
             {R"(["user_not_found",false])", {"user_not_found", false}},
         }) {
        auto problem = read_problem(c.body);
        ASSERT_TRUE(problem.ok()) << c.body << ": " << problem.error();
        EXPECT_EQ(*problem, c.expected) << c.body;
    }
    // A mistyped member, a bare string, a repeated key or non-JSON text is an error rather than an
    // empty Problem.
    for (const char* body : {R"({"code":5})", R"({"wipeRequested":"yes"})", R"("device_revoked")", R"({"code":"a","code":"b"})", "not json"})
        EXPECT_FALSE(read_problem(body).ok()) << body;
}

TEST(TokenAnswerClassification, SortsEveryStatus)
{
    struct Case {
        long status;
        std::string body;
        RefreshError expected;
    };
    // The rules these cases pin down: 429 and 500 to 599 are unreachable even with a problem body,
    // and every other non-200 status, 600 included, is a rejection. A known code is kept and
    // compared case-sensitively. An unknown code becomes device_token_invalid but keeps its wipe
    // flag. A body that read_problem refuses, such as wipeRequested as a string, gives
    // device_token_invalid without wipe. A 200 with an incomplete body is unreachable, while 201
    // is a rejection despite a good body.
    std::vector<Case> cases{
        {401, R"({"code":"device_revoked","wipeRequested":true})", rejected("device_revoked", true)},
        {403, R"({"code":"DEVICE_REVOKED"})", rejected("device_token_invalid", false)},
        {400, "<html><body>Bad request</body></html>", rejected("device_token_invalid", false)},
        {204, "", rejected("device_token_invalid", false)},
        {201, good_body, rejected("device_token_invalid", false)},
        {302, "", rejected("device_token_invalid", false)},
        {404, R"({"code":"user_not_found","wipeRequested":null})", rejected("user_not_found", false)},
        {410, R"({"code":"something_else","wipeRequested":true})", rejected("device_token_invalid", true)},
        {401, R"({"code":"device_expired","wipeRequested":"true"})", rejected("device_token_invalid", false)},
        {403, R"({"code":"user_deactivated"})", rejected("user_deactivated", false)},
        {401, R"({"code":"device_token_invalid","wipeRequested":true})", rejected("device_token_invalid", true)},
        {429, R"({"code":"device_revoked","wipeRequested":true})", unreachable()},
        {500, "", unreachable()},
        {503, R"({"code":"device_revoked"})", unreachable()},
        {599, "", unreachable()},
        {600, "", rejected("device_token_invalid", false)},
        {200, R"({"accessToken":"a","expiresAt":"e","user":{}})", unreachable()},
    };
    for (const auto& c : cases) {
        auto outcome = classify(c.status, c.body);
        ASSERT_TRUE(std::holds_alternative<RefreshError>(outcome)) << c.status << " " << c.body;
        // Cases are compared by their display text from refresh_error_text.
        EXPECT_EQ(refresh_error_text(std::get<RefreshError>(outcome)), refresh_error_text(c.expected)) << c.status << " " << c.body;
    }
}

TEST(TokenAnswerClassification, UnreadableSuccessLogsOneWarning)
{
    LogCapture logs;
    // The body lacks only deviceToken, so the one warning names that field, and the outcome is
    // Unreachable rather than a rejection.
    auto outcome = classify(200, R"({"accessToken":"a","expiresAt":"e","user":{}})");
    EXPECT_EQ(std::get<RefreshError>(outcome), unreachable());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN tovek_shell::session unreadable token response: missing field `deviceToken`");
}

struct BrokenAnswer {
    const char* name;
    std::string body;
    const char* warning;
};

class UnreadableTokenAnswer : public ::testing::TestWithParam<BrokenAnswer> {};

// A status-200 answer that breaks off or goes wrong next to the new tokens
// must not carry them into the log: the warning names the kind and place.
TEST_P(UnreadableTokenAnswer, WarnsWithoutQuotingTheTokens)
{
    LogCapture logs;
    auto outcome = classify(200, GetParam().body);
    EXPECT_EQ(std::get<RefreshError>(outcome), unreachable());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("WARN tovek_shell::session unreadable token response: ") + GetParam().warning);
    // Every case plants SECRET inside the tokens, and the access tokens begin with eyJ, so neither
    // may appear in the warning.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;
    }
}

// Each warning gives the parser's kind of failure and, where it has one, the line and column,
// never the nearby text, though every failing spot lies inside or beside a token.
INSTANTIATE_TEST_SUITE_P(Bodies, UnreadableTokenAnswer,
    ::testing::Values(
        BrokenAnswer{"CutOffInsideTheDeviceToken", R"({"accessToken":"eyJSECRETaccess","expiresAt":"e","deviceToken":"tvd_SECRETdevice)",
            "EOF while parsing a value at line 1 column 80"},
        BrokenAnswer{"ControlCharacterInTheDeviceToken", "{\"accessToken\":\"eyJSECRETaccess\",\n\"deviceToken\":\"tvd_SECRET\x01\"}",
            "syntax error at line 2 column 26"},
        BrokenAnswer{"BadEscapeAfterTheAccessToken", R"({"accessToken":"eyJSECRETaccess\q"})", "syntax error at line 1 column 33"},
        BrokenAnswer{"InvalidUtf8InTheAccessToken", "{\"accessToken\":\"eyJSECRET\xC3\x28\"}", "syntax error at line 1 column 27"},
        BrokenAnswer{"NumberTooLargeBesideTheTokens", R"({"accessToken":"eyJSECRETaccess","n":1e999,"deviceToken":"tvd_SECRET"})",
            "invalid JSON value (a number out of range or broken text)"},
        BrokenAnswer{"TokenInTheWrongField", R"({"accessToken":["eyJSECRETaccess"],"expiresAt":"tvd_SECRET","deviceToken":"tvd_SECRET","user":{}})",
            "invalid type: sequence, expected a string for field `accessToken` of struct DeviceTokenResponse"},
        BrokenAnswer{"RepeatedTokenKey", R"({"accessToken":"eyJSECRET1","accessToken":"eyJSECRET2","expiresAt":"e","deviceToken":"tvd_SECRET","user":{}})",
            "duplicate key in an object at depth 1"},
        BrokenAnswer{"WholeAnswerIsAToken", R"("tvd_SECRETdevice")", "invalid type: string, expected struct DeviceTokenResponse"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenAnswerClassification, NoAnswerIsUnreachableAndSuccessGivesTheRecord)
{
    // A request that gets no answer at all, such as a timeout, is Unreachable like a 5xx status.
    EXPECT_EQ(std::get<RefreshError>(classify_token_answer(HttpError::no_answer("Timeout was reached"))), unreachable());
    auto outcome = classify(200, good_body);
    ASSERT_TRUE(std::holds_alternative<DeviceTokenResponse>(outcome));
    EXPECT_EQ(std::get<DeviceTokenResponse>(outcome).device_token, "tvd_next");
}

TEST(DeviceTokenRequest, SendsTheExactBodyToTheTokenEndpoint)
{
    // The config supplies the cloud origin the request URL is built from. SessionState carries the
    // fake HTTP client the exchange sends through.
    FakeApp app(testing::config_with_cloud("https://app.tovek.sk"));
    auto http = std::make_shared<FakeHttpClient>();
    app.manage(std::make_shared<SessionState>(http));
    http->queue(200, good_body);

    auto outcome = request_device_token(app, "tvd_abc123");
    EXPECT_TRUE(std::holds_alternative<DeviceTokenResponse>(outcome));
    auto requests = http->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url, "https://app.tovek.sk/api/auth/device/token");
    // The body holds exactly the token and the shell version, with no spaces, and the request
    // carries a single header.
    EXPECT_EQ(requests[0].body, R"({"deviceToken":"tvd_abc123","shellVersion":"0.2.1"})");
    ASSERT_EQ(requests[0].headers.size(), 1u);
    EXPECT_EQ(requests[0].headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
}

TEST(DeviceTokenRequest, EscapesTheTokenAsJson)
{
    // Quotes and backslashes are escaped, and a byte that is not valid UTF-8 becomes the
    // replacement character U+FFFD, so the body stays valid JSON.
    EXPECT_EQ(device_token_request_body("a\"b\\c", "0.2.1"), R"({"deviceToken":"a\"b\\c","shellVersion":"0.2.1"})");
    EXPECT_EQ(device_token_request_body("\xff", "0.2.1"), "{\"deviceToken\":\"\xEF\xBF\xBD\",\"shellVersion\":\"0.2.1\"}");
}

} // namespace
} // namespace tovek::session
