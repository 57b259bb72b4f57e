#include "server.h"

#include "pdf.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include <sys/socket.h>

#include <fstream>
#include <sstream>

namespace tovek::replica {
namespace {

constexpr const char* json_type = "application/json";
constexpr std::size_t max_page_bytes = 4 * 1024 * 1024;
constexpr std::size_t worker_threads = 64;
constexpr int listen_backlog = 256;

void send(httplib::Response& res, const Answer& answer)
{
    res.status = answer.status;
    res.set_content(answer.body.dump(), json_type);
}

std::string content_type(const std::filesystem::path& name)
{
    auto ext = name.extension().string();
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

// The token in "Authorization: Bearer <token>", compared in constant time.
bool bearer_matches(const httplib::Request& req, const std::string& token)
{
    constexpr std::string_view scheme = "Bearer ";
    auto header = req.get_header_value("Authorization");
    if (!std::string_view(header).starts_with(scheme))
        return false;
    return constant_time_equal(std::string_view(header).substr(scheme.size()), token);
}

// What follows the "?" of a request target, still percent-encoded.
std::string_view raw_query(std::string_view target)
{
    auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

} // namespace

Result<std::map<std::string, Page>> load_pages(const std::filesystem::path& content_root)
{
    std::map<std::string, Page> pages;
    std::error_code error;
    std::size_t total = 0;
    for (std::filesystem::directory_iterator it(content_root, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error))
            continue;
        auto name = it->path().filename().string();
        std::ifstream file(it->path(), std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        total += content.str().size();
        if (!file || total > max_page_bytes)
            return make_error("the content folder cannot be read");
        pages["/" + name] = Page{content.str(), content_type(it->path())};
    }
    if (error)
        return make_error(fmt::format("the content folder cannot be read: {}", error.message()));
    if (!pages.contains("/index.html"))
        return make_error("the content folder has no index.html");
    return pages;
}

Server::Server(Replica& replica, const Key32& secret, std::map<std::string, Page> pages)
    : m_replica(replica)
    , m_secret_hex(to_hex(secret))
    , m_secret(secret)
    , m_pages(std::move(pages))
    , m_http(std::make_unique<httplib::Server>())
{
    m_http->new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    m_http->set_payload_max_length(max_body_bytes);
    m_http->set_keep_alive_timeout(5);
    m_http->set_read_timeout(30);
    // Answers go out at once; the shell's hello and action are small writes
    // that would otherwise wait for delayed acknowledgements.
    m_http->set_tcp_nodelay(true);
    m_http->set_socket_options([this](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        m_listen_socket = sock;
    });
    install_routes();
}

Server::~Server()
{
    sodium_memzero(m_secret.data(), m_secret.size());
    sodium_memzero(m_secret_hex.data(), m_secret_hex.size());
}

Result<std::uint16_t> Server::bind(std::uint16_t port)
{
    int bound = port == 0 ? m_http->bind_to_any_port("127.0.0.1") : (m_http->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0 || bound > 65535)
        return make_error(fmt::format("cannot listen on 127.0.0.1:{}", port));
    m_port = static_cast<std::uint16_t>(bound);
    // The library listens with a queue of 5; many clients connecting at once
    // (the supervisor, live checks, the pages) would see dropped connection
    // attempts and a retry a second later. Listening again enlarges it.
    if (m_listen_socket >= 0)
        ::listen(m_listen_socket, listen_backlog);
    return m_port;
}

void Server::serve()
{
    m_http->listen_after_bind();
}

void Server::stop()
{
    m_http->stop();
}

void Server::install_routes()
{
    // Any program and any browser on this computer can reach the port; a page
    // of another site that rebinds its name to 127.0.0.1 still sends its own
    // name as Host, so everything not addressed to us exactly is refused.
    m_http->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!host_allowed(req.get_header_value("Host"), m_port) || req.get_header_value_count("Host") != 1) {
            send(res, refusal(403, "Neplatný hostiteľ požiadavky."));
            return httplib::Server::HandlerResponse::Handled;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        return httplib::Server::HandlerResponse::Unhandled;
    });

    m_http->Get("/api/replica/hello", [this](const httplib::Request& req, httplib::Response& res) {
        auto nonce = req.get_param_value("nonce");
        if (req.get_param_value_count("nonce") != 1 || !nonce_valid(nonce)) {
            send(res, refusal(400, "Neplatná výzva."));
            return;
        }
        send(res, Answer{200, Json{{"proof", hmac_hex(m_secret, nonce)}}});
    });

    m_http->Post(R"(/api/replica/([a-z]{1,32}))", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value_count("X-Tovek-Shell") != 1
            || !constant_time_equal(req.get_header_value("X-Tovek-Shell"), m_secret_hex)) {
            send(res, refusal(401, "Požiadavka nepochádza z aplikácie Tovek."));
            return;
        }
        send(res, m_replica.action(req.matches[1].str(), req.body));
    });

    auto page_api = [this](auto handler) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            if (!bearer_matches(req, m_replica.local_token())) {
                send(res, refusal(401, "Chýba platná lokálna relácia."));
                return;
            }
            handler(req, res);
        };
    };
    m_http->Get("/api/local/documents", page_api([this](const httplib::Request& req, httplib::Response& res) {
        send(res, m_replica.documents(raw_query(req.target)));
    }));
    m_http->Post("/api/local/documents", page_api([this](const httplib::Request& req, httplib::Response& res) {
        send(res, m_replica.record(req.body));
    }));
    m_http->Get(R"(/api/local/documents/([0-9a-fA-F-]{36}))", page_api([this](const httplib::Request& req, httplib::Response& res) {
        send(res, m_replica.document(req.matches[1].str()));
    }));
    m_http->Get(R"(/api/local/documents/([0-9a-fA-F-]{36})/pdf)", page_api([this](const httplib::Request& req, httplib::Response& res) {
        auto found = m_replica.find_document(req.matches[1].str());
        if (!found.ok() || !*found) {
            send(res, refusal(404, "Doklad neexistuje."));
            return;
        }
        res.set_content(document_pdf(**found, m_replica.company_name()), "application/pdf");
    }));
    m_http->Get("/api/local/outbox", page_api([this](const httplib::Request& req, httplib::Response& res) {
        send(res, m_replica.outbox(raw_query(req.target)));
    }));

    // Pages: a file of the content folder by its name, and the application
    // page for every other path, so a screen path like /documents/42 opens it.
    m_http->Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.path.starts_with("/api/")) {
            send(res, refusal(404, "Neznáma adresa."));
            return;
        }
        auto it = m_pages.find(req.path);
        if (it == m_pages.end())
            it = m_pages.find("/index.html");
        res.set_header("Content-Security-Policy",
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_content(it->second.content, it->second.type.c_str());
    });
}

} // namespace tovek::replica
