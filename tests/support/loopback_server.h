#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovek::testing {

// One request as a loopback server received it.
struct ServedRequest {
    int connection = 0; // 1 for the first connection accepted, and so on
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::vector<std::string> header_order;      // names as sent, in order
    std::string body;
};

// An HTTP/1.1 server on 127.0.0.1 with a free port, one thread per
// connection, keep-alive by default. The handler gives the raw answer bytes;
// `hang` keeps the connection open without answering, `close` closes it.
class LoopbackServer {
public:
    using Handler = std::function<std::string(const ServedRequest&)>;
    static const std::string hang;
    static const std::string close;

    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return m_port; }
    int connections() const { return m_connections.load(); }
    std::vector<ServedRequest> requests() const;

    // A whole answer with a length; `body` sent as given.
    static std::string answer(int status, std::string_view body, std::string_view content_type = "application/json");
    // `reply` as given, then the connection closes (an answer cut short
    // ends there).
    static std::string then_close(std::string reply) { return reply + close; }

private:
    void accept_loop(std::stop_token stop);
    void serve(std::stop_token stop, int fd, int connection);

    Handler m_handler;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::vector<ServedRequest> m_requests;
    std::vector<std::jthread> m_workers;
    std::jthread m_acceptor;
};

} // namespace tovek::testing
