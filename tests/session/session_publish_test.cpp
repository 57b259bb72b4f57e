// What pages of the main window see as the session changes: the start-up
// script follows the current session, the push reaches only cloud pages, and
// leaving a session takes the PDF previews with it.
#include "bridge/bridge_scripts.h"
#include "bridge/file_commands.h"
#include "launcher/main_window.h"
#include "main/command_table.h"
#include "session/refresh.h"
#include "session/session_commands.h"
#include "session_fixture.h"
#include "support/temp_dir.h"

namespace tovek::session {
namespace {

// The main window is opened through the launcher, so its start-up script is built from the session
// passed in.
class SessionPublishing : public SessionFixture {
protected:
    std::shared_ptr<testing::FakeWindow> open_main_with(const std::optional<Session>& s)
    {
        EXPECT_TRUE(launcher::open_main_window(app, app.config().cloud_origin + "/", s).ok());
        return app.fake_windows().fake("main");
    }

    std::string script_for(const std::optional<Session>& s)
    {
        // Built from the same inputs the launcher uses, so the window's script must equal it byte
        // for byte.
        return bridge::bridge_init_script(app.config().cloud_origin, app.config().version, "online", shell::main_window_commands(), s);
    }

    std::filesystem::path put_preview()
    {
        // Previews go in the app's preview directory; sign-out and a rejected refresh must delete
        // them.
        auto dir = bridge::preview_dir(app);
        std::filesystem::create_directories(dir);
        auto path = dir / "doklad.pdf";
        testing::write_file(path, "%PDF-1.4");
        return path;
    }
};

TEST_F(SessionPublishing, SignOutLeavesNoSessionForTheNextPage)
{
    put_token(old_token);
    auto signed_in = session("secret-access", "2026-12-12T11:00:00Z");
    set_current_session(*state, signed_in);
    auto main = open_main_with(signed_in);
    ASSERT_EQ(main->init_scripts(), std::vector<std::string>{script_for(signed_in)});
    auto preview = put_preview();

    ASSERT_TRUE(clear_session(app, *state).ok());

    // The start-up script is replaced rather than added to, so exactly one script remains, and it
    // carries no session.
    EXPECT_EQ(main->init_scripts(), std::vector<std::string>{script_for(std::nullopt)});
    for (const auto& script : main->init_scripts()) {
        EXPECT_EQ(script.find("secret-access"), std::string::npos);
        EXPECT_NE(script.find("var SESSION = null;"), std::string::npos);
    }
    // Leaving the session also removes the PDF preview.
    EXPECT_FALSE(std::filesystem::exists(preview));
}

TEST_F(SessionPublishing, ARejectedRefreshLeavesNoSessionForTheNextPage)
{
    put_token(old_token);
    auto signed_in = session("secret-access", "2026-12-12T11:00:00Z");
    set_current_session(*state, signed_in);
    auto main = open_main_with(signed_in);
    auto preview = put_preview();
    // A wipe-requesting rejection should end the session just as a sign-out does.
    http->queue(401, R"({"code":"device_revoked","wipeRequested":true})");

    // The bare refresh returns RefreshError in its result rather than an error answer.
    ASSERT_TRUE(std::holds_alternative<RefreshError>(refresh_device_session(app)));

    EXPECT_EQ(main->init_scripts(), std::vector<std::string>{script_for(std::nullopt)});
    EXPECT_FALSE(std::filesystem::exists(preview));
}

TEST_F(SessionPublishing, SignInEmbedsTheNewSessionForTheNextPage)
{
    auto main = open_main_with(std::nullopt);
    http->queue(200, token_answer("fresh-access", "2026-12-12T11:00:00Z", new_token));

    ASSERT_TRUE(store_session(app, *state, old_token).ok());

    auto current = current_session(*state);
    ASSERT_TRUE(current);
    // After sign-in, the start-up script carries the exchanged session.
    EXPECT_EQ(main->init_scripts(), std::vector<std::string>{script_for(current)});
    EXPECT_NE(main->init_scripts()[0].find("fresh-access"), std::string::npos);
}

TEST_F(SessionPublishing, ARefreshPushesIntoCloudPagesOnly)
{
    auto main = open_main_with(std::nullopt);
    auto s = session("pushed-access", "2026-12-12T11:00:00Z");

    launcher::push_main_window_session(app, s);
    ASSERT_EQ(main->evals().size(), 1u);
    // The pushed script is built from the page's current URL and the cloud origin; it is present
    // here because the page is on the cloud origin.
    EXPECT_EQ(main->evals()[0], *bridge::session_push_script(app.config().cloud_origin + "/", app.config().cloud_origin, s));

    main->set_current_url("https://elsewhere.example/page");
    launcher::push_main_window_session(app, s);
    // On a page outside the cloud origin, nothing is pushed and the count stays at one.
    EXPECT_EQ(main->evals().size(), 1u);

    main->set_current_url(app.config().cloud_origin + "/documents/1");
    main->fail_eval("view gone");
    launcher::push_main_window_session(app, s);
    // A failed eval is only logged as a warning; the push does not fail.
    EXPECT_TRUE(logs.contains("WARN tovek_shell::session session push failed: view gone"));
}

TEST_F(SessionPublishing, RefreshSessionPushesTheNewSessionIntoTheMainWindow)
{
    auto main = open_main_with(std::nullopt);
    put_token(old_token);
    http->queue(200, token_answer("pushed-access", "2026-12-12T11:00:00Z", new_token));
    ASSERT_TRUE(refresh_session(app, main).ok());
    ASSERT_EQ(main->evals().size(), 1u);
    // A successful main-window refresh pushes the new access token into the open page.
    EXPECT_NE(main->evals()[0].find("pushed-access"), std::string::npos);
}

} // namespace
} // namespace tovek::session
