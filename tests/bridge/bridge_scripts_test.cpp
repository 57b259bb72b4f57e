/*
 * Checks the C++ side of the page bridge: origin matching, JSON quoting, the text of the init and
 * session-push scripts, and the launcher hook that runs the push script in a window once a cloud
 * page has loaded. The script tests look for exact "var NAME = literal;" lines in the generated
 * text, so changing the script's layout breaks them even when the behaviour stays the same. The
 * page-load tests use a FakeApp whose fake window records each script it evaluates. The
 * SessionState the app manages is where the hook reads the current session from.
 */
#include "bridge/bridge_scripts.h"
#include "common/url.h"
#include "launcher/main_window.h"
#include "session/session.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovek::bridge {
namespace {

constexpr const char* cloud = "https://app.tovek.sk";

session::Session sample_session(std::optional<std::string> company = std::nullopt)
{
    return {"tok", json::Value::parse(R"({"id":"u1"})"), std::move(company), "2026-12-12T10:00:00Z"};
}

platform::WindowSpec labelled(std::string label)
{
    platform::WindowSpec spec;
    spec.label = std::move(label);
    return spec;
}

// The scheme and host are matched without regard to letter case, and the default port 443 and any
// user info are ignored. A different scheme or port, a host that only starts with the cloud host,
// a cloud host used as user info, blob: and wss: URLs, and unparsable text are all refused.
TEST(IsCloudOrigin, ComparesTheSerialisedOriginWithTheCloudOrigin)
{
    struct Case {
        const char* url;
        bool expected;
    } cases[] = {
        {"https://app.tovek.sk/", true},
        {"https://app.tovek.sk", true},
        {"HTTPS://APP.TOVEK.SK/login?shell=1", true},
        {"https://app.tovek.sk:443/x", true},
        {"https://user@app.tovek.sk/", true},
        {"http://app.tovek.sk/", false},
        {"https://app.tovek.sk:8443/", false},
        {"https://app.tovek.sk.evil.example/", false},
        {"https://app.tovek.sk@evil.example/", false},
        {"blob:https://app.tovek.sk/1", false},
        {"wss://app.tovek.sk/", false},
        {"not a url", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url::is_cloud_origin(c.url, cloud), c.expected) << c.url;
}

TEST(JsonQuote, EscapesAsTheJsonWriterDoes)
{
    EXPECT_EQ(json_quote("plain"), R"("plain")");
    EXPECT_EQ(json_quote("a\"b\\c/d"), R"("a\"b\\c/d")");
    EXPECT_EQ(json_quote("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(json_quote(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")");
    EXPECT_EQ(json_quote("Účtovníctvo \x7f"), "\"Účtovníctvo \x7f\"");
    EXPECT_EQ(json_quote("bad \xff utf-8"), R"("")");
}

TEST(BridgeInitScript, EmbedsTheSixValuesAsJsonLiterals)
{
    // Six values are checked; PLATFORM is not an argument, so its value comes from the build.
    auto script = bridge_init_script("https://app.tovek.sk", "0.2.1", "online", {"save_file", "get_session"}, sample_session("c1"));
    EXPECT_NE(script.find(R"(var ORIGIN = "https://app.tovek.sk";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var PLATFORM = "macos";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var VERSION = "0.2.1";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var COMMANDS = ["save_file","get_session"];)"), std::string::npos);
    EXPECT_NE(script.find(R"(var MODE = "online";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var SESSION = {"token":"tok","user":{"id":"u1"},"companyId":"c1","expiresAt":"2026-12-12T10:00:00Z"};)"),
        std::string::npos);
}

TEST(BridgeInitScript, DegradesToNullAndEmptyValues)
{
    auto no_session = bridge_init_script("https://app.tovek.sk", "0.2.1", "replica", {}, std::nullopt);
    EXPECT_NE(no_session.find("var SESSION = null;"), std::string::npos);
    EXPECT_NE(no_session.find("var COMMANDS = [];"), std::string::npos);

    // Invalid UTF-8 in origin or version turns that value into "". A single bad command empties
    // the whole list rather than dropping just that entry, and a session with a bad token becomes
    // null.
    auto broken = bridge_init_script("\xff", "\xfe", "online", {"ok", "\xfe"}, session::Session{"\xff", nullptr, std::nullopt, "e"});
    EXPECT_NE(broken.find(R"(var ORIGIN = "";)"), std::string::npos);
    EXPECT_NE(broken.find(R"(var VERSION = "";)"), std::string::npos);
    EXPECT_NE(broken.find("var COMMANDS = [];"), std::string::npos);
    EXPECT_NE(broken.find("var SESSION = null;"), std::string::npos);
}

TEST(BridgeInitScript, CannotBeBrokenOutOfByHostileValues)
{
    auto script = bridge_init_script("https://x\";alert(1);//", "0.2.1", "online\n", {"a\"]});alert(2);//"}, std::nullopt);
    // find returns the first match, so the unescaped sequence may occur only just after a
    // backslash. That keeps the injected quote inside the string literal.
    EXPECT_EQ(script.find("\";alert(1)"), script.find("\\\";alert(1)") + 1);
    // The newline inside the mode value stays an escape sequence, so the literal cannot end the
    // script's line.
    EXPECT_NE(script.find(R"(var MODE = "online\n";)"), std::string::npos);
}

TEST(SessionPushScript, OnlyForCloudPagesWithASession)
{
    // No script without a session, for a non-https or non-cloud URL, or for a session whose token
    // is not valid UTF-8.
    EXPECT_FALSE(session_push_script("https://app.tovek.sk/", cloud, std::nullopt));
    EXPECT_FALSE(session_push_script("http://app.tovek.sk/", cloud, sample_session()));
    EXPECT_FALSE(session_push_script("http://127.0.0.1:5000/", cloud, sample_session()));
    EXPECT_FALSE(session_push_script("https://app.tovek.sk/", cloud, session::Session{"\xff", nullptr, std::nullopt, "e"}));

    auto script = session_push_script("https://app.tovek.sk/ledger", cloud, sample_session());
    ASSERT_TRUE(script);
    // The script ends by calling its function with the session literal, and a session without a
    // company gives companyId null.
    EXPECT_NE(script->find(R"(})({"token":"tok","user":{"id":"u1"},"companyId":null,"expiresAt":"2026-12-12T10:00:00Z"});)"),
        std::string::npos);
}

TEST(PushSessionOnPageLoad, PushesTheCurrentSessionWhenACloudPageFinished)
{
    // FakeApp configured with the cloud origin that the hook compares page URLs against.
    testing::FakeApp app(testing::config_with_cloud(cloud));
    auto state = std::make_shared<session::SessionState>(nullptr);
    // Managed by the app so the hook can find it; the session is set later, through state.
    app.manage(state);
    auto opened = app.windows().open(labelled("main"));
    ASSERT_TRUE(opened.ok());
    auto& window = *app.fake_windows().fake("main");

    // Without a current session, even a finished cloud load evaluates nothing.
    launcher::push_session_on_page_load(app, window, {platform::PageLoadKind::Finished, "https://app.tovek.sk/"});
    EXPECT_TRUE(window.evals().empty()) << "no session, nothing to push";

    session::set_current_session(*state, sample_session());
    // Even with a session, a Started event and a finished non-cloud load are both ignored.
    launcher::push_session_on_page_load(app, window, {platform::PageLoadKind::Started, "https://app.tovek.sk/"});
    launcher::push_session_on_page_load(app, window, {platform::PageLoadKind::Finished, "https://elsewhere.example/"});
    EXPECT_TRUE(window.evals().empty());

    // Only a Finished load at the cloud origin evaluates a script, and it is exactly what
    // session_push_script builds for that page's URL.
    launcher::push_session_on_page_load(app, window, {platform::PageLoadKind::Finished, "https://app.tovek.sk/a"});
    ASSERT_EQ(window.evals().size(), 1u);
    EXPECT_EQ(window.evals()[0], *session_push_script("https://app.tovek.sk/a", cloud, sample_session()));
}

TEST(PushSessionOnPageLoad, LogsAPushThatCannotStart)
{
    testing::LogCapture logs;
    testing::FakeApp app(testing::config_with_cloud(cloud));
    auto state = std::make_shared<session::SessionState>(nullptr);
    session::set_current_session(*state, sample_session());
    app.manage(state);
    ASSERT_TRUE(app.windows().open(labelled("main")).ok());
    auto& window = *app.fake_windows().fake("main");
    // The fake window's eval fails with this text. The hook only logs a warning, because it has no
    // caller to return an error to.
    window.fail_eval("web view gone");

    launcher::push_session_on_page_load(app, window, {platform::PageLoadKind::Finished, "https://app.tovek.sk/"});
    EXPECT_TRUE(logs.contains("WARN tovek_shell::launcher session push failed: web view gone"));
}

} // namespace
} // namespace tovek::bridge
