// A server that redirects a load of the window's page to a file on this
// computer: on the real engine the refused redirect would end the window's
// web process, so a hostile cloud could use up the window's reloads. The
// window stays on its page, its web process lives, and the log says what was
// refused by scheme only.
#include "harness.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace tovek::desktop {
namespace {

using testing::LogCapture;

std::size_t lines_with(const LogCapture& log, const std::string& text)
{
    auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
        return line.find(text) != std::string::npos;
    }));
}

std::string all_lines(const LogCapture& log)
{
    std::string text;
    for (const auto& line : log.lines())
        text += line + "\n";
    return text;
}

struct RedirectCase {
    const char* name;
    // An async function body that starts a load of /to-file in the page.
    const char* load;
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class LocalRedirectOnDesktop : public ::testing::TestWithParam<RedirectCase> {};

// The main window on a page of a server that redirects /to-file to a file of
// this computer, with the windows wired as the shell does; null when the page
// did not load.
std::unique_ptr<WiredMainWindow> open_redirecting_page()
{
    return open_wired_main_window([](PageServer& server) {
        server.page("/top", "<!doctype html><title>top</title><p id=top>top</p>");
        server.redirect("/to-file", "file:///etc/hostname");
        server.page("/holder", "<!doctype html><title>holder</title><iframe src='/to-file'></iframe>");
    });
}

TEST_P(LocalRedirectOnDesktop, IsRefusedAndTheWindowKeepsItsPageAndItsWebProcess)
{
    auto page = open_redirecting_page();
    ASSERT_TRUE(page);
    auto& server = page->server;
    auto& log = page->log;
    auto& window = page->window;
    const std::string own_host = "127.0.0.1:" + std::to_string(server.port());
    // A new web process would come without it.
    ASSERT_TRUE(eval(*window, "window.__kept = 'kept'; return true;").ok());

    // More times than the window reloads a page whose web process ended.
    const std::string refused = "refused a request of a local scheme (file)";
    for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
        ASSERT_TRUE(eval(*window, GetParam().load).ok()) << attempt;
        ASSERT_TRUE(wait_until([&] { return lines_with(log, refused) >= attempt || lines_with(log, "web process") > 0; }))
            << attempt << "\n" << all_lines(log);
        ASSERT_EQ(lines_with(log, "web process"), 0u) << attempt << "\n" << all_lines(log);
        EXPECT_TRUE(wait_value(*window, "return [location.pathname, window.__kept, document.readyState];", R"(["/top","kept","complete"])"))
            << attempt;
    }

    auto sent = server.requests();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), own_host + "/to-file"), 4) << all_lines(log);
    EXPECT_EQ(text_of(eval(*window, "return window.__kept;")), R"("kept")");
    EXPECT_EQ(window->url().value(), server.origin() + "/top");
    EXPECT_EQ(lines_with(log, "web process"), 0u) << all_lines(log);
    // The log names the scheme only.
    EXPECT_EQ(all_lines(log).find("hostname"), std::string::npos) << all_lines(log);
}

// A page that writes the engine's words on its own console stops nothing
// and adds no line to the log: only the engine's refusal counts.
TEST(LocalRedirectOnDesktopConsole, ThePagesOwnConsoleWordsAreNotARefusal)
{
    auto page = open_redirecting_page();
    ASSERT_TRUE(page);
    auto& log = page->log;
    auto& window = page->window;

    // The page's words come first, then a load the engine really refuses; the
    // engine's messages arrive in order, so a counted page line would show
    // before the real one.
    ASSERT_TRUE(eval(*window, "console.log('Not allowed to load local resource: file:///etc/hostname');"
                              "console.error('Not allowed to load local resource: file:///etc/passwd');"
                              "const image = new Image(); image.src = '/to-file?' + Math.random();"
                              "document.body.appendChild(image); return true;")
                    .ok());
    const std::string refused = "refused a request of a local scheme (file)";
    ASSERT_TRUE(wait_until([&] { return lines_with(log, refused) >= 1; })) << all_lines(log);
    EXPECT_EQ(lines_with(log, refused), 1u) << all_lines(log);
}

// A page that throws the engine's words (a script's message, not the
// console's) while a frame of its own origin loads: the frame loads, and the
// log has no line of it.
TEST(LocalRedirectOnDesktopConsole, APageThrowingTheEnginesWordsStopsNoFrame)
{
    auto page = open_redirecting_page();
    ASSERT_TRUE(page);
    auto& server = page->server;
    server.page("/slow", "<!doctype html><script>window.__loaded = 'slow';</script>");
    server.hold("/slow");
    ASSERT_TRUE(eval(*page->window, "const frame = document.createElement('iframe'); frame.id = 'slow'; frame.src = '/slow';"
                                    "document.body.appendChild(frame); return true;")
                    .ok());
    ASSERT_TRUE(wait_until([&] { return server.requested("127.0.0.1:" + std::to_string(server.port()) + "/slow"); }));

    // Timers run in order: once the second has run, the first one's throw
    // has reached the console.
    ASSERT_TRUE(eval(*page->window, "setTimeout(() => { throw 'Not allowed to load local resource: file:///etc/hostname'; });"
                                    "setTimeout(() => { window.__thrown = true; }); return true;")
                    .ok());
    ASSERT_TRUE(wait_value(*page->window, "return window.__thrown === true;", "true"));
    server.release();
    EXPECT_TRUE(wait_value(*page->window, "return document.getElementById('slow').contentWindow.__loaded || null;", R"("slow")"));
    EXPECT_EQ(lines_with(page->log, "refused a request of a local scheme"), 0u) << all_lines(page->log);
    EXPECT_EQ(lines_with(page->log, "web process"), 0u) << all_lines(page->log);
}

// Each way a page may load its own address that the server sends to a file,
// frames of an opaque origin (a sandboxed frame's) among them.
INSTANTIATE_TEST_SUITE_P(Loads, LocalRedirectOnDesktop,
    ::testing::Values(RedirectCase{"TopFrame", "location.href = '/to-file'; return true;"},
        RedirectCase{"SubFrame", "const frame = document.createElement('iframe'); frame.src = '/to-file';"
                                 "document.body.appendChild(frame); return true;"},
        RedirectCase{"SandboxedFrame", "const frame = document.createElement('iframe'); frame.setAttribute('sandbox', '');"
                                       "frame.src = '/to-file'; document.body.appendChild(frame); return true;"},
        RedirectCase{"ScriptSandboxedFrame", "const frame = document.createElement('iframe');"
                                             "frame.setAttribute('sandbox', 'allow-scripts'); frame.src = '/to-file';"
                                             "document.body.appendChild(frame); return true;"},
        RedirectCase{"SameOriginSandboxedFrame", "const frame = document.createElement('iframe');"
                                                 "frame.setAttribute('sandbox', 'allow-same-origin'); frame.src = '/to-file';"
                                                 "document.body.appendChild(frame); return true;"},
        RedirectCase{"FrameInASandboxedFrame", "const frame = document.createElement('iframe'); frame.setAttribute('sandbox', '');"
                                               "frame.src = '/holder'; document.body.appendChild(frame); return true;"},
        RedirectCase{"Image", "const image = new Image(); image.src = '/to-file?' + Math.random();"
                              "document.body.appendChild(image); return true;"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tovek::desktop
