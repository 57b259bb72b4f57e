#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tovek::testing {
namespace {

// ASCII-only lowercasing for header-map keys, so lookups such as "content-length" match any
// capitalisation the client sends.
std::string lower(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Waits up to 50 ms for input so a stop is seen quickly; false on stop.
bool wait_readable(int fd, const std::stop_token& stop)
{
    // Timeouts and EINTR just poll again. Any other poll error returns false, which ends the
    // caller's loop just as a stop does.
    while (!stop.stop_requested()) {
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, 50);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

} // namespace

const std::string LoopbackServer::hang = "\x01hang";
const std::string LoopbackServer::close = "\x01close";

LoopbackServer::LoopbackServer(Handler handler)
    : m_handler(std::move(handler))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 asks the kernel for a free port; getsockname then reads the chosen one back into
    // `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_listener, 64) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("loopback server could not listen");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
}

LoopbackServer::~LoopbackServer()
{
    // The acceptor must be joined first; otherwise it could push a new worker after the swap
    // below.
    m_acceptor.request_stop();
    m_acceptor.join();
    std::vector<std::jthread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    // Destroying a jthread requests its stop and joins it. This happens outside the lock, since
    // workers take m_mutex to record requests.
    workers.clear(); // stops and joins each
    ::close(m_listener);
}

std::vector<ServedRequest> LoopbackServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::string LoopbackServer::answer(int status, std::string_view body, std::string_view content_type)
{
    // The reason phrase is a fixed placeholder. Content-Length is always sent, so the client can
    // keep the connection for another request.
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!content_type.empty())
        text += "Content-Type: " + std::string(content_type) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

void LoopbackServer::accept_loop(std::stop_token stop)
{
    while (wait_readable(m_listener, stop)) {
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Connections are numbered from 1, and each request records its number, so a test can tell
        // whether a client reused a connection.
        int connection = ++m_connections;
        std::lock_guard lock(m_mutex);
        m_workers.emplace_back([this, fd, connection](std::stop_token worker_stop) {
            serve(worker_stop, fd, connection);
            ::close(fd);
        });
    }
}

void LoopbackServer::serve(std::stop_token stop, int fd, int connection)
{
    std::string buffer;
    auto fill = [&]() {
        if (!wait_readable(fd, stop))
            return false;
        char chunk[8192];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    for (;;) {
        std::size_t end;
        // Reads until the blank line that ends the head. If the peer closes or a stop arrives
        // first, the worker returns and its fd is closed.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return;
        ServedRequest request;
        request.connection = connection;
        std::string head = buffer.substr(0, end);
        // Any bytes past the head stay buffered, whether the body or a pipelined next request.
        buffer.erase(0, end + 4);
        auto line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto space = first.find(' ');
        // For "GET /a HTTP/1.1": space = 3 and second_space = 6, so the target is substr(4, 2),
        // which is "/a".
        auto second_space = first.find(' ', space + 1);
        request.method = first.substr(0, space);
        request.target = first.substr(space + 1, second_space - space - 1);
        std::size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
        while (position < head.size()) {
            auto next = head.find("\r\n", position);
            if (next == std::string::npos)
                next = head.size();
            auto line = head.substr(position, next - position);
            auto colon = line.find(':');
            auto name = line.substr(0, colon);
            // A line without a colon is kept as a name with an empty value. A repeated name
            // overwrites the earlier value in `headers`, while header_order keeps every
            // occurrence.
            auto value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            request.header_order.push_back(name);
            request.headers[lower(name)] = value;
            position = next + 2;
        }
        std::size_t length = 0;
        // With no Content-Length the body is empty. Chunked bodies are not decoded.
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
            length = std::stoul(it->second);
        while (buffer.size() < length)
            if (!fill())
                return;
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the handler runs, so requests() shows it even when the reply is to
            // hang.
            m_requests.push_back(request);
        }
        auto reply = m_handler(request);
        if (reply == hang) {
            // Discards further input without ever replying, until a stop or the peer closes.
            while (!stop.stop_requested() && fill()) {
            }
            return;
        }
        if (reply == close)
            return;
        // The strict size check leaves a reply equal to the close marker to the branch above.
        // Appending the marker to answer() output sends the reply and then closes the connection.
        bool close_after = reply.size() > close.size() && reply.ends_with(close);
        if (close_after)
            reply.resize(reply.size() - close.size());
        std::string_view rest = reply;
        while (!rest.empty()) {
            // MSG_NOSIGNAL stops a peer that has already gone from raising SIGPIPE; a failed send
            // ends the connection.
            ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        if (close_after)
            return;
    }
}

} // namespace tovek::testing
