#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovek::testing {

// The real tovek-replica, started the way the shell starts it: beside the
// build's tovek-shell, the content folder as working directory, the four
// environment variables, pipes for standard input and output. The destructor
// kills and reaps it.
class ReplicaProcess {
public:
    struct Options {
        std::filesystem::path database;
        std::string database_key = std::string(64, 'a');
        std::string secret = std::string(64, 'b');
        std::string cloud_origin = "http://127.0.0.1:9";
        std::string write_enabled = "true";
        std::optional<std::string> handshake; // replaces the usual line
        bool close_stdin_after_handshake = false;
        std::optional<std::filesystem::path> content_root; // replaces the build's replica/
        // Where standard error goes; the null device when empty.
        std::filesystem::path standard_error;
    };

    explicit ReplicaProcess(Options options);
    ~ReplicaProcess();
    ReplicaProcess(const ReplicaProcess&) = delete;
    ReplicaProcess& operator=(const ReplicaProcess&) = delete;

    // The announced port; 0 when the process ended without announcing one.
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    const std::string& secret() const { return m_options.secret; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Everything standard output held besides the announcement, read so far.
    std::string rest_of_output(std::chrono::milliseconds wait);

    void close_stdin();
    void signal(int number);
    // Waits (bounded) for the exit and gives the exit code, or -signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void kill_hard();

    // A client whose requests carry the right Host header.
    httplib::Client client() const;
    // POST /api/replica/<action> with the secret header.
    httplib::Result action(const std::string& name, const nlohmann::json& body = nlohmann::json::object()) const;
    // GET/POST of the page API with the local session token.
    httplib::Result page_get(const std::string& path, const std::string& token) const;
    httplib::Result page_post(const std::string& path, const std::string& token, const nlohmann::json& body) const;
    // "open" for the usual identity; gives the local session.
    nlohmann::json open_company() const;

    static constexpr const char* user_id = "5f0b2f4c-1d2e-4a3b-9c8d-7e6f5a4b3c2d";
    static constexpr const char* device_id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
    static constexpr const char* company_id = "c0ffee00-1234-4abc-8def-0123456789ab";
    static nlohmann::json identity();

private:
    Options m_options;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_port = 0;
    std::string m_output;
    std::optional<int> m_exit;
};

// A test that starts the real program on a new database in a temporary HOME.
class ReplicaProgramTest : public ::testing::Test {
protected:
    ReplicaProcess::Options options()
    {
        ReplicaProcess::Options o;
        o.database = m_dir / "replicas" / "user-device" / "company" / "replica.db";
        return o;
    }
    TempDir m_dir;
};

struct ToolRun {
    int exit_code = -1;
    std::string output;
};

// Runs tovek-replica with one argument, `input` on standard input (closed
// afterwards), and collects its whole standard output. Bounded by 30 s.
ToolRun run_outbox_tool(const std::string& mode, const std::string& input);

// The build's output folder, where tovek-shell, tovek-replica and replica/ lie.
std::filesystem::path build_bin_dir();

// HMAC-SHA256 of `message` keyed with the bytes of `key_hex`, lowercase hex.
std::string hmac_hex(const std::string& key_hex, const std::string& message);

// A document body for the page API.
nlohmann::json sample_document(const std::string& number);

} // namespace tovek::testing
