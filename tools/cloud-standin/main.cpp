// tovek-cloud-standin [--host 127.0.0.1] [--port N] [--prefix tvd_]
//
// Serves the stand-in cloud on a loopback port. --port 0 picks a free port.
// Once listening it prints "LISTENING <port>" on its own line.
#include "standin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace {

httplib::Server* running_server = nullptr;

void stop_on_signal(int)
{
    if (running_server)
        running_server->stop();
}

int usage()
{
    std::cerr << "usage: tovek-cloud-standin [--host ADDRESS] [--port N] [--prefix XXX_]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    int port = 47800;
    std::string prefix = TOVEK_STANDIN_DEFAULT_PREFIX;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (arg == "--host")
            host = argv[++i];
        else if (arg == "--port")
            port = std::atoi(argv[++i]);
        else if (arg == "--prefix")
            prefix = argv[++i];
        else
            return usage();
    }
    if (prefix.size() != 4 || prefix[3] != '_') {
        std::cerr << "the device-token prefix is three lowercase letters and an underscore\n";
        return 2;
    }

    standin::Cloud cloud(prefix);
    httplib::Server server;
    // A fixed port left in TIME-WAIT by the previous run must be reusable at
    // once; the library's default sets only SO_REUSEPORT.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    cloud.install(server);

    int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound < 0) {
        std::cerr << "cannot listen on " << host << ":" << port << "\n";
        return 1;
    }
    running_server = &server;
    std::signal(SIGTERM, stop_on_signal);
    std::signal(SIGINT, stop_on_signal);
    std::cout << "LISTENING " << bound << std::endl;
    return server.listen_after_bind() ? 0 : 1;
}
