/*
 * Speaks HTTP/1.1 over a nonblocking TCP socket to a sidecar on 127.0.0.1. LoopbackConnection
 * keeps received bytes in m_buffer. read_head parses the status line and headers and records the
 * framing (content length, chunked or neither), and read_body then takes the body by that framing,
 * so each request runs connect, send_request, read_head, read_body in that order. Every wait goes
 * through wait_until_ready, which keeps to the one deadline and the stop token. replica_hello
 * proves the sidecar with a fresh nonce, and replica_request then sends one action on that same
 * connection.
 */
#include "replica/loopback.h"

#include "common/ascii.h"
#include "common/posix_io.h"
#include "protocol/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tovek::replica {
namespace {

constexpr const char* process_ended = "Proces lokálneho účtovníctva sa zastavil.";
constexpr const char* verification_failed = "Overenie lokálneho účtovníctva zlyhalo.";
constexpr const char* invalid_answer = "Neplatná odpoveď lokálneho účtovníctva.";
constexpr const char* unreadable_answer = "Nečitateľná odpoveď lokálneho účtovníctva.";
constexpr const char* request_refused = "Lokálne účtovníctvo požiadavku odmietlo.";
constexpr const char* no_answer = "Lokálne účtovníctvo neodpovedalo.";
constexpr const char* length_limit = "length limit exceeded";
// Bytes the buffer may hold while the blank line that ends a head has not been found; it also
// bounds a single trailer line.
constexpr std::size_t head_limit = 64 * 1024;

constexpr const char* timed_out_text = "operation timed out";
constexpr const char* stopped_text = "operation stopped";
constexpr const char* closed_early = "connection closed before the answer was complete";
constexpr const char* malformed_head = "malformed HTTP answer head";
constexpr const char* malformed_chunk = "malformed chunked body";

std::string system_text(int error)
{
    return system_error_text(error);
}

// Milliseconds left for poll: 0 once the deadline has passed, otherwise rounded up by one so poll
// does not wake just before it (2.7 ms left gives 3), and at most 60 000.
int remaining_ms(Deadline deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left) + 1;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text)
{
    return ascii_decimal(text);
}

// Chunk sizes in hex, either case: "1a" gives 26. At most 15 digits keep the value below 2^60, so
// value * 16 cannot overflow.
std::optional<std::uint64_t> parse_hex_size(std::string_view text)
{
    if (text.empty() || text.size() > 15)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

} // namespace

// The callback captures the descriptor number, not the object, so it stays valid when connect
// returns the connection by move.
LoopbackConnection::LoopbackConnection(UniqueFd socket, std::uint16_t port, Deadline deadline, std::stop_token stop)
    : m_socket(std::move(socket))
    , m_host("127.0.0.1:" + std::to_string(port))
    , m_deadline(deadline)
    , m_stop(std::move(stop))
{
    // A socket shut down from here wakes any wait on it; the waiter then sees
    // the stop.
    if (m_stop.stop_possible())
        m_on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
            m_stop, std::function<void()>([fd = m_socket.get()] { ::shutdown(fd, SHUT_RDWR); }));
}

Result<LoopbackConnection> LoopbackConnection::connect(std::uint16_t port, Deadline deadline, std::stop_token stop)
{
    if (stop.stop_requested())
        return make_error(stopped_text);
    // Nonblocking, so connect, send and recv never block; every wait goes through poll with the
    // deadline and the stop.
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        return make_error(system_text(errno));
    // Small requests go out at once instead of being held back to coalesce with later writes.
    int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LoopbackConnection connection(std::move(socket), port, deadline, std::move(stop));
    // A nonblocking connect usually reports EINPROGRESS; writability then means it finished, and
    // SO_ERROR tells whether it succeeded.
    if (::connect(connection.m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            return make_error(system_text(errno));
        RETURN_IF_ERROR(connection.wait_until_ready(POLLOUT));
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(connection.m_socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return make_error(system_text(errno));
        if (error != 0)
            return make_error(system_text(error));
    }
    return connection;
}

Result<void> LoopbackConnection::send_request(std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body)
{
    std::string request;
    request.reserve(128 + body.size());
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(m_host).append("\r\n");
    for (const auto& [name, value] : headers)
        request.append(name).append(": ").append(value).append("\r\n");
    // Every method except GET carries a length, so a POST with an empty body sends
    // "Content-Length: 0".
    if (method != "GET" || !body.empty())
        request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    request.append("\r\n").append(body);

    std::string_view rest = request;
    while (!rest.empty()) {
        // send may take only part of the request; the rest is sent after POLLOUT. MSG_NOSIGNAL
        // makes a closed peer an EPIPE error instead of a SIGPIPE.
        ssize_t sent = ::send(m_socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            rest.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return make_error(system_text(errno));
        RETURN_IF_ERROR(wait_until_ready(POLLOUT));
    }
    // Remembered so read_body returns an empty body for a HEAD answer, whatever its length header
    // says.
    m_head_request_without_body = method == "HEAD";
    return {};
}

Result<void> LoopbackConnection::wait_until_ready(short events)
{
    for (;;) {
        // A stop shuts the socket down, which wakes poll with ready > 0; checking again after poll
        // reports that as a stop, not as readiness.
        if (m_stop.stop_requested())
            return make_error(stopped_text);
        pollfd waiting{m_socket.get(), events, 0};
        int ready = ::poll(&waiting, 1, remaining_ms(m_deadline));
        if (m_stop.stop_requested())
            return make_error(stopped_text);
        if (ready == 0) {
            m_timed_out = true;
            return make_error(timed_out_text);
        }
        if (ready > 0)
            return {};
        // An interrupted poll retries with the time left recomputed.
        if (errno != EINTR)
            return make_error(system_text(errno));
    }
}

// Once the peer has closed, every further fill fails at once with the same text.
Result<void> LoopbackConnection::fill()
{
    if (m_closed)
        return make_error(closed_early);
    char chunk[16 * 1024];
    for (;;) {
        // Acknowledge at once: a server that writes an answer's head and body
        // separately would otherwise wait for our delayed acknowledgement
        // (some 40 ms) on every request after the hello. The system clears
        // the flag again on its own, so it is set before every read.
        int one = 1;
        ::setsockopt(m_socket.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        // A single recv of up to 16 KiB; any bytes received end the call, so callers loop until
        // they have enough.
        ssize_t got = ::recv(m_socket.get(), chunk, sizeof chunk, 0);
        if (got > 0) {
            m_buffer.append(chunk, static_cast<std::size_t>(got));
            return {};
        }
        if (got == 0) {
            m_closed = true;
            return make_error(closed_early);
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return make_error(system_text(errno));
        RETURN_IF_ERROR(wait_until_ready(POLLIN));
    }
}

Result<int> LoopbackConnection::read_head()
{
    for (;;) {
        std::size_t end;
        // The head is complete only when the blank line arrives; until then the buffer may grow to
        // head_limit.
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (m_buffer.size() > head_limit)
                return make_error(malformed_head);
            RETURN_IF_ERROR(fill());
        }
        std::string_view head(m_buffer.data(), end);
        auto line_end = head.find("\r\n");
        std::string_view status_line = head.substr(0, line_end);
        // "HTTP/1.1 200 OK": at least 12 characters, a space at index 8, three digits at 9 to 11,
        // and index 12 either the end or a space.
        if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ')
            return make_error(malformed_head);
        auto status = parse_decimal(status_line.substr(9, 3));
        if (!status || *status < 100 || *status > 999 || (status_line.size() > 12 && status_line[12] != ' '))
            return make_error(malformed_head);

        // Framing is reset for each answer, including each skipped 1xx answer.
        m_content_length.reset();
        m_chunked = false;
        std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        while (!rest.empty()) {
            auto next = rest.find("\r\n");
            auto line = rest.substr(0, next);
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0)
                return make_error(malformed_head);
            auto name = line.substr(0, colon);
            auto value = trim_header_text(line.substr(colon + 1));
            // Header names match in any case; a repeated Content-Length is accepted only with the
            // same value.
            if (ascii_iequals(name, "content-length")) {
                auto length = parse_decimal(value);
                if (!length || (m_content_length && *m_content_length != *length))
                    return make_error(malformed_head);
                m_content_length = length;
            } else if (ascii_iequals(name, "transfer-encoding")) {
                // Any transfer coding other than a lone "chunked" is refused as a malformed head.
                if (!ascii_iequals(value, "chunked"))
                    return make_error(malformed_head);
                m_chunked = true;
            }
        }
        // Only the head and its blank line are removed; body bytes already received stay in the
        // buffer for read_body.
        m_buffer.erase(0, end + 4);
        m_status = static_cast<int>(*status);
        if (m_status >= 100 && m_status < 200)
            continue; // interim answer; the real one follows
        return m_status;
    }
}

Result<std::string> LoopbackConnection::read_body(std::size_t limit)
{
    // These answers never carry a body, so nothing is read even when a length header is present.
    if (m_head_request_without_body || m_status == 204 || m_status == 304)
        return std::string();
    // Chunked framing wins when a Content-Length is also given.
    if (m_chunked)
        return read_chunked(limit);
    if (m_content_length) {
        // The declared length is checked against the limit before any body byte is read.
        if (*m_content_length > limit)
            return make_error(length_limit);
        auto wanted = static_cast<std::size_t>(*m_content_length);
        while (m_buffer.size() < wanted)
            RETURN_IF_ERROR(fill());
        std::string body = m_buffer.substr(0, wanted);
        m_buffer.erase(0, wanted);
        return body;
    }
    // Neither: the body runs until the sidecar closes the connection.
    for (;;) {
        if (m_buffer.size() > limit)
            return make_error(length_limit);
        // A close by the peer is the normal end of an unframed body; any other failure is
        // returned.
        auto filled = fill();
        if (!filled.ok()) {
            if (m_closed)
                break;
            return std::move(filled).take_error();
        }
    }
    return std::exchange(m_buffer, std::string());
}

Result<std::string> LoopbackConnection::read_chunked(std::size_t limit)
{
    std::string body;
    for (;;) {
        std::size_t line_end;
        // A chunk size line longer than 1024 bytes is malformed.
        while ((line_end = m_buffer.find("\r\n")) == std::string::npos) {
            if (m_buffer.size() > 1024)
                return make_error(malformed_chunk);
            RETURN_IF_ERROR(fill());
        }
        std::string_view size_line(m_buffer.data(), line_end);
        // A chunk extension after ';' is dropped before the size is read.
        size_line = trim_header_text(size_line.substr(0, size_line.find(';')));
        auto size = parse_hex_size(size_line);
        if (!size)
            return make_error(malformed_chunk);
        m_buffer.erase(0, line_end + 2);
        // A zero-size chunk ends the body; the trailer lines that follow are read and discarded up
        // to the empty line.
        if (*size == 0) {
            // Trailers end with an empty line.
            for (;;) {
                while ((line_end = m_buffer.find("\r\n")) == std::string::npos) {
                    if (m_buffer.size() > head_limit)
                        return make_error(malformed_chunk);
                    RETURN_IF_ERROR(fill());
                }
                m_buffer.erase(0, line_end + 2);
                if (line_end == 0)
                    return body;
            }
        }
        // The chunk size is tested alone first, then with the body gathered so far.
        // "5\r\nhello\r\n0\r\n\r\n" gives "hello".
        if (*size > limit || body.size() + *size > limit)
            return make_error(length_limit);
        auto wanted = static_cast<std::size_t>(*size) + 2;
        while (m_buffer.size() < wanted)
            RETURN_IF_ERROR(fill());
        // Each chunk's data must be followed by CRLF; those two bytes are not part of the body.
        if (m_buffer.compare(wanted - 2, 2, "\r\n") != 0)
            return make_error(malformed_chunk);
        body.append(m_buffer, 0, wanted - 2);
        m_buffer.erase(0, wanted);
    }
}

// Strict JSON whose object holds the proof member as a hex string; any other shape is the
// invalid-answer text.
Result<std::string> read_hello_proof(std::string_view body)
{
    auto value = json::parse_strict(body);
    if (!value.ok() || !value->is_object())
        return make_error(invalid_answer);
    auto proof = value->find(protocol::hello_proof_member);
    if (proof == value->end() || !proof->is_string())
        return make_error(invalid_answer);
    auto bytes = from_hex(proof->get_ref<const std::string&>());
    if (!bytes)
        return make_error(invalid_answer);
    return std::move(*bytes);
}

// A body that is not JSON fails even with a 2xx status. A 404 with {"detail":"x"} fails with "x";
// a 200 with an empty body gives null.
Result<json::Value> read_action_answer(int status, std::string_view body)
{
    json::Value value;
    if (!body.empty()) {
        auto parsed = json::parse_strict(body);
        if (!parsed.ok())
            return make_error(unreadable_answer);
        value = std::move(parsed).value();
    }
    if (status >= 200 && status <= 299)
        return value;
    if (value.is_object()) {
        auto detail = value.find(protocol::refusal_detail_member);
        if (detail != value.end() && detail->is_string())
            return make_error(detail->get<std::string>());
    }
    return make_error(request_refused);
}

// Checking the process first avoids a connect attempt to a port nothing may be listening on.
Result<LoopbackConnection> replica_hello(Sidecar& sidecar, Deadline deadline, std::stop_token stop)
{
    if (!sidecar_running(sidecar))
        return make_error(process_ended);
    ASSIGN_OR_RETURN(auto connection, LoopbackConnection::connect(sidecar.port, deadline, std::move(stop)));
    // A new nonce for every hello, so an earlier proof cannot be replayed.
    ASSIGN_OR_RETURN(auto nonce, random_key32());
    auto nonce_text = to_hex(nonce);
    RETURN_IF_ERROR(connection.send_request("GET",
        std::string(protocol::hello_path) + "?" + std::string(protocol::hello_nonce_parameter) + "=" + nonce_text, {}, {}));
    ASSIGN_OR_RETURN(int status, connection.read_head());
    if (status < 200 || status > 299)
        return make_error(verification_failed);
    ASSIGN_OR_RETURN(auto body, connection.read_body(hello_body_limit));
    ASSIGN_OR_RETURN(auto proof, read_hello_proof(body));

    // The proof the sidecar must give is the one derived from the shell secret and this nonce,
    // hex-decoded to bytes.
    auto expected = from_hex(protocol::hello_proof(sidecar.shell_secret, nonce_text));
    // sodium_memcmp compares in constant time; a proof of any length other than 32 bytes is
    // refused before it.
    if (proof.size() != 32 || sodium_memcmp(proof.data(), expected->data(), 32) != 0)
        return make_error(verification_failed);
    return connection;
}

Result<json::Value> replica_request(Sidecar& sidecar, std::string_view action, const json::Value& body, std::chrono::milliseconds deadline)
{
    return replica_request(sidecar, action, body, std::stop_token(), deadline);
}

Result<json::Value> replica_request(Sidecar& sidecar, std::string_view action, const json::Value& body, std::stop_token stop,
    std::chrono::milliseconds deadline_in)
{
    // One deadline covers both the hello and the action.
    auto deadline = std::chrono::steady_clock::now() + deadline_in;
    // A stop or a passed deadline: the sidecar did not answer in time, whatever
    // the connection's own text.
    auto gave_up = [&] { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; };

    auto connection = replica_hello(sidecar, deadline, stop);
    if (!connection.ok())
        return make_error(gave_up() ? no_answer : connection.error());

    auto exchange = [&]() -> Result<HttpAnswer> {
        // Invalid UTF-8 in strings is replaced rather than making the dump throw.
        auto text = body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
        // The shell secret goes as hex in its header, next to the JSON content type.
        RETURN_IF_ERROR(connection->send_request("POST", std::string(protocol::action_path_prefix) + std::string(action),
            {{protocol::shell_secret_header, to_hex(sidecar.shell_secret)}, {"Content-Type", "application/json"}}, text));
        ASSIGN_OR_RETURN(int status, connection->read_head());
        ASSIGN_OR_RETURN(auto answer, connection->read_body(action_body_limit));
        return HttpAnswer{status, std::move(answer)};
    };
    auto answer = exchange();
    if (!answer.ok())
        return make_error(connection->timed_out() || gave_up() ? no_answer : answer.error());
    return read_action_answer(answer->status, answer->body);
}

bool probe_replica(Sidecar& sidecar, std::chrono::milliseconds deadline)
{
    // No stop token: the probe ends only on success, failure or its deadline.
    return replica_hello(sidecar, std::chrono::steady_clock::now() + deadline).ok();
}

std::function<bool(Deadline deadline, std::stop_token stop)> sidecar_live_check(std::shared_ptr<Sidecar> sidecar)
{
    // The copied shared_ptr keeps the sidecar alive for as long as the check exists.
    return [sidecar = std::move(sidecar)](Deadline deadline, std::stop_token stop) {
        return replica_hello(*sidecar, deadline, std::move(stop)).ok();
    };
}

} // namespace tovek::replica
