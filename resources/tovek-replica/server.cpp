#include "server.h"

#include "common/posix_io.h"
#include "protocol/proof.h"
#include "protocol/wire.h"
#include "pdf.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <list>

namespace tovek::replica {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t max_page_bytes = 4 * 1024 * 1024;
constexpr int listen_backlog = 256;
// Requests one connection may carry; the answers announce it.
constexpr int max_requests_per_connection = 5;
// After an answer that ends the connection, what the client still sends is
// read and dropped (so the answer is not lost to a reset), within bounds.
constexpr std::size_t max_drain_bytes = 1024 * 1024;
constexpr std::chrono::milliseconds drain_deadline{1000};
// While stopping, an answer finished by a worker gets this long to go out.
constexpr std::chrono::milliseconds stopping_write_deadline{500};
constexpr std::chrono::milliseconds accept_retry_delay{100};
// Room for a usual request head, taken once per connection, so a head
// arrives with one read instead of a first small read and a second one.
constexpr std::size_t first_read_bytes = 4096;

using DeadlineClock = std::chrono::steady_clock;
constexpr DeadlineClock::time_point no_deadline = DeadlineClock::time_point::max();

constexpr std::string_view page_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// An answer ready to be written.
struct Reply {
    int status = 200;
    std::string type; // none: no Content-Type
    std::string body;
    bool page = false; // a page of the content folder carries its policies
};

Reply json_reply(const Answer& answer)
{
    return Reply{answer.status, "application/json", answer.body.dump(), false};
}

Reply empty_reply(int status)
{
    return Reply{status, {}, {}, false};
}

// The head of an answer, its headers in name order.
std::string answer_head(const Reply& reply, bool keep_alive)
{
    auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nCache-Control: no-store\r\n", reply.status,
        std::string_view(reason.data(), reason.size()));
    if (!keep_alive)
        head += "Connection: close\r\n";
    head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    if (reply.page)
        head += fmt::format("Content-Security-Policy: {}\r\n", page_policy);
    if (!reply.type.empty())
        head += fmt::format("Content-Type: {}\r\n", reply.type);
    if (keep_alive)
        head += fmt::format("Keep-Alive: timeout=5, max={}\r\n", max_requests_per_connection);
    if (reply.page)
        head += "Referrer-Policy: no-referrer\r\n";
    head += "X-Content-Type-Options: nosniff\r\n\r\n";
    return head;
}

std::string content_type(std::string_view name)
{
    auto dot = name.rfind('.');
    auto ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (ext == ".html")
        return "text/html; charset=utf-8";
    if (ext == ".js")
        return "text/javascript; charset=utf-8";
    if (ext == ".css")
        return "text/css; charset=utf-8";
    if (ext == ".svg")
        return "image/svg+xml";
    if (ext == ".png")
        return "image/png";
    return "application/octet-stream";
}

std::string_view view(beast::string_view text)
{
    return {text.data(), text.size()};
}

// The one value of a header that must appear exactly once; none otherwise.
std::optional<std::string_view> single_field(const http::request_header<>& head, http::field name)
{
    if (head.count(name) != 1)
        return std::nullopt;
    return view(head.find(name)->value());
}

std::optional<std::string_view> single_field(const http::request_header<>& head, std::string_view name)
{
    beast::string_view key(name.data(), name.size());
    if (head.count(key) != 1)
        return std::nullopt;
    return view(head.find(key)->value());
}

// "Authorization: Bearer <token>", one header, the token compared in constant time.
bool bearer_matches(const http::request_header<>& head, const std::string& token)
{
    constexpr std::string_view scheme = "Bearer ";
    auto header = single_field(head, http::field::authorization);
    if (!header || !header->starts_with(scheme))
        return false;
    return constant_time_equal(header->substr(scheme.size()), token);
}

bool document_id_shape(std::string_view id)
{
    if (id.size() != 36)
        return false;
    for (char c : id) {
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

bool action_name_shape(std::string_view name)
{
    if (name.empty() || name.size() > 32)
        return false;
    for (char c : name) {
        if (c < 'a' || c > 'z')
            return false;
    }
    return true;
}

// The head is bounded here; the body's bound is set once the head has been
// checked, so a request without credentials is refused for that, whatever
// length it announces.
void configure(http::request_parser<http::string_body>& parser, const ServerLimits& limits)
{
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

} // namespace

Result<std::map<std::string, Page>> load_pages(const std::filesystem::path& content_root)
{
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(content_root.c_str()), ::closedir);
    if (!listing)
        return make_error("the content folder cannot be read");
    std::map<std::string, Page> pages;
    std::size_t total = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        // Hidden files (and "." and "..") are never pages.
        if (name.starts_with('.'))
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        // Opened without following a link: an entry swapped for one after
        // the check above fails the start instead of being read.
        auto content = read_whole_file(content_root / name, max_page_bytes - total, FollowLinks::No);
        if (!content.ok())
            return make_error("the content folder cannot be read");
        total += content->size();
        pages["/" + name] = Page{std::move(content).value(), content_type(name)};
    }
    if (!pages.contains("/index.html"))
        return make_error("the content folder has no index.html");
    return pages;
}

std::optional<RequestHead> read_request_head(std::string_view bytes, const ServerLimits& limits)
{
    http::request_parser<http::string_body> parser;
    configure(parser, limits);
    parser.eager(false);
    error_code ec;
    std::size_t used = 0;
    while (!parser.is_header_done() && used < bytes.size()) {
        auto taken = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        if (ec == http::error::need_more)
            return std::nullopt;
        if (ec)
            return std::nullopt;
        used += taken;
        if (taken == 0)
            break;
    }
    if (!parser.is_header_done())
        return std::nullopt;
    const auto& head = parser.get();
    RequestHead out;
    out.method = std::string(view(head.method_string()));
    out.target = std::string(view(head.target()));
    out.host_count = head.count(http::field::host);
    if (out.host_count > 0)
        out.host = std::string(view(head.find(http::field::host)->value()));
    out.keep_alive = head.keep_alive();
    if (auto length = parser.content_length())
        out.content_length = *length;
    out.chunked = parser.chunked();
    return out;
}

class Connection;

struct Server::Impl {
    Impl(Replica& replica, const Key32& secret, std::map<std::string, Page> pages, ServerLimits limits)
        : replica(replica)
        , secret_hex(to_hex(secret))
        , secret(secret)
        , pages(std::move(pages))
        , limits(limits)
        , workers(limits.workers)
    {
        // Every connection costs a descriptor; leave room for the database,
        // its journal and the cloud connections.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            this->limits.max_connections = std::min<std::size_t>(this->limits.max_connections, files.rlim_cur > 128 ? files.rlim_cur - 64 : 64);
    }

    ~Impl()
    {
        sodium_memzero(secret.data(), secret.size());
        sodium_memzero(secret_hex.data(), secret_hex.size());
    }

    // What a request is for, decided from its head alone.
    enum class Handler { Hello, Page, UnknownApi, ActionAtOnce, Action, Documents, Document, DocumentPdf, Outbox, Record };
    struct Route {
        Handler handler = Handler::Page;
        std::string path;
        std::string query; // raw, still percent-encoded, without "?"
        std::string argument; // the action's name or the document's id
        bool head_only = false;
    };

    std::variant<Route, Reply> route(const http::request_header<>& head) const;
    // On the event loop: answers that need no store.
    Reply answer_here(const Route& route) const;
    // On a worker, or on the event loop for an action that answers at once:
    // answers from the store. Never throws.
    Reply answer_from_store(const Route& route, const std::string& body) noexcept;
    Reply answer_from_store_unguarded(const Route& route, const std::string& body);

    void accept();
    void adopt(tcp::socket socket);
    void make_room();
    void stop_here();
    // Every connection's deadline is watched by one timer, set for the
    // earliest one: a connection that moves its deadline later costs
    // nothing, so a request costs no timer changes, and the timer wakes the
    // loop only when a deadline may have passed.
    void watch(DeadlineClock::time_point deadline);
    void close_late_connections();
    void stop_watching();
    bool any_open() const
    {
        return std::any_of(connections.begin(), connections.end(), [](const auto& weak) { return !weak.expired(); });
    }

    Replica& replica;
    std::string secret_hex;
    Key32 secret;
    std::map<std::string, Page> pages;
    ServerLimits limits;
    std::uint16_t port = 0;

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    asio::steady_timer deadlines{io};
    DeadlineClock::time_point deadlines_at = no_deadline;
    asio::thread_pool workers;
    // Touched on the event loop only.
    bool stopping = false;
    std::list<std::weak_ptr<Connection>> connections;
};

// One client connection, driven by the event loop: head (with its deadline),
// the decision from the head, the body (bounded, with its deadline), the
// answer, then the next request or the end.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Impl = Server::Impl;

    Connection(Impl& server, tcp::socket socket)
        : m_server(server)
        , m_socket(std::move(socket))
        , m_buffer(server.limits.max_head_bytes + 4096)
    {
        m_buffer.reserve(std::min(first_read_bytes, server.limits.max_head_bytes + 4096));
    }

    void start(std::list<std::weak_ptr<Connection>>::iterator place)
    {
        m_place = place;
        read_head();
    }

    bool waiting_for_head() const { return m_state == State::Head; }
    bool working() const { return m_state == State::Working; }
    // While a worker answers, the connection has no deadline of its own.
    DeadlineClock::time_point deadline() const
    {
        return m_state == State::Working || m_state == State::Closed ? no_deadline : m_deadline;
    }

    // Ends the connection; its pending reads and writes complete as aborted.
    void close()
    {
        if (m_state == State::Closed)
            return;
        m_state = State::Closed;
        error_code ignored;
        m_socket.close(ignored);
        m_server.connections.erase(m_place);
        if (m_server.stopping && !m_server.any_open())
            m_server.stop_watching();
    }

private:
    enum class State { Head, Body, Working, Writing, Draining, Closed };

    void read_head()
    {
        m_state = State::Head;
        m_parser.emplace();
        configure(*m_parser, m_server.limits);
        expire_after(m_served == 0 ? m_server.limits.head_deadline : m_server.limits.idle_deadline);
        http::async_read_header(m_socket, m_buffer, *m_parser,
            [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(error_code ec)
    {
        if (m_state == State::Closed || m_server.stopping)
            return close();
        if (ec)
            return refuse_malformed(ec);
        const auto& head = m_parser->get();
        m_keep_alive = head.keep_alive();
        auto decision = m_server.route(head);
        if (auto* refused = std::get_if<Reply>(&decision)) {
            // Refused from its head: the body, if any, is never read.
            m_keep_alive = false;
            return write(std::move(*refused));
        }
        m_route = std::move(std::get<Impl::Route>(decision));
        if (m_parser->is_done())
            return dispatch();
        // However it is framed, the body is bounded while it arrives.
        auto length = m_parser->content_length();
        if (length && *length > m_server.limits.max_body_bytes)
            return refuse_malformed(http::error::body_limit);
        m_parser->body_limit(m_server.limits.max_body_bytes);
        m_state = State::Body;
        expire_after(m_server.limits.body_deadline);
        if (!length || m_buffer.size() < *length) {
            // A client that writes its body apart from its head waits, under
            // Nagle's algorithm, for the head's acknowledgement, which the
            // kernel would delay (up to 40 ms) since no answer goes out yet:
            // acknowledge it at once.
            int yes = 1;
            ::setsockopt(m_socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
        }
        if (auto expect = single_field(head, http::field::expect); expect && beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue")) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(m_socket, asio::buffer(go_on.data(), go_on.size()),
                [self = shared_from_this()](error_code ec, std::size_t) {
                    if (ec || self->m_state == State::Closed)
                        return self->close();
                    self->read_body();
                });
            return;
        }
        read_body();
    }

    void read_body()
    {
        http::async_read(m_socket, m_buffer, *m_parser, [self = shared_from_this()](error_code ec, std::size_t) {
            if (self->m_state == State::Closed || self->m_server.stopping)
                return self->close();
            if (ec)
                return self->refuse_malformed(ec);
            self->dispatch();
        });
    }

    // A head or body that broke the rules gets a bare answer and the end of
    // the connection; a client that went away or ran out of time gets nothing.
    void refuse_malformed(error_code ec)
    {
        m_keep_alive = false;
        if (ec == http::error::body_limit)
            return write(empty_reply(413));
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return write(empty_reply(431));
        if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream
            && ec != http::error::partial_message)
            return write(empty_reply(400));
        close();
    }

    void dispatch()
    {
        std::string body = std::move(m_parser->get().body());
        m_parser.reset();
        switch (m_route.handler) {
        case Impl::Handler::Hello:
        case Impl::Handler::Page:
        case Impl::Handler::UnknownApi:
            return write(m_server.answer_here(m_route));
        case Impl::Handler::ActionAtOnce:
            // Answered from memory: a hand-over to a worker and back would
            // cost more than the answer itself.
            return write(m_server.answer_from_store(m_route, body));
        default:
            break;
        }
        m_state = State::Working;
        // The worker holds the event loop open until its answer is posted
        // back, so a stop waits for requests in flight to finish.
        asio::post(m_server.workers,
            [self = shared_from_this(), body = std::move(body), work = asio::make_work_guard(m_server.io)]() mutable {
                Reply reply = self->m_server.answer_from_store(self->m_route, body);
                auto& io = self->m_server.io;
                asio::post(io, [self = std::move(self), reply = std::move(reply)]() mutable {
                    if (self->m_state == State::Closed)
                        return;
                    self->write(std::move(reply));
                });
            });
    }

    void write(Reply reply)
    {
        ++m_served;
        bool keep_alive = m_keep_alive && m_served < max_requests_per_connection && !m_server.stopping;
        m_state = State::Writing;
        m_reply = std::move(reply);
        m_reply_head = answer_head(m_reply, keep_alive);
        if (m_route.head_only)
            m_reply.body.clear();
        expire_after(m_server.stopping ? stopping_write_deadline : m_server.limits.write_deadline);
        std::array buffers{asio::buffer(m_reply_head), asio::buffer(m_reply.body)};
        asio::async_write(m_socket, buffers, [self = shared_from_this(), keep_alive](error_code ec, std::size_t) {
            self->m_reply = {};
            self->m_route = {};
            if (ec || self->m_state == State::Closed || self->m_server.stopping)
                return self->close();
            if (keep_alive)
                return self->read_head();
            self->drain();
        });
    }

    // What the connection waits for next must happen within `limit`.
    void expire_after(std::chrono::milliseconds limit)
    {
        m_deadline = DeadlineClock::now() + limit;
        m_server.watch(m_deadline);
    }

    // The answer is out and the connection ends: no more is sent, and what
    // the client still sends is dropped until it closes, within bounds.
    void drain()
    {
        m_state = State::Draining;
        error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        expire_after(drain_deadline);
        read_and_drop();
    }

    void read_and_drop()
    {
        m_socket.async_read_some(asio::buffer(m_drop), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->m_dropped += n;
            if (ec || self->m_state == State::Closed || self->m_dropped > max_drain_bytes)
                return self->close();
            self->read_and_drop();
        });
    }

    Impl& m_server;
    tcp::socket m_socket;
    DeadlineClock::time_point m_deadline = no_deadline;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    Impl::Route m_route;
    Reply m_reply;
    std::string m_reply_head;
    std::array<char, 4096> m_drop{};
    std::size_t m_dropped = 0;
    State m_state = State::Head;
    bool m_keep_alive = false;
    int m_served = 0;
    std::list<std::weak_ptr<Connection>>::iterator m_place;
};

std::variant<Server::Impl::Route, Reply> Server::Impl::route(const http::request_header<>& head) const
{
    // Any program and any browser on this computer can reach the port; a page
    // of another site that rebinds its name to 127.0.0.1 still sends its own
    // name as Host, so everything not addressed to us exactly is refused.
    auto host = single_field(head, http::field::host);
    if (!host || !host_allowed(*host, port))
        return json_reply(refusal(403, "Neplatný hostiteľ požiadavky."));
    auto target = split_target(view(head.target()));
    if (!target)
        return empty_reply(400);
    Route route{Handler::Page, std::move(target->path), std::move(target->query), {}, false};
    const auto& path = route.path;
    auto method = head.method();

    if (method == http::verb::post) {
        constexpr std::string_view actions = protocol::action_path_prefix;
        if (path.starts_with(actions) && action_name_shape(std::string_view(path).substr(actions.size()))) {
            auto secret_header = single_field(head, protocol::shell_secret_header);
            if (!secret_header || !constant_time_equal(*secret_header, secret_hex))
                return json_reply(refusal(401, "Požiadavka nepochádza z aplikácie Tovek."));
            route.argument = path.substr(actions.size());
            route.handler = Replica::answers_at_once(route.argument) ? Handler::ActionAtOnce : Handler::Action;
            return route;
        }
        if (path == "/api/local/documents") {
            if (!bearer_matches(head, replica.local_token()))
                return json_reply(refusal(401, "Chýba platná lokálna relácia."));
            route.handler = Handler::Record;
            return route;
        }
        return empty_reply(404);
    }
    if (method != http::verb::get && method != http::verb::head)
        return empty_reply(404);
    route.head_only = method == http::verb::head;

    constexpr std::string_view documents = "/api/local/documents/";
    if (path == protocol::hello_path) {
        route.handler = Handler::Hello;
    } else if (path == "/api/local/documents") {
        route.handler = Handler::Documents;
    } else if (path == "/api/local/outbox") {
        route.handler = Handler::Outbox;
    } else if (path.starts_with(documents) && document_id_shape(std::string_view(path).substr(documents.size()))) {
        route.handler = Handler::Document;
        route.argument = path.substr(documents.size());
    } else if (path.starts_with(documents) && path.size() == documents.size() + 40 && path.ends_with("/pdf")
        && document_id_shape(std::string_view(path).substr(documents.size(), 36))) {
        route.handler = Handler::DocumentPdf;
        route.argument = path.substr(documents.size(), 36);
    } else if (path.starts_with("/api/")) {
        route.handler = Handler::UnknownApi;
    }
    bool page_api = route.handler == Handler::Documents || route.handler == Handler::Outbox
        || route.handler == Handler::Document || route.handler == Handler::DocumentPdf;
    if (page_api && !bearer_matches(head, replica.local_token()))
        return json_reply(refusal(401, "Chýba platná lokálna relácia."));
    return route;
}

Reply Server::Impl::answer_here(const Route& route) const
{
    switch (route.handler) {
    case Handler::Hello: {
        auto nonce = hello_nonce(route.query);
        if (!nonce)
            return json_reply(refusal(400, "Neplatná výzva."));
        return json_reply(Answer{200, Json{{protocol::hello_proof_member, protocol::hello_proof(secret, *nonce)}}});
    }
    case Handler::UnknownApi:
        return json_reply(refusal(404, "Neznáma adresa."));
    default: {
        // Pages: a file of the content folder by its name, and the
        // application page for every other path, so a screen path like
        // /documents/42 opens it.
        auto it = pages.find(route.path);
        if (it == pages.end())
            it = pages.find("/index.html");
        return Reply{200, it->second.type, it->second.content, true};
    }
    }
}

Reply Server::Impl::answer_from_store(const Route& route, const std::string& body) noexcept
{
    try {
        return answer_from_store_unguarded(route, body);
    } catch (...) {
        return json_reply(refusal(500, "Lokálne účtovníctvo zlyhalo."));
    }
}

Reply Server::Impl::answer_from_store_unguarded(const Route& route, const std::string& body)
{
    switch (route.handler) {
    case Handler::ActionAtOnce:
    case Handler::Action:
        return json_reply(replica.action(route.argument, body));
    case Handler::Documents:
        return json_reply(replica.documents(route.query));
    case Handler::Document:
        return json_reply(replica.document(route.argument));
    case Handler::DocumentPdf: {
        auto found = replica.find_document(route.argument);
        if (!found.ok() || !*found)
            return json_reply(refusal(404, "Doklad neexistuje."));
        return Reply{200, "application/pdf", document_pdf(**found, replica.company_name()), false};
    }
    case Handler::Outbox:
        return json_reply(replica.outbox(route.query));
    case Handler::Record:
        return json_reply(replica.record(body));
    default:
        return answer_here(route);
    }
}

void Server::Impl::accept()
{
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (stopping)
            return;
        if (ec) {
            // Out of descriptors or a transient failure: try again shortly
            // instead of spinning; the head deadlines free descriptors.
            if (ec == asio::error::operation_aborted)
                return;
            accept_retry.expires_after(accept_retry_delay);
            accept_retry.async_wait([this](error_code wait) {
                if (!wait && !stopping)
                    accept();
            });
            return;
        }
        adopt(std::move(socket));
        accept();
    });
}

void Server::Impl::adopt(tcp::socket socket)
{
    // Answers go out at once; the shell's hello and action are small writes
    // that would otherwise wait for delayed acknowledgements.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    make_room();
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    auto place = connections.insert(connections.end(), connection);
    connection->start(place);
}

// At the limit, the oldest connection that has not yet sent a whole request
// head goes, so clients that only hold connections never lock others out.
void Server::Impl::make_room()
{
    if (connections.size() < limits.max_connections)
        return;
    for (auto& weak : connections) {
        if (auto connection = weak.lock(); connection && connection->waiting_for_head()) {
            connection->close();
            return;
        }
    }
}

void Server::Impl::watch(DeadlineClock::time_point deadline)
{
    if (deadline >= deadlines_at)
        return;
    deadlines_at = deadline;
    // Setting the time cancels the wait for the later one, which then
    // completes as aborted and does nothing.
    deadlines.expires_at(deadline);
    deadlines.async_wait([this](error_code ec) {
        if (ec != asio::error::operation_aborted)
            close_late_connections();
    });
}

void Server::Impl::close_late_connections()
{
    deadlines_at = no_deadline;
    auto now = DeadlineClock::now();
    auto next = no_deadline;
    std::vector<std::shared_ptr<Connection>> late;
    for (auto& weak : connections) {
        auto connection = weak.lock();
        if (!connection)
            continue;
        if (auto deadline = connection->deadline(); deadline <= now)
            late.push_back(std::move(connection));
        else
            next = std::min(next, deadline);
    }
    // A client that ran out of time gets nothing: its connection ends.
    for (auto& connection : late)
        connection->close();
    if (next != no_deadline)
        watch(next);
}

void Server::Impl::stop_watching()
{
    deadlines_at = no_deadline;
    deadlines.cancel();
}

void Server::Impl::stop_here()
{
    if (stopping)
        return;
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    // Requests being worked on finish and answer; everything else ends now.
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& weak : connections) {
        if (auto connection = weak.lock())
            open.push_back(std::move(connection));
    }
    for (auto& connection : open) {
        if (!connection->working())
            connection->close();
    }
    // The deadline timer would hold the loop open: it stays only while
    // requests in flight still have to answer.
    if (!any_open())
        stop_watching();
}

Server::Server(Replica& replica, const Key32& secret, std::map<std::string, Page> pages, ServerLimits limits)
    : m_impl(std::make_unique<Impl>(replica, secret, std::move(pages), limits))
{
}

Server::~Server() = default;

Result<std::uint16_t> Server::bind(std::uint16_t port)
{
    error_code ec;
    auto& acceptor = m_impl->acceptor;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(listen_backlog, ec);
    if (ec) {
        acceptor.close(ec);
        return make_error(fmt::format("cannot listen on 127.0.0.1:{}", port));
    }
    m_impl->port = acceptor.local_endpoint().port();
    return m_impl->port;
}

void Server::serve()
{
    asio::post(m_impl->io, [impl = m_impl.get()] {
        if (!impl->stopping)
            impl->accept();
    });
    m_impl->io.run();
}

void Server::stop()
{
    asio::post(m_impl->io, [impl = m_impl.get()] { impl->stop_here(); });
}

} // namespace tovek::replica
