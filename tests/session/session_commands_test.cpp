/*
 * Tests the session commands against a scripted cloud client. It covers the device-token form
 * check, the three JSON shapes a refresh answers with and the local-session parser. It then runs
 * sign in (store_session), sign out (clear_session) and main-window refresh_session, each with its
 * keychain and cloud failures. A last group uses a helper thread to see which locks are held while
 * a cloud request is in flight. The commands and the scheduled refresh hold both the replica-ops
 * lock and the refresh lock, while refresh_device_session alone takes only the refresh lock.
 */
#include "session/session_commands.h"

#include "session/refresh.h"
#include "session_fixture.h"

#include <thread>

namespace tovek::session {
namespace {

TEST(DeviceTokenForm, AcceptsOnlyThePrefixThenLettersAndDigits)
{
    const std::string prefix = "tvd_";
    struct Case {
        std::string token;
        bool expected;
    };
    // After the prefix, 32 to 128 ASCII letters or digits are accepted. For example, "tvd_" plus
    // 32 characters is 36 bytes and passes, while 31 or 129 characters fall outside. Dashes,
    // underscores, a non-ASCII byte pair, another prefix and an empty string are all refused.
    for (const auto& c : std::vector<Case>{
             {prefix + std::string(32, 'a'), true},
             {prefix + std::string(128, 'Z'), true},
             {prefix + "AbC123" + std::string(26, '9'), true},
             {prefix + std::string(31, 'a'), false},  // 35 bytes
             {prefix + std::string(129, 'a'), false}, // 133 bytes
             {prefix + "abc-" + std::string(28, 'a'), false},
             {prefix + "abc_" + std::string(28, 'a'), false},
             {prefix + "\xC3\xA1" + std::string(30, 'a'), false},
             {"xyz_" + std::string(32, 'a'), false},
             {std::string(36, 'a'), false},
             {"", false},
         }) {
        // The prefix is an argument, so the same check serves any prefix.
        EXPECT_EQ(is_device_token_form(c.token, "tvd_"), c.expected) << c.token;
    }
}

TEST(RefreshResultJson, HasExactlyTheThreeShapes)
{
    // The quote inside the token shows the value is JSON-escaped; the null user and the missing
    // company never appear in any shape.
    Session s{"tok\"en", nullptr, std::nullopt, "2026-12-12T10:00:00Z"};
    EXPECT_EQ(RefreshResult::success(s).to_json(), R"({"ok":true,"token":"tok\"en","expiresAt":"2026-12-12T10:00:00Z"})");
    EXPECT_EQ(RefreshResult::failure("offline").to_json(), R"({"ok":false,"code":"offline"})");
    // The second argument adds wipeRequested, and the one-argument failure leaves the field out.
    EXPECT_EQ(RefreshResult::failure("device_revoked", true).to_json(), R"({"ok":false,"code":"device_revoked","wipeRequested":true})");
}

TEST(LocalRefreshAnswer, GivesTheLocalSessionOrRefuses)
{
    // A local session needs a token, user.id, companyId and expiresAt, but only the token and
    // expiresAt are passed on.
    auto good = local_refresh_answer(R"({"token":"local","user":{"id":"u"},"companyId":"c","expiresAt":"e"})");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, R"({"ok":true,"token":"local","expiresAt":"e"})");
    // Refused inputs: missing fields, a JSON array, text that is not JSON, and an object with a
    // repeated "token" key, a numeric user and no companyId.
    for (const char* bad : {R"({"token":"local"})", "[]", "not json", R"({"token":"a","token":"b","user":1,"expiresAt":"e"})"}) {
        auto refused = local_refresh_answer(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error(), "Neplatná lokálna relácia.");
    }
}

class SessionCommands : public SessionFixture {
protected:
    // The answer hands back new_token as the next device token, which is what a successful sign-in
    // keeps in the keychain.
    std::string rotated_answer() { return token_answer("new-access", "2026-12-12T11:00:00Z", new_token); }
};

TEST_F(SessionCommands, SignInStoresExchangesAndAnswersEmpty)
{
    // The earlier session carries company "c-1", which the new session must not inherit.
    set_current_session(*state, session("earlier", "e", "c-1"));
    http->queue(200, rotated_answer());

    auto answer = store_session(app, *state, old_token);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "{}");
    // The token handed over was exchanged, and the one the cloud gave back is kept.
    ASSERT_EQ(http->requests().size(), 1u);
    // The token passed to store_session is sent to the cloud for exchange rather than kept as it
    // is.
    EXPECT_NE(http->requests()[0].body.find(old_token), std::string::npos);
    EXPECT_EQ(stored_token(), new_token);
    EXPECT_EQ(current_session(*state), session("new-access", "2026-12-12T11:00:00Z"));
}

TEST_F(SessionCommands, SignInRefusesAMalformedTokenAndChangesNothing)
{
    put_token(old_token);
    auto current = session("earlier", "e");
    set_current_session(*state, current);
    // Three bad forms: a trailing dash, the wrong prefix, and no prefix at 35 bytes. Each is
    // refused before any keychain or cloud work.
    for (std::string bad : {std::string(old_token) + "-", std::string("xyz_") + std::string(40, 'a'), std::string(35, 'a')}) {
        auto answer = store_session(app, *state, bad);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "Neplatný tvar tokenu zariadenia.");
    }
    EXPECT_EQ(stored_token(), old_token);
    EXPECT_EQ(current_session(*state), current);
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(SessionCommands, SignInKeepsTheEarlierSessionWhenTheKeychainRefuses)
{
    auto current = session("earlier", "e");
    set_current_session(*state, current);
    // When the keychain write fails, the earlier session survives, so the write comes before
    // anything that would clear the session.
    app.fake_keychain().fail_operation("set", "access denied");
    auto answer = store_session(app, *state, new_token);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Token zariadenia sa nepodarilo uložiť: keychain: access denied");
    EXPECT_EQ(current_session(*state), current);
}

TEST_F(SessionCommands, SignInWithATokenTheCloudRejectsLeavesNoSession)
{
    set_current_session(*state, session("earlier", "e"));
    http->queue(401, R"({"code":"device_token_invalid"})");
    auto answer = store_session(app, *state, new_token);
    ASSERT_FALSE(answer.ok());
    // The cloud's code and its wipeRequested flag are carried in the error, and both the session
    // and the token are gone afterwards.
    EXPECT_EQ(answer.error(), "Nepodarilo sa overiť novú reláciu: rejected: device_token_invalid (wipeRequested: false)");
    EXPECT_EQ(current_session(*state), std::nullopt);
    EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(SessionCommands, SignInWithTheCloudUnreachableKeepsTheNewToken)
{
    set_current_session(*state, session("earlier", "e"));
    // Nothing is queued on the fake client, so the exchange finds the cloud unreachable. The
    // session is cleared, but the new token stays stored.
    auto answer = store_session(app, *state, new_token);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Nepodarilo sa overiť novú reláciu: cloud unreachable");
    EXPECT_EQ(current_session(*state), std::nullopt);
    EXPECT_EQ(stored_token(), new_token);
}

TEST_F(SessionCommands, SignOutWithNothingToClearStillSucceeds)
{
    auto answer = clear_session(app, *state);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "{}");
    // This log line is written even when there was no token to delete.
    EXPECT_TRUE(logs.contains("INFO tovek_shell::session session cleared on logout"));
}

TEST_F(SessionCommands, SignOutForgetsSessionAndToken)
{
    put_token(old_token);
    set_current_session(*state, session("access", "e"));
    std::filesystem::create_directories(*app.paths().app_data_dir / "replicas");
    auto answer = clear_session(app, *state);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(current_session(*state), std::nullopt);
    EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(SessionCommands, SignOutThatCannotReadTheTokenChangesNothing)
{
    put_token(old_token);
    auto current = session("access", "e");
    set_current_session(*state, current);
    // A failed token read aborts clear_session before either the session or the token is touched.
    app.fake_keychain().fail_operation("get", "locked");
    auto answer = clear_session(app, *state);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "keychain: locked");
    EXPECT_EQ(current_session(*state), current);
    EXPECT_EQ(stored_token(), old_token);
}

TEST_F(SessionCommands, SignOutThatCannotDeleteTheTokenHasClearedTheSession)
{
    put_token(old_token);
    set_current_session(*state, session("access", "e"));
    // Deletion fails after the session has been cleared, so the session is gone, yet no success
    // line is logged.
    app.fake_keychain().fail_operation("remove", "locked");
    auto answer = clear_session(app, *state);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Token zariadenia sa nepodarilo zmazať z kľúčenky: keychain: locked");
    EXPECT_EQ(current_session(*state), std::nullopt);
    EXPECT_FALSE(logs.contains("session cleared on logout"));
}

TEST_F(SessionCommands, RefreshInTheMainWindowAnswersEveryOutcome)
{
    auto main = open_main();
    struct Case {
        const char* what;
        bool token;
        long status;
        std::string body;
        std::string expected;
    };
    // With no token, no request is made and the answer is no_session. A 503 is reported as
    // offline, a 401 passes its code on, and a 200 yields the new token. The token is put again
    // for every case that needs one.
    for (const auto& c : std::vector<Case>{
             {"no token", false, 0, "", R"({"ok":false,"code":"no_session"})"},
             {"unreachable", true, 503, "", R"({"ok":false,"code":"offline"})"},
             {"rejected", true, 401, R"({"code":"device_revoked"})", R"({"ok":false,"code":"device_revoked"})"},
             {"success", true, 200, rotated_answer(), R"({"ok":true,"token":"new-access","expiresAt":"2026-12-12T11:00:00Z"})"},
         }) {
        if (c.token)
            put_token(old_token);
        if (c.status)
            http->queue(c.status, c.body);
        auto answer = refresh_session(app, main);
        // Every outcome comes back as an ok JSON answer; only keychain trouble turns into an error
        // (see RefreshRejectsOnlyForTheKeychain).
        ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error();
        EXPECT_EQ(*answer, c.expected) << c.what;
    }
    // Without a wipe request, the page is never navigated.
    EXPECT_TRUE(main->loads().empty());
}

TEST_F(SessionCommands, RefreshWhileOfflineKeepsTheSession)
{
    auto main = open_main();
    put_token(old_token);
    auto current = session("access", "e");
    set_current_session(*state, current);
    // An unreachable cloud reports offline and leaves the current session in place.
    ASSERT_EQ(refresh_session(app, main).value(), R"({"ok":false,"code":"offline"})");
    EXPECT_EQ(current_session(*state), current);
}

TEST_F(SessionCommands, RefreshWithAWipeRequestOpensTheLoginPageFirst)
{
    auto main = open_main("/documents/3");
    put_token(old_token);
    set_current_session(*state, session("access", "e"));
    http->queue(401, R"({"code":"user_not_found","wipeRequested":true})");
    auto answer = refresh_session(app, main);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, R"({"ok":false,"code":"user_not_found","wipeRequested":true})");
    // A wipe navigates to the cloud login with shell=1, whatever page was open before.
    EXPECT_EQ(main->loads(), std::vector<std::string>{app.config().cloud_origin + "/login?shell=1"});
    EXPECT_EQ(current_session(*state), std::nullopt);
    EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(SessionCommands, RefreshRejectsOnlyForTheKeychain)
{
    auto main = open_main();
    // With every keychain operation failing, refresh returns an error instead of a JSON answer.
    app.fake_keychain().fail_all("no keyring");
    auto answer = refresh_session(app, main);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Kľúčenka nie je dostupná: no keyring");
}

TEST_F(SessionCommands, RefreshInAWindowWithoutItsCompanyIsRefused)
{
    platform::WindowSpec spec;
    spec.label = "replica";
    spec.url = "http://127.0.0.1:5000/";
    auto replica_window = app.windows().open(spec);
    ASSERT_TRUE(replica_window.ok());
    // The window is named "replica" but no sidecar is current, so it is refused before any cloud
    // request.
    auto answer = refresh_session(app, *replica_window);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Firma už nie je otvorená.");
    EXPECT_TRUE(http->requests().empty());
}

} // namespace
} // namespace tovek::session

namespace tovek::session {
namespace {

// Which locks are held while the exchange is on the way.
class LocksDuringExchange : public SessionFixture {
protected:
    // Written by the probe thread and read only after that thread is joined.
    struct Seen {
        bool replica_ops_held = false;
        bool refresh_held = false;
    };

    // The hook runs at each send of the fake client, which is while the command is inside its
    // cloud request.
    void watch()
    {
        // Probed from another thread: trying a mutex the caller already owns
        // would be undefined.
        http->on_send([this] {
            std::thread([this] {
                // An empty result means another holder has the replica-ops lock. A lock taken here
                // is held only by a temporary that is released at the end of the statement.
                seen.replica_ops_held = !replica::try_lock_replica_ops(app).has_value();
                // The probe unlocks at once after a successful try_lock, so the command under test
                // never meets a lock held by the probe.
                bool free = state->refresh_lock.try_lock();
                if (free)
                    state->refresh_lock.unlock();
                seen.refresh_held = !free;
            }).join();
        });
    }

    Seen seen;
};

TEST_F(LocksDuringExchange, CommandsHoldTheReplicaLockAndTheRefreshHoldsItsOwn)
{
    auto main = open_main();
    watch();

    put_token(old_token);
    // No answer is queued, so the refresh ends offline but still succeeds, after the send has been
    // probed.
    ASSERT_TRUE(refresh_session(app, main).ok());
    EXPECT_TRUE(seen.replica_ops_held);
    EXPECT_TRUE(seen.refresh_held);

    seen = {};
    // The send happens before the failure, so the probe still sees both locks.
    ASSERT_FALSE(store_session(app, *state, new_token).ok()); // the cloud is unreachable
    EXPECT_TRUE(seen.replica_ops_held);
    EXPECT_TRUE(seen.refresh_held);

    seen = {};
    // This is the bare refresh without a command around it; unreachable, it returns no Session.
    ASSERT_FALSE(std::holds_alternative<Session>(refresh_device_session(app)));
    EXPECT_FALSE(seen.replica_ops_held); // the refresh itself never takes it
    EXPECT_TRUE(seen.refresh_held);
}

TEST_F(LocksDuringExchange, TheScheduleHoldsTheReplicaLockForItsRefresh)
{
    watch();
    put_token(old_token);
    // The schedule runs as an app task and stops through its stop_token.
    app.tasks().spawn([this](std::stop_token stop) { schedule_session_refresh(app, stop); });
    // The first sleep means the schedule is waiting for its next pass.
    ASSERT_TRUE(app.fake_clock().wait_for_sleeps(1));
    // Advancing the fake clock by 300 seconds wakes the schedule for one refresh pass.
    app.fake_clock().advance(std::chrono::seconds(300));
    // A second sleep means that pass, including its probed send, has finished.
    ASSERT_TRUE(app.fake_clock().wait_for_sleeps(2));
    EXPECT_TRUE(seen.replica_ops_held);
    EXPECT_TRUE(seen.refresh_held);
    // Released again once the pass is over.
    EXPECT_TRUE(replica::try_lock_replica_ops(app).has_value());
}

} // namespace
} // namespace tovek::session
