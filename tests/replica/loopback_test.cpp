/*
 * Tests replica_request and probe_replica against an in-process LoopbackServer that plays the
 * sidecar. Each request opens its own connection, sends a GET hello with a fresh nonce, requires
 * an HMAC proof of that nonce under the shared 32-byte secret, then POSTs the action carrying the
 * secret's hex in X-Tovek-Shell. Table-driven suites feed crafted hello and action answers and
 * compare either the success value or the exact error text. Other tests cover an ended process,
 * silence past a deadline, a refused or closed connection, and stop tokens. Every sidecar comes
 * from sleeping_sidecar with owner's ids.
 */
#include "replica/loopback.h"

#include "replica/sidecar_fixture.h"
#include "support/loopback_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

namespace tovek::replica {
namespace {

using testing::LoopbackServer;
using testing::ServedRequest;

// Three fixed UUID texts; the compact-body test compares them byte for byte in the sent body.
const Profile owner{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa", "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};

// Only the port and secret vary; the process and profile come from the fixture.
std::shared_ptr<Sidecar> sidecar_for(std::uint16_t port, const Key32& secret)
{
    return testing_support::sleeping_sidecar(port, secret, owner);
}

// A fixed, non-zero key: byte i is i*7+1, so 1, 8, 15, and so on up to 218 at index 31; it
// therefore differs from the all-zero Key32 in the WrongSecret row.
Key32 test_secret()
{
    Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

// Takes everything after "nonce=" to the end of the target, which works because the hello carries
// only that one query field.
std::string nonce_of(const ServedRequest& request)
{
    auto at = request.target.find("nonce=");
    return at == std::string::npos ? std::string() : request.target.substr(at + 6);
}

// The proof is taken over the nonce's text characters, not over the bytes they decode to; the
// ProofOverRawNonceBytes row shows the decoded form is refused.
std::string proof_for(const Key32& secret, std::string_view text)
{
    return protocol::hmac_sha256_hex(secret, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool is_hello(const ServedRequest& request)
{
    return request.method == "GET" && request.target.starts_with("/api/replica/hello?nonce=");
}

// A sidecar that proves itself and answers actions with `action`.
LoopbackServer::Handler honest(const Key32& secret, std::function<std::string(const ServedRequest&)> action)
{
    return [secret, action](const ServedRequest& request) {
        if (is_hello(request))
            return LoopbackServer::answer(200, R"({"proof":")" + proof_for(secret, nonce_of(request)) + "\"}");
        return action(request);
    };
}

class LoopbackTest : public ::testing::Test {
protected:
    Key32 secret = test_secret();
};

// Two requests give two connections and four served requests, with each hello immediately followed
// by its action on the same connection; the nonce is 64 hex digits, headers go out as Host,
// X-Tovek-Shell, then Content-Type, and the body "{}" gives a content length of 2.
TEST_F(LoopbackTest, EachRequestHasItsOwnConnectionWithHelloThenAction)
{
    LoopbackServer server(honest(secret, [](const ServedRequest&) { return LoopbackServer::answer(200, R"({"prepared":true})"); }));
    auto sidecar = sidecar_for(server.port(), secret);
    auto first = replica_request(*sidecar, "status", json::Value::object());
    auto second = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*first, json::Value::parse(R"({"prepared":true})"));

    EXPECT_EQ(server.connections(), 2);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (int connection : {1, 2}) {
        // Connection n owns indices (n-1)*2 and (n-1)*2+1, so connection 2 is requests 2 and 3.
        const auto& hello = requests[static_cast<std::size_t>(connection - 1) * 2];
        const auto& action = requests[static_cast<std::size_t>(connection - 1) * 2 + 1];
        EXPECT_EQ(hello.connection, action.connection);
        EXPECT_TRUE(is_hello(hello));
        EXPECT_EQ(nonce_of(hello).size(), 64u);
        EXPECT_EQ(hello.headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(hello.body, "");
        EXPECT_EQ(action.method, "POST");
        EXPECT_EQ(action.target, "/api/replica/status");
        EXPECT_EQ(action.body, "{}");
        ASSERT_GE(action.header_order.size(), 4u);
        EXPECT_EQ(action.header_order[0], "Host");
        EXPECT_EQ(action.header_order[1], "X-Tovek-Shell");
        EXPECT_EQ(action.header_order[2], "Content-Type");
        EXPECT_EQ(action.headers.at("x-tovek-shell"), to_hex(secret));
        EXPECT_EQ(action.headers.at("content-type"), "application/json");
        EXPECT_EQ(action.headers.at("content-length"), "2");
    }
    EXPECT_NE(nonce_of(requests[0]), nonce_of(requests[2]));
}

// Keys leave in ascending order with no spaces, companyId then deviceId then userId, whatever
// order they were inserted in.
TEST_F(LoopbackTest, BodiesAreCompactWithKeysInAscendingOrder)
{
    LoopbackServer server(honest(secret, [](const ServedRequest&) { return LoopbackServer::answer(200, ""); }));
    auto sidecar = sidecar_for(server.port(), secret);
    json::Value body{{"userId", owner.user_id}, {"deviceId", owner.device_id}, {"companyId", owner.company_id}};
    ASSERT_TRUE(replica_request(*sidecar, "open", body).ok());
    EXPECT_EQ(server.requests().back().body,
        R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","userId":"11111111-2222-4333-8444-555555555555"})");
}

// Two requests running at once still get separate connections and distinct nonces.
TEST_F(LoopbackTest, ParallelRequestsProveThemselvesWithDifferentNonces)
{
    LoopbackServer server(honest(secret, [](const ServedRequest&) { return LoopbackServer::answer(200, "{}"); }));
    auto sidecar = sidecar_for(server.port(), secret);
    auto first = std::async(std::launch::async, [&] { return replica_request(*sidecar, "status", json::Value::object()).ok(); });
    auto second = std::async(std::launch::async, [&] { return replica_request(*sidecar, "status", json::Value::object()).ok(); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    std::vector<std::string> nonces;
    for (const auto& request : server.requests())
        if (is_hello(request))
            nonces.push_back(nonce_of(request));
    ASSERT_EQ(nonces.size(), 2u);
    EXPECT_NE(nonces[0], nonces[1]);
    EXPECT_EQ(server.connections(), 2);
}

struct HelloCase {
    std::string name;
    // Answer to the hello, given the proof that the right secret gives.
    std::function<std::string(const std::string& proof, const std::string& nonce)> answer;
    std::optional<std::string> error; // none: the hello succeeds
};

class HelloAnswerTest : public LoopbackTest, public ::testing::WithParamInterface<HelloCase> {};

// The secret is copied into key so the server lambda can capture a local by reference; a failed
// hello must leave exactly one served request, with no action sent after it.
TEST_P(HelloAnswerTest, IsJudged)
{
    auto make = GetParam().answer;
    Key32 key = secret;
    LoopbackServer server([&](const ServedRequest& request) {
        if (is_hello(request))
            return make(proof_for(key, nonce_of(request)), nonce_of(request));
        return LoopbackServer::answer(200, "{}");
    });
    auto sidecar = sidecar_for(server.port(), secret);
    auto answer = replica_request(*sidecar, "status", json::Value::object());
    if (!GetParam().error) {
        EXPECT_TRUE(answer.ok()) << answer.error();
        return;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), *GetParam().error);
    EXPECT_EQ(server.requests().size(), 1u); // no action after a failed hello
}

std::string upper(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// failed is the text for a readable proof that does not match; invalid is the text for an answer
// that cannot be read as a proof at all.
constexpr const char* failed = "Overenie lokálneho účtovníctva zlyhalo.";
constexpr const char* invalid = "Neplatná odpoveď lokálneho účtovníctva.";

// 62 digits is valid hex that does not match, so it gets failed; 63 digits cannot be decoded, so
// it gets invalid. Upper-case digits and extra fields are accepted, a 401 fails even with the
// right proof, a 4096-byte pad alone pushes the body past the limit, and a chunked reply is
// accepted.
INSTANTIATE_TEST_SUITE_P(Cases, HelloAnswerTest,
    ::testing::Values(
        HelloCase{"UpperCaseProof", [](const std::string& proof, const std::string&) { return LoopbackServer::answer(200, R"({"proof":")" + upper(proof) + "\",\"x\":1}"); }, std::nullopt},
        HelloCase{"ProofOf62Digits", [](const std::string& proof, const std::string&) { return LoopbackServer::answer(200, R"({"proof":")" + proof.substr(0, 62) + "\"}"); }, failed},
        HelloCase{"ProofOf63Digits", [](const std::string& proof, const std::string&) { return LoopbackServer::answer(200, R"({"proof":")" + proof.substr(0, 63) + "\"}"); }, invalid},
        HelloCase{"Status401WithRightProof", [](const std::string& proof, const std::string&) { return LoopbackServer::answer(401, R"({"proof":")" + proof + "\"}"); }, failed},
        HelloCase{"ProofOverRawNonceBytes",
            [](const std::string&, const std::string& nonce) {
                // Decodes the hex nonce to bytes and proves those instead of the text, which must
                // be refused.
                auto raw = from_hex(nonce).value();
                return LoopbackServer::answer(200, R"({"proof":")" + proof_for(test_secret(), raw) + "\"}");
            },
            failed},
        HelloCase{"WrongSecret",
            [](const std::string&, const std::string& nonce) {
                // The all-zero key stands for a sidecar holding a different secret.
                Key32 other{};
                return LoopbackServer::answer(200, R"({"proof":")" + proof_for(other, nonce) + "\"}");
            },
            failed},
        HelloCase{"EmptyBody", [](const std::string&, const std::string&) { return LoopbackServer::answer(200, ""); }, invalid},
        HelloCase{"ProofMissing", [](const std::string&, const std::string&) { return LoopbackServer::answer(200, R"({"x":"ab"})"); }, invalid},
        HelloCase{"ProofNotAString", [](const std::string&, const std::string&) { return LoopbackServer::answer(200, R"({"proof":12})"); }, invalid},
        HelloCase{"ProofNotHex", [](const std::string&, const std::string&) { return LoopbackServer::answer(200, R"({"proof":"zz"})"); }, invalid},
        HelloCase{"NotJson", [](const std::string&, const std::string&) { return LoopbackServer::answer(200, "proof", "text/plain"); }, invalid},
        HelloCase{"BodyOverFourKiB", [](const std::string& proof, const std::string&) { return LoopbackServer::answer(200, R"({"proof":")" + proof + "\",\"pad\":\"" + std::string(4096, 'x') + "\"}"); }, "length limit exceeded"},
        HelloCase{"ChunkedBody",
            [](const std::string& proof, const std::string&) {
                // The chunked reply is written by hand, with the chunk size in lowercase hex from
                // %zx.
                std::string body = R"({"proof":")" + proof + "\"}";
                char size[16];
                std::snprintf(size, sizeof size, "%zx", body.size());
                return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
            },
            std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct ActionCase {
    std::string name;
    std::string answer;
    std::optional<std::string> value; // the JSON text of a success
    std::optional<std::string> error;
};

class ActionAnswerTest : public LoopbackTest, public ::testing::WithParamInterface<ActionCase> {};

// Every row answers a "sync" action, so only the answer differs between cases.
TEST_P(ActionAnswerTest, IsJudged)
{
    auto raw = GetParam().answer;
    LoopbackServer server(honest(secret, [raw](const ServedRequest&) { return raw; }));
    auto sidecar = sidecar_for(server.port(), secret);
    auto answer = replica_request(*sidecar, "sync", json::Value{{"cloudToken", "t"}});
    if (GetParam().error) {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), *GetParam().error);
    } else {
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->dump(), *GetParam().value);
    }
}

// A string detail becomes the error itself; a non-string detail or an empty error body gives the
// generic refusal text, and non-JSON gives the unreadable text. A 204 gives null, and a 2xx answer
// with a detail field still succeeds. Two quotes plus 2 MiB minus 2 characters is exactly 2 MiB
// and passes, while 2 MiB plus quotes fails.
INSTANTIATE_TEST_SUITE_P(Cases, ActionAnswerTest,
    ::testing::Values(ActionCase{"ConflictWithDetail", LoopbackServer::answer(409, R"({"detail":"Konflikt dokladu."})"), std::nullopt, "Konflikt dokladu."},
        ActionCase{"ServerErrorEmpty", LoopbackServer::answer(500, ""), std::nullopt, "Lokálne účtovníctvo požiadavku odmietlo."},
        ActionCase{"ServerErrorPlainText", LoopbackServer::answer(500, "boom", "text/plain"), std::nullopt, "Nečitateľná odpoveď lokálneho účtovníctva."},
        ActionCase{"DetailNumber", LoopbackServer::answer(400, R"({"detail":5})"), std::nullopt, "Lokálne účtovníctvo požiadavku odmietlo."},
        ActionCase{"DetailObject", LoopbackServer::answer(400, R"({"detail":{"a":1}})"), std::nullopt, "Lokálne účtovníctvo požiadavku odmietlo."},
        ActionCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", "null", std::nullopt},
        ActionCase{"SuccessWithDetail", LoopbackServer::answer(200, R"({"detail":"x"})"), R"({"detail":"x"})", std::nullopt},
        ActionCase{"SuccessNotJson", LoopbackServer::answer(200, "ok", "text/plain"), std::nullopt, "Nečitateľná odpoveď lokálneho účtovníctva."},
        ActionCase{"BodyOverTwoMiB", LoopbackServer::answer(200, "\"" + std::string(2 * 1024 * 1024, 'x') + "\""), std::nullopt, "length limit exceeded"},
        ActionCase{"BodyOfExactlyTwoMiB", LoopbackServer::answer(200, "\"" + std::string(2 * 1024 * 1024 - 2, 'x') + "\""),
            "\"" + std::string(2 * 1024 * 1024 - 2, 'x') + "\"", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The ended process is caught before any socket is opened, so the server sees zero connections and
// the probe also fails.
TEST_F(LoopbackTest, ASidecarWhoseProcessEndedIsRefusedWithoutConnecting)
{
    LoopbackServer server(honest(secret, [](const ServedRequest&) { return LoopbackServer::answer(200, "{}"); }));
    auto sidecar = sidecar_for(server.port(), secret);
    kill_sidecar(*sidecar);
    auto answer = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Proces lokálneho účtovníctva sa zastavil.");
    EXPECT_FALSE(probe_replica(*sidecar));
    EXPECT_EQ(server.connections(), 0);
}

// The server hangs at the hello, so both the 300 ms request and the 200 ms probe run out without
// an answer.
TEST_F(LoopbackTest, ASilentProgramOnThePortRunsOutTheDeadlines)
{
    LoopbackServer server([](const ServedRequest&) { return LoopbackServer::hang; });
    auto sidecar = sidecar_for(server.port(), secret);
    auto answer = replica_request(*sidecar, "status", json::Value::object(), 300ms);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Lokálne účtovníctvo neodpovedalo.");
    EXPECT_FALSE(probe_replica(*sidecar, 200ms));
}

// The probe passes on the hello alone; only the hanging action runs out the deadline.
TEST_F(LoopbackTest, AnActionLeftUnansweredRunsOutTheDeadline)
{
    LoopbackServer server(honest(secret, [](const ServedRequest&) { return LoopbackServer::hang; }));
    auto sidecar = sidecar_for(server.port(), secret);
    EXPECT_TRUE(probe_replica(*sidecar));
    auto answer = replica_request(*sidecar, "sync", json::Value::object(), 300ms);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Lokálne účtovníctvo neodpovedalo.");
}

// A probe sends only the hello, so exactly one request is served.
TEST_F(LoopbackTest, AProbeReleasesItsConnectionWithoutARequest)
{
    LoopbackServer server(honest(secret, [](const ServedRequest&) { return LoopbackServer::answer(200, "{}"); }));
    auto sidecar = sidecar_for(server.port(), secret);
    EXPECT_TRUE(probe_replica(*sidecar));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(is_hello(server.requests()[0]));
}

// The inner scope destroys the server, leaving its port with nothing listening, so the error is
// the system's own text.
TEST_F(LoopbackTest, NothingListeningGivesTheSystemsText)
{
    std::uint16_t port;
    {
        LoopbackServer closed([](const ServedRequest&) { return LoopbackServer::close; });
        port = closed.port();
    }
    auto sidecar = sidecar_for(port, secret);
    auto answer = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Connection refused");
}

// The hello succeeds and the connection then closes before the action's answer arrives.
TEST_F(LoopbackTest, AConnectionClosedAfterTheHelloFailsTheAction)
{
    LoopbackServer server(honest(secret, [](const ServedRequest&) { return LoopbackServer::close; }));
    auto sidecar = sidecar_for(server.port(), secret);
    auto answer = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "connection closed before the answer was complete");
}

// A quit never waits for a request's deadline: a stop ends the request at
// once, whether the program is silent at the hello or at the action.
struct StopCase {
    std::string name;
    bool honest_hello;
    std::size_t requests_before_stop;
};

class RequestStopTest : public LoopbackTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RequestStopTest, EndsTheRequestAtOnce)
{
    LoopbackServer server(GetParam().honest_hello ? honest(secret, [](const ServedRequest&) { return LoopbackServer::hang; })
                                                  : LoopbackServer::Handler([](const ServedRequest&) { return LoopbackServer::hang; }));
    auto sidecar = sidecar_for(server.port(), secret);
    std::stop_source stop;
    auto answer = std::async(std::launch::async, [&] { return replica_request(*sidecar, "status", json::Value::object(), stop.get_token()); });
    // Waiting and then asserting the exact count ensures the request is stuck at the intended step
    // before the stop is requested.
    ASSERT_TRUE(testing::wait_until([&] { return server.requests().size() >= GetParam().requests_before_stop; }))
        << "the requests before the stop";
    ASSERT_EQ(server.requests().size(), GetParam().requests_before_stop);
    stop.request_stop();
    // The 20 s wait only bounds the test; a ready future shows the stop ended the request early.
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Lokálne účtovníctvo neodpovedalo.");
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestStopTest,
    ::testing::Values(StopCase{"SilentAtTheHello", false, 1}, StopCase{"SilentAtTheAction", true, 2}),
    [](const auto& info) { return info.param.name; });

// A stop requested before the call means no connection is made at all, yet the error text is the
// same as for a deadline.
TEST_F(LoopbackTest, ARequestAfterTheStopConnectsToNothing)
{
    LoopbackServer server(honest(secret, [](const ServedRequest&) { return LoopbackServer::answer(200, "{}"); }));
    auto sidecar = sidecar_for(server.port(), secret);
    std::stop_source stop;
    stop.request_stop();
    auto answer = replica_request(*sidecar, "status", json::Value::object(), stop.get_token());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Lokálne účtovníctvo neodpovedalo.");
    EXPECT_EQ(server.connections(), 0);
}

} // namespace
} // namespace tovek::replica
