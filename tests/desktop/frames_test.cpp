// Frames of a window's page on the real engine: a sub-frame of another origin
// never loads and never reaches the system browser, a sub-frame of the
// window's own origin loads, and a top-frame navigation to another origin
// reaches the system browser once without its request ever being sent.
#include "foreign_host.h"
#include "harness.h"

#include "launcher/main_window.h"
#include "main/window_wiring.h"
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
        platform::ToolkitCallbacks callbacks;
        callbacks.initialise = [](platform::App& app) { shell::register_window_wiring(app); };
        m_backend = std::make_unique<Backend>(std::move(callbacks), testing::config_with_cloud(m_server.origin()));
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
    EXPECT_TRUE(wait_until([&] { return logged(m_log, "dropped a load of another origin (" + m_elsewhere + ")"); })) << all_lines(m_log);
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

// The same rules for an origin the engine sends no fetch metadata to: plain
// http on an address that is not loopback, served from a network namespace
// the test makes on this machine.
class PlainHttpElsewhereOnDesktop : public FramesOnDesktop {
protected:
    void SetUp() override
    {
        if (!m_host.available())
            GTEST_SKIP() << m_host.why_not();
        FramesOnDesktop::SetUp();
        const auto far = m_host.origin();
        m_server.page("/hostile", "<!doctype html><title>hostile</title>"
                                  "<iframe id=same name=inner src='/same'></iframe>"
                                  "<iframe id=other src='" + far + "/iframe?token=frame-secret'></iframe>"
                                  "<object id=object data='" + far + "/object' type='text/html'></object>"
                                  "<form id=top method=post target=_top action='" + far + "/form-top'><input name=secret value=s1></form>"
                                  "<form id=framed method=post target=inner action='" + far + "/form-frame'><input name=secret value=s2></form>");
        m_server.page("/frameset", "<!doctype html><frameset><frame src='/same'><frame src='" + far + "/frame'></frameset>");
        m_server.page("/refresh", "<!doctype html><meta http-equiv=refresh content='0;url=" + far + "/meta'><title>refresh</title>");
    }

    std::shared_ptr<gtk::GtkShellWindow> open_on(const std::string& path)
    {
        auto opened_main = launcher::open_main_window(m_backend->app(), m_server.origin() + path, std::nullopt);
        EXPECT_TRUE(opened_main.ok()) << (opened_main.ok() ? "" : opened_main.error());
        auto window = std::dynamic_pointer_cast<gtk::GtkShellWindow>(m_backend->app().windows().find("main"));
        if (window && !wait_loaded(*window))
            return nullptr;
        return window;
    }

    bool stays_on(gtk::GtkShellWindow& window, const std::string& path)
    {
        return wait_value(window, "return location.pathname + ' ' + document.readyState;", "\"" + path + " complete\"");
    }

    std::size_t logged_count(const std::string& text)
    {
        std::size_t count = 0;
        for (const auto& line : m_log.lines())
            count += line.find(text) != std::string::npos;
        return count;
    }

    // What reached the host from the shell: everything but the test's own
    // proof that the host answers.
    std::vector<std::string> reached_elsewhere()
    {
        std::vector<std::string> reached;
        for (const auto& request : m_host.requests()) {
            if (request != "GET /reachable")
                reached.push_back(request);
        }
        return reached;
    }

    ForeignHost m_host;
};

TEST_F(PlainHttpElsewhereOnDesktop, NoFrameFormOrNavigationOfThePageReachesTheHost)
{
    const auto far = m_host.origin();
    auto window = open_on("/hostile");
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_value(*window, "return document.getElementById('same').contentWindow.__loaded;", R"("same")"));
    const std::string dropped = "dropped a load of another origin (" + far + ")";
    // The iframe and the object.
    EXPECT_TRUE(wait_until([&] { return logged_count(dropped) >= 2; })) << all_lines(m_log);

    // Forms elsewhere are refused before they are sent, at the top and into a frame.
    const std::string refused_form = "refused a form sent to another origin (" + far + ")";
    ASSERT_TRUE(eval(*window, "document.getElementById('top').submit(); return true;").ok());
    EXPECT_TRUE(wait_until([&] { return logged_count(refused_form) == 1; })) << all_lines(m_log);
    ASSERT_TRUE(eval(*window, "document.getElementById('framed').submit(); return true;").ok());
    EXPECT_TRUE(wait_until([&] { return logged_count(refused_form) == 2; })) << all_lines(m_log);
    EXPECT_TRUE(stays_on(*window, "/hostile"));

    // A frame of the page sent elsewhere by script.
    ASSERT_TRUE(eval(*window, "document.getElementById('same').contentWindow.location.href = '" + far + "/frame-moved'; return true;").ok());
    EXPECT_TRUE(wait_until([&] { return logged_count(dropped) >= 3; })) << all_lines(m_log);

    // Top-frame navigations go to the browser once each, as a GET of their URL.
    const std::string away = far + "/location?token=top-secret";
    ASSERT_TRUE(eval(*window, "location.href = '" + away + "'; return true;").ok());
    EXPECT_TRUE(browser_opened_once(away)) << opened(m_browser);
    EXPECT_TRUE(stays_on(*window, "/hostile"));
    ASSERT_TRUE(eval(*window, "window.open('" + far + "/open-self', '_self'); return true;").ok());
    EXPECT_TRUE(browser_opened_once(far + "/open-self")) << opened(m_browser);
    EXPECT_TRUE(stays_on(*window, "/hostile"));

    // A refresh of a page's own, and a frame set.
    window = open_on("/refresh");
    ASSERT_TRUE(window);
    EXPECT_TRUE(browser_opened_once(far + "/meta")) << opened(m_browser);
    EXPECT_TRUE(stays_on(*window, "/refresh"));
    window = open_on("/frameset");
    ASSERT_TRUE(window);
    EXPECT_TRUE(wait_until([&] { return logged_count(dropped) >= 4; })) << all_lines(m_log);

    // Once a request the page makes afterwards has arrived, anything sent
    // before it has; the host still answers, so nothing reached it because
    // nothing was sent.
    ASSERT_TRUE(marker_reaches_server(*window, "plain-http"));
    EXPECT_TRUE(m_host.answers("/reachable"));
    EXPECT_EQ(reached_elsewhere(), std::vector<std::string>{});
    EXPECT_EQ(opened(m_browser), away + "\n" + far + "/open-self\n" + far + "/meta\n");
    EXPECT_EQ(all_lines(m_log).find("frame-secret"), std::string::npos) << all_lines(m_log);
}

// What the gate never sees: a WebSocket's handshake, and the requests of
// workers that run apart from the page (shared and service workers). None of
// them reaches the host: the page's WebSockets to it are refused, and the
// page has no shared or service workers. A dedicated worker's requests are
// the page's own, and the gate drops them as it does the page's (its
// WebSockets are the one road the window cannot close; the README says so).
TEST_F(PlainHttpElsewhereOnDesktop, NoWebSocketOrWorkerRequestOfThePageReachesTheHost)
{
    const auto far = m_host.origin();
    const auto far_ws = "ws" + far.substr(4);
    // Each road ends (its promise settles) whether or not it was sent.
    const std::string roads = "const fetched = (where) => fetch('" + far + "/fetch-' + where).catch(() => {});"
                              "const socket = (where) => new Promise((done) => {"
                              "  try { new WebSocket('" + far_ws + "/socket-' + where).onclose = done; } catch (e) { done(); } });"
                              "const tries = (where) => fetched(where).then(() => socket(where));";
    m_server.page("/dedicated.js", roads + "fetched('dedicated').then(() => postMessage('done'));", "text/javascript");
    m_server.page("/shared.js", roads + "onconnect = (event) => tries('shared').then(() => event.ports[0].postMessage('done'));",
        "text/javascript");
    m_server.page("/service.js", roads + "tries('service').then(() => self.clients.matchAll({includeUncontrolled: true}))"
                                         ".then((all) => all.forEach((client) => client.postMessage('done')));",
        "text/javascript");
    m_server.page("/workers", "<!doctype html><title>workers</title><script>" + roads + "</script>");
    auto window = open_on("/workers");
    ASSERT_TRUE(window);

    // How each worker ended: "done" once its roads have ended, "none" for a
    // kind of worker the page does not have.
    auto outcome = eval(*window, R"(
        const ended = (target, start) => new Promise((done) => {
            target.onmessage = () => done('done'); target.onerror = () => done('error'); start(); });
        await tries('page');
        const dedicated = await ended(new Worker('/dedicated.js'), () => {});
        let shared = 'none';
        if (typeof SharedWorker !== 'undefined') {
            const worker = new SharedWorker('/shared.js');
            shared = await ended(worker.port, () => worker.port.start());
        }
        let service = 'none';
        if (navigator.serviceWorker)
            service = await ended(navigator.serviceWorker, () => navigator.serviceWorker.register('/service.js'));
        return [dedicated, shared, service];)");
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, R"(["done","none","none"])");

    // Every road above has ended, and the host still answers.
    EXPECT_TRUE(m_host.answers("/reachable"));
    EXPECT_EQ(reached_elsewhere(), std::vector<std::string>{});
}

// mailto: and tel: in frames never reach the system's handler; only the top
// frame's own navigation does.
TEST_F(FramesOnDesktop, OnlyTheTopFrameHandsMailAndPhoneLinksToTheSystem)
{
    m_server.page("/mail", "<!doctype html><title>mail</title>"
                           "<iframe id=same src='/same'></iframe>"
                           "<iframe src='mailto:frame@example.sk'></iframe>"
                           "<iframe sandbox src='tel:+421900000001'></iframe>"
                           "<iframe sandbox='allow-scripts allow-top-navigation' src='mailto:sandboxed@example.sk'></iframe>"
                           "<object data='mailto:object@example.sk'></object>");
    auto opened_main = launcher::open_main_window(m_backend->app(), m_server.origin() + "/mail", std::nullopt);
    ASSERT_TRUE(opened_main.ok());
    auto window = std::dynamic_pointer_cast<gtk::GtkShellWindow>(m_backend->app().windows().find("main"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_loaded(*window));
    ASSERT_TRUE(wait_value(*window, "return document.getElementById('same').contentWindow.__loaded;", R"("same")"));
    const std::string dropped = "dropped a load of another origin (null)";
    auto dropped_count = [&] {
        std::size_t count = 0;
        for (const auto& line : m_log.lines())
            count += line.find(dropped) != std::string::npos;
        return count;
    };
    EXPECT_TRUE(wait_until([&] { return dropped_count() >= 3; })) << all_lines(m_log);

    // A frame of the page's own origin sends itself to a mail address.
    ASSERT_TRUE(eval(*window, "document.getElementById('same').contentWindow.location.href = 'mailto:moved@example.sk'; return true;").ok());
    EXPECT_TRUE(wait_until([&] { return dropped_count() >= 4; })) << all_lines(m_log);

    // The top frame's own: handed over once.
    ASSERT_TRUE(eval(*window, "location.href = 'tel:+421900000002'; return true;").ok());
    EXPECT_TRUE(browser_opened_once("tel:+421900000002")) << opened(m_browser);
    ASSERT_TRUE(eval(*window, "location.href = 'mailto:top@example.sk?subject=Fakt%C3%BAra'; return true;").ok());
    EXPECT_TRUE(browser_opened_once("mailto:top@example.sk?subject=Fakt%C3%BAra")) << opened(m_browser);
    EXPECT_EQ(opened(m_browser), "tel:+421900000002\nmailto:top@example.sk?subject=Fakt%C3%BAra\n");
    EXPECT_TRUE(wait_value(*window, "return location.pathname + ' ' + document.readyState;", R"("/mail complete")"));
}

} // namespace
} // namespace tovek::desktop
