#pragma once

#include "service.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

// The loopback HTTP face of tovek-replica: the shell's hello and actions under
// /api/replica/, the page API under /api/local/, and the content folder's
// pages. Only requests addressed to "127.0.0.1:<port>" are served.
namespace tovek::replica {

struct Page {
    std::string content;
    std::string type;
};

// Reads the regular files at the top of the content folder into memory, so
// no request path ever reaches the file system. "index.html" is required.
Result<std::map<std::string, Page>> load_pages(const std::filesystem::path& content_root);

class Server {
public:
    Server(Replica& replica, const Key32& secret, std::map<std::string, Page> pages);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 at `port` (0: a free port) and gives the bound port.
    Result<std::uint16_t> bind(std::uint16_t port);
    // Serves until stop(); call on a thread of its own.
    void serve();
    void stop();

private:
    void install_routes();

    Replica& m_replica;
    std::string m_secret_hex;
    Key32 m_secret;
    std::map<std::string, Page> m_pages;
    std::unique_ptr<httplib::Server> m_http;
    std::uint16_t m_port = 0;
    int m_listen_socket = -1;
};

} // namespace tovek::replica
