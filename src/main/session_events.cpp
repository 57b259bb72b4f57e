/*
 * Turns the session's announcements into main-window work. Each of the first three callbacks
 * copies what it was handed into a closure and posts it to the event loop, where the launcher
 * replaces the session, pushes it into the page or opens the login page. The sign-out callback
 * sweeps previews directly.
 */
#include "main/session_events.h"

#include "bridge/file_commands.h"
#include "launcher/main_window.h"

namespace tovek::shell {
namespace {

class MainWindowSessionEvents final : public session::SessionEvents {
public:
    explicit MainWindowSessionEvents(platform::App& app) : m_app(app) {}

    void session_changed(const std::optional<session::Session>& session) override
    {
        // The optional session is captured by value, so the posted closure does not depend on the
        // caller's object once this callback has returned.
        m_app.run_on_main([&app = m_app, session] { launcher::replace_main_window_session(app, session); });
    }

    void session_refreshed(const session::Session& session) override
    {
        m_app.run_on_main([&app = m_app, session] { launcher::push_main_window_session(app, session); });
    }

    void sign_in_needed() override
    {
        m_app.run_on_main([&app = m_app] { launcher::open_login_page(app); });
    }

    // Passes a maximum age of zero seconds, where start-up passes a full day.
    void user_signed_out() override { bridge::sweep_pdf_previews(m_app, 0); }

private:
    platform::App& m_app;
};

} // namespace

std::shared_ptr<session::SessionEvents> main_window_session_events(platform::App& app)
{
    return std::make_shared<MainWindowSessionEvents>(app);
}

} // namespace tovek::shell
