// A page that cannot load, on the real engine: the window shows the shell's
// own Slovak notice with a button that loads the page again, never the
// engine's bare English error page; a second launch loads it again too; and
// when the server could not be reached the window tries again by itself
// until the server answers.
#include "harness.h"

#include "main/run_events.h"
#include "platform/page_notice.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace tovek::desktop {
namespace {

const std::string notice_url(platform::page_notice_url);

// A loopback port that nothing listens on (it was free a moment ago).
int unused_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// What the window shows: its address, the notice's heading, the address its
// button loads (empty where there is none), and whether it is still the
// document that mark_shown marked.
constexpr const char* k_shown = R"(
    const button = document.getElementById('load-again');
    const heading = document.querySelector('h1');
    return [location.href, heading ? heading.textContent : '', button ? button.getAttribute('href') : '', !!window.__marked];)";

// A fresh notice standing for `page`.
std::string notice_for(const std::string& page)
{
    return nlohmann::json({notice_url, "Stránku sa nepodarilo zobraziť.", page, false}).dump();
}

// Marks the document shown now, so that a wait for a notice waits for a new one.
bool mark_shown(gtk::GtkShellWindow& window) { return eval(window, "window.__marked = true; return true;").ok(); }

TEST(PageNotLoadedOnDesktop, AShellStartedWithTheCloudDownShowsTheNoticeAndReturnsToTheLoginPageOnceTheCloudAnswers)
{
    int port = unused_port();
    ASSERT_GT(port, 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    Shell shell({"tovek-shell"}, {}, testing::config_with_cloud(origin));
    auto main = shell.window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(shell.app().paths().log_dir);
    const auto log_file = *shell.app().paths().log_dir / "Tovek.log";
    auto logged = [&](const std::string& text) {
        return std::filesystem::exists(log_file) && testing::read_file(log_file).find(text) != std::string::npos;
    };

    // No device token: the start path is the login page, which cannot load.
    ASSERT_TRUE(wait_value(*main, k_shown, notice_for(origin + "/login?shell=1")));
    EXPECT_TRUE(logged("the page of window main did not load: its server cannot be reached; trying again by itself"));

    // The cloud comes up on its port: the window finds it by itself.
    CloudStandIn cloud(port);
    ASSERT_EQ(cloud.port(), port);
    EXPECT_TRUE(wait_value(*main, "return location.href + ' ' + document.readyState;", "\"" + origin + "/login?shell=1 complete\""))
        << text_of(eval(*main, k_shown));
    EXPECT_TRUE(wait_until([&] { return logged("the page of window main loaded again"); }));
}

// The main window on a page of a server that redirects /go to `target`,
// wired as the shell wires it; null when the page did not load.
std::unique_ptr<WiredMainWindow> open_page_redirecting_to(const std::string& target)
{
    return open_wired_main_window([&](PageServer& server) {
        server.page("/top", "<!doctype html><title>top</title><p id=top>top</p>");
        server.page("/go", "<!doctype html><title>went</title><p id=went>went</p>");
        server.redirect("/go", target);
    });
}

struct RedirectCase {
    const char* name;
    const char* target;
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class PageNotLoadedAfterARedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(PageNotLoadedAfterARedirect, ShowsTheNoticeWhoseButtonLoadsThePageAgain)
{
    auto page = open_page_redirecting_to(GetParam().target);
    ASSERT_TRUE(page);
    auto& server = page->server;
    auto& window = *page->window;
    const std::string go = "127.0.0.1:" + std::to_string(server.port()) + "/go";

    ASSERT_TRUE(eval(window, "location.href = '/go'; return true;").ok());
    ASSERT_TRUE(wait_value(window, k_shown, notice_for(server.origin() + "/go")));
    EXPECT_TRUE(page->log.contains("the page of window main did not load; the window shows its notice"));
    EXPECT_EQ(server.times_requested(go), 1u);

    // The button asks the server again; the redirect fails again.
    ASSERT_TRUE(mark_shown(window));
    ASSERT_TRUE(eval(window, "document.getElementById('load-again').click(); return true;").ok());
    ASSERT_TRUE(wait_until([&] { return server.times_requested(go) == 2; }));
    ASSERT_TRUE(wait_value(window, k_shown, notice_for(server.origin() + "/go")));

    // Once the server answers with the page, the button brings it.
    server.stop_redirecting("/go");
    ASSERT_TRUE(eval(window, "document.getElementById('load-again').click(); return true;").ok());
    EXPECT_TRUE(wait_value(window, "return document.getElementById('went') !== null && location.pathname;", R"("/go")"));
}

INSTANTIATE_TEST_SUITE_P(Targets, PageNotLoadedAfterARedirect,
    ::testing::Values(RedirectCase{"Ftp", "ftp://127.0.0.1/file"}, RedirectCase{"Data", "data:text/html,<p>data</p>"},
        RedirectCase{"AboutBlank", "about:blank"}, RedirectCase{"JavaScript", "javascript:alert(1)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageNotLoadedOnDesktop, ASecondLaunchLoadsTheFailedPageAgain)
{
    auto page = open_page_redirecting_to("ftp://127.0.0.1/file");
    ASSERT_TRUE(page);
    auto& server = page->server;
    auto& window = *page->window;

    ASSERT_TRUE(eval(window, "location.href = '/go'; return true;").ok());
    ASSERT_TRUE(wait_value(window, k_shown, notice_for(server.origin() + "/go")));

    server.stop_redirecting("/go");
    shell::on_second_instance(page->backend->app(), {"tovek-shell"}, "/");
    EXPECT_TRUE(wait_value(window, "return document.getElementById('went') !== null && location.pathname;", R"("/go")"));
}

} // namespace
} // namespace tovek::desktop
