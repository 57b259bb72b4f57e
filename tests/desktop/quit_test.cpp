// Quits the real shell obeys at once: a termination signal while the first
// exchange with the cloud stalls (setup holds the event loop's thread then),
// and one after a page asked for thousands of refreshes at once.
#include "harness.h"

#include "platform/gtk/gtk_dialogs.h"

#include "support/fake_platform.h"
#include "support/loopback_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* device_token = "tvd_0000000000000000000000000000000000000000";

// Far below the exchange's own time-out (20 s), far above a quit obeyed
// within a second on a busy machine.
constexpr auto obeyed_within = 8s;

// The threads this process holds now (the shell runs inside it), or 0.
int threads_of_this_process()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    }
    return 0;
}

// Counts the top-level windows GTK shows from the moment it is made until the
// process ends, on whichever thread shows them: a window that opened for a
// moment before the loop ended is seen too.
class ShownWindows {
public:
    // Event-loop thread (GTK is set up there).
    ShownWindows()
    {
        g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
        m_signal = g_signal_lookup("show", GTK_TYPE_WIDGET);
        m_hook = g_signal_add_emission_hook(m_signal, 0, on_show, &m_count, nullptr);
    }
    ~ShownWindows() { g_signal_remove_emission_hook(m_signal, m_hook); }
    ShownWindows(const ShownWindows&) = delete;
    ShownWindows& operator=(const ShownWindows&) = delete;

    int count() const { return m_count.load(); }

private:
    static gboolean on_show(GSignalInvocationHint*, guint n_params, const GValue* params, gpointer data)
    {
        if (n_params > 0 && G_VALUE_HOLDS_OBJECT(&params[0])) {
            auto* widget = g_value_get_object(&params[0]);
            if (GTK_IS_WINDOW(widget) && gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL)
                ++*static_cast<std::atomic<int>*>(data);
        }
        return TRUE;
    }

    std::atomic<int> m_count{0};
    guint m_signal = 0;
    gulong m_hook = 0;
};

TEST(Quit, ASignalWhileTheFirstExchangeStallsEndsTheShellWithoutAWindow)
{
    std::atomic<bool> exchange_asked{false};
    testing::LoopbackServer cloud([&](const testing::ServedRequest& request) {
        if (request.target == "/api/auth/device/token") {
            exchange_asked = true;
            return testing::LoopbackServer::hang;
        }
        return testing::LoopbackServer::answer(404, "{}");
    });
    std::atomic<Clock::rep> signalled{0};
    std::jthread signaller;
    std::atomic<bool> main_window_seen{false};
    std::optional<ShownWindows> shown;
    Shell shell(
        {"tovek-shell"},
        [&](platform::App& app) {
            // A signed-in device, so the start asks the cloud.
            (void)app.keychain().set(app.config().bundle_id, "device-token", device_token);
            shown.emplace();
            signaller = std::jthread([&, app_ptr = &app] {
                if (!testing::wait_until([&] { return exchange_asked.load(); }))
                    return;
                signalled = Clock::now().time_since_epoch().count();
                ::kill(::getpid(), SIGTERM);
                main_window_seen = app_ptr->windows().find("main") != nullptr;
            });
        },
        testing::config_with_cloud("http://127.0.0.1:" + std::to_string(cloud.port())));

    ASSERT_TRUE(testing::wait_until([&] { return signalled.load() != 0; })) << "the exchange to stall and the signal to go";
    ASSERT_TRUE(testing::wait_until([&] { return shell.finished(); })) << "the shell to end";
    auto took = Clock::now() - Clock::time_point(Clock::duration(signalled.load()));
    EXPECT_LT(took, obeyed_within);
    EXPECT_FALSE(main_window_seen.load());
    EXPECT_EQ(shell.stop(), 0);
    // Not even for a moment between the exchange's end and the loop's.
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->count(), 0);
}

TEST(Quit, ASignalAfterAPageAskedForThousandsOfRefreshesEndsTheShell)
{
    // Every exchange the page's refreshes start stalls until the quit: the
    // calls are running or waiting for one another when it comes, and only a
    // shell that stops them (and holds a few of them, not thousands) ends in
    // time.
    std::atomic<int> exchanges{0};
    testing::LoopbackServer cloud([&](const testing::ServedRequest& request) {
        if (request.target == "/api/auth/device/token") {
            ++exchanges;
            return testing::LoopbackServer::hang;
        }
        return testing::LoopbackServer::answer(200, "<!doctype html><title>Tovek</title>", "text/html");
    });
    Shell shell({"tovek-shell"}, {}, testing::config_with_cloud("http://127.0.0.1:" + std::to_string(cloud.port())));
    auto window = shell.window("main");
    ASSERT_TRUE(window);
    // Signed in from here on, so each refresh asks the cloud; the start
    // (signed out) asked nothing.
    ASSERT_EQ(exchanges.load(), 0);
    ASSERT_TRUE(shell.app().keychain().set(shell.app().config().bundle_id, "device-token", device_token).ok());
    std::atomic<int> panels{0};
    gtk_dialogs(shell.app()).set_save_panel_observer([&](GtkFileChooser*, GtkNativeDialog*) { ++panels; });
    auto threads_before = threads_of_this_process();
    ASSERT_GT(threads_before, 0);
    // Not awaited: the calls are still running or waiting when the quit comes.
    // The saves go first, so the one panel they may open is up when the
    // refreshes have taken every worker there is.
    auto fired = eval(*window,
        "for (let i = 0; i < 300; i++) window.__TOVEK_INVOKE__('save_file', { name: 'a.txt', mime: 'text/plain', data: 'YQ==' }).catch(() => {});"
        "for (let i = 0; i < 10000; i++) window.__TOVEK_INVOKE__('refresh_session', {}).catch(() => {});"
        "return 'fired';");
    ASSERT_EQ(text_of(fired), R"("fired")");
    ASSERT_TRUE(testing::wait_until([&] { return exchanges.load() > 0; })) << "a refresh's exchange to stall";
    ASSERT_TRUE(testing::wait_until([&] { return panels.load() > 0; })) << "the page's save to open its panel";
    EXPECT_EQ(panels.load(), 1);
    // 10,300 calls hold a few workers between them, not a thread each.
    EXPECT_LT(threads_of_this_process() - threads_before, 300);

    auto signalled = Clock::now();
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(testing::wait_until([&] { return shell.finished(); })) << "the shell to end";
    EXPECT_LT(Clock::now() - signalled, obeyed_within);
    EXPECT_EQ(shell.stop(), 0);
    EXPECT_EQ(panels.load(), 1);
}

// The install has decided to restart and asked the loop to end with the
// restart code; the desktop's quit comes before the loop has served that
// request. The process ends as asked, with 0, and does not start again.
TEST(Quit, ASignalAfterARestartWasAskedForEndsTheProcessInstead)
{
    Backend backend;
    std::atomic<bool> heard{false};
    backend.app().run_on_main([&heard, app = &backend.app()] {
        app->request_exit(platform::restart_exit_code);
        ::kill(::getpid(), SIGTERM);
        // Held here until the signal's thread has marked the quit, so the
        // restart request is still waiting for the loop when it does.
        heard = testing::wait_until([app] { return app->outside_quit().stop_requested(); });
    });

    ASSERT_TRUE(testing::wait_until([&] { return backend.finished(); })) << "the loop to end";
    EXPECT_TRUE(heard.load());
    EXPECT_EQ(backend.stop(), 0);
}

} // namespace
} // namespace tovek::desktop
