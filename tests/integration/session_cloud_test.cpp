// The device session against the real cloud stand-in over loopback: sign-in,
// scheduled refresh with token rotation, rejections, and a cloud that is gone,
// slow or answers badly.
#include "cloud_standin.h"

#include "launcher/main_window.h"
#include "main/session_events.h"
#include "main/session_replica.h"
#include "replica/device_binding.h"
#include "replica/replica_state.h"
#include "session/device_token_exchange.h"
#include "session/refresh.h"
#include "session/session_commands.h"
#include "support/fake_platform.h"
#include "support/wait_until.h"

#include <date/date.h>

#include <thread>

namespace tovek::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string iso(std::chrono::system_clock::time_point t)
{
    return date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

// Returns a JWT's claims. It takes the text between the first and second dot, decodes it as
// base64url and parses it as JSON, so the token needs both dots.
json jwt_payload(const std::string& token)
{
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    std::string part = token.substr(first + 1, second - first - 1);
    // The base64url alphabet: a character's index is its 6-bit value. JWT segments carry no
    // padding.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : part) {
        // Each character adds 6 bits. Once 8 or more are waiting, the topmost 8 become a byte.
        // Four characters give 24 bits and three bytes; two give 12 bits, one byte and 4 dropped
        // bits. Older high bits stay in buffer but are masked off.
        buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return json::parse(bytes);
}

class SessionAgainstCloud : public ::testing::Test {
protected:
    // The timeout is the HTTP client's. SlowCloud passes 400 ms so a stall fails fast, and the 20
    // s default outlasts normal answers.
    explicit SessionAgainstCloud(std::chrono::milliseconds timeout = 20'000ms)
    {
        // Options come from the shell's own builder, so the version and user agent match the real
        // client. Only the timeout is overridden.
        auto options = cloud_client_options(app.config().version);
        options.timeout = timeout;
        state = std::make_shared<SessionState>(make_http_client(options), shell::main_window_session_events(app));
        app.manage(state);
        app.manage(std::make_shared<replica::ReplicaState>());
        shell::link_session_and_replica(app);
        EXPECT_TRUE(launcher::open_main_window(app, cloud.origin() + "/", std::nullopt).ok());
        // The fake window records the page's evals, loads and init scripts for the assertions.
        main = app.fake_windows().fake("main");
    }

    std::optional<std::string> keychain_token() { return app.fake_keychain().peek(app.config().bundle_id, "device-token"); }

    // Signs in with a freshly issued device token; the session expires `lifetime` after the fake clock's now.
    void sign_in(std::chrono::seconds lifetime = 2h)
    {
        cloud.behave({{"expiresAt", iso(app.clock().now() + lifetime)}});
        auto answer = store_session(app, *state, cloud.issue_device_token());
        ASSERT_TRUE(answer.ok()) << answer.error();
        cloud.admin_post("/__admin/reset", json::object());
    }

    std::string refresh_in_main() { return refresh_session(app, main).value(); }

    testing::CloudStandin cloud;
    testing::LogCapture logs;
    testing::FakeApp app{testing::config_with_cloud(cloud.origin())};
    std::shared_ptr<SessionState> state;
    std::shared_ptr<testing::FakeWindow> main;
};

TEST_F(SessionAgainstCloud, SignInExchangesTheHandedOverTokenForASession)
{
    // A token the cloud knows, as the login page would hand it over.
    std::string handed_over = cloud.issue_device_token();
    auto answer = store_session(app, *state, handed_over);
    ASSERT_TRUE(answer.ok()) << answer.error();

    auto session = current_session(*state);
    ASSERT_TRUE(session);
    auto claims = jwt_payload(session->token);
    // The access token's subject must be the user the exchange returned.
    EXPECT_EQ(claims.at("sub"), session->user.at("id"));
    EXPECT_TRUE(claims.at("device").is_string());
    EXPECT_TRUE(parse_rfc3339(session->expires_at));
    // A plain sign-in has no company selected.
    EXPECT_EQ(session->company_id, std::nullopt);

    // The cloud rotated the token, and only the new one is valid.
    auto stored = keychain_token();
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, handed_over);
    EXPECT_TRUE(is_device_token_form(*stored, app.config().device_token_prefix));
    auto cloud_state = cloud.state();
    ASSERT_EQ(cloud_state.at("validTokens").size(), 1u);
    EXPECT_EQ(cloud_state.at("validTokens")[0].at("deviceToken"), *stored);

    auto request = cloud_state.at("lastExchange");
    // The body carries only the handed-over token and the shell version. It has no Authorization
    // header, because the device token itself is the credential.
    EXPECT_EQ(request.at("body"), R"({"deviceToken":")" + handed_over + R"(","shellVersion":"0.2.1"})");
    EXPECT_EQ(request.at("contentType"), "application/json");
    EXPECT_EQ(request.at("userAgent"), "tovek-shell/0.2.1 (macos)");
    EXPECT_EQ(request.at("authorization"), "");
}

TEST_F(SessionAgainstCloud, SignInWithATokenTheCloudNeverIssuedIsRefused)
{
    // The configured prefix plus 40 characters gives it a device token's shape, but the cloud
    // never issued it.
    auto answer = store_session(app, *state, app.config().device_token_prefix + std::string(40, 'Q'));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Nepodarilo sa overiť novú reláciu: rejected: device_token_invalid (wipeRequested: false)");
    EXPECT_EQ(current_session(*state), std::nullopt);
    // A refused sign-in stores neither a session nor a token.
    EXPECT_EQ(keychain_token(), std::nullopt);
}

TEST_F(SessionAgainstCloud, TheScheduleRefreshesAndRotatesTheToken)
{
    ASSERT_NO_FATAL_FAILURE(sign_in(2h));
    auto first_token = keychain_token();
    // Runs as an app task so its sleeps go through the fake clock.
    app.tasks().spawn([this](std::stop_token stop) { schedule_session_refresh(app, stop); });

    ASSERT_TRUE(app.fake_clock().wait_for_sleeps(1));
    // For a session expiring in 2 h, the first sleep is 5400 s, so the refresh comes with 30
    // minutes left.
    EXPECT_EQ(app.fake_clock().sleeps()[0], 5400s);
    // The refreshed session again expires 2 h after the refresh, so the next sleep is again 5400
    // s.
    cloud.behave({{"expiresAt", iso(app.clock().now() + 5400s + 2h)}});
    app.fake_clock().advance(5400s);
    // A second sleep means the refresh after the first one has finished.
    ASSERT_TRUE(app.fake_clock().wait_for_sleeps(2));
    EXPECT_EQ(app.fake_clock().sleeps()[1], 5400s);

    // One exchange from sign_in and one from the scheduled refresh.
    EXPECT_EQ(cloud.state().at("exchanges"), 2);
    EXPECT_NE(keychain_token(), first_token);
    EXPECT_EQ(cloud.state().at("validTokens")[0].at("deviceToken"), *keychain_token());
    // The page got the new session.
    ASSERT_FALSE(main->evals().empty());
    EXPECT_NE(main->evals().back().find(current_session(*state)->token), std::string::npos);
    // The replaced token no longer works.
    HttpRequest replay{"POST", cloud.origin() + "/api/auth/device/token", {{"Content-Type", "application/json"}},
        device_token_request_body(*first_token, app.config().version)};
    // A fresh client replays the first token at the exchange endpoint. The 401 shows that rotation
    // retired it.
    EXPECT_EQ(make_http_client(cloud_client_options(app.config().version))->send(replay)->status, 401);
}

TEST_F(SessionAgainstCloud, ARejectionWithoutWipeSignsTheDeviceOut)
{
    ASSERT_NO_FATAL_FAILURE(sign_in());
    cloud.behave({{"status", 401}, {"code", "device_revoked"}, {"wipeRequested", false}});
    EXPECT_EQ(refresh_in_main(), R"({"ok":false,"code":"device_revoked"})");
    EXPECT_EQ(current_session(*state), std::nullopt);
    EXPECT_EQ(keychain_token(), std::nullopt);
    // Without a wipe the page is not reloaded. Only its init script now carries no session.
    EXPECT_TRUE(main->loads().empty());
    EXPECT_NE(main->init_scripts()[0].find("var SESSION = null;"), std::string::npos);
}

TEST_F(SessionAgainstCloud, ARejectionWithWipeAlsoOpensTheLoginPage)
{
    ASSERT_NO_FATAL_FAILURE(sign_in());
    cloud.behave({{"status", 403}, {"code", "user_deactivated"}, {"wipeRequested", true}});
    EXPECT_EQ(refresh_in_main(), R"({"ok":false,"code":"user_deactivated","wipeRequested":true})");
    EXPECT_EQ(current_session(*state), std::nullopt);
    EXPECT_EQ(keychain_token(), std::nullopt);
    // A wipe sends the main window to the login page.
    EXPECT_EQ(main->loads(), std::vector<std::string>{cloud.origin() + "/login?shell=1"});
}

TEST_F(SessionAgainstCloud, AStoppedCloudIsOfflineAndChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(sign_in());
    auto session = current_session(*state);
    auto token = keychain_token();
    cloud.stop();
    EXPECT_EQ(refresh_in_main(), R"({"ok":false,"code":"offline"})");
    // An unreachable cloud keeps the session and the stored token, so a later refresh can still
    // use them.
    EXPECT_EQ(current_session(*state), session);
    EXPECT_EQ(keychain_token(), token);
}

TEST_F(SessionAgainstCloud, BadAnswersAreOfflineAndChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(sign_in());
    auto session = current_session(*state);
    auto token = keychain_token();
    struct Case {
        const char* what;
        json behaviour;
    };
    // Every case must read as offline: a 429 even with a revoke code, a 503, a non-JSON body, a
    // body without deviceToken, a repeated key, and a 9 MiB body.
    for (const auto& c : std::vector<Case>{
             {"busy", {{"status", 429}, {"code", "device_revoked"}, {"wipeRequested", true}}},
             {"down", {{"status", 503}}},
             {"not JSON", {{"status", 200}, {"body", "<html>maintenance</html>"}}},
             {"no deviceToken", {{"status", 200}, {"body", R"({"accessToken":"a","expiresAt":"e","user":{}})"}}},
             {"repeated key", {{"status", 200}, {"body", R"({"accessToken":"a","accessToken":"b","expiresAt":"e","deviceToken":"d","user":{}})"}}},
             {"huge body", {{"bodyBytes", 9 * 1024 * 1024}}},
         }) {
        cloud.behave(c.behaviour);
        EXPECT_EQ(refresh_in_main(), R"({"ok":false,"code":"offline"})") << c.what;
        EXPECT_EQ(current_session(*state), session) << c.what;
        EXPECT_EQ(keychain_token(), token) << c.what;
    }
    // Unreadable answers are logged with this prefix.
    EXPECT_TRUE(logs.contains("unreadable token response: "));
}

TEST_F(SessionAgainstCloud, ARedirectIsNeverFollowed)
{
    ASSERT_NO_FATAL_FAILURE(sign_in());
    auto exchanges = cloud.state().at("exchanges").get<int>();
    cloud.behave({{"redirect", "/api/auth/device/token"}, {"times", 1}});
    // A 3xx is a refusal like any other status outside 200, 429 and 5xx.
    EXPECT_EQ(refresh_in_main(), R"({"ok":false,"code":"device_token_invalid"})");
    // Exactly one more exchange: the client made its request and did not follow the redirect with
    // a second.
    EXPECT_EQ(cloud.state().at("exchanges"), exchanges + 1);
}

class SlowCloud : public SessionAgainstCloud {
protected:
    // 400 ms, far below the 15 s stall the test sets.
    SlowCloud()
        : SessionAgainstCloud(400ms)
    {
    }
};

TEST_F(SlowCloud, AStalledAnswerTimesOutAsOffline)
{
    ASSERT_NO_FATAL_FAILURE(sign_in());
    auto session = current_session(*state);
    auto token = keychain_token();
    // The cloud answers after the stall, well within a test's wait: a client
    // without its time-out would get that answer, not "offline".
    cloud.behave({{"stallMs", 15'000}});
    EXPECT_EQ(refresh_in_main(), R"({"ok":false,"code":"offline"})");
    EXPECT_EQ(current_session(*state), session);
    EXPECT_EQ(keychain_token(), token);
}

// Quitting stops a page's refresh at once instead of waiting out the
// cloud's time-out.
TEST_F(SessionAgainstCloud, AStoppedRefreshEndsWithoutWaitingForTheCloud)
{
    ASSERT_NO_FATAL_FAILURE(sign_in());
    auto session = current_session(*state);
    auto token = keychain_token();
    // The cloud answers after the stall, before the client's time-out: a
    // refresh that waited for the cloud would get that answer.
    cloud.behave({{"stallMs", 15'000}});
    // value with a default of 0 reads the count even before any exchange exists.
    const int exchanges = cloud.state().value("exchanges", 0);
    std::stop_source quit;
    // Waits until the exchange count rises, i.e. the request reached the cloud, and only then
    // stops the refresh.
    std::jthread quitter([&] {
        // Once the request is at the cloud.
        testing::wait_until([&] { return cloud.state().value("exchanges", 0) > exchanges; });
        quit.request_stop();
    });
    // The refresh answers offline as soon as it is stopped, without waiting out the 15 s stall.
    EXPECT_EQ(refresh_session(app, main, quit.get_token()).value(), R"({"ok":false,"code":"offline"})");
    // The request was sent exactly once; the stop caused no second attempt.
    EXPECT_EQ(cloud.state().value("exchanges", 0), exchanges + 1);
    EXPECT_EQ(current_session(*state), session);
    EXPECT_EQ(keychain_token(), token);
}

// A quit that comes while the cloud's answer is on its way: the cloud has
// already replaced the token it was sent and refuses it from now on, so the
// refresh keeps the new one, and the next start's exchange works with it.
TEST_F(SessionAgainstCloud, AStopWhileTheAnswerIsOnItsWayKeepsTheNewToken)
{
    ASSERT_NO_FATAL_FAILURE(sign_in());
    auto replaced = keychain_token();
    ASSERT_TRUE(replaced);
    // Holds only the answer to this refresh.
    cloud.behave({{"holdAnswer", true}, {"times", 1}});
    std::stop_source quit;
    std::jthread quitter([&] {
        // Half the answer has left the cloud when the quit comes; the rest
        // follows it.
        if (testing::wait_until([&] { return cloud.state().value("answersHeld", 0) > 0; }))
            quit.request_stop();
        // Releases held answers in every case, so the refresh receives its answer and this thread
        // ends even if wait_until timed out.
        cloud.admin_post("/__admin/release-answers", json::object());
    });

    auto outcome = refresh_device_session(app, quit.get_token());
    quitter.join();
    // Without the stop, this run did not exercise the race at all.
    ASSERT_TRUE(quit.stop_requested()) << "the answer to be held while the quit came";
    // The stop still yields a Session because the cloud already rotated the token. On failure the
    // refresh error's text is shown.
    ASSERT_TRUE(std::holds_alternative<Session>(outcome)) << refresh_error_text(std::get<RefreshError>(outcome));

    auto stored = keychain_token();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored, replaced);
    EXPECT_EQ(current_session(*state), std::get<Session>(outcome));
    auto identity = replica::token_identity(std::get<Session>(outcome));
    ASSERT_TRUE(identity.ok()) << identity.error();
    // The new stored token must pass the offline boot check for the identity in the new session.
    EXPECT_TRUE(replica::check_offline_boot(app, identity->user_id, identity->device_id, *stored).value());

    // The next start sends the stored token, and the cloud takes it.
    HttpRequest next_start{"POST", cloud.origin() + "/api/auth/device/token", {{"Content-Type", "application/json"}},
        device_token_request_body(*stored, app.config().version)};
    // A fresh client sends the stored token, independent of the fixture's session state.
    auto answer = make_http_client(cloud_client_options(app.config().version))->send(next_start);
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
}

TEST(CloudStandinPages, ServesThePagesTheShellOpens)
{
    testing::CloudStandin cloud;
    httplib::Client client("127.0.0.1", cloud.port());
    for (const char* path : {"/", "/login?shell=1", "/documents/42", "/download/macos-intel", "/api/health"}) {
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
    }
    auto login = client.Get("/login?shell=1");
    // The login page's body must contain the text store_session.
    EXPECT_NE(login->body.find("store_session"), std::string::npos);
    // Comparing parsed JSON ignores key order and whitespace.
    EXPECT_EQ(json::parse(client.Get("/api/health")->body), json::parse(R"({"client":{}})"));
}

} // namespace
} // namespace tovek::session
