/*
 * Exercises dispatch_command against a fake app whose one window is labelled main. Each test
 * builds an Invocation whose Responder feeds a promise, so the outcome can be awaited as resolved
 * JSON or as a rejection text. The cases cover names the dispatcher declines, the print path and
 * its busy counter, and the state and argument checks that reject before a command body runs. They
 * also cover file commands that run as tasks and still answer after a thrown error or a closed
 * window. Every test ends by checking that no busy operation is left counted.
 */
#include "main/dispatcher.h"

#include "bridge/file_commands.h"
#include "prefs/prefs.h"
#include "session/session.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <future>

namespace tovek::shell {
namespace {

using namespace std::chrono_literals;

// Records which Responder callback fired: resolved is true for the success callback and false for
// the rejection callback, and text holds the string that callback received.
struct Outcome {
    bool resolved = false;
    std::string text; // the JSON answer or the rejection
};

// Each test starts with the main window open. States are managed only when a test calls
// manage_states, which is how MissingStateNamesTheInput reaches the missing-state errors.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::WindowSpec spec;
        spec.label = "main";
        ASSERT_TRUE(m_app.windows().open(spec).ok());
    }
    // Checked after every test: a command that took the busy counter must release it on every
    // path, including rejections and thrown errors.
    void TearDown() override { EXPECT_EQ(bridge::busy_operations(m_app).count(), 0u); }

    void manage_states()
    {
        // Kept in m_session so tests can set the current session directly through
        // session::set_current_session.
        m_session = std::make_shared<session::SessionState>(nullptr);
        m_app.manage(m_session);
        m_app.manage(std::make_shared<prefs::PrefsState>());
    }

    // Dispatches the call; gives whether the dispatcher took it and the future outcome.
    std::pair<bool, std::future<Outcome>> dispatch(std::string name, nlohmann::json payload = nlohmann::json::object())
    {
        // Held by shared pointer in both callbacks so the promise outlives this function. Only one
        // callback may fire, because a second set_value on a std::promise throws.
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        platform::Invocation call{m_app.windows().find("main"), std::move(name), std::move(payload), "https://app.tovek.sk/",
            platform::Responder([promise](std::string json) { promise->set_value({true, std::move(json)}); },
                [promise](std::string text) { promise->set_value({false, std::move(text)}); }), {}};
        // The return value only says whether the name was recognised. The answer may come later
        // from a task, hence the future.
        bool handled = dispatch_command(m_app, call);
        return {handled, std::move(future)};
    }

    Outcome settled(std::string name, nlohmann::json payload = nlohmann::json::object())
    {
        auto [handled, future] = dispatch(std::move(name), std::move(payload));
        EXPECT_TRUE(handled);
        // A call that never settles becomes a rejected outcome with the text "never settled" after
        // ten seconds instead of hanging the suite. ValidArgumentsReachTheBodies checks for that
        // text.
        if (future.wait_for(10s) != std::future_status::ready)
            return {false, "never settled"};
        return future.get();
    }

    testing::FakeApp m_app;
    std::shared_ptr<session::SessionState> m_session;
};

TEST_F(DispatcherTest, UnknownNamesAreLeftUnsettled)
{
    // Near misses of real names, including a truncated name, a changed case, a trailing space, a
    // trailing underscore, a plugin-style name and the empty string, must all be declined, so
    // matching is exact.
    for (auto name : {"get_sessio", "Get_session", "get_session ", "print", "abcdefg", "update_set_prefs_", "plugin:dialog|open", ""}) {
        platform::Invocation call{m_app.windows().find("main"), name, nlohmann::json::object(), "",
            platform::Responder([](std::string) {}, [](std::string) {}), {}};
        EXPECT_FALSE(dispatch_command(m_app, call)) << name;
        // A declined call must not be answered either, which leaves the responder unused for
        // whoever handles the invocation next.
        EXPECT_FALSE(call.responder.settled()) << name;
        EXPECT_EQ(call.name, name) << "the invocation stays with the caller";
    }
}

TEST_F(DispatcherTest, PrintPageHoldsTheBusyCounterAroundThePrint)
{
    auto window = m_app.fake_windows().fake("main");
    std::uint64_t during = 0;
    // Runs inside the print, so it captures the busy count while printing. It must read 1 then and
    // return to 0 afterwards.
    window->on_print([&] { during = bridge::busy_operations(m_app).count(); });
    auto printed = settled("print_page");
    EXPECT_TRUE(printed.resolved);
    EXPECT_EQ(printed.text, "{}");
    EXPECT_EQ(during, 1u);
    EXPECT_EQ(bridge::busy_operations(m_app).count(), 0u);

    // The window's failure text is appended to a fixed prefix in the rejection. The counter must
    // still drop back, which TearDown checks.
    window->fail_print("no printer");
    auto failed = settled("print_page");
    EXPECT_FALSE(failed.resolved);
    EXPECT_EQ(failed.text, "Tlač sa nepodarila: no printer");
    EXPECT_EQ(window->prints(), 2);
}

TEST_F(DispatcherTest, APrintThatArrivesDuringAPrintWaitsForIt)
{
    auto window = m_app.fake_windows().fake("main");
    int printing = 0;
    int deepest = 0;
    std::optional<std::future<Outcome>> second;
    // Starts a second print_page from inside the first. prints() still being 1 shows the second
    // did not print re-entrantly, and deepest staying 1 shows the two prints never overlapped.
    window->on_print([&] {
        deepest = std::max(deepest, ++printing);
        if (!second) {
            auto [handled, future] = dispatch("print_page");
            EXPECT_TRUE(handled);
            second = std::move(future);
            EXPECT_EQ(window->prints(), 1) << "the second print waits for the first";
        }
        --printing;
    });
    auto first = settled("print_page");
    EXPECT_EQ(first.text, "{}");
    ASSERT_TRUE(second);
    ASSERT_EQ(second->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second->get().text, "{}");
    EXPECT_EQ(window->prints(), 2);
    EXPECT_EQ(deepest, 1);
}

TEST_F(DispatcherTest, PrintPageWithoutWindowIsRefused)
{
    auto promise = std::make_shared<std::promise<Outcome>>();
    // With no window the dispatcher still takes the call, since print_page is a known name, but it
    // rejects it and the main window prints nothing.
    platform::Invocation call{nullptr, "print_page", nlohmann::json::object(), "",
        platform::Responder([promise](std::string json) { promise->set_value({true, json}); },
            [promise](std::string text) { promise->set_value({false, text}); }), {}};
    EXPECT_TRUE(dispatch_command(m_app, call));
    auto outcome = promise->get_future().get();
    EXPECT_FALSE(outcome.resolved);
    EXPECT_EQ(m_app.fake_windows().fake("main")->prints(), 0);
}

TEST_F(DispatcherTest, GetSessionAnswersNullOrTheSession)
{
    manage_states();
    auto none = settled("get_session");
    EXPECT_TRUE(none.resolved);
    EXPECT_EQ(none.text, "null");

    // The answer serialises the stored session in the order token, user, companyId, expiresAt,
    // writing the empty optional companyId as null.
    session::set_current_session(*m_session, session::Session{"tok", nlohmann::json{{"id", "u"}}, std::nullopt, "2026-12-12T10:00:00Z"});
    auto some = settled("get_session");
    EXPECT_TRUE(some.resolved);
    EXPECT_EQ(some.text, R"({"token":"tok","user":{"id":"u"},"companyId":null,"expiresAt":"2026-12-12T10:00:00Z"})");

    // A token byte that is not valid UTF-8 cannot be written as JSON, so get_session rejects
    // instead of resolving.
    session::set_current_session(*m_session, session::Session{"\xff", nullptr, std::nullopt, "e"});
    EXPECT_FALSE(settled("get_session").resolved);
}

// Without manage_states each command names the state field it could not find. save_file fails
// before any save panel opens.
TEST_F(DispatcherTest, MissingStateNamesTheInput)
{
    struct Case {
        const char* name;
        nlohmann::json payload;
        const char* text;
    } cases[] = {
        {"get_session", nlohmann::json::object(), "state not managed for field `state` on command `get_session`"},
        {"store_session", {{"deviceToken", "tvd_x"}}, "state not managed for field `state` on command `store_session`"},
        {"clear_session", nlohmann::json::object(), "state not managed for field `state` on command `clear_session`"},
        {"save_file", {{"name", "a"}, {"mime", "b"}, {"data", ""}}, "state not managed for field `prefs` on command `save_file`"},
    };
    for (const auto& c : cases) {
        auto outcome = settled(c.name, c.payload);
        EXPECT_FALSE(outcome.resolved) << c.name;
        EXPECT_EQ(outcome.text, c.text);
    }
    EXPECT_TRUE(m_app.fake_dialogs().save_panels().empty());
}

// Each malformed payload is rejected with the argument reader's text, which names the key and the
// expected type. No save panel opens because the body never runs. Note that companyId must parse
// as a UUID, so a plain slug is refused.
TEST_F(DispatcherTest, ArgumentsAreCheckedBeforeTheBodyRuns)
{
    manage_states();
    struct Case {
        const char* name;
        nlohmann::json payload;
        const char* text;
    } cases[] = {
        {"save_file", {{"name", "a.pdf"}, {"data", ""}}, "command save_file missing required key mime"},
        {"save_file", {{"name", 1}, {"mime", "x"}, {"data", ""}},
            "invalid args `name` for command `save_file`: invalid type: integer, expected a string"},
        {"open_pdf", {{"name", "a.pdf"}}, "command open_pdf missing required key data"},
        {"store_session", nlohmann::json::object(), "command store_session missing required key deviceToken"},
        {"replica_discard", {{"seq", -1}}, "invalid args `seq` for command `replica_discard`: invalid value: negative integer, expected u64"},
        {"replica_discard", {{"seq", 1.5}},
            "invalid args `seq` for command `replica_discard`: invalid type: floating point, expected u64"},
        {"navigate_online", nlohmann::json::object(), "command navigate_online missing required key path"},
        {"navigate_offline", {{"path", "/"}}, "command navigate_offline missing required key companyId"},
        {"navigate_offline", {{"path", "/"}, {"companyId", "firma-1"}},
            "invalid args `companyId` for command `navigate_offline`: invalid value: string, expected a UUID string"},
        {"update_set_prefs", {{"installOnQuit", "yes"}},
            "invalid args `installOnQuit` for command `update_set_prefs`: invalid type: string, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto outcome = settled(c.name, c.payload);
        EXPECT_FALSE(outcome.resolved) << c.name;
        EXPECT_EQ(outcome.text, c.text) << c.name;
    }
    EXPECT_TRUE(m_app.fake_dialogs().save_panels().empty());
}

// Edge values that must pass: seq 0, the smallest u64, an uppercase UUID, and a null
// installOnQuit.
TEST_F(DispatcherTest, ValidArgumentsReachTheBodies)
{
    manage_states();
    // Whatever the bodies answer today, it is not the argument reader's text.
    for (auto [name, payload] : std::vector<std::pair<const char*, nlohmann::json>>{
             {"replica_discard", {{"seq", 0}}},
             {"navigate_offline", {{"path", "/"}, {"companyId", "67E55044-10B1-426F-9247-BB680E5FE0C8"}}},
             {"update_set_prefs", {{"installOnQuit", nullptr}}},
             {"update_status", nlohmann::json::object()},
             {"replica_status", nlohmann::json::object()},
         }) {
        auto outcome = settled(name, payload);
        EXPECT_EQ(outcome.text.find("invalid args"), std::string::npos) << name << ": " << outcome.text;
        EXPECT_EQ(outcome.text.find("missing required key"), std::string::npos) << name;
        EXPECT_NE(outcome.text, "never settled") << name;
    }
}

TEST_F(DispatcherTest, FileCommandsRunAsTasks)
{
    manage_states();
    auto target = m_app.root() / "saved.csv";
    m_app.fake_dialogs().queue_save_answer(target);
    // The save answer is queued before the call so the task finds it. The panel's filter label
    // follows from the text/csv mime.
    auto saved = settled("save_file", {{"name", "export.csv"}, {"mime", "text/csv"}, {"data", "YSxi"}});
    EXPECT_TRUE(saved.resolved) << saved.text;
    EXPECT_EQ(saved.text, "{\"path\":\"" + target.string() + "\"}");
    EXPECT_EQ(testing::read_file(target), "a,b");
    EXPECT_EQ(m_app.fake_dialogs().save_panels()[0].filter->label, "CSV");

    // open_pdf needs no panel; it resolves with opened true once the fake opener accepts it.
    auto opened = settled("open_pdf", {{"name", "x"}, {"data", "YQ=="}});
    EXPECT_TRUE(opened.resolved) << opened.text;
    EXPECT_EQ(opened.text, R"({"opened":true})");
}

TEST_F(DispatcherTest, AHandlerThatThrowsRejectsTheCallAndTheShellGoesOn)
{
    manage_states();
    testing::LogCapture logs;
    // The opener throws with a token in its message. The dispatcher rejects with a generic text
    // and logs only the exception type, so the token reaches neither the log nor the page.
    m_app.fake_opener().throw_on_open("tvd_secret-token");
    auto failed = settled("open_pdf", {{"name", "x"}, {"data", "YQ=="}});
    EXPECT_FALSE(failed.resolved);
    EXPECT_EQ(failed.text, "the command failed with an internal error");
    EXPECT_TRUE(logs.contains("ERROR tovek_shell a command task failed: unexpected std::runtime_error"));
    EXPECT_FALSE(logs.contains("tvd_secret"));

    // With the throw cleared, the next open_pdf resolves, so the earlier failure left nothing
    // behind.
    m_app.fake_opener().throw_on_open(std::nullopt);
    auto opened = settled("open_pdf", {{"name", "x"}, {"data", "YQ=="}});
    EXPECT_TRUE(opened.resolved) << opened.text;
}

TEST_F(DispatcherTest, ATaskSettlesAfterItsWindowClosed)
{
    manage_states();
    // The page is gone by the time the answer comes: the task still answers.
    auto [handled, future] = dispatch("save_file", {{"name", "a"}, {"mime", "text/plain"}, {"data", ""}});
    EXPECT_TRUE(handled);
    // Waiting for the panel to open ensures the window closes while the task waits on the panel,
    // not before the task starts.
    ASSERT_TRUE(m_app.fake_dialogs().wait_for_open_panels(1));
    ASSERT_TRUE(m_app.fake_windows().fake("main")->close().ok());
    // Cancelling the panel gives a null path, and the answer still arrives although its window is
    // gone.
    m_app.fake_dialogs().answer_save_panel(std::nullopt);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get().text, R"({"path":null})");
}

} // namespace
} // namespace tovek::shell
