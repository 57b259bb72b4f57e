// Hostile page calls against the real engine and the shell's own entry for
// page calls: each is refused cleanly and the shell answers the next call.
#include "harness.h"

#include "main/dispatcher.h"
#include "main/permissions.h"
#include "main/window_wiring.h"
#include "prefs/prefs.h"
#include "session/session.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tovek::desktop {
namespace {

class PageCallsOnDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.page("/", "<!doctype html><title>cloud</title><p>Tlačová zostava</p>");
        platform::ToolkitCallbacks callbacks;
        callbacks.initialise = [origin = m_server.origin()](platform::App& app) {
            app.manage(std::make_shared<session::SessionState>(nullptr));
            app.manage(std::make_shared<prefs::PrefsState>());
            shell::register_permission_set(app, *shell::build_permission_set(origin));
            shell::register_window_wiring(app);
        };
        // Counts how deep page calls nest inside each other on the event loop.
        callbacks.on_page_call = [this](platform::App& app, platform::PageCall call) {
            int depth = ++m_depth;
            int deepest = m_deepest.load();
            while (depth > deepest && !m_deepest.compare_exchange_weak(deepest, depth)) {
            }
            shell::handle_page_call(app, std::move(call));
            --m_depth;
        };
        m_backend = std::make_unique<Backend>(std::move(callbacks), testing::config_with_cloud(m_server.origin()));
        platform::WindowSpec spec;
        spec.label = "main";
        spec.url = m_server.origin() + "/";
        spec.title = "Tovek";
        spec.inner_size = {800, 600};
        m_window = m_backend->open(spec);
        ASSERT_TRUE(m_window);
    }

    PageServer m_server;
    std::atomic<int> m_depth{0};
    std::atomic<int> m_deepest{0};
    std::unique_ptr<Backend> m_backend;
    std::shared_ptr<gtk::GtkShellWindow> m_window;
};

struct HostileCall {
    const char* name;
    const char* call;     // the body that makes the call; `call` is the page's function
    const char* rejected; // the JSON of the rejection text
};

// Each body ends in `return call(...)`; the page's function may be replaced
// or fed odd values, as a hostile page would.
const HostileCall hostile_calls[] = {
    {"cyclic object", "const a = { name: 'a' }; a.self = a; return call('save_file', a);",
        R"("JSON.stringify cannot serialize cyclic structures.")"},
    {"10,000-deep nesting", "let o = {}; for (let i = 0; i < 10000; i++) o = { a: o }; return call('save_file', o);",
        R"("invalid args for command `save_file`: the arguments nest deeper than 64 levels at byte 321")"},
    {"lone surrogate", "return call('save_file', { name: '\\uD800', mime: 'text/plain', data: '' });",
        R"("invalid args for command `save_file`: invalid JSON at byte 16")"},
    {"lone surrogate in a large string", "return call('save_file', { name: 'a', mime: 'b', data: 'A'.repeat(70000) + '\\uDC00' });",
        R"("invalid args for command `save_file`: invalid JSON at byte 70037")"},
    // Read only up to the NUL, the text would be valid base64 and a save
    // panel would open instead.
    {"NUL inside a large ASCII string", "return call('save_file', { name: 'a', mime: 'b', data: 'A'.repeat(70000) + '\\u0000' + 'A==' });",
        R"("Neplatné dáta súboru (base64).")"},
    {"large non-ASCII string", "return call('save_file', { name: 'a', mime: 'b', data: 'ž'.repeat(70000) });",
        R"("Neplatné dáta súboru (base64).")"},
    {"64 MB string to a command the window may not call", "return call('replica_retry', { data: 'x'.repeat(64 * 1024 * 1024) });",
        R"("Command replica_retry not allowed by ACL")"},
    {"64 MB device token", "return call('store_session', { deviceToken: 'tvd_' + 'a'.repeat(64 * 1024 * 1024) });",
        R"("Neplatný tvar tokenu zariadenia.")"},
    {"NUL in the command name", "return call('get_session\\u0000junk');", R"("Command get_session\u0000junk not allowed by ACL")"},
    {"unknown command", "return call('nope_nope_nope', {});", R"("Command nope_nope_nope not allowed by ACL")"},
    {"a command name of 17 bytes", "return call('get_session_extra', {});", R"("Command get_session_extra not allowed by ACL")"},
    {"a number as the command name", "return call(42, {});", R"("Command 42 not allowed by ACL")"},
    {"a number where a text belongs", "return call('save_file', { name: 1, mime: 'a', data: '' });",
        R"("invalid args `name` for command `save_file`: invalid type: integer, expected a string")"},
    {"a text as the arguments", "return call('save_file', 'text');", R"("command save_file missing required key name")"},
};

TEST_F(PageCallsOnDesktop, HostileCallsAreRefusedAndTheShellAnswersTheNext)
{
    for (const auto& hostile : hostile_calls) {
        SCOPED_TRACE(hostile.name);
        auto outcome = eval(*m_window, std::string("const call = window.__TOVEK_INVOKE__; try { await (async () => { ") + hostile.call
                + " })(); return 'resolved'; } catch (e) { return e; }");
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(*outcome, hostile.rejected);
        auto next = eval(*m_window, "return await window.__TOVEK_INVOKE__('get_session');");
        ASSERT_TRUE(next.ok()) << next.error();
        EXPECT_EQ(*next, "null");
    }
}

TEST_F(PageCallsOnDesktop, APrintRunsAfterThePageCallHandlerReturned)
{
    testing::TempDir out;
    auto pdf = out.path() / "page.pdf";
    ASSERT_TRUE(print_to_pdf_file(m_backend->app(), pdf));
    // Calls that arrive while the print waits for its job are answered, and
    // none of them runs inside another call's handler.
    // The page keeps the answers; the test reads them once the prints are
    // done (a script evaluated while the engine prints may lose its result).
    auto started = eval(*m_window, R"(
        const call = window.__TOVEK_INVOKE__;
        Promise.all([call('print_page'), call('get_session'), call('get_session'), call('print_page'), call('get_session')])
          .then((answers) => { window.answers = JSON.stringify(answers); }, (error) => { window.answers = String(error); });
        return true;)");
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(wait_value(*m_window, "return window.answers;", R"("[{},null,null,{},null]")"));
    EXPECT_EQ(m_deepest.load(), 1);
    auto text = command_output("pdftotext '" + pdf.string() + "' -");
    EXPECT_NE(text.find("zostava"), std::string::npos) << text;
}

} // namespace
} // namespace tovek::desktop
