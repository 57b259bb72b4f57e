/*
 * Tests the main window's launcher functions against a fake platform. classify_navigation sorts
 * each URL into in-app, external or blocked, and open_main_window builds the single main window or
 * reuses it. The navigation and new-window policies act on each verdict: they load the URL in
 * place, hand it to the system opener, or log it at debug level. Each fixture test gets a fresh
 * FakeApp whose config names the same cloud origin as the verdict table, and a LogCapture so tests
 * can assert on log lines. The expected start-up script is written out in full, so any change to
 * the bridge script's text must be matched in main_window_script.
 */
#include "launcher/main_window.h"

#include "bridge/bridge_scripts.h"
#include "session/session.h"
#include "support/fake_platform.h"
#include "support/param_name.h"

#include <gtest/gtest.h>

namespace tovek::launcher {
namespace {

// The cloud origin shared by the verdict table and the fixture's config; it has no path and no
// explicit port, so the port cases below are judged against the scheme's default.
constexpr const char* cloud = "https://app.tovek.sk";

// One row of the parameterised table: a URL as a page would request it, and the verdict expected
// against the cloud origin.
struct VerdictCase {
    const char* url;
    NavigationVerdict verdict;
};

class ClassifyNavigationTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ClassifyNavigationTest, SortsUrls)
{
    // The URL is streamed into the failure message so a failing row can be told apart from the
    // other instantiated cases.
    EXPECT_EQ(classify_navigation(GetParam().url, cloud), GetParam().verdict) << GetParam().url;
}

// In-app rows show that scheme and host compare case-insensitively and that the default port
// written out still counts. External rows are a non-default port, plain http, userinfo or
// backslash tricks placing the cloud host around an @, loopback, another host, mailto and tel.
// Every other scheme, javascript with leading spaces, an empty host and a relative path are
// blocked. Test names come from the index and URL, because raw URLs are not valid test names.
INSTANTIATE_TEST_SUITE_P(Cases, ClassifyNavigationTest,
    ::testing::Values(
        VerdictCase{"https://app.tovek.sk/", NavigationVerdict::InApp},
        VerdictCase{"https://app.tovek.sk:443/invoices?id=1#top", NavigationVerdict::InApp},
        VerdictCase{"HTTPS://APP.TOVEK.SK/Ledger", NavigationVerdict::InApp},
        VerdictCase{"https://app.tovek.sk:8443/", NavigationVerdict::External},
        VerdictCase{"http://app.tovek.sk/", NavigationVerdict::External},
        VerdictCase{"https://app.tovek.sk@evil.example/", NavigationVerdict::External},
        VerdictCase{"https://evil.example\\@app.tovek.sk/", NavigationVerdict::External},
        VerdictCase{"http://127.0.0.1:51234/", NavigationVerdict::External},
        VerdictCase{"https://www.example.com/help", NavigationVerdict::External},
        VerdictCase{"mailto:podpora@tovek.sk", NavigationVerdict::External},
        VerdictCase{"TEL:+421900000000", NavigationVerdict::External},
        VerdictCase{"ftp://app.tovek.sk/", NavigationVerdict::Blocked},
        VerdictCase{"file:///etc/passwd", NavigationVerdict::Blocked},
        VerdictCase{"data:text/html,<b>x</b>", NavigationVerdict::Blocked},
        VerdictCase{"about:blank", NavigationVerdict::Blocked},
        VerdictCase{"blob:https://app.tovek.sk/5b0e", NavigationVerdict::Blocked},
        VerdictCase{"javascript:alert(1)", NavigationVerdict::Blocked},
        VerdictCase{"  JavaScript:alert(1)", NavigationVerdict::Blocked},
        VerdictCase{"ws://app.tovek.sk/", NavigationVerdict::Blocked},
        VerdictCase{"https://", NavigationVerdict::Blocked},
        VerdictCase{"/relative", NavigationVerdict::Blocked}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return testing::case_name(info.index, info.param.url); });

// The main window's start-up script, written out; only the session line
// differs between sessions.
std::string main_window_script(const std::string& session_line)
{
    // Only the SESSION line is spliced between the two raw literals. The expected script returns
    // early if the bridge object exists or the page is on another origin. It defines read-only
    // fields and a writable session, clears stored login keys on the login page when there is no
    // session, and copies the session's companyId into local storage once per tab. Finally it
    // seals the object.
    return R"js((function () {
  var ORIGIN = "https://app.tovek.sk";
  var PLATFORM = "macos";
  var VERSION = "0.2.1";
  var COMMANDS = ["save_file","open_pdf","print_page","store_session","get_session","refresh_session","clear_session","replica_status","navigate_offline","update_status","update_check","update_install","update_set_prefs"];
  var MODE = "online";
)js" + session_line + "\n" + R"js(  if (window.__tovek || location.origin !== ORIGIN) {
    return;
  }
  var shell = {};
  var fixed = {
    platform: PLATFORM,
    shellVersion: VERSION,
    commands: Object.freeze(COMMANDS),
    mode: MODE
  };
  Object.keys(fixed).forEach(function (key) {
    Object.defineProperty(shell, key, { value: fixed[key], enumerable: true });
  });
  Object.defineProperty(shell, "session", { value: SESSION, writable: true, enumerable: true });
  if (fixed.mode === "online") {
    try {
      if (!shell.session && location.pathname === "/login") {
        localStorage.removeItem("tovek.token");
        localStorage.removeItem("tovek.user");
        localStorage.removeItem("tovek.companyId");
      } else if (shell.session && shell.session.companyId && sessionStorage.getItem("tovek.shell.company") === null) {
        localStorage.setItem("tovek.companyId", shell.session.companyId);
        sessionStorage.setItem("tovek.shell.company", "1");
      }
    } catch (e) {}
  }
  Object.seal(shell);
  Object.defineProperty(window, "__tovek", { value: shell, enumerable: true });
})();
)js";
}

class MainWindowTest : public ::testing::Test {
protected:
    // Looks up the fake window registered under the label "main"; tests assert it is non-null
    // before using it.
    std::shared_ptr<testing::FakeWindow> main() { return m_app.fake_windows().fake("main"); }

    // Declared before the app, so by member order it is constructed first and captures log lines
    // the app emits from the start.
    testing::LogCapture m_logs;
    // The fake app's config uses the same cloud constant as the verdict table.
    testing::FakeApp m_app{testing::config_with_cloud(cloud)};
};

TEST_F(MainWindowTest, BuildsTheWindowOnce)
{
    // A session with a token, no user, no company and an expiry; the null user and missing company
    // both serialise as null in the SESSION line checked below.
    session::Session session{"tok", nullptr, std::nullopt, "e"};
    ASSERT_TRUE(open_main_window(m_app, "https://app.tovek.sk/", session).ok());
    auto window = main();
    ASSERT_TRUE(window);
    const auto& spec = window->spec();
    EXPECT_EQ(spec.url, "https://app.tovek.sk/");
    EXPECT_EQ(spec.own_origin, "https://app.tovek.sk");
    EXPECT_EQ(spec.title, "Tovek");
    EXPECT_EQ(spec.inner_size.width, 1440);
    EXPECT_EQ(spec.inner_size.height, 900);
    EXPECT_EQ(spec.min_inner_size.width, 1100);
    EXPECT_EQ(spec.min_inner_size.height, 700);
    // Exactly one init script is installed, and it must match the written-out script byte for
    // byte.
    ASSERT_EQ(spec.init_scripts.size(), 1u);
    EXPECT_EQ(spec.init_scripts[0], main_window_script(R"(  var SESSION = {"token":"tok","user":null,"companyId":null,"expiresAt":"e"};)"));
    EXPECT_TRUE(spec.on_navigation && spec.on_new_window && spec.on_page_load);

    // A second open with another URL and no session reuses the window: it loads the new URL and
    // focuses the window once, and opens nothing new.
    ASSERT_TRUE(open_main_window(m_app, "https://app.tovek.sk/login?shell=1", std::nullopt).ok());
    EXPECT_EQ(m_app.fake_windows().opened_count(), 1);
    EXPECT_EQ(window->loads(), std::vector<std::string>{"https://app.tovek.sk/login?shell=1"});
    EXPECT_EQ(window->focus_count(), 1);
    EXPECT_EQ(window->init_scripts()[0], spec.init_scripts[0]) << "the bridge script stays as built";
}

TEST_F(MainWindowTest, ReportsPlatformFailures)
{
    // fail_open makes window creation fail with this text, which open_main_window must return
    // unchanged as its error.
    m_app.fake_windows().fail_open("no display");
    auto failed = open_main_window(m_app, "https://app.tovek.sk/", std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no display");

    // Clearing the failure lets the next open succeed, so the load failure below is tested on an
    // existing window.
    m_app.fake_windows().fail_open(std::nullopt);
    ASSERT_TRUE(open_main_window(m_app, "https://app.tovek.sk/", std::nullopt).ok());
    main()->fail_load("load refused");
    auto load = open_main_window(m_app, "https://app.tovek.sk/x", std::nullopt);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error(), "load refused");
    // A failed load into the existing window returns the error before any focus happens.
    EXPECT_EQ(main()->focus_count(), 0);
}

TEST_F(MainWindowTest, NavigationStaysOnTheCloudOrigin)
{
    ASSERT_TRUE(open_main_window(m_app, "https://app.tovek.sk/", std::nullopt).ok());
    auto window = main();
    // navigate reports whether the window may proceed: a cloud path loads, loopback goes to the
    // system opener and is refused in the window, and javascript is refused with only a debug log.
    EXPECT_TRUE(window->navigate("https://app.tovek.sk/invoices"));
    EXPECT_FALSE(window->navigate("http://127.0.0.1:51234/"));
    EXPECT_FALSE(window->navigate("javascript:alert(1)"));
    EXPECT_EQ(m_app.fake_opener().opened(), std::vector<std::string>{"http://127.0.0.1:51234/"});
    EXPECT_TRUE(m_logs.contains("DEBUG tovek_shell::launcher blocked navigation to javascript:alert(1)"));
}

TEST_F(MainWindowTest, NewWindowsAreRefusedAndCloudUrlsLoadInPlace)
{
    ASSERT_TRUE(open_main_window(m_app, "https://app.tovek.sk/", std::nullopt).ok());
    auto window = main();
    // None of these requests opens a window: the cloud URL loads into the main window, mailto goes
    // to the opener, and the data URL is dropped with a debug log.
    window->request_new_window("https://app.tovek.sk/print/7");
    window->request_new_window("mailto:podpora@tovek.sk");
    window->request_new_window("data:text/html,x");
    EXPECT_EQ(m_app.fake_windows().opened_count(), 1);
    EXPECT_EQ(window->loads(), std::vector<std::string>{"https://app.tovek.sk/print/7"});
    EXPECT_EQ(m_app.fake_opener().opened(), std::vector<std::string>{"mailto:podpora@tovek.sk"});
    EXPECT_TRUE(m_logs.contains("DEBUG tovek_shell::launcher blocked new window for data:text/html,x"));

    // Once loads into the window fail, a cloud new-window request reports the failure as a warning
    // log, because the policy has no result to return.
    window->fail_load("gone");
    window->request_new_window("https://app.tovek.sk/other");
    EXPECT_TRUE(m_logs.contains("WARN tovek_shell::launcher navigation failed: gone"));
}

TEST_F(MainWindowTest, NewWindowPolicyWithoutMainWindowDoesNothing)
{
    // With no main window open, the policy does nothing, even for a cloud URL that would otherwise
    // load in place.
    main_new_window_policy(m_app, "https://app.tovek.sk/x");
    EXPECT_EQ(m_app.fake_windows().opened_count(), 0);
    EXPECT_TRUE(m_app.fake_opener().opened().empty());
}

TEST_F(MainWindowTest, OpenerFailuresAreLogged)
{
    m_app.fake_opener().fail("no handler");
    // Both addresses are external, so each goes to the opener, fails, and is refused in the
    // window.
    EXPECT_FALSE(main_navigation_policy(m_app, "tel:+421900123456"));
    EXPECT_FALSE(main_navigation_policy(m_app, "https://elsewhere.example/reset?token=secret"));
    // The log names the scheme only: an address may carry a token or a phone number.
    EXPECT_TRUE(m_logs.contains("WARN tovek_shell::launcher could not open a tel: address in the system browser: no handler"));
    EXPECT_TRUE(m_logs.contains("WARN tovek_shell::launcher could not open a https: address in the system browser: no handler"));
    // The number and the query token must not appear anywhere in the captured log.
    EXPECT_FALSE(m_logs.contains("+421900123456"));
    EXPECT_FALSE(m_logs.contains("secret"));
}

TEST_F(MainWindowTest, ReplacingTheSessionRewritesTheStartUpScript)
{
    replace_main_window_session(m_app, std::nullopt); // no window: nothing to do
    ASSERT_TRUE(open_main_window(m_app, "https://app.tovek.sk/", std::nullopt).ok());
    session::Session session{"fresh", nullptr, std::string("c1"), "e"};
    // Replacing the session rewrites the window's only init script to carry the new session, here
    // with a companyId string.
    replace_main_window_session(m_app, session);
    EXPECT_EQ(main()->init_scripts(),
        std::vector<std::string>{main_window_script(R"(  var SESSION = {"token":"fresh","user":null,"companyId":"c1","expiresAt":"e"};)")});
    replace_main_window_session(m_app, std::nullopt);
    // Clearing the session writes SESSION as null in the same script.
    EXPECT_NE(main()->init_scripts()[0].find("var SESSION = null;"), std::string::npos);
}

TEST_F(MainWindowTest, FinishedCloudPagesGetTheCurrentSession)
{
    // open_main_window below gets no session, so the one pushed when the page finishes loading
    // must come from this managed state.
    auto state = std::make_shared<session::SessionState>(nullptr);
    session::set_current_session(*state, session::Session{"tok", nullptr, std::nullopt, "e"});
    m_app.manage(state);
    ASSERT_TRUE(open_main_window(m_app, "https://app.tovek.sk/", std::nullopt).ok());
    // Finishing a cloud page load triggers exactly one script evaluation in the window.
    main()->finish_load("https://app.tovek.sk/");
    EXPECT_EQ(main()->evals().size(), 1u);
}

} // namespace
} // namespace tovek::launcher
