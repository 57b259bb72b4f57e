// What the real engine does with downloads and with a web process that dies.
#include "harness.h"

#include "main/run_events.h"
#include "platform/crash_reloads.h"
#include "platform/page_notice.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovek::desktop {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::write_file;

// Counts log lines that contain the text, each line at most once however often the text occurs in
// it, so a wait for two drops needs two separate log lines.
std::size_t lines_with(const LogCapture& log, const std::string& text)
{
    std::size_t count = 0;
    for (const auto& line : log.lines())
        count += line.find(text) != std::string::npos;
    return count;
}

// Every window is labelled "main", which is the label the crash log lines name.
platform::WindowSpec spec_for(const std::string& url)
{
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = url;
    spec.title = "Web view";
    spec.inner_size = {800, 600};
    return spec;
}

TEST(DesktopWebView, DownloadsAreDroppedAndAFileOfTheSameNameSurvives)
{
    // A file already named like every download sits in the user's Downloads folder beforehand, so
    // the test can show that no download replaces it or lands beside it.
    const std::filesystem::path downloads = std::filesystem::path(std::getenv("HOME")) / "Downloads";
    std::filesystem::create_directories(downloads);
    write_file(downloads / "report.csv", "the user's own report");

    PageServer server;
    server.page("/a", "<!doctype html><title>a</title><a id=d download='report.csv' href='/data.csv'>d</a>");
    server.page("/attachment", "a,b\n1,2\n", "text/csv", {{"Content-Disposition", "attachment; filename=\"report.csv\""}});
    server.page("/report.csv", std::string("\x00\x01\x02", 3), "application/octet-stream");
    server.page("/data.csv", "a,b\n3,4\n", "text/csv");
    LogCapture log;
    Backend backend;
    auto window = backend.open(spec_for(server.origin() + "/a"));
    ASSERT_TRUE(window);

    // The three steps reach a download by an attachment header, by an octet-stream body and by a
    // link's download attribute; each waits for its own drop line, 1 then 2 then 3, before the
    // next starts.
    const std::string dropped = "dropped a download";
    ASSERT_TRUE(eval(*window, "location.href = '/attachment'; return true;").ok());
    EXPECT_TRUE(wait_until([&] { return lines_with(log, dropped) >= 1; }));
    ASSERT_TRUE(eval(*window, "location.href = '/report.csv'; return true;").ok());
    EXPECT_TRUE(wait_until([&] { return lines_with(log, dropped) >= 2; }));
    ASSERT_TRUE(eval(*window, "document.getElementById('d').click(); return true;").ok());
    EXPECT_TRUE(wait_until([&] { return lines_with(log, dropped) >= 3; }));

    // After the three drops, the folder holds only the user's file with its text unchanged, and
    // the window still shows /a.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(downloads))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"report.csv"});
    EXPECT_EQ(read_file(downloads / "report.csv"), "the user's own report");
    EXPECT_EQ(window->url().value(), server.origin() + "/a");
}

// The processes below this one whose name is the engine's web process.
std::vector<pid_t> web_processes()
{
    // A /proc/<pid>/stat line reads "pid (name) state ppid ...". The name lies between the first
    // '(' and the last ')' because it may hold spaces or parentheses, and state and parent begin
    // two characters past that ')'. An unreadable file, such as one for a process that has gone,
    // gives parent 0, which ends the ancestor walk below.
    auto parent_of = [](pid_t pid, std::string& name) -> pid_t {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto open = text.find('(');
        auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            return 0;
        name = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        return parent;
    };
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto file = entry.path().filename().string();
        // Only all-digit entries of /proc are processes.
        if (file.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(file);
        std::string name;
        pid_t up = parent_of(pid, name);
        // A prefix test: the kernel keeps at most 15 characters of a process name, so the engine's
        // process name is matched cut short.
        if (name.rfind("WebKitWebProces", 0) != 0)
            continue;
        std::string ignored;
        // Walks up at most 8 ancestors and stops at pid 1 or 0, so web processes started under
        // intermediate processes of this test still count.
        for (int depth = 0; up > 1 && depth < 8; ++depth) {
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
            up = parent_of(up, ignored);
        }
    }
    return found;
}

TEST(DesktopWebView, AKilledWebProcessIsLoggedAndItsPageLoadedAgain)
{
    PageServer server;
    server.page("/page", "<!doctype html><title>page</title>");
    LogCapture log;
    Backend backend;
    auto window = backend.open(spec_for(server.origin() + "/page?x=1"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(eval(*window, "window.__before = true; return true;").ok());

    // With no web process found, nothing would be killed and the waits below could not be told
    // apart from a timeout.
    auto processes = web_processes();
    ASSERT_FALSE(processes.empty());
    for (pid_t pid : processes)
        ::kill(pid, SIGKILL);

    // Exactly one line: a second crash log for the same death fails the check.
    EXPECT_TRUE(wait_until([&] { return lines_with(log, "the web process of window main crashed; reloading its page") == 1; }));
    // A reloaded page has lost window.__before but keeps the query, so the string reads
    // "undefined" + "?x=1" + "complete".
    EXPECT_TRUE(wait_value(*window, "return String(window.__before) + location.search + document.readyState;", R"("undefined?x=1complete")"));
}

// Ends every web process of this test's windows and gives how many there were.
std::size_t kill_web_processes()
{
    auto processes = web_processes();
    for (pid_t pid : processes)
        ::kill(pid, SIGKILL);
    // The count lets callers assert that a process was actually there to end.
    return processes.size();
}

TEST(DesktopWebView, AfterTheReloadsAreUsedUpTheWindowSaysSoAndLoadsThePageAgainWhenAsked)
{
    PageServer server;
    server.page("/page", "<!doctype html><title>page</title><p id=page>the page</p>");
    LogCapture log;
    Backend backend;
    // The quotes in the query come back percent-encoded as %22, which the later checks expect.
    const std::string page = server.origin() + "/page?x=1&y=\"2\"";
    auto window = backend.open(spec_for(page));
    ASSERT_TRUE(window);

    // Three deaths are reloaded, each once its page is back.
    const std::string reloading = "the web process of window main crashed; reloading its page";
    // Each death waits for the page to be complete first, so every kill hits a loaded page, and
    // the log count must equal the death number exactly.
    for (std::size_t death = 1; death <= platform::k_max_crash_reloads; ++death) {
        ASSERT_TRUE(wait_value(*window, "return document.getElementById('page') !== null && document.readyState;", R"("complete")"));
        ASSERT_GT(kill_web_processes(), 0u);
        ASSERT_TRUE(wait_until([&] { return lines_with(log, reloading) == death; })) << death;
    }
    ASSERT_TRUE(wait_value(*window, "return document.getElementById('page') !== null && document.readyState;", R"("complete")"));

    // The fourth within the minute: the window says what happened instead of
    // staying blank, and offers the page.
    ASSERT_GT(kill_web_processes(), 0u);
    EXPECT_TRUE(wait_until([&] { return lines_with(log, "its page is not reloaded again within a minute") == 1; }));
    EXPECT_TRUE(wait_value(*window, "return location.href + ' ' + document.readyState;",
        "\"" + std::string(platform::page_notice_url) + " complete\""));
    // The notice's heading and its load-again link, which points at the original address with the
    // quotes encoded.
    EXPECT_EQ(text_of(eval(*window, "return [document.querySelector('h1').textContent, document.getElementById('load-again').href];")),
        "[\"Stránku sa nepodarilo zobraziť.\",\"" + server.origin() + "/page?x=1&y=%222%22\"]");

    // Its link loads the page again.
    ASSERT_TRUE(eval(*window, "document.getElementById('load-again').click(); return true;").ok());
    EXPECT_TRUE(wait_value(*window, "return document.getElementById('page') !== null && location.search;", R"("?x=1&y=%222%22")"));

    // Within the same minute the next death brings the notice back at once,
    // and a second launch of the shell loads the page again.
    ASSERT_GT(kill_web_processes(), 0u);
    EXPECT_TRUE(wait_until([&] { return lines_with(log, "its page is not reloaded again within a minute") == 2; }));
    EXPECT_TRUE(wait_value(*window, "return location.href;", "\"" + std::string(platform::page_notice_url) + "\""));
    // A second launch loads the page again while the notice is shown.
    shell::on_second_instance(backend.app(), {"tovek-shell"}, "/");
    EXPECT_TRUE(wait_value(*window, "return document.getElementById('page') !== null && location.search;", R"("?x=1&y=%222%22")"));
    // The reloading line was written only for the first k_max_crash_reloads deaths; the two later
    // deaths produced the notice instead.
    EXPECT_EQ(lines_with(log, reloading), platform::k_max_crash_reloads);
}

} // namespace
} // namespace tovek::desktop
