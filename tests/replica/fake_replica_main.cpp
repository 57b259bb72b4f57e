// A stand-in for the sidecar program in its replica mode, for tests of the
// start, the port announcement, the hello and the requests. What it does is
// chosen by FAKE_REPLICA_MODE:
//   serve          announce after a line of noise, answer hello and actions, end when stdin closes
//   exit-early     read the handshake, take the database's lock file, then end with
//                  status 1 without announcing, as the program does when the
//                  database does not open
//   silent         read the handshake and never announce
//   bad-utf8-first write a line that is not UTF-8 before the announcement
//   noisy-after    after the announcement write a line that is not UTF-8, then
//                  one line per action; an action whose line cannot be written fails
//   ignore-stdin   like serve, but keep running after stdin closes
// FAKE_REPLICA_STATUS, when set, is the body of every "status" answer.
// "open" and "prepare" answer a local session for the ids in their body.
// FAKE_REPLICA_PREPARE_GATE, when set to a path, holds "prepare" back: it
// creates that path followed by ".waiting", then answers once the path itself
// exists, or fails with 503 after the tests' wait bound.
// FAKE_REPLICA_OPENED, when set to a path, is created as "open" answers.
// With FAKE_REPLICA_RECORD it writes its arguments, working folder, replica
// settings, the handshake line, its process id and what its descriptors
// refer to, to that file.
#include "common/json_record.h"
#include "protocol/wire.h"
#include "replica/keys.h"
#include "support/loopback_server.h"
#include "support/wait_until.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using tovek::testing::LoopbackServer;
using tovek::testing::ServedRequest;

std::string env_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

bool write_out(std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string read_line_from_stdin()
{
    std::string line;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

void wait_for_stdin_end()
{
    char buffer[256];
    while (true) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR))
            return;
    }
}

[[noreturn]] void wait_forever()
{
    for (;;)
        ::pause();
}

std::string query_value(const std::string& target, const std::string& name)
{
    auto at = target.find(name + "=");
    if (at == std::string::npos)
        return {};
    auto start = at + name.size() + 1;
    return target.substr(start, target.find('&', start) - start);
}

std::string session_answer(const tovek::json::Value& body)
{
    tovek::json::Value session{{"token", "local.jwt.token"},
        {"user", {{"id", body.value("userId", "")}}},
        {"companyId", body.value("companyId", "")},
        {"expiresAt", "2099-01-01T00:00:00Z"}};
    return session.dump();
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const std::string mode = env_or("FAKE_REPLICA_MODE", "serve");
    const std::string handshake = read_line_from_stdin();
    // After the handshake, so the shell's write never meets a closed pipe.
    if (mode == "exit-early") {
        std::ofstream(env_or("Replica__DatabasePath", "") + std::string(tovek::protocol::database_lock_suffix));
        return 1;
    }
    // A sidecar that made its database before it failed.
    if (mode == "database-then-exit") {
        std::ofstream(env_or("Replica__DatabasePath", "")) << "x";
        return 1;
    }
    if (auto record = env_or("FAKE_REPLICA_RECORD", ""); !record.empty()) {
        std::ofstream out(record);
        for (int i = 0; i < argc; ++i)
            out << "arg " << argv[i] << "\n";
        out << "cwd " << std::filesystem::current_path().string() << "\n";
        for (const char* name : {"ASPNETCORE_URLS", "Replica__DatabasePath", "Replica__CloudOrigin", "Replica__WriteEnabled"})
            out << "env " << name << "=" << env_or(name, "(unset)") << "\n";
        out << "handshake " << handshake << "\n";
        out << "pid " << ::getpid() << "\n";
        // What it was handed besides its three standard streams (the record
        // itself and the listing's own folder are opened here, after exec).
        std::error_code ignored;
        for (std::filesystem::directory_iterator fd("/proc/self/fd", ignored), end; !ignored && fd != end; fd.increment(ignored))
            out << "fd " << std::filesystem::read_symlink(fd->path(), ignored).string() << "\n";
    }
    if (mode == "silent")
        wait_forever();

    auto parsed = tovek::json::parse_strict(handshake);
    if (!parsed.ok() || !parsed->is_object())
        return 4;
    const std::string secret_hex = parsed->value("secret", "");
    auto secret = tovek::replica::from_hex(secret_hex);
    if (!secret || secret->size() != 32)
        return 5;

    LoopbackServer server([&](const ServedRequest& request) -> std::string {
        if (request.method == "GET" && request.target.starts_with("/api/replica/hello?")) {
            auto nonce = query_value(request.target, "nonce");
            auto proof = tovek::protocol::hmac_sha256_hex(
                std::span(reinterpret_cast<const std::uint8_t*>(secret->data()), secret->size()),
                std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
            return LoopbackServer::answer(200, R"({"proof":")" + proof + "\"}");
        }
        if (request.method != "POST" || !request.target.starts_with("/api/replica/"))
            return LoopbackServer::answer(404, R"({"detail":"unknown"})");
        auto found = request.headers.find("x-tovek-shell");
        if (found == request.headers.end() || found->second != secret_hex)
            return LoopbackServer::answer(401, R"({"detail":"Neznámy klient."})");
        auto action = request.target.substr(std::strlen("/api/replica/"));
        if (mode == "noisy-after" && !write_out("served " + action + "\n"))
            return LoopbackServer::answer(500, R"({"detail":"standard output closed"})");
        auto body = tovek::json::parse_strict(request.body);
        if (!body.ok())
            return LoopbackServer::answer(400, R"({"detail":"body is not JSON"})");
        if (action == "status")
            return LoopbackServer::answer(200, env_or("FAKE_REPLICA_STATUS", R"({"prepared":true,"pending":0,"syncEnabled":true,"conflict":null})"));
        if (action == "prepare") {
            if (auto gate = env_or("FAKE_REPLICA_PREPARE_GATE", ""); !gate.empty()) {
                std::ofstream(gate + ".waiting") << "prepare\n";
                if (!tovek::testing::wait_until([&] { return std::filesystem::exists(gate); }))
                    return LoopbackServer::answer(503, R"({"detail":"the gate stayed shut"})");
            }
            return LoopbackServer::answer(200, session_answer(*body));
        }
        if (action == "open") {
            if (auto opened = env_or("FAKE_REPLICA_OPENED", ""); !opened.empty())
                std::ofstream(opened) << "open\n";
            return LoopbackServer::answer(200, session_answer(*body));
        }
        tovek::json::Value echo{{"action", action}, {"body", request.body}};
        return LoopbackServer::answer(200, echo.dump());
    });

    if (mode == "bad-utf8-first")
        write_out("\xff\xfe\n");
    write_out("starting the replica\nTOVEK_REPLICA " + std::to_string(server.port()) + "\n");
    write_out("TOVEK_REPLICA 1\n");
    if (mode == "noisy-after")
        write_out("\xc3\x28 not UTF-8\n");

    wait_for_stdin_end();
    if (mode == "ignore-stdin")
        wait_forever();
    return 0;
}
