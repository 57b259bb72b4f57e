/*
 * Drives open_replica_company against a LoopbackServer that plays the sidecar. Hello requests get
 * an HMAC proof of the fixture secret, and every other request gets the status and body last set
 * through answer_with. Each test calls started() to launch a sleeping sidecar on the server's
 * port, then opens the company with a screen path and an optional cloud session. It checks the
 * POSTed action, the replica window's spec, the ACL grants, the stored checkout and whether the
 * child process survives. Failures are expected to undo everything except the stored checkout: the
 * main window stays, no sidecar is current and the child is gone.
 */
#include "replica/open_company.h"

#include "main/permissions.h"
#include "main/session_replica.h"
#include "replica/keys.h"
#include "replica/loopback.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar_fixture.h"
#include "session/session.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

namespace tovek::replica {
namespace {

using testing::FakeApp;
using testing::LoopbackServer;
using testing::ServedRequest;
using testing_support::test_profile;

// Fills byte i of the key with i*5+3 (3, 8, 13, ...), giving a fixed secret that both the hello
// handler and the started sidecar use.
Key32 test_secret()
{
    Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 5 + 3);
    return key;
}

// Assembles a local session answer: token local.jwt, a user object with the given id, then
// company_member spliced in raw, then a far-future expiry. company_member must bring its own
// leading comma, or be empty to leave the company out (as in the MissingCompany case).
std::string local_session(std::string_view user_id, std::string_view company_member)
{
    return std::string(R"({"token":"local.jwt","user":{"id":")") + std::string(user_id) + "\",\"name\":\"Jana\"}" + std::string(company_member)
        + R"(,"expiresAt":"2099-01-01T00:00:00Z"})";
}

// The accepted answer for the fixture profile; it is the default body for action requests.
const std::string good_answer = local_session(test_profile.user_id, R"(,"companyId":")" + test_profile.company_id + "\"");

// True while `pid` names a process that has not been collected.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A sidecar that proves itself with the secret and answers "open" and
// "prepare" with `answer` (a status and body the test sets).
class OpenCompanyTest : public ::testing::Test {
protected:
    // Registers a ReplicaState, links session and replica, and installs the permission set for the
    // cloud origin. It then opens a main window there, so tests can see that success closes main
    // and failure leaves it open.
    explicit OpenCompanyTest(testing::LoopMode mode = testing::LoopMode::Thread)
        : app(mode)
    {
        app.manage(std::make_shared<ReplicaState>());
        shell::link_session_and_replica(app);
        shell::register_permission_set(app, *shell::build_permission_set(app.config().cloud_origin));
        platform::WindowSpec main;
        main.label = "main";
        main.url = app.config().cloud_origin + "/";
        EXPECT_TRUE(app.windows().open(main).ok());
    }

    // Launches the sidecar with the current secret and owner and records its pid and window label.
    // Tests may read pid and label only after this call, and must change owner before it.
    std::shared_ptr<Sidecar> started()
    {
        auto sidecar = testing_support::sleeping_sidecar(server.port(), secret, owner);
        pid = sidecar->child.pid;
        label = sidecar->window_label;
        return sidecar;
    }

    std::string answer_action(const ServedRequest& request)
    {
        // A hello carries its nonce in the query, and the proof is the hex HMAC-SHA256 of the
        // nonce text under the secret. For example, target /api/replica/hello?nonce=abc yields
        // nonce "abc", because the +6 skips the text "nonce=".
        if (request.method == "GET" && request.target.starts_with("/api/replica/hello?nonce=")) {
            auto nonce = request.target.substr(request.target.find("nonce=") + 6);
            auto proof = protocol::hmac_sha256_hex(secret, std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
            return LoopbackServer::answer(200, R"({"proof":")" + proof + "\"}");
        }
        // Takes the same lock as answer_with, so a request served while the test changes the
        // answer reads either the old status and body or the new pair, never a mix.
        std::lock_guard lock(mutex);
        return LoopbackServer::answer(answer_status, answer_body);
    }

    void answer_with(int status, std::string body)
    {
        std::lock_guard lock(mutex);
        answer_status = status;
        answer_body = std::move(body);
    }

    // The action requests the sidecar received, hellos left out.
    std::vector<ServedRequest> actions() const
    {
        std::vector<ServedRequest> found;
        for (auto& request : server.requests()) {
            if (request.method == "POST")
                found.push_back(request);
        }
        return found;
    }

    // A failed read is recorded as a test failure and returned as nullopt. An unreadable checkout
    // and an absent one therefore compare alike.
    std::optional<Checkout> stored_checkout()
    {
        auto checkout = read_selected_checkout(app);
        EXPECT_TRUE(checkout.ok());
        return checkout.ok() ? *checkout : std::nullopt;
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

    bool acl_allows(std::string_view command, std::string_view window_label, std::string_view page_url)
    {
        // The final false is the same for every check in this file.
        return app.state<calls::Acl>().allows(command, window_label, page_url, false);
    }

    FakeApp app;
    Key32 secret = test_secret();
    std::mutex mutex;
    int answer_status = 200;
    std::string answer_body = good_answer;
    // Declared after secret, mutex, answer_status and answer_body, so those are built before the
    // server can call answer_action, and they are destroyed after it.
    LoopbackServer server{[this](const ServedRequest& request) { return answer_action(request); }};
    // Profile the sidecar is started with. The answer's user and company must match it as UUIDs.
    Profile owner = test_profile;
    // Stays -1 until started() runs.
    pid_t pid = -1;
    std::string label;
};

TEST_F(OpenCompanyTest, OpensTheCompanyInTheReplicaWindowInPlaceOfTheMainWindow)
{
    // Without a cloud session there is one POST to /api/replica/open, with keys in sorted order
    // and no token.
    auto opened = open_replica_company(app, started(), "/", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error();

    auto sent = actions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/replica/open");
    EXPECT_EQ(sent[0].body, R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
                            R"("userId":"11111111-2222-4333-8444-555555555555"})");

    auto window = app.fake_windows().fake(label);
    ASSERT_TRUE(window);
    const auto& spec = window->spec();
    EXPECT_EQ(spec.url, origin() + "/");
    EXPECT_EQ(spec.own_origin, origin());
    EXPECT_EQ(spec.title, "Tovek – lokálne účtovníctvo");
    EXPECT_EQ(spec.inner_size.width, 1440);
    EXPECT_EQ(spec.inner_size.height, 900);
    EXPECT_EQ(spec.min_inner_size.width, 1100);
    EXPECT_EQ(spec.min_inner_size.height, 700);
    // The init script is checked only for quoted substrings. It holds the local token and
    // navigate_online but not get_session, which this window is never granted.
    ASSERT_EQ(spec.init_scripts.size(), 1u);
    EXPECT_NE(spec.init_scripts[0].find(R"("replica")"), std::string::npos);
    EXPECT_NE(spec.init_scripts[0].find(R"("token":"local.jwt")"), std::string::npos);
    EXPECT_NE(spec.init_scripts[0].find(R"("navigate_online")"), std::string::npos);
    EXPECT_EQ(spec.init_scripts[0].find(R"("get_session")"), std::string::npos);
    EXPECT_TRUE(spec.on_navigation_later);
    EXPECT_TRUE(spec.on_new_window);
    EXPECT_FALSE(spec.on_page_load);

    // After success main is closed, ReplicaState names this sidecar, and the checkout is stored
    // with offline true.
    EXPECT_EQ(app.windows().find("main"), nullptr);
    auto& state = app.state<ReplicaState>();
    ASSERT_TRUE(current_sidecar(state));
    EXPECT_EQ(current_sidecar(state)->window_label, label);
    EXPECT_EQ(stored_checkout(), (Checkout{test_profile, true}));
}

TEST_F(OpenCompanyTest, ACloudSessionPreparesTheCompanyWithItsToken)
{
    session::Session cloud{"cloud.jwt", json::Value{{"id", test_profile.user_id}}, test_profile.company_id, "2099-01-01T00:00:00Z"};
    // A cloud session turns the action into /api/replica/prepare with cloudToken added. The screen
    // path, query included, is appended to the origin unchanged.
    auto opened = open_replica_company(app, started(), "/documents/42?tab=1", cloud);
    ASSERT_TRUE(opened.ok()) << opened.error();

    auto sent = actions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/replica/prepare");
    EXPECT_EQ(sent[0].body, R"({"cloudToken":"cloud.jwt","companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff",)"
                            R"("deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","userId":"11111111-2222-4333-8444-555555555555"})");
    auto window = app.fake_windows().fake(label);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->spec().url, origin() + "/documents/42?tab=1");
    // The replica window never carries the cloud token.
    EXPECT_EQ(window->spec().init_scripts[0].find("cloud.jwt"), std::string::npos);
}

TEST_F(OpenCompanyTest, TheReplicaWindowGetsItsFourteenCommandsOnItsOriginOnly)
{
    ASSERT_TRUE(open_replica_company(app, started(), "/", std::nullopt).ok());

    const std::vector<std::string> granted{"save_file", "open_pdf", "print_page", "refresh_session", "clear_session", "replica_status",
        "navigate_offline", "navigate_online", "replica_retry", "replica_discard", "update_status", "update_check", "update_install",
        "update_set_prefs"};
    // Each command is allowed only for this label on the replica origin. The same path on port 1,
    // or the same origin under another label, is refused.
    for (const auto& command : granted) {
        EXPECT_TRUE(acl_allows(command, label, origin() + "/page")) << command;
        EXPECT_FALSE(acl_allows(command, label, "http://127.0.0.1:1/page")) << command;
        EXPECT_FALSE(acl_allows(command, "replica-other", origin() + "/page")) << command;
    }
    EXPECT_FALSE(acl_allows("get_session", label, origin() + "/"));
    EXPECT_FALSE(acl_allows("store_session", label, origin() + "/"));
    // One grant, for remote pages of the replica origin in that window only.
    auto grants = app.state<calls::Acl>().allowed_commands().at("navigate_online");
    EXPECT_EQ(grants, (std::vector<calls::GrantEntry>{{calls::ExecutionContext::remote(origin() + "/*"), {label}, {}}}));
}

TEST_F(OpenCompanyTest, ClearsTheLastError)
{
    {
        auto& state = app.state<ReplicaState>();
        // This stale error must be gone after a successful open.
        state.last_error.set("Synchronizácia zlyhala.");
    }
    ASSERT_TRUE(open_replica_company(app, started(), "/", std::nullopt).ok());
    auto& state = app.state<ReplicaState>();
    EXPECT_EQ(state.last_error.copy(), std::nullopt);
}

TEST_F(OpenCompanyTest, WorksWithoutAMainWindow)
{
    // The close result is ignored; the point is that opening must not depend on main existing.
    app.fake_windows().fake("main")->close().ok();
    ASSERT_TRUE(open_replica_company(app, started(), "/", std::nullopt).ok());
    EXPECT_TRUE(app.fake_windows().fake(label));
}

struct AnswerCase {
    std::string name;
    int status;
    std::string body;
    std::string error; // empty: the company opens
};

class OpenCompanyAnswers : public OpenCompanyTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OpenCompanyAnswers, ChecksTheLocalSessionAndWhoItBelongsTo)
{
    // The answer is set before started(), so the first action already receives it. On failure the
    // function's handle was the sidecar's only one, so the child must be reaped as well.
    answer_with(GetParam().status, GetParam().body);
    auto opened = open_replica_company(app, started(), "/", std::nullopt);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_TRUE(app.fake_windows().fake(label));
        return;
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), GetParam().error);
    // Nothing was stored or opened, and the sidecar's only handle is gone.
    EXPECT_EQ(stored_checkout(), std::nullopt);
    EXPECT_EQ(app.fake_windows().fake(label), nullptr);
    EXPECT_TRUE(app.fake_windows().fake("main"));
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);
    EXPECT_FALSE(process_exists(pid));
}

// A company id matches in any letter case, and a 409 passes its detail text through as the error.
// A body that is not an object with a token reports the missing-session text. A missing, null,
// different or non-UUID company, or a different, non-text or non-object user, reports the
// identity-mismatch text. Case names become test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(Answers, OpenCompanyAnswers,
    ::testing::Values(AnswerCase{"Matching", 200, good_answer, ""},
        AnswerCase{"UpperCaseCompany", 200, local_session(test_profile.user_id, R"(,"companyId":"BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF")"), ""},
        AnswerCase{"Refused", 409, R"({"detail":"Firma je zamknutá."})", "Firma je zamknutá."},
        AnswerCase{"MissingToken", 200, R"({"user":{"id":"11111111-2222-4333-8444-555555555555"},"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","expiresAt":"x"})",
            "Chýba lokálna relácia."},
        AnswerCase{"NotAnObject", 200, R"("local")", "Chýba lokálna relácia."},
        AnswerCase{"EmptyAnswer", 200, "", "Chýba lokálna relácia."},
        AnswerCase{"MissingCompany", 200, local_session(test_profile.user_id, ""), "Nesúhlasí identita lokálnej firmy."},
        AnswerCase{"NullCompany", 200, local_session(test_profile.user_id, R"(,"companyId":null)"), "Nesúhlasí identita lokálnej firmy."},
        AnswerCase{"OtherCompany", 200, local_session(test_profile.user_id, R"(,"companyId":"bbbbbbbb-cccc-4ddd-8eee-000000000000")"),
            "Nesúhlasí identita lokálnej firmy."},
        AnswerCase{"CompanyNotAUuid", 200, local_session(test_profile.user_id, R"(,"companyId":"firma")"), "Nesúhlasí identita lokálnej firmy."},
        AnswerCase{"OtherUser", 200, local_session("11111111-2222-4333-8444-000000000000", R"(,"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff")"),
            "Nesúhlasí identita lokálnej firmy."},
        AnswerCase{"UserIdNotText", 200,
            R"({"token":"t","user":{"id":7},"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","expiresAt":"x"})", "Nesúhlasí identita lokálnej firmy."},
        AnswerCase{"UserNotAnObject", 200,
            R"({"token":"t","user":"11111111-2222-4333-8444-555555555555","companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","expiresAt":"x"})",
            "Nesúhlasí identita lokálnej firmy."}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(OpenCompanyTest, UserIdsAreComparedAsUuidsWhateverTheirLetterCase)
{
    // owner is changed before started(), so both the sidecar and the stored checkout use the new
    // user. The answer spells the same UUID in upper case.
    owner = Profile{"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", test_profile.device_id, test_profile.company_id};
    answer_with(200, local_session("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", R"(,"companyId":")" + test_profile.company_id + "\""));
    auto opened = open_replica_company(app, started(), "/", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(stored_checkout(), (Checkout{owner, true}));
}

TEST_F(OpenCompanyTest, ABadScreenPathFailsAfterTheCheckoutIsMarkedOffline)
{
    // "//x" is refused only after the checkout was stored offline, so that record survives. The
    // window, the replica_status grant and the process do not.
    auto opened = open_replica_company(app, started(), "//x", std::nullopt);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Neplatná cesta obrazovky.");
    EXPECT_EQ(stored_checkout(), (Checkout{test_profile, true}));
    EXPECT_EQ(app.fake_windows().fake(label), nullptr);
    EXPECT_TRUE(app.fake_windows().fake("main"));
    EXPECT_FALSE(acl_allows("replica_status", label, origin() + "/"));
    EXPECT_FALSE(process_exists(pid));
}

TEST_F(OpenCompanyTest, AWindowThatCannotBeBuiltEndsTheOperationWithItsText)
{
    // Window creation fails, and the backend's text comes back unprefixed.
    app.fake_windows().fail_open("no display");
    auto opened = open_replica_company(app, started(), "/", std::nullopt);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "no display");
    EXPECT_EQ(stored_checkout(), (Checkout{test_profile, true}));
    EXPECT_TRUE(app.fake_windows().fake("main"));
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);
    EXPECT_FALSE(process_exists(pid));
}

TEST_F(OpenCompanyTest, AFailedCheckoutStoreEndsTheOperationBeforeTheWindow)
{
    // The keychain refuses writes, so storing the checkout fails with a prefixed message before
    // any window is built.
    app.fake_keychain().fail_operation("set", "denied");
    auto opened = open_replica_company(app, started(), "/", std::nullopt);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Režim synchronizácie sa nepodarilo uložiť: denied");
    EXPECT_EQ(app.fake_windows().fake(label), nullptr);
    EXPECT_FALSE(process_exists(pid));
}

TEST_F(OpenCompanyTest, ASidecarHeldElsewhereSurvivesAFailure)
{
    auto sidecar = started();
    // The test keeps a second reference, so dropping the handle that was passed in must not stop
    // the process. The tokenless answer below makes the open fail.
    auto kept = sidecar;
    answer_with(200, R"({"detail":"no session"})");
    ASSERT_FALSE(open_replica_company(app, std::move(sidecar), "/", std::nullopt).ok());
    EXPECT_TRUE(sidecar_running(*kept));
}

TEST_F(OpenCompanyTest, TheWindowKeepsTheSidecarAliveUntilItGoes)
{
    ASSERT_TRUE(open_replica_company(app, started(), "/", std::nullopt).ok());
    // Clearing the current sidecar must not stop the process; the test expects the window to hold
    // it. The window's navigation check then accepts the replica origin and refuses port 1.
    set_current_sidecar(app.state<ReplicaState>(), nullptr);
    EXPECT_TRUE(process_exists(pid));
    auto window = app.fake_windows().fake(label);
    ASSERT_TRUE(window);
    // The navigation handler's live check reaches the sidecar.
    EXPECT_TRUE(window->navigate(origin() + "/documents"));
    EXPECT_FALSE(window->navigate("http://127.0.0.1:1/documents"));
}

// With a real event-loop thread, as the GTK backend has one.
class OpenCompanyOnLoopTest : public OpenCompanyTest {
protected:
    OpenCompanyOnLoopTest() : OpenCompanyTest(testing::LoopMode::Thread) {}
};

TEST_F(OpenCompanyOnLoopTest, RunsOnTheEventLoopThreadItselfWithoutWaitingForIt)
{
    std::optional<Result<void>> opened;
    // run_on_loop must return only after the lambda ran, so opened is set. The open must complete
    // on the loop thread without waiting on that same loop, and no loop faults are recorded.
    app.run_on_loop([&] { opened.emplace(open_replica_company(app, started(), "/", std::nullopt)); });
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->ok()) << opened->error();
    EXPECT_TRUE(app.fake_windows().fake(label));
    EXPECT_EQ(app.windows().find("main"), nullptr);
    EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
}

TEST_F(OpenCompanyOnLoopTest, RunsOnATaskThreadWhileTheLoopServes)
{
    // Called from the test thread while the loop thread keeps serving window work.
    auto opened = open_replica_company(app, started(), "/", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(app.fake_windows().fake(label));
    EXPECT_EQ(app.windows().find("main"), nullptr);
    EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
}

} // namespace
} // namespace tovek::replica
