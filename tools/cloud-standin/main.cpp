// tovek-cloud-standin [--host 127.0.0.1] [--port N] [--prefix tvd_] [--state FILE]
//
// Serves the stand-in cloud on a loopback port. --port 0 picks a free port.
// Once listening it prints "LISTENING <port>" on its own line.
//
// With --state, the users, devices and documents of the last run that used
// FILE are taken back at start (a missing file starts empty, one that cannot
// be read stops the start). FILE is written whole after every change to them
// (a kill forgets nothing), and once more when SIGTERM or SIGINT ends the run,
// after which it prints "STATE SAVED". A desktop run can so stop the cloud
// and start it again without the shell's device being forgotten.
#include "standin.h"

#include "common/posix_io.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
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
    std::cerr << "usage: tovek-cloud-standin [--host ADDRESS] [--port N] [--prefix XXX_] [--state FILE]\n";
    return 2;
}

// A state file is small; a larger one is not one this program wrote.
constexpr std::uintmax_t largest_state_file = 64u << 20;

// The saved state in `path`: an empty object when there is no such file,
// nothing (after saying why) when the file cannot be read whole or is not
// JSON.
std::optional<standin::Json> read_state(const std::filesystem::path& path)
{
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return standin::Json::object();
    if (error || status.type() != std::filesystem::file_type::regular) {
        std::cerr << "the state file " << path << " is not a readable file\n";
        return std::nullopt;
    }
    auto size = std::filesystem::file_size(path, error);
    if (error || size > largest_state_file) {
        std::cerr << "the state file " << path << " is too large or unreadable\n";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        std::cerr << "the state file " << path << " cannot be read\n";
        return std::nullopt;
    }
    auto state = standin::Json::parse(text.str(), nullptr, false);
    if (!state.is_object()) {
        std::cerr << "the state file " << path << " is damaged\n";
        return std::nullopt;
    }
    return state;
}

// Writes `state` whole beside `path`, flushes it to the disk and renames it
// over the old file, so neither a failed write nor a kill at any moment
// leaves anything but the last state or the one before it.
bool write_state(const std::filesystem::path& path, const standin::Json& state)
{
    auto written = tovek::write_new_file_and_rename(path, state.dump(2) + "\n", {path.filename().string() + ".tmp"});
    if (!written.ok()) {
        std::cerr << "cannot write the state file " << path << ": " << written.error() << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    int port = 47800;
    std::string prefix = TOVEK_STANDIN_DEFAULT_PREFIX;
    std::filesystem::path state_path;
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
        else if (arg == "--state")
            state_path = argv[++i];
        else
            return usage();
    }
    if (prefix.size() != 4 || prefix[3] != '_') {
        std::cerr << "the device-token prefix is three lowercase letters and an underscore\n";
        return 2;
    }

    standin::Cloud cloud(prefix);
    if (!state_path.empty()) {
        auto saved = read_state(state_path);
        if (!saved)
            return 1;
        if (!saved->empty()) {
            try {
                cloud.restore(*saved);
            } catch (const standin::Json::exception&) {
                std::cerr << "the state file " << state_path << " is damaged\n";
                return 1;
            }
        }
        // Every change is on the disk before its answer leaves, so a kill
        // (SIGKILL, a crash) forgets nothing a client was told.
        cloud.keep_state_with([state_path](const standin::Json& state) { write_state(state_path, state); });
    }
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
    bool listened = server.listen_after_bind();
    if (!state_path.empty()) {
        if (!write_state(state_path, cloud.saved()))
            return 1;
        std::cout << "STATE SAVED" << std::endl;
    }
    return listened ? 0 : 1;
}
