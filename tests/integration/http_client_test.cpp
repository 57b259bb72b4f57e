// The libcurl client against real loopback servers.
#include "session/http_client.h"
#include "support/wait_until.h"

#include "support/loopback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>

namespace tovek::session {
namespace {

using namespace std::chrono_literals;

// An in-process HTTP server on an ephemeral loopback port.
class LoopbackServer {
public:
    // Routes go in before the bind, so they are in place when the first request comes.
    explicit LoopbackServer(std::function<void(httplib::Server&)> routes)
    {
        routes(m_server);
        // Port 0 semantics: the system picks a free port, known before the listening thread
        // starts.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // A throwing constructor runs no destructor, so the server is stopped and its thread
        // joined here; a joinable std::thread left behind would end the program.
        if (!testing::wait_until([&] { return m_server.is_running(); })) {
            m_server.stop();
            m_thread.join();
            throw std::runtime_error("the loopback server did not start");
        }
    }
    ~LoopbackServer()
    {
        // Stop first: join would otherwise wait on a listen that never returns.
        m_server.stop();
        m_thread.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // `name` is kept as a pointer and must outlive the object; the tests pass literals.
    ScopedEnv(const char* name, const std::string& value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // Restores the earlier value, or removes the variable if there was none.
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Defaults: a 5 s time-out and an 8 MiB body cap (8 * 1024 * 1024 = 8,388,608 bytes).
HttpClientOptions options(std::chrono::milliseconds timeout = 5000ms, std::size_t max_body = 8 * 1024 * 1024)
{
    HttpClientOptions o;
    o.user_agent = "tovek-shell/0.2.1 (macos)";
    o.timeout = timeout;
    o.max_body_bytes = max_body;
    return o;
}

TEST(CurlClient, SendsMethodHeadersBodyAndUserAgent)
{
    std::string seen_agent, seen_type, seen_body, seen_method;
    LoopbackServer server([&](httplib::Server& s) {
        s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
            seen_agent = req.get_header_value("User-Agent");
            seen_type = req.get_header_value("Content-Type");
            seen_body = req.body;
            seen_method = req.method;
            res.status = 201;
            res.set_header("X-Answer", "yes");
            res.set_content(R"({"ok":true})", "application/json");
        });
    });
    auto client = make_http_client(options());
    // The fields are method, URL, headers and body, in that order.
    auto answer = client->send({"POST", server.origin() + "/echo", {{"Content-Type", "application/json"}}, R"({"a":1})"});
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, R"({"ok":true})");
    EXPECT_EQ(seen_agent, "tovek-shell/0.2.1 (macos)");
    EXPECT_EQ(seen_type, "application/json");
    EXPECT_EQ(seen_body, R"({"a":1})");
    EXPECT_EQ(seen_method, "POST");
    bool found = false;
    // The answer's headers are a list of pairs, searched for this one name and value.
    for (const auto& [name, value] : answer->headers)
        found = found || (name == "X-Answer" && value == "yes");
    EXPECT_TRUE(found);
}

TEST(CurlClient, NeverFollowsARedirect)
{
    std::atomic<int> target_hits = 0;
    LoopbackServer server([&](httplib::Server& s) {
        s.Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 307); });
        s.Post("/target", [&](const httplib::Request&, httplib::Response& res) {
            ++target_hits;
            res.set_content("{}", "application/json");
        });
    });
    auto answer = make_http_client(options())->send({"POST", server.origin() + "/moved", {}, "{}"});
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    // The 307 itself is the answer, and the target's counter shows no second request was made.
    EXPECT_EQ(answer->status, 307);
    EXPECT_EQ(target_hits.load(), 0);
}

// A server that holds every request until the test lets it answer (or the
// tests' wait bound passes), declared before the server so it outlives it.
struct HeldAnswer {
    // `released` lets the handler answer; `arrived` counts requests that reached it.
    std::atomic<bool> released{false};
    std::atomic<int> arrived{0};

    void install(httplib::Server& s)
    {
        s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            ++arrived;
            // Blocks the server's handler thread; the bound of wait_until ends it even if the test
            // never releases it.
            testing::wait_until([&] { return released.load(); });
            res.set_content("late", "text/plain");
        });
    }
};

TEST(CurlClient, TimesOutAStalledServer)
{
    // Declared before the server, so it is destroyed after the handler that refers to it.
    HeldAnswer held;
    LoopbackServer server([&](httplib::Server& s) { held.install(s); });
    auto answer = make_http_client(options(200ms))->send({"GET", server.origin() + "/slow", {}, ""});
    // Still held by the server: only the time-out can have ended the request.
    EXPECT_FALSE(held.released.load());
    // Released only after the check above, so the server can answer and shut down without waiting
    // out the bound.
    held.released = true;
    EXPECT_FALSE(answer.ok());
    // Exactly one arrival: the client did not retry after the time-out.
    EXPECT_EQ(held.arrived.load(), 1);
}

TEST(CurlClient, AStopRequestEndsARequestLongBeforeItsTimeOut)
{
    HeldAnswer held;
    LoopbackServer server([&](httplib::Server& s) { held.install(s); });
    std::stop_source stop;
    auto client = make_http_client(options(60'000ms));
    // The stop token travels in the request, and send runs on its own thread so the test can
    // request the stop meanwhile.
    HttpRequest request{"GET", server.origin() + "/slow", {}, "", stop.get_token()};
    auto answer = std::async(std::launch::async, [&] { return client->send(request); });
    // Stopping before the request reaches the server would not show that a request already
    // underway is ended.
    ASSERT_TRUE(testing::wait_until([&] { return held.arrived.load() > 0; })) << "the request to reach the server";
    stop.request_stop();
    // The server holds its answer meanwhile: only the stop can end the request.
    bool ended = testing::wait_until([&] { return answer.wait_for(0s) == std::future_status::ready; });
    held.released = true;
    ASSERT_TRUE(ended) << "the stopped request to end";
    auto result = answer.get();
    ASSERT_FALSE(result.ok());
    // A stopped request reports NoAnswer, like a server that never answered.
    EXPECT_EQ(result.error().fault, HttpFault::NoAnswer);
}

// The stop comes while the answer is on its way, and the answer then arrives
// at once: the server has acted on the request, so its answer is given, not
// "request stopped".
TEST(CurlClient, AnAnswerOnItsWayWhenTheStopComesIsTaken)
{
    const std::string body = R"({"deviceToken":"tvd_the_only_one_that_works_now"})";
    struct Case {
        const char* what;
        bool head_first; // the head and half the body before the stop
    };
    // The two cases differ in how much of the answer is already sent when the stop comes.
    for (const auto& c : std::vector<Case>{{"all of it after the stop", false}, {"the rest after the stop", true}}) {
        std::atomic<bool> released{false};
        std::atomic<bool> underway{false};
        LoopbackServer server([&](httplib::Server& s) {
            s.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
                // Nothing at all is sent until the release, which follows the stop at once.
                if (!c.head_first) {
                    underway = true;
                    testing::wait_until([&] { return released.load(); });
                    res.set_content(body, "application/json");
                    return;
                }
                // The first write is body.size() / 2 bytes (rounded down), the second the rest;
                // the stop arrives between them.
                res.set_content_provider(body.size(), "application/json", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                    if (!sink.write(body.data(), body.size() / 2))
                        return false;
                    underway = true;
                    testing::wait_until([&] { return released.load(); });
                    return sink.write(body.data() + body.size() / 2, body.size() - body.size() / 2);
                });
            });
        });
        std::stop_source stop;
        auto client = make_http_client(options(60'000ms));
        HttpRequest request{"POST", server.origin() + "/token", {}, "{}", stop.get_token()};
        auto answer = std::async(std::launch::async, [&] { return client->send(request); });
        ASSERT_TRUE(testing::wait_until([&] { return underway.load(); })) << c.what;
        stop.request_stop();
        // The release follows the stop at once, so the answer reaches the client just after the
        // stop.
        released = true;
        auto result = answer.get();
        // The client must keep an answer that arrives after the stop.
        ASSERT_TRUE(result.ok()) << c.what << ": " << result.error().text;
        EXPECT_EQ(result->status, 200) << c.what;
        EXPECT_EQ(result->body, body) << c.what;
    }
}

TEST(CurlClient, RefusesABodyPastTheCap)
{
    LoopbackServer server([](httplib::Server& s) {
        // 9 MiB is over the 8 MiB default cap of options().
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(9 * 1024 * 1024, 'x'), "text/plain"); });
        s.Get("/exact", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(4096, 'y'), "text/plain"); });
    });
    auto client = make_http_client(options());
    auto big = client->send({"GET", server.origin() + "/big", {}, ""});
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().fault, HttpFault::UnreadableAnswer);
    // The status of the answer that was refused is kept with the fault.
    EXPECT_EQ(big.error().status, 200);

    // The cap is 4096 and the /exact body is 4096 bytes: a body exactly at the cap is taken.
    auto capped = make_http_client(options(5000ms, 4096));
    auto exact = capped->send({"GET", server.origin() + "/exact", {}, ""});
    ASSERT_TRUE(exact.ok()) << exact.error().text;
    EXPECT_EQ(exact->body.size(), 4096u);
    auto over = capped->send({"GET", server.origin() + "/big", {}, ""});
    EXPECT_FALSE(over.ok());
}

// A status line with a body cut short is an answer that cannot be read, not a
// server that never answered: callers tell a refusal from an outage by it.
TEST(CurlClient, AnAnswerCutShortIsUnreadableAndKeepsItsStatus)
{
    testing::LoopbackServer server([](const testing::ServedRequest&) {
        // The head announces 100 bytes, fewer follow, then the connection closes.
        return testing::LoopbackServer::then_close("HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n{\"userId\":");
    });
    auto answer = make_http_client(options())->send({"GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, ""});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().fault, HttpFault::UnreadableAnswer);
    EXPECT_EQ(answer.error().status, 403);
}

TEST(CurlClient, AConnectionClosedBeforeTheStatusIsNoAnswer)
{
    // Closes without sending a byte, so no status line ever arrives.
    testing::LoopbackServer server([](const testing::ServedRequest&) { return testing::LoopbackServer::close; });
    auto answer = make_http_client(options())->send({"GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, ""});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().fault, HttpFault::NoAnswer);
}

TEST(CurlClient, ClosedPortIsNoAnswer)
{
    int port;
    {
        // The server ends with its scope, so nothing is expected to be listening on its port
        // afterwards.
        LoopbackServer server([](httplib::Server&) {});
        port = server.port();
    }
    auto answer = make_http_client(options())->send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().fault, HttpFault::NoAnswer);
}

TEST(CurlClient, GoesThroughTheProxyOfTheEnvironment)
{
    std::string proxied_target;
    LoopbackServer proxy([&](httplib::Server& s) {
        // The handler answers every request before routing, so the proxy needs no routes.
        s.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
            proxied_target = req.target;
            res.set_content("via proxy", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
    });
    ScopedEnv http_proxy("http_proxy", proxy.origin());
    // An empty no_proxy exempts no host from the proxy.
    ScopedEnv no_proxy("no_proxy", "");
    auto answer = make_http_client(options())->send({"GET", "http://cloud.invalid/api/health", {}, ""});
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(answer->body, "via proxy");
    // The absolute URL as the target shows the request was sent as a proxy request, not straight
    // to the host.
    EXPECT_EQ(proxied_target, "http://cloud.invalid/api/health");
}

TEST(CurlClient, ServesSeveralThreadsAtOnce)
{
    LoopbackServer server([](httplib::Server& s) {
        // The server answers with the number from the path, so each answer can be matched to its
        // request.
        s.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.matches[1].str(), "text/plain"); });
    });
    auto client = make_http_client(options());
    std::vector<std::thread> threads;
    std::atomic<int> good = 0;
    // 8 threads of 5 requests make 40; thread 3's fifth request asks for 3 * 10 + 4 = "34", so no
    // two requests share a number.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < 5; ++j) {
                auto n = std::to_string(i * 10 + j);
                auto answer = client->send({"GET", server.origin() + "/n/" + n, {}, ""});
                if (answer.ok() && answer->body == n)
                    ++good;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 40);
}

} // namespace
} // namespace tovek::session
