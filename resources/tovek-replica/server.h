#pragma once

#include "service.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

// The loopback HTTP face of tovek-replica: the shell's hello and actions under
// /api/replica/, the page API under /api/local/, and the content folder's
// pages. Only requests addressed to "127.0.0.1:<port>" are served.
//
// One event loop reads and writes every connection, so a client that sends
// slowly holds a descriptor and a small buffer, never a thread. Work on the
// store runs on a pool of workers once a request has arrived whole and its
// credentials were checked from its head; an action that answers from memory
// ("status") is answered on the loop, so it never waits for a busy worker.
namespace tovek::replica {

struct Page {
    std::string content;
    std::string type;
};

// Reads the regular files at the top of the content folder into memory, so
// no request path ever reaches the file system. Each file is opened without
// following a link and checked to be a regular file once open; links,
// folders, devices and names starting with "." are never read.
// "index.html" is required.
Result<std::map<std::string, Page>> load_pages(const std::filesystem::path& content_root);

struct ServerLimits {
    // The whole request head, from the connection or from the previous
    // answer, must arrive within this time.
    std::chrono::milliseconds head_deadline{5000};
    // A connection kept alive with no new request is closed after this time.
    std::chrono::milliseconds idle_deadline{5000};
    // The body, once its head was accepted, must arrive within this time.
    std::chrono::milliseconds body_deadline{10000};
    // An answer that the client does not take is dropped after this time.
    std::chrono::milliseconds write_deadline{10000};
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_body_bytes = tovek::replica::max_body_bytes;
    // Connections open at once; past it the oldest one still waiting for its
    // request head makes room.
    std::size_t max_connections = 2048;
    std::size_t workers = 16;
};

class Server {
public:
    Server(Replica& replica, const Key32& secret, std::map<std::string, Page> pages, ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 at `port` (0: a free port) and gives the bound port.
    Result<std::uint16_t> bind(std::uint16_t port);
    // Serves until stop(); call on a thread of its own. Returns once every
    // connection is closed and no request is being worked on.
    void serve();
    // Any thread, any time after construction, also before serve() started:
    // stops accepting, closes every connection that is not being worked on,
    // and lets the requests in flight finish and answer.
    void stop();

    // The event loop, its connections and its workers (in server.cpp).
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// A request head as a connection reads it: same parser, same limits. For the
// fuzz target and tests; none when the head is malformed or too large.
struct RequestHead {
    std::string method;
    std::string target;
    std::size_t host_count = 0;
    std::string host;
    bool keep_alive = false;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
};
std::optional<RequestHead> read_request_head(std::string_view bytes, const ServerLimits& limits = {});

} // namespace tovek::replica
