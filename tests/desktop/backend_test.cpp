// The GTK backend on its own, with a stand-in command handler: what a page
// can reach, what the web view reports and what the window does.
#include "harness.h"

#include "main/call_payload.h"
#include "calls/acl.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_print.h"
#include "platform/gtk/main_thread.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;

// Records every call that reaches the shell; "echo" answers its payload,
// "fail" rejects, "drop" never answers, "held" waits for the test to answer,
// anything else is unknown.
struct Calls {
    std::mutex mutex;
    std::vector<std::tuple<std::string, std::string, std::string, nlohmann::json>> seen; // label, name, url, payload
    std::vector<platform::Responder> held;
    // Calls the shell's entry has handed over and returned from.
    std::size_t calls_taken = 0;
    std::condition_variable taken;
    // Threads that answer calls later; joined first when the calls go.
    std::vector<std::jthread> answerers;

    // Pages of `origin` in the window labelled "main" may call the test commands.
    platform::ToolkitCallbacks callbacks(const std::string& origin)
    {
        platform::ToolkitCallbacks callbacks;
        callbacks.initialise = [origin](platform::App& app) {
            auto acl = std::make_shared<calls::Acl>();
            calls::PermissionManifest manifest;
            manifest.name = "test";
            manifest.permissions["allow-test"] = calls::Permission{"allow-test", {"echo", "ordered", "fail", "later", "drop", "held", "nope"}, {}};
            acl->add_manifest(manifest);
            calls::Capability capability{"test", {"main"}, {calls::ExecutionContext::remote(origin + "/*")}, {"test:allow-test"}};
            ASSERT_TRUE(acl->add_capability(capability).ok());
            app.manage<calls::Acl>(acl);
        };
        // The shell's own entry, with the test commands in place of the
        // command table: the permission check, then the arguments.
        callbacks.on_page_call = [this](platform::App& app, platform::PageCall page) {
            auto acl = app.try_state<calls::Acl>();
            if (!acl || !page.window || !acl->allows(page.name, page.window->label(), page.page_url, false)) {
                page.responder.reject("Command " + page.name + " not allowed by ACL");
                return;
            }
            auto raw = page.read_payload(shell::max_payload_bytes);
            auto payload = raw.ok() ? shell::read_call_payload(std::move(raw).value()) : Result<shell::CallArguments>(std::move(raw).take_error());
            if (!payload.ok()) {
                page.responder.reject("invalid args: " + payload.error());
                return;
            }
            // The test commands see the large strings inside the payload.
            for (const auto& [key, text] : payload->texts)
                payload->json[key] = std::string(text.view());
            platform::Invocation call{std::move(page.window), std::move(page.name), std::move(payload->json),
                std::move(page.page_url), std::move(page.responder), {}};
            if (!command(call))
                call.responder.reject("Command " + call.name + " not found");
            {
                std::lock_guard lock(mutex);
                ++calls_taken;
            }
            taken.notify_all();
        };
        return callbacks;
    }

    bool command(platform::Invocation& call)
    {
        {
            std::lock_guard lock(mutex);
            seen.emplace_back(call.window ? call.window->label() : "", call.name, call.page_url, call.payload);
        }
        if (call.name == "echo") {
            call.responder.resolve(call.payload.dump());
            return true;
        }
        if (call.name == "ordered") {
            call.responder.resolve(R"({"token":1,"user":2,"companyId":3,"expiresAt":4})");
            return true;
        }
        if (call.name == "fail") {
            call.responder.reject("Tlač sa nepodarila: nope");
            return true;
        }
        if (call.name == "later") {
            // Answered from another thread once the call has been taken, as
            // command tasks do; the thread is joined when the calls go.
            std::lock_guard lock(mutex);
            answerers.emplace_back([this, responder = call.responder, before = calls_taken]() mutable {
                {
                    std::unique_lock lock(mutex);
                    taken.wait_for(lock, wait_bound, [&] { return calls_taken > before; });
                }
                responder.resolve(R"({"late":true})");
            });
            return true;
        }
        if (call.name == "drop")
            return true; // taken, then let go without an answer
        if (call.name == "held") {
            std::lock_guard lock(mutex);
            held.push_back(call.responder); // the test answers it
            return true;
        }
        return false;
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

platform::WindowSpec spec_for(const std::string& label, const std::string& url)
{
    platform::WindowSpec spec;
    spec.label = label;
    spec.url = url;
    spec.title = "Test";
    spec.inner_size = {800, 600};
    spec.min_inner_size = {400, 300};
    return spec;
}

TEST(DesktopBackend, PageCallsReachTheShellAndGetItsAnswers)
{
    PageServer server;
    server.page("/app", "<!doctype html><title>app</title><p>app</p>");
    Calls calls;
    Backend backend(calls.callbacks(server.origin()));
    auto window = backend.open(spec_for("main", server.origin() + "/app?x=1"));
    ASSERT_TRUE(window);

    // A payload with a large string, nested values and unicode comes back whole.
    auto echoed = eval(*window, R"(
        const big = 'x'.repeat(3 * 1024 * 1024);
        const answer = await window.__TOVEK_INVOKE__('echo', { data: big, n: 7, nested: { a: [1, null, 'ž'] }, s: 'čšž' });
        return [answer.data.length, answer.n, answer.nested, answer.s];)");
    ASSERT_TRUE(echoed.ok()) << echoed.error();
    EXPECT_EQ(*echoed, R"([3145728,7,{"a":[1,null,"ž"]},"čšž"])");

    auto rejected = eval(*window, "try { await window.__TOVEK_INVOKE__('fail', {}); return 'resolved'; } catch (e) { return e; }");
    ASSERT_TRUE(rejected.ok()) << rejected.error();
    EXPECT_EQ(*rejected, R"("Tlač sa nepodarila: nope")");

    auto unknown = eval(*window, "try { await window.__TOVEK_INVOKE__('nope'); return 'resolved'; } catch (e) { return e; }");
    ASSERT_TRUE(unknown.ok()) << unknown.error();
    EXPECT_EQ(*unknown, R"("Command nope not found")");

    // The answer keeps the key order the shell wrote.
    auto ordered = eval(*window, "return Object.keys(await window.__TOVEK_INVOKE__('ordered'));");
    ASSERT_TRUE(ordered.ok()) << ordered.error();
    EXPECT_EQ(*ordered, R"(["token","user","companyId","expiresAt"])");

    // A call the shell lets go unanswered still settles the page's promise.
    auto dropped = eval(*window, "try { await window.__TOVEK_INVOKE__('drop'); return 'resolved'; } catch (e) { return e; }");
    ASSERT_TRUE(dropped.ok()) << dropped.error();
    EXPECT_EQ(*dropped, R"("the shell dropped the call without an answer")");

    auto late = eval(*window, "return await window.__TOVEK_INVOKE__('later');");
    ASSERT_TRUE(late.ok()) << late.error();
    EXPECT_EQ(*late, R"({"late":true})");

    std::lock_guard lock(calls.mutex);
    ASSERT_FALSE(calls.seen.empty());
    EXPECT_EQ(std::get<0>(calls.seen[0]), "main");
    EXPECT_EQ(std::get<2>(calls.seen[0]), server.origin() + "/app?x=1");
    EXPECT_EQ(std::get<3>(calls.seen[0])["data"].get<std::string>().size(), 3u * 1024 * 1024);
}

TEST(DesktopBackend, FramesOfAnotherOriginCannotReachTheHandler)
{
    PageServer server;
    server.page("/top", "<!doctype html><title>top</title><iframe id=f src='" + server.other_origin() + "/frame'></iframe>");
    // The frame tries every road it has: the page function (absent in frames),
    // the handler objects (absent outside the isolated world), the events the
    // page's own function sends to the relay (another origin may not dispatch
    // on the top window) and a call posted to the top window.
    server.page("/frame", R"(<!doctype html><script>
        const tried = [];
        tried.push(typeof window.__TOVEK_INVOKE__);
        tried.push(typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovekInvoke));
        try {
          for (const detail of [1, 'echo', '{"from":"frame"}'])
            parent.dispatchEvent(new CustomEvent('__tovekCall', { detail }));
          tried.push('dispatched');
        } catch (error) {
          tried.push(error.name);
        }
        parent.postMessage({ __tovekCall: 1, cmd: 'echo', payload: { from: 'frame' } }, '*');
        parent.postMessage({ frameTried: tried }, '*');
        </script>)");
    Calls calls;
    Backend backend(calls.callbacks(server.origin()));
    auto window = backend.open(spec_for("main", server.origin() + "/top"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_value(*window, R"(
        return await new Promise((resolve) => {
          window.addEventListener('message', (e) => { if (e.data && e.data.frameTried) resolve(e.data.frameTried); });
          document.getElementById('f').src = document.getElementById('f').src;
        });)", R"(["undefined","undefined","SecurityError"])"));
    // The frame posted its call before the message just seen, so the relay
    // has already dropped it or passed it on; the top frame's own call below
    // comes after it and is the only one the shell sees.
    // The top frame's own calls still go through, with its own address.
    auto own = eval(*window, "return await window.__TOVEK_INVOKE__('echo', { from: 'top' });");
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_EQ(*own, R"({"from":"top"})");
    std::lock_guard lock(calls.mutex);
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_EQ(std::get<2>(calls.seen[0]), server.origin() + "/top");
}

// A call still in flight when its window closes: answering it later, from
// another thread, touches nothing that has gone.
TEST(DesktopBackend, AnswerForAClosedWindowIsHarmless)
{
    PageServer server;
    server.page("/app", "<!doctype html><title>app</title>");
    Calls calls;
    Backend backend(calls.callbacks(server.origin()));
    auto keep = backend.open(spec_for("keep", server.origin() + "/app")); // the loop goes on
    ASSERT_TRUE(keep);
    auto window = backend.open(spec_for("main", server.origin() + "/app"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(eval(*window, "window.__TOVEK_INVOKE__('held', {}).catch(() => {}); return true;").ok());
    ASSERT_TRUE(wait_until([&] { std::lock_guard lock(calls.mutex); return calls.held.size() == 1; }));

    ASSERT_TRUE(window->close().ok());
    EXPECT_TRUE(window->is_closed());
    std::vector<platform::Responder> held;
    {
        std::lock_guard lock(calls.mutex);
        held.swap(calls.held);
    }
    std::thread([&held] { held[0].resolve(R"({"late":true})"); }).join();
    held.clear();

    // The event loop has run the answer and goes on serving.
    EXPECT_EQ(eval(*keep, "return 1 + 1;").value(), "2");
    EXPECT_EQ(backend.stop(0), 0);
}

} // namespace
} // namespace tovek::desktop

namespace tovek::desktop {
namespace {

TEST(DesktopBackend, PermissionCheckSeesTheRealPageAndWindow)
{
    PageServer server;
    server.page("/app", "<!doctype html><title>app</title>");
    Calls calls;
    Backend backend(calls.callbacks(server.origin()));
    const std::string call = "try { return await window.__TOVEK_INVOKE__('echo', {}); } catch (e) { return e; }";

    // The same command from the granted origin in another window, and from
    // another origin in the granted window.
    auto other_window = backend.open(spec_for("other", server.origin() + "/app"));
    ASSERT_TRUE(other_window);
    EXPECT_EQ(eval(*other_window, call).value(), R"("Command echo not allowed by ACL")");
    auto other_origin = backend.open(spec_for("main", server.other_origin() + "/app"));
    ASSERT_TRUE(other_origin);
    EXPECT_EQ(eval(*other_origin, call).value(), R"("Command echo not allowed by ACL")");
    EXPECT_EQ(calls.count(), 0u);

    // Navigating the window to the granted origin grants the call.
    ASSERT_TRUE(other_origin->load_url(server.origin() + "/app").ok());
    ASSERT_TRUE(wait_value(*other_origin, "return location.origin;", "\"" + server.origin() + "\""));
    ASSERT_TRUE(wait_loaded(*other_origin));
    EXPECT_EQ(eval(*other_origin, call).value(), "{}");
}

} // namespace
} // namespace tovek::desktop
