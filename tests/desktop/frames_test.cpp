// Frames of a window's page on the real engine: a sub-frame of another origin
// never loads and never reaches the system browser, a sub-frame of the
// window's own origin loads, and a top-frame navigation to another origin
// reaches the system browser once without its request ever being sent.
#include "harness.h"

#include "launcher/main_window.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovek::desktop {
namespace {

using testing::LogCapture;

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

bool logged(const LogCapture& log, const std::string& text)
{
    for (const auto& line : log.lines()) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::string all_lines(const LogCapture& log)
{
    std::string text;
    for (const auto& line : log.lines())
        text += line + "\n";
    return text;
}

class FramesOnDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_browser = install_recording_browser();
        m_elsewhere = m_server.other_origin();
        m_elsewhere_host = "localhost:" + std::to_string(m_server.port());
        m_own_host = "127.0.0.1:" + std::to_string(m_server.port());
        m_server.page("/top", "<!doctype html><title>top</title>"
                              "<iframe id=same src='/same'></iframe>"
                              "<iframe id=other src='" + m_elsewhere + "/other?token=frame-secret'></iframe>"
                              "<iframe id=moved src='/moved-frame'></iframe>"
                              "<a id=link href='" + m_elsewhere + "/link'>elsewhere</a>");
        m_server.page("/same", "<!doctype html><script>window.__loaded = 'same';</script>");
        m_server.page("/other", "<!doctype html><script>window.__loaded = 'other';</script>");
        m_server.redirect("/moved-frame", m_elsewhere + "/moved-frame-target");
        m_server.redirect("/moved", m_elsewhere + "/moved-target");
        m_server.page("/marker", "marker", "text/plain");
        m_backend = std::make_unique<Backend>(platform::ToolkitCallbacks{}, testing::config_with_cloud(m_server.origin()));
    }

    std::shared_ptr<gtk::GtkShellWindow> open_main()
    {
        auto opened_main = launcher::open_main_window(m_backend->app(), m_server.origin() + "/top", std::nullopt);
        EXPECT_TRUE(opened_main.ok()) << (opened_main.ok() ? "" : opened_main.error());
        auto window = std::dynamic_pointer_cast<gtk::GtkShellWindow>(m_backend->app().windows().find("main"));
        if (window) {
            EXPECT_TRUE(wait_loaded(*window));
        }
        return window;
    }

    // A request the page makes after the step under test: once the server
    // has it, anything that step would have sent has been sent.
    bool marker_reaches_server(gtk::GtkShellWindow& window, const std::string& tag)
    {
        if (!eval(window, "await fetch('/marker?" + tag + "'); return true;").ok())
            return false;
        return wait_until([&] { return m_server.requested(m_own_host + "/marker"); });
    }

    bool browser_opened_once(const std::string& url)
    {
        return wait_until([&] { return count_of(opened(m_browser), url + "\n") == 1; });
    }

    bool stays_on_top(gtk::GtkShellWindow& window)
    {
        return wait_value(window, "return location.pathname + ' ' + document.readyState;", R"("/top complete")");
    }

    PageServer m_server;
    LogCapture m_log;
    std::filesystem::path m_browser;
    std::string m_elsewhere, m_elsewhere_host, m_own_host;
    std::unique_ptr<Backend> m_backend;
};

TEST_F(FramesOnDesktop, AFrameOfTheOwnOriginLoadsAndAFrameOfAnotherOriginIsDroppedUnsent)
{
    auto window = open_main();
    ASSERT_TRUE(window);

    EXPECT_TRUE(wait_value(*window, "return document.getElementById('same').contentWindow.__loaded;", R"("same")"));
    // The gate's word that it dropped the frame is the marker that it decided.
    EXPECT_TRUE(wait_until([&] { return logged(m_log, "dropped a frame of another origin (" + m_elsewhere + ")"); })) << all_lines(m_log);
    EXPECT_TRUE(wait_until([&] { return logged(m_log, "refused a redirect to another origin (" + m_elsewhere + ")"); })) << all_lines(m_log);
    ASSERT_TRUE(marker_reaches_server(*window, "frames"));

    // The other origin's frame keeps its empty start document, which belongs
    // to the page: a loaded frame of another origin would hide its document.
    EXPECT_EQ(eval(*window, R"(
        const other = document.getElementById('other');
        const moved = document.getElementById('moved');
        return [other.contentDocument !== null && other.contentWindow.location.href, other.contentWindow.__loaded === undefined,
                moved.contentDocument !== null && moved.contentWindow.location.href];)").value(),
        R"(["about:blank",true,"about:blank"])");
    EXPECT_FALSE(m_server.requested(m_elsewhere_host + "/other"));
    EXPECT_FALSE(m_server.requested(m_elsewhere_host + "/moved-frame-target"));
    EXPECT_TRUE(m_server.requested(m_own_host + "/moved-frame"));
    EXPECT_EQ(opened(m_browser), "");
    // The log names the origin only: the rest of a URL may carry a token.
    EXPECT_EQ(all_lines(m_log).find("frame-secret"), std::string::npos) << all_lines(m_log);
    EXPECT_TRUE(stays_on_top(*window));
}

TEST_F(FramesOnDesktop, ATopFrameNavigationElsewhereReachesTheBrowserOnceAndIsNeverSent)
{
    auto window = open_main();
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_value(*window, "return document.getElementById('same').contentWindow.__loaded;", R"("same")"));

    // By script.
    const std::string away = m_elsewhere + "/away?token=top-secret";
    ASSERT_TRUE(eval(*window, "location.href = '" + away + "'; return true;").ok());
    EXPECT_TRUE(browser_opened_once(away)) << opened(m_browser);
    EXPECT_TRUE(stays_on_top(*window));

    // By a link the user follows.
    ASSERT_TRUE(eval(*window, "document.getElementById('link').click(); return true;").ok());
    EXPECT_TRUE(browser_opened_once(m_elsewhere + "/link")) << opened(m_browser);
    EXPECT_TRUE(stays_on_top(*window));

    // By a redirect of the window's own origin.
    ASSERT_TRUE(eval(*window, "location.href = '/moved'; return true;").ok());
    EXPECT_TRUE(browser_opened_once(m_elsewhere + "/moved-target")) << opened(m_browser);
    EXPECT_TRUE(stays_on_top(*window));

    ASSERT_TRUE(marker_reaches_server(*window, "top"));
    EXPECT_FALSE(m_server.requested(m_elsewhere_host + "/away"));
    EXPECT_FALSE(m_server.requested(m_elsewhere_host + "/link"));
    EXPECT_FALSE(m_server.requested(m_elsewhere_host + "/moved-target"));
    EXPECT_TRUE(m_server.requested(m_own_host + "/moved"));
    // Each went to the browser once, and the frames never did.
    EXPECT_EQ(opened(m_browser), away + "\n" + m_elsewhere + "/link\n" + m_elsewhere + "/moved-target\n");
    EXPECT_EQ(window->url().value(), m_server.origin() + "/top");
}

} // namespace
} // namespace tovek::desktop
