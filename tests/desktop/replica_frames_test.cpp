// Frames of the replica window's pages on the real engine. The replica
// window is opened the way the shell opens it, on the origin of a loopback
// server that proves itself as the sidecar would; unlike the sidecar's own
// pages, this server's pages carry no content policy, so only the window's
// frame rules stand between a page and another origin.
#include "harness.h"

#include "main/session_replica.h"
#include "platform/gtk/main_thread.h"

#include "main/permissions.h"
#include "main/window_wiring.h"
#include "replica/keys.h"
#include "replica/open_company.h"
#include "replica/replica_state.h"
#include "support/fake_platform.h"
#include "support/loopback_server.h"
#include "support/sleeping_sidecar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tovek::desktop {
namespace {

using testing::LoopbackServer;
using testing::ServedRequest;

const replica::Profile owner{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa",
    "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};

replica::Key32 sidecar_secret()
{
    replica::Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class ReplicaFramesOnDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_browser = install_recording_browser();
        m_elsewhere = m_other.origin();
        m_own = "http://127.0.0.1:" + std::to_string(m_sidecar.port());
        m_other.page("/marker", "marker", "text/plain");
        platform::ToolkitCallbacks callbacks;
        callbacks.setup = [](platform::App& app) -> Result<void> {
            app.manage(std::make_shared<replica::ReplicaState>());
            shell::link_session_and_replica(app);
            shell::register_permission_set(app, *shell::build_permission_set(app.config().cloud_origin));
            shell::register_window_wiring(app);
            return {};
        };
        // The cloud lives on the other server's second name, so a link to it
        // is seen if it were ever requested.
        m_backend = std::make_unique<Backend>(std::move(callbacks), testing::config_with_cloud(m_other.other_origin()));
    }

    // The replica window as the shell opens it, once its first page has loaded.
    std::shared_ptr<gtk::GtkShellWindow> open_replica()
    {
        auto sidecar = testing::sleeping_sidecar(m_sidecar.port(), m_secret, owner);
        if (!sidecar)
            return nullptr;
        auto label = sidecar->window_label;
        auto opened = replica::open_replica_company(m_backend->app(), std::move(sidecar), "/top", std::nullopt);
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
        auto window = std::dynamic_pointer_cast<gtk::GtkShellWindow>(m_backend->app().windows().find(label));
        if (window && !wait_loaded(*window))
            return nullptr;
        return window;
    }

    // The sidecar's side: the proof for every hello, the local session for
    // "open", the test's pages, and nothing else.
    std::string answer(const ServedRequest& request)
    {
        if (request.method == "GET" && request.target.starts_with("/api/replica/hello?nonce=")) {
            hold_hello_while_asked();
            auto nonce = request.target.substr(request.target.find("nonce=") + 6);
            auto proof = m_proving ? protocol::hmac_sha256_hex(m_secret,
                                         std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()))
                                   : std::string(64, '0');
            return LoopbackServer::answer(200, R"({"proof":")" + proof + "\"}");
        }
        if (request.method == "POST" && request.target == "/api/replica/open") {
            return LoopbackServer::answer(200, std::string(R"({"token":"local.jwt","user":{"id":")") + owner.user_id
                    + R"("},"companyId":")" + owner.company_id + R"(","expiresAt":"2099-01-01T00:00:00Z"})");
        }
        if (request.method == "GET" && request.target == "/top") {
            return LoopbackServer::answer(200,
                "<!doctype html><title>top</title>"
                "<iframe id=same src='/same'></iframe>"
                "<iframe id=other src='" + m_elsewhere + "/other?token=frame-secret'></iframe>"
                "<object id=object data='" + m_elsewhere + "/object-frame' type='text/html'></object>"
                "<embed id=embed src='" + m_elsewhere + "/embed-frame' type='text/html'>"
                "<a id=link href='" + m_elsewhere + "/link'>elsewhere</a>",
                "text/html");
        }
        if (request.method == "GET" && request.target.starts_with("/same"))
            return LoopbackServer::answer(200, "<!doctype html><script>window.__loaded = 'same';</script>", "text/html");
        if (request.method == "GET" && request.target.starts_with("/marker"))
            return LoopbackServer::answer(200, "marker", "text/plain");
        return LoopbackServer::answer(404, "", "text/plain");
    }

    // While a test holds the hellos, one that arrives says so and waits
    // (bounded) until the test lets it go: a sidecar that hangs.
    void hold_hello_while_asked()
    {
        std::unique_lock lock(m_hold_mutex);
        if (!m_holding)
            return;
        ++m_held;
        m_hold_changed.notify_all();
        m_hold_changed.wait_for(lock, wait_bound, [&] { return !m_holding; });
    }

    bool wait_for_held_hello()
    {
        std::unique_lock lock(m_hold_mutex);
        return m_hold_changed.wait_for(lock, wait_bound, [&] { return m_held > 0; });
    }

    void hold_hellos(bool holding)
    {
        std::lock_guard lock(m_hold_mutex);
        m_holding = holding;
        m_hold_changed.notify_all();
    }

    // GET requests the window's origin received for `target`.
    std::size_t own_requests(const std::string& target)
    {
        std::size_t count = 0;
        for (const auto& request : m_sidecar.requests()) {
            if (request.method == "GET" && request.target == target)
                ++count;
        }
        return count;
    }

    std::size_t hellos()
    {
        std::size_t count = 0;
        for (const auto& request : m_sidecar.requests()) {
            if (request.target.starts_with("/api/replica/hello?"))
                ++count;
        }
        return count;
    }

    // A request the page makes after the step under test, to the other
    // origin: once that server has it, anything the step would have sent
    // there has been sent.
    ::testing::AssertionResult marker_reaches_elsewhere(gtk::GtkShellWindow& window, const std::string& tag)
    {
        auto fetched = eval(window, "await fetch('" + m_elsewhere + "/marker?" + tag + "', {mode: 'no-cors'}); return true;");
        if (!fetched.ok())
            return ::testing::AssertionFailure() << "the marker's fetch failed: " << fetched.error();
        if (!wait_until([&] { return m_other.requested("127.0.0.1:" + std::to_string(m_other.port()) + "/marker"); }))
            return ::testing::AssertionFailure() << "the marker never arrived";
        return ::testing::AssertionSuccess();
    }

    bool browser_opened_once(const std::string& url)
    {
        return wait_until([&] { return count_of(opened(m_browser), url + "\n") == 1; });
    }

    bool stays_on_top(gtk::GtkShellWindow& window)
    {
        return wait_value(window, "return location.pathname + ' ' + document.readyState;", R"("/top complete")");
    }

    bool elsewhere_requested(const std::string& path)
    {
        return m_other.requested("127.0.0.1:" + std::to_string(m_other.port()) + path)
            || m_other.requested("localhost:" + std::to_string(m_other.port()) + path);
    }

    std::mutex m_hold_mutex;
    std::condition_variable m_hold_changed;
    bool m_holding = false;
    int m_held = 0;
    replica::Key32 m_secret = sidecar_secret();
    std::atomic<bool> m_proving{true};
    LoopbackServer m_sidecar{[this](const ServedRequest& request) { return answer(request); }};
    PageServer m_other;
    std::filesystem::path m_browser;
    std::string m_elsewhere, m_own;
    std::unique_ptr<Backend> m_backend;
};

TEST_F(ReplicaFramesOnDesktop, AFrameOfTheReplicaOriginLoadsAndAFrameOfAnotherOriginIsDroppedUnsent)
{
    auto window = open_replica();
    ASSERT_TRUE(window);

    EXPECT_TRUE(wait_value(*window, "return document.getElementById('same').contentWindow.__loaded;", R"("same")"));
    ASSERT_TRUE(marker_reaches_elsewhere(*window, "frames"));

    // The other origin's frame keeps its empty start document, which belongs
    // to the page: a loaded frame of another origin would hide its document.
    EXPECT_EQ(text_of(eval(*window, R"(
        const other = document.getElementById('other');
        return [other.contentDocument !== null && other.contentWindow.location.href, other.contentWindow.__loaded === undefined];)")),
        R"(["about:blank",true])");
    EXPECT_FALSE(elsewhere_requested("/other"));
    EXPECT_FALSE(elsewhere_requested("/object-frame"));
    EXPECT_FALSE(elsewhere_requested("/embed-frame"));
    EXPECT_EQ(opened(m_browser), "");
    EXPECT_EQ(own_requests("/same"), 1u);
    EXPECT_TRUE(stays_on_top(*window));

    // A frame of the window's own origin still waits for the live check: a
    // server that cannot prove itself gets no frame request.
    m_proving = false;
    auto hellos_before = hellos();
    ASSERT_TRUE(eval(*window, "const f = document.createElement('iframe'); f.id = 'unproven'; f.src = '/same?unproven';"
                              "document.body.appendChild(f); return true;")
                    .ok());
    // The window answers the frame's navigation once the failed check is
    // back; a script it runs after that is the marker.
    ASSERT_TRUE(wait_until([&] { return hellos() > hellos_before; }));
    ASSERT_TRUE(eval(*window, "await fetch('/marker?unproven'); return true;").ok());
    EXPECT_TRUE(wait_until([&] { return own_requests("/marker?unproven") == 1; }));
    EXPECT_EQ(own_requests("/same?unproven"), 0u);
    EXPECT_EQ(opened(m_browser), "");
}

TEST_F(ReplicaFramesOnDesktop, ATopFrameNavigationElsewhereReachesTheBrowserOnceAndIsNeverSent)
{
    auto window = open_replica();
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

    // A link to the cloud application is ignored in the replica window: not
    // loaded, not sent, not handed to the browser. Its navigation ends in a
    // refused held load; until then it may still stop the page's requests in
    // flight, so the marker below waits for that end.
    FailedLoads failed(*window);
    ASSERT_TRUE(eval(*window, "location.href = '" + m_backend->app().config().cloud_origin + "/documents/7'; return true;").ok());
    EXPECT_TRUE(wait_until([&] { return failed.contains("%2Fdocuments%2F7"); })) << ::testing::PrintToString(failed.all());
    // A new window of the replica's own origin goes to the browser instead.
    ASSERT_TRUE(eval(*window, "window.open('" + m_own + "/popup'); return true;").ok());
    EXPECT_TRUE(browser_opened_once(m_own + "/popup")) << opened(m_browser);
    EXPECT_TRUE(stays_on_top(*window));

    ASSERT_TRUE(marker_reaches_elsewhere(*window, "top"));
    EXPECT_FALSE(elsewhere_requested("/away"));
    EXPECT_FALSE(elsewhere_requested("/link"));
    EXPECT_FALSE(elsewhere_requested("/documents/7"));
    EXPECT_EQ(own_requests("/popup"), 0u);
    // Each went to the browser once, in order, and the cloud link never did.
    EXPECT_EQ(opened(m_browser), away + "\n" + m_elsewhere + "/link\n" + m_own + "/popup\n");
    EXPECT_EQ(window->url().value(), m_own + "/top");
}

// The live check of a navigation runs off the event loop: while the sidecar
// hangs its hello, the window's loop goes on serving, and the navigation is
// decided when the check ends.
TEST_F(ReplicaFramesOnDesktop, TheWindowKeepsServingWhileTheLiveCheckWaitsForAHangingSidecar)
{
    auto window = open_replica();
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_value(*window, "return document.getElementById('same').contentWindow.__loaded;", R"("same")"));

    hold_hellos(true);
    ASSERT_TRUE(eval(*window, "const f = document.createElement('iframe'); f.id = 'checked'; f.src = '/same?checked';"
                              "document.body.appendChild(f); return true;")
                    .ok());
    ASSERT_TRUE(wait_for_held_hello());

    // The marker: work the event loop runs while the check is pending. A
    // loop held by the check would run it only once the check gave up, and
    // the navigation would then be refused.
    ASSERT_TRUE(gtk::MainThread::call([] {}).ok());
    ASSERT_TRUE(eval(*window, "return document.title;").ok());
    hold_hellos(false);

    EXPECT_TRUE(wait_value(*window, "return document.getElementById('checked').contentWindow.__loaded;", R"("same")"));
    EXPECT_EQ(own_requests("/same?checked"), 1u);
}

} // namespace
} // namespace tovek::desktop
