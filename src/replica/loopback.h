#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "common/posix_io.h"
#include "replica/sidecar.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The authenticated loopback protocol with a running sidecar: every request
// opens its own connection, proves on it with a fresh nonce that the program
// behind the port knows the shell secret (the hello), and then sends its one
// action on that same connection.
namespace tovek::replica {

using namespace std::chrono_literals;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::size_t hello_body_limit = 4096;
inline constexpr std::size_t action_body_limit = 2 * 1024 * 1024;
inline constexpr auto request_deadline = 180s;
inline constexpr auto probe_deadline = 3s;

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One HTTP/1.1 client connection to 127.0.0.1, one request at a time, every
// step bounded by the deadline given at connect and cut short when `stop` is
// requested. Errors are the client's own English texts (or the system's for
// connect); timed_out() tells a passed deadline apart, stopped() a stop.
class LoopbackConnection {
public:
    static Result<LoopbackConnection> connect(std::uint16_t port, Deadline deadline, std::stop_token stop = {});

    // Sends a request with "Host" first, then `headers`, and the body with its
    // length (none for GET without a body).
    Result<void> send_request(std::string_view method, std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers,
        std::string_view body);
    // Reads the head of the answer (interim 1xx answers skipped).
    Result<int> read_head();
    // Reads the body of the answer whose head was read, at most `limit` bytes
    // ("length limit exceeded" past it).
    Result<std::string> read_body(std::size_t limit);

    bool timed_out() const { return m_timed_out; }
    bool stopped() const { return m_stop.stop_requested(); }

private:
    LoopbackConnection(UniqueFd socket, std::uint16_t port, Deadline deadline, std::stop_token stop);

    // Waits for `events` on the socket until the deadline; a time-out marks
    // the connection timed out.
    Result<void> wait_until_ready(short events);
    Result<void> fill();
    Result<std::string> read_chunked(std::size_t limit);

    UniqueFd m_socket;
    std::string m_host;
    Deadline m_deadline;
    std::string m_buffer;
    bool m_timed_out = false;
    bool m_closed = false;
    // Of the answer whose head was read.
    int m_status = 0;
    std::optional<std::uint64_t> m_content_length;
    bool m_chunked = false;
    bool m_head_request_without_body = false;
    std::stop_token m_stop;
    // Wakes a wait on the socket when the stop is requested; declared after
    // the socket, so it is gone before the socket closes.
    std::unique_ptr<std::stop_callback<std::function<void()>>> m_on_stop;
};

// The proof of a hello answer body: the decoded bytes of "proof" (hex of even
// length, either case), or "Neplatná odpoveď lokálneho účtovníctva.".
Result<std::string> read_hello_proof(std::string_view body);

// The JSON value of an action's answer: an empty body is null; another body
// that is not JSON fails on any status; a status outside 200-299 fails with
// the answer's "detail" string or the default refusal.
Result<json::Value> read_action_answer(int status, std::string_view body);

// Proves the sidecar's identity on a new connection; gives the connection,
// ready for one request.
Result<LoopbackConnection> replica_hello(Sidecar& sidecar, Deadline deadline, std::stop_token stop = {});

// The replica window's live check of `sidecar`: whether it proves itself by
// the deadline. The check holds the sidecar, and so keeps its process alive.
std::function<bool(Deadline deadline, std::stop_token stop)> sidecar_live_check(std::shared_ptr<Sidecar> sidecar);

// One action: hello and request on one connection, all under `deadline`
// (180 s in the shell; tests shorten it). A requested `stop` ends it at once
// with the text of a sidecar that did not answer: a quit never waits for the
// deadline.
Result<json::Value> replica_request(Sidecar& sidecar, std::string_view action, const json::Value& body, std::stop_token stop,
    std::chrono::milliseconds deadline = request_deadline);
Result<json::Value> replica_request(Sidecar& sidecar, std::string_view action, const json::Value& body,
    std::chrono::milliseconds deadline = request_deadline);

// The live check: true when a hello succeeds within `deadline`.
bool probe_replica(Sidecar& sidecar, std::chrono::milliseconds deadline = probe_deadline);

} // namespace tovek::replica
