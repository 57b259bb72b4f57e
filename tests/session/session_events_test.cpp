/*
 * Checks the exact order in which session commands announce changes through SessionEvents. A
 * recording listener stands in for the main-window events, so each test compares the full list of
 * callbacks. Sign in announces the cleared session before the new one. Sign out announces no
 * session, then the user leaving. A main-window refresh announces the change before the refresh,
 * and a wipe request adds a sign-in request after the sign-out.
 */
#include "session/session_events.h"

#include "main/session_replica.h"
#include "replica/replica_state.h"
#include "session/refresh.h"
#include "session/session_commands.h"
#include "session_fixture.h"

namespace tovek::session {
namespace {

// Writes down what the session announces, in order.
class RecordedEvents final : public SessionEvents {
public:
    void session_changed(const std::optional<Session>& session) override
    {
        record(session ? "changed " + session->token : "changed none");
    }
    void session_refreshed(const Session& session) override { record("refreshed " + session.token); }
    void sign_in_needed() override { record("sign in"); }
    void user_signed_out() override { record("signed out"); }

    // Returns a copy taken under the lock, because announcements may come from threads other than
    // the test's.
    std::vector<std::string> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void record(std::string what)
    {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(std::move(what));
    }

    // Mutable so that the const seen() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

// Unlike SessionFixture, this fixture uses the default FakeApp and records events instead of
// wiring them to the main window.
class SessionAnnouncements : public ::testing::Test {
protected:
    SessionAnnouncements()
    {
        app.manage(state);
        app.manage(std::make_shared<replica::ReplicaState>());
        shell::link_session_and_replica(app);
    }

    void put_token(const std::string& token) { app.fake_keychain().put(app.config().bundle_id, "device-token", token); }

    testing::LogCapture logs;
    testing::FakeApp app;
    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
    // Members are built in declaration order, so http and events already exist when state is
    // constructed from them.
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
    std::shared_ptr<SessionState> state = std::make_shared<SessionState>(http, events);

    static constexpr const char* old_token = "tvd_0000000000000000000000000000000000000000";
    static constexpr const char* new_token = "tvd_1111111111111111111111111111111111111111";
};

TEST_F(SessionAnnouncements, SignInAnnouncesNoSessionThenTheNewOne)
{
    http->queue(200, R"({"accessToken":"a-1","expiresAt":"2026-12-12T11:00:00Z","deviceToken":")" + std::string(new_token)
            + R"(","user":{"id":"u-1"}})");
    ASSERT_TRUE(store_session(app, *state, old_token).ok());
    // Sign-in first drops the earlier session, then announces the one the exchange returned.
    EXPECT_EQ(events->seen(), (std::vector<std::string>{"changed none", "changed a-1"}));
}

TEST_F(SessionAnnouncements, SignOutAnnouncesNoSessionAndTheUserLeaving)
{
    put_token(old_token);
    set_current_session(*state, Session{"a-1", nullptr, std::nullopt, "e"});
    ASSERT_TRUE(clear_session(app, *state).ok());
    // Sign-out announces the empty session before the user leaving.
    EXPECT_EQ(events->seen(), (std::vector<std::string>{"changed none", "signed out"}));
}

TEST_F(SessionAnnouncements, ARefreshOfTheMainWindowAnnouncesTheNewSession)
{
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(app.windows().open(spec).ok());
    put_token(old_token);
    http->queue(200, R"({"accessToken":"a-2","expiresAt":"2026-12-12T11:00:00Z","deviceToken":")" + std::string(new_token)
            + R"(","user":{"id":"u-1"}})");
    ASSERT_TRUE(refresh_session(app, app.windows().find("main")).ok());
    // The session change comes before the refresh announcement, and both carry the same access
    // token.
    EXPECT_EQ(events->seen(), (std::vector<std::string>{"changed a-2", "refreshed a-2"}));
}

TEST_F(SessionAnnouncements, AWipeRequestAnnouncesTheRejectionAndAskForASignIn)
{
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(app.windows().open(spec).ok());
    put_token(old_token);
    http->queue(401, R"({"code":"user_not_found","wipeRequested":true})");
    ASSERT_TRUE(refresh_session(app, app.windows().find("main")).ok());
    // A wipe is announced as a sign-out followed by a request to sign in again.
    EXPECT_EQ(events->seen(), (std::vector<std::string>{"changed none", "signed out", "sign in"}));
}

} // namespace
} // namespace tovek::session
