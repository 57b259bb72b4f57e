/*
 * Checks session refresh. parse_rfc3339 reads expiry times, and next_refresh_wait and
 * should_refresh turn an expiry into a wait and a decision. refresh_device_session exchanges the
 * keychain's device token for a new session. It publishes that session only after the keychain
 * accepts the new token, keeps the current company, and on a rejection clears both session and
 * token. schedule_session_refresh loops on the app's fake clock: it sleeps the computed wait,
 * refreshes when due, and opens the login page when the cloud asks for a wipe.
 */
#include "session/refresh.h"

#include "replica/session_access.h"
#include "session/session_commands.h"
#include "session_fixture.h"
#include "support/wait_until.h"

#include <atomic>
#include <functional>
#include <thread>

namespace tovek::session {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Reference instant for the tables: 2026-12-12 at 12:00 UTC, built from sys_days so the local zone
// plays no part.
const system_clock::time_point noon = std::chrono::sys_days(std::chrono::year(2026) / 12 / 12) + 12h;

TEST(Rfc3339, ReadsUtcOffsetsAndFractions)
{
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> expected;
    };
    // Accepted: T and Z in either case, numeric offsets applied to reach UTC, and a fraction of
    // any length cut to the clock's precision. A leap second at 11:59:60 lands on the next second.
    // Rejected: a space separator, a missing zone or seconds, impossible dates and hours, offsets
    // outside +hh:mm form or reaching 24 hours, a fraction with no digits or no zone, trailing
    // text and a signed year.
    for (const auto& c : std::vector<Case>{
             {"2026-12-12T12:00:00Z", noon},
             {"2026-12-12t12:00:00z", noon},
             {"2026-12-12T13:30:00+01:30", noon},
             {"2026-12-12T10:00:00-02:00", noon},
             {"2026-12-12T12:00:00.250Z", noon + 250ms},
             {"2026-12-12T12:00:00.000000001Z", noon + std::chrono::duration_cast<system_clock::duration>(1ns)},
             {"2026-12-12 12:00:00Z", std::nullopt},
             {"2026-12-12T12:00:00", std::nullopt},
             {"2026-12-12T12:00Z", std::nullopt},
             {"2026-13-12T12:00:00Z", std::nullopt},
             {"2026-12-12T12:00:00Z ", std::nullopt},
             {"tomorrow", std::nullopt},
             // A zone that is neither "Z" nor a whole "+hh:mm" offset.
             {"2026-12-12T12:00:00-x", std::nullopt},
             {"2026-12-12T12:00:00+1", std::nullopt},
             {"2026-12-12T12:00:00+0100", std::nullopt},
             {"2026-12-12T12:00:00+24:00", std::nullopt},
             {"2026-12-12T12:00:00.5", std::nullopt},
             {"2026-12-12T12:00:00.Z", std::nullopt},
             {"2026-02-30T12:00:00Z", std::nullopt},
             {"2026-12-12T24:00:00Z", std::nullopt},
             {"+026-12-12T12:00:00Z", std::nullopt},
             {"2026-12-12T11:59:60Z", noon}, // a leap second
             {"2026-12-12T12:00:00.9999999999Z", noon + std::chrono::duration_cast<system_clock::duration>(999'999'999ns)},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
    }
}

// The cloud's expiry text is untrusted: a date far outside the clock's range
// must neither overflow the arithmetic nor be misread as near.
TEST(RefreshWait, SurvivesExpiriesAtTheEdgesOfTheCalendar)
{
    struct Case {
        const char* expires;
        std::chrono::seconds wait;
        bool refresh;
    };
    // Far-future expiries get the longest wait, 21,600 s, and no refresh. Far-past ones get the
    // shortest wait, 60 s, and an immediate refresh.
    for (const auto& c : std::vector<Case>{
             {"9999-12-31T23:59:59Z", 21600s, false},
             {"9999-12-31T23:59:59.999999999+00:00", 21600s, false},
             {"2262-04-12T00:00:00Z", 21600s, false},
             {"0000-01-01T00:00:00Z", 60s, true},
             {"1677-09-21T00:00:00-14:00", 60s, true},
         }) {
        std::optional<Session> session = Session{"t", nullptr, std::nullopt, c.expires};
        EXPECT_EQ(next_refresh_wait(session, noon), c.wait) << c.expires;
        EXPECT_EQ(should_refresh(session, noon), c.refresh) << c.expires;
    }
}

TEST(RefreshWait, FollowsTheExpiryWithinItsBounds)
{
    // Builds a session that expires the given span after noon, written back as text by iso at
    // whole seconds.
    auto at = [](system_clock::duration from_noon) {
        return Session{"t", nullptr, std::nullopt, iso(noon + std::chrono::duration_cast<std::chrono::seconds>(from_noon))};
    };
    struct Case {
        const char* what;
        std::optional<Session> session;
        std::chrono::seconds expected;
    };
    // The wait is the expiry minus a half-hour margin, kept between 60 s and 21,600 s, and it is
    // 300 s when there is no session or no readable expiry. For 2 hours, 7,200 s minus 1,800 s
    // gives 5,400 s. For 1,861 s it gives 61 s. For 10 hours, 34,200 s is cut to 21,600 s.
    for (const auto& c : std::vector<Case>{
             {"no session", std::nullopt, 300s},
             {"unreadable expiry", Session{"t", nullptr, std::nullopt, "soon"}, 300s},
             {"2 hours", at(2h), 5400s},
             {"10 hours", at(10h), 21600s},
             {"20 minutes", at(20min), 60s},
             {"expired", at(-3h), 60s},
             {"just above the shortest wait", at(1861s), 61s},
             {"exactly the longest wait", at(21600s + 1800s), 21600s},
         }) {
        EXPECT_EQ(next_refresh_wait(c.session, noon), c.expected) << c.what;
    }
    // Whole seconds, truncated: 5,400.9 s of margin wait 5,400 s.
    Session fractional{"t", nullptr, std::nullopt, "2026-12-12T14:00:00.900Z"};
    EXPECT_EQ(next_refresh_wait(fractional, noon), 5400s);
}

TEST(RefreshWait, RefreshesOnlyWithinTheLastHalfHour)
{
    // An expiry of 12:30 puts the refresh point at exactly noon, so noon refreshes and one
    // nanosecond earlier does not. No session, or an unreadable expiry, also refreshes.
    Session s{"t", nullptr, std::nullopt, "2026-12-12T12:30:00Z"};
    EXPECT_TRUE(should_refresh(s, noon));
    EXPECT_FALSE(should_refresh(s, noon - 1ns));
    EXPECT_TRUE(should_refresh(std::nullopt, noon));
    EXPECT_TRUE(should_refresh(Session{"t", nullptr, std::nullopt, "later"}, noon));
}

using RefreshDeviceSession = SessionFixture;

TEST_F(RefreshDeviceSession, ExchangesStoresTheNewTokenAndKeepsTheCompany)
{
    // The company c-7 comes only from the current session and must survive the exchange.
    put_token(old_token);
    set_current_session(*state, session("old-access", "2026-12-12T09:10:00Z", "c-7"));
    http->queue(200, token_answer("new-access", "2026-12-12T11:00:00Z", new_token));

    auto outcome = refresh_device_session(app);
    ASSERT_TRUE(std::holds_alternative<Session>(outcome));
    auto expected = session("new-access", "2026-12-12T11:00:00Z", "c-7");
    EXPECT_EQ(std::get<Session>(outcome), expected);
    EXPECT_EQ(current_session(*state), expected);
    EXPECT_EQ(stored_token(), new_token);
    ASSERT_EQ(http->requests().size(), 1u);
    // The exchange sends the token that was stored, not the new one, together with the shell
    // version.
    EXPECT_EQ(http->requests()[0].body, fmt::format(R"({{"deviceToken":"{}","shellVersion":"0.2.1"}})", old_token));
    EXPECT_TRUE(logs.contains("INFO tovek_shell::session device session refreshed, JWT valid until 2026-12-12T11:00:00Z"));
}

TEST_F(RefreshDeviceSession, WithoutACurrentSessionBuildsOneWithoutCompany)
{
    put_token(old_token);
    http->queue(200, token_answer("a", "e", new_token));
    auto outcome = refresh_device_session(app);
    ASSERT_TRUE(std::holds_alternative<Session>(outcome));
    EXPECT_EQ(std::get<Session>(outcome).company_id, std::nullopt);
}

TEST_F(RefreshDeviceSession, NoTokenAsksNothing)
{
    auto outcome = refresh_device_session(app);
    // Without a stored token the exchange stops before making any request.
    EXPECT_EQ(std::get<RefreshError>(outcome), RefreshError{RefreshError::NoToken{}});
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(RefreshDeviceSession, KeychainFailuresComeBackAsTheyAre)
{
    app.fake_keychain().fail_all("keyring locked");
    auto outcome = refresh_device_session(app);
    EXPECT_EQ(refresh_error_text(std::get<RefreshError>(outcome)), "keychain: keyring locked");
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(RefreshDeviceSession, UnreachableCloudChangesNothing)
{
    put_token(old_token);
    auto current = session("old-access", "2026-12-12T09:10:00Z");
    set_current_session(*state, current);
    http->queue(503, "");
    // A 503 leaves the session, the stored token and the log untouched.
    EXPECT_EQ(std::get<RefreshError>(refresh_device_session(app)), RefreshError{RefreshError::Unreachable{}});
    EXPECT_EQ(current_session(*state), current);
    EXPECT_EQ(stored_token(), old_token);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RefreshDeviceSession, ANewTokenTheKeychainRefusesKeepsThePreviousSession)
{
    put_token(old_token);
    auto current = session("old-access", "2026-12-12T09:10:00Z");
    set_current_session(*state, current);
    http->queue(200, token_answer("new-access", "e", new_token));
    // The answer arrives but storing its token fails. The session is not replaced either, so the
    // session and the keychain still belong together.
    app.fake_keychain().fail_operation("set", "write refused");

    auto outcome = refresh_device_session(app);
    EXPECT_EQ(refresh_error_text(std::get<RefreshError>(outcome)), "keychain: write refused");
    EXPECT_EQ(current_session(*state), current);
    EXPECT_EQ(stored_token(), old_token);
}

TEST_F(RefreshDeviceSession, RejectionClearsTheDevice)
{
    put_token(old_token);
    set_current_session(*state, session("old-access", "e"));
    http->queue(401, R"({"code":"device_revoked","wipeRequested":true})");

    auto outcome = refresh_device_session(app);
    // A rejection carries the code and wipe flag from the problem body and removes the device's
    // session and token.
    EXPECT_EQ(std::get<RefreshError>(outcome), (RefreshError{RefreshError::Rejected{"device_revoked", true}}));
    EXPECT_EQ(current_session(*state), std::nullopt);
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_TRUE(logs.contains("WARN tovek_shell::session device session rejected by the cloud: device_revoked (wipeRequested: true)"));
}

TEST_F(RefreshDeviceSession, RejectionGoesOnWhenTheTokenCannotBeDeleted)
{
    put_token(old_token);
    set_current_session(*state, session("old-access", "e"));
    http->queue(403, R"({"code":"user_deactivated"})");
    // Deleting the token fails, yet the session is still cleared, the rejection is still returned
    // and the failure is logged.
    app.fake_keychain().fail_operation("remove", "delete refused");

    auto outcome = refresh_device_session(app);
    EXPECT_EQ(std::get<RefreshError>(outcome), (RefreshError{RefreshError::Rejected{"user_deactivated", false}}));
    EXPECT_EQ(current_session(*state), std::nullopt);
    EXPECT_TRUE(logs.contains("WARN tovek_shell::session could not clear the keychain: keychain: delete refused"));
}

// The quit comes just as the cloud's answer arrives. The cloud has replaced
// the token it was sent by then, so every road that exchanges it keeps the
// new token and its session.
TEST_F(RefreshDeviceSession, AnAnswerThatArrivesWithAQuitIsKept)
{
    // The page's refresh road needs a main window to act on.
    auto main = open_main("/");
    struct Case {
        const char* road;
        std::function<bool(std::stop_token)> run;
    };
    const std::vector<Case> cases{
        {"refresh", [&](std::stop_token quit) { return std::holds_alternative<Session>(refresh_device_session(app, quit)); }},
        {"page's refresh",
            [&](std::stop_token quit) {
                auto answer = refresh_session(app, main, quit);
                return answer.ok() && answer->starts_with(R"({"ok":true)");
            }},
        {"sign-in", [&](std::stop_token quit) { return store_session(app, *state, old_token, quit).ok(); }},
        {"replica's refresh", [&](std::stop_token quit) { return app.state<replica::SessionAccess>().refresh(quit).ok(); }},
    };
    // The fake client requests the stop as each request is sent, so the quit lands while the
    // answer is on its way. quit points at the current case's source.
    std::stop_source* quit = nullptr;
    http->on_send([&] { quit->request_stop(); });
    for (const auto& c : cases) {
        // Each case starts from the old token and no session, so it must store and publish the
        // answer itself.
        put_token(old_token);
        publish_session(*state, std::nullopt);
        std::stop_source source;
        quit = &source;
        http->queue(200, token_answer("new-access", "2026-12-12T11:00:00Z", new_token));

        EXPECT_TRUE(c.run(source.get_token())) << c.road;
        EXPECT_TRUE(source.stop_requested()) << c.road;
        EXPECT_EQ(stored_token(), new_token) << c.road;
        ASSERT_TRUE(current_session(*state)) << c.road;
        EXPECT_EQ(current_session(*state)->token, "new-access") << c.road;
    }
}

TEST_F(RefreshDeviceSession, StoredTokenGivesTheDisplayTextOfFailures)
{
    // stored_device_token gives nullopt when there is no item, and turns a keychain failure into
    // its display text with the keychain: prefix.
    EXPECT_EQ(stored_device_token(app).value(), std::nullopt);
    put_token(old_token);
    EXPECT_EQ(stored_device_token(app).value(), old_token);
    app.fake_keychain().fail_all("no keyring");
    auto failed = stored_device_token(app);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "keychain: no keyring");
}

using LoginPage = SessionFixture;

TEST_F(LoginPage, OpensInTheMainWindowAndLogsAFailure)
{
    launcher::open_login_page(app); // no main window: nothing happens
    auto main = open_main("/documents/4");
    launcher::open_login_page(app);
    // Only the call made with a main window loads anything: the cloud origin followed by
    // /login?shell=1.
    EXPECT_EQ(main->loads(), std::vector<std::string>{app.config().cloud_origin + "/login?shell=1"});
    // A failing load is logged as a warning rather than returned.
    main->fail_load("view gone");
    launcher::open_login_page(app);
    EXPECT_TRUE(logs.contains("WARN tovek_shell::session could not open the login page: view gone"));
}

// The schedule, driven by the fake clock.
class Schedule : public SessionFixture {
protected:
    // Runs the schedule as an app task and passes it the task's stop token.
    void start() { app.tasks().spawn([this](std::stop_token stop) { schedule_session_refresh(app, stop); }); }
    // Waits until the fake clock has recorded index+1 sleeps and returns the one at index. If that
    // sleep never appears it returns -1 ns, so the comparison fails instead of reading past the
    // end.
    std::chrono::nanoseconds sleep(std::size_t index)
    {
        EXPECT_TRUE(app.fake_clock().wait_for_sleeps(index + 1));
        auto sleeps = app.fake_clock().sleeps();
        return sleeps.size() > index ? sleeps[index] : std::chrono::nanoseconds(-1);
    }
    system_clock::time_point now() { return app.fake_clock().now(); }
};

TEST_F(Schedule, RefreshesHalfAnHourBeforeExpiry)
{
    put_token(old_token);
    set_current_session(*state, session("a1", iso(now() + 2h)));
    start();
    // An expiry 2 hours away gives 5,400 s. The answer is queued before the clock moves, and its
    // expiry is again 2 hours past the advanced time, so the next wait is 5,400 s as well.
    EXPECT_EQ(sleep(0), 5400s);
    http->queue(200, token_answer("a2", iso(now() + 2h + 5400s), new_token));
    app.fake_clock().advance(5400s);
    EXPECT_EQ(sleep(1), 5400s);
    EXPECT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(current_session(*state)->token, "a2");
    EXPECT_EQ(stored_token(), new_token);
}

TEST_F(Schedule, ALongSessionIsCheckedAgainBeforeRefreshing)
{
    put_token(old_token);
    set_current_session(*state, session("a1", iso(now() + 10h)));
    start();
    EXPECT_EQ(sleep(0), 21600s);
    app.fake_clock().advance(21600s);
    // After 6 hours, 4 hours remain: 14,400 s minus the 1,800 s margin gives 12,600 s. No exchange
    // is made, because the expiry is not yet within the half hour.
    EXPECT_EQ(sleep(1), 12600s);
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(Schedule, WithoutAReadableExpiryTriesEveryFiveMinutes)
{
    put_token(old_token);
    set_current_session(*state, session("a1", "someday"));
    start();
    EXPECT_EQ(sleep(0), 300s);
    app.fake_clock().advance(300s); // the cloud is unreachable
    // An unreadable expiry counts as due, so this wake makes exactly one attempt and then waits
    // the 300 s fallback again.
    EXPECT_EQ(sleep(1), 300s);
    EXPECT_EQ(http->requests().size(), 1u);
    EXPECT_TRUE(logs.contains("WARN tovek_shell::session scheduled refresh failed: cloud unreachable"));
}

TEST_F(Schedule, WithoutTokenNotesItAtDebugLevel)
{
    start();
    EXPECT_EQ(sleep(0), 300s);
    app.fake_clock().advance(300s);
    EXPECT_EQ(sleep(1), 300s);
    // Without a token the failure is noted only at debug level, and the 300 s wait with no session
    // repeats.
    EXPECT_TRUE(logs.contains("DEBUG tovek_shell::session scheduled refresh: no device token yet"));
}

TEST_F(Schedule, AWipeRequestOpensTheLoginPage)
{
    auto main = open_main("/documents/9");
    put_token(old_token);
    set_current_session(*state, session("a1", iso(now() + 20min)));
    start();
    EXPECT_EQ(sleep(0), 60s);
    http->queue(401, R"({"code":"device_expired","wipeRequested":true})");
    app.fake_clock().advance(60s);
    // The 20-minute expiry gives the 60 s minimum. After the wipe request the session and token
    // are gone, so the wait falls back to 300 s and the main window loads the login page.
    EXPECT_EQ(sleep(1), 300s);
    EXPECT_EQ(main->loads(), std::vector<std::string>{app.config().cloud_origin + "/login?shell=1"});
    EXPECT_EQ(current_session(*state), std::nullopt);
    EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(Schedule, ARejectionWithoutWipeStaysPut)
{
    auto main = open_main("/documents/9");
    put_token(old_token);
    set_current_session(*state, session("a1", iso(now() - 1h)));
    start();
    EXPECT_EQ(sleep(0), 60s);
    http->queue(401, R"({"code":"device_revoked"})");
    app.fake_clock().advance(60s);
    // An expired session waits the 60 s minimum. The rejection without wipe clears the session, so
    // the next wait is 300 s, and the main window stays on its page.
    EXPECT_EQ(sleep(1), 300s);
    EXPECT_TRUE(main->loads().empty());
    EXPECT_TRUE(logs.contains("WARN tovek_shell::session scheduled refresh failed: rejected: device_revoked (wipeRequested: false)"));
}

TEST_F(Schedule, StopsWhenAsked)
{
    std::stop_source stop;
    std::atomic<bool> ended{false};
    std::jthread schedule([&] {
        schedule_session_refresh(app, stop.get_token());
        ended = true;
    });
    EXPECT_EQ(sleep(0), 300s);
    stop.request_stop();
    // The schedule must end on the stop alone while asleep on the fake clock, since end_sleeps is
    // called only after it has ended.
    EXPECT_TRUE(testing::wait_until([&] { return ended.load(); })) << "the schedule to end";
    app.fake_clock().end_sleeps();
}

} // namespace
} // namespace tovek::session
