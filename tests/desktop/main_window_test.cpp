// The main window as the shell builds it, on the real GTK backend: the bridge
// object in a real web view, the session push after each load, and page calls
// through the shell's own permission set and dispatcher.
#include "harness.h"

#include "launcher/main_window.h"
#include "main/dispatcher.h"
#include "main/permissions.h"
#include "main/window_wiring.h"
#include "prefs/prefs.h"
#include "session/session.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovek::desktop {
namespace {

// Builds a session with user id u1 and a fixed expiry; the brace order is token, user, company,
// expiry, which is the order the third test reads back as token, user, companyId and expiresAt.
session::Session session_with(std::string token, std::optional<std::string> company)
{
    return {std::move(token), nlohmann::json{{"id", "u1"}}, std::move(company), "2026-12-12T10:00:00Z"};
}

// Each test gets a page server with "/" and "/login", one session state the test and the app
// share, and a backend whose setup gives the app that state, fresh prefs, the permission set for
// the server's origin and the window wiring; page calls go to the shell's dispatcher.
class MainWindowOnDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.page("/", "<!doctype html><title>cloud</title><p>cloud</p>");
        m_server.page("/login", "<!doctype html><title>login</title><p>login</p>");
        m_state = std::make_shared<session::SessionState>(nullptr);
        // Set before the backend exists, so the app's state already holds session "first"/"c1";
        // the third test opens its window with no session and still gets this one from
        // get_session.
        session::set_current_session(*m_state, session_with("first", std::string("c1")));

        platform::ToolkitCallbacks callbacks;
        // The lambda captures the shared pointer, so a later set_current_session from the test
        // changes the very state the window reads on its next load.
        callbacks.initialise = [state = m_state, origin = m_server.origin()](platform::App& app) {
            app.manage(state);
            app.manage(std::make_shared<prefs::PrefsState>());
            shell::register_permission_set(app, *shell::build_permission_set(origin));
            shell::register_window_wiring(app);
        };
        callbacks.on_page_call = [](platform::App& app, platform::PageCall call) { shell::handle_page_call(app, std::move(call)); };
        m_backend = std::make_unique<Backend>(std::move(callbacks), testing::config_with_cloud(m_server.origin()));
    }

    // Opens through the launcher, then looks the window up by label and casts it to the GTK
    // window; null when the cast fails. EXPECT rather than ASSERT because gtest's fatal assertions
    // only work in functions returning void.
    std::shared_ptr<gtk::GtkShellWindow> open_main(const std::string& path, const std::optional<session::Session>& session)
    {
        auto opened = launcher::open_main_window(m_backend->app(), m_server.origin() + path, session);
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
        auto window = std::dynamic_pointer_cast<gtk::GtkShellWindow>(m_backend->app().windows().find("main"));
        if (window) {
            EXPECT_TRUE(wait_loaded(*window));
        }
        return window;
    }

    PageServer m_server;
    std::shared_ptr<session::SessionState> m_state;
    std::unique_ptr<Backend> m_backend;
};

TEST_F(MainWindowOnDesktop, PagesGetTheSealedBridgeObject)
{
    auto window = open_main("/", session_with("first", std::string("c1")));
    ASSERT_TRUE(window);
    // The keys must come in exactly this order, five of them; any extra or missing member fails
    // the comparison.
    EXPECT_TRUE(wait_value(*window, "return Object.keys(window.__tovek);", R"(["platform","shellVersion","commands","mode","session"])"));
    auto facts = eval(*window, R"(
        const shell = window.__tovek;
        let threw = false;
        try { (function () { 'use strict'; shell.platform = 'linux'; })(); } catch (e) { threw = true; }
        window.__tovek = 'replaced';
        return [shell.platform, shell.mode, shell.commands.length, Object.isSealed(shell), Object.isFrozen(shell.commands),
                threw, window.__tovek === shell, localStorage.getItem('tovek.companyId'), sessionStorage.getItem('tovek.shell.company')];)");
    ASSERT_TRUE(facts.ok()) << facts.error();
    // The strict-mode write threw and the later assignment to window.__tovek left the same object
    // in place, so both the object's members and the window property resist replacement; the
    // session's company also reaches localStorage.
    EXPECT_EQ(*facts, R"(["macos","online",13,true,true,true,true,"c1","1"])");
}

TEST_F(MainWindowOnDesktop, EachFinishedLoadBringsTheCurrentSession)
{
    auto window = open_main("/", session_with("first", std::string("c1")));
    ASSERT_TRUE(window);
    EXPECT_TRUE(wait_value(*window, "return window.__tovek.session.token;", R"("first")"));

    session::set_current_session(*m_state, session::Session{"second", nlohmann::json{{"id", "u2"}}, std::string("c9"), "later"});
    // The reload is deferred with setTimeout so the script returns its value before the page it
    // runs in goes away.
    ASSERT_TRUE(eval(*window, "setTimeout(() => location.reload(), 0); return true;").ok());
    // Token and user follow the new session, but companyId stays c1 rather than c9: the page keeps
    // the company it already had.
    EXPECT_TRUE(wait_value(*window, "return [window.__tovek.session.token, window.__tovek.session.user.id, window.__tovek.session.companyId];",
        R"(["second","u2","c1"])"));
}

TEST_F(MainWindowOnDesktop, PageCallsGoThroughThePermissionSetAndTheDispatcher)
{
    // Three outcomes of the one call path: an allowed command answers, a command outside the
    // permission set is refused with the ACL text, and an allowed command without a required key
    // is refused by the dispatcher.
    auto window = open_main("/", std::nullopt);
    ASSERT_TRUE(window);
    // Compared as values: the backend's reply path does not keep the key order
    // that the shell writes.
    auto session = eval(*window, "return await window.__TOVEK_INVOKE__('get_session');");
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(nlohmann::json::parse(*session),
        nlohmann::json::parse(R"({"token":"first","user":{"id":"u1"},"companyId":"c1","expiresAt":"2026-12-12T10:00:00Z"})"));

    auto refused = eval(*window, "try { await window.__TOVEK_INVOKE__('replica_retry'); return 'resolved'; } catch (e) { return e; }");
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(*refused, R"("Command replica_retry not allowed by ACL")");

    auto missing = eval(*window, "try { await window.__TOVEK_INVOKE__('save_file', { name: 'a.pdf', data: '' }); return 'resolved'; } catch (e) { return e; }");
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_EQ(*missing, R"("command save_file missing required key mime")");
}

TEST_F(MainWindowOnDesktop, TheLoginPageWithoutSessionForgetsTheStoredSignIn)
{
    // With no current session, the login page opened next has nothing to push into the page.
    session::set_current_session(*m_state, std::nullopt);
    auto window = open_main("/", std::nullopt);
    ASSERT_TRUE(window);
    ASSERT_TRUE(eval(*window, "localStorage.setItem('tovek.token', 't'); localStorage.setItem('other', 'x'); return true;").ok());
    // Opening "main" again navigates the existing window, so `window` now shows /login; only the
    // tovek.token key is removed, the unrelated key survives.
    ASSERT_TRUE(launcher::open_main_window(m_backend->app(), m_server.origin() + "/login", std::nullopt).ok());
    EXPECT_TRUE(wait_value(*window, "return [location.pathname, localStorage.getItem('tovek.token'), localStorage.getItem('other')];",
        R"(["/login",null,"x"])"));
}

} // namespace
} // namespace tovek::desktop
