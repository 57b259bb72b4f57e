// tovek-replica under load, through the real program and real loopback
// connections, the way the shell talks to it:
//   - "status" over the full road (new connection, hello with a fresh nonce,
//     proof checked, then the action on the same connection), 50 clients at once;
//   - recording 10,000 documents offline through the page API, each one a
//     committed transaction, one client in blocks that take turns with a
//     minimal SQLCipher writer doing the same statements, with the ratio
//     (target: at least 0.8x);
//   - the floor: a minimal HTTP server written here, on loopback, answering
//     a plain request on a new connection; the full "status" action (new
//     connection, hello, action) beside two such plain requests, with the
//     ratio (target: at most 3x);
//   - "status" p99 while 200 slow clients hold connections with half a
//     request head, beside the unloaded p99 (target: at most 2x);
//   - the PDF of one document beside the former writer's (replica_pdf_figures).
// Prints throughput and latency percentiles, each figure with the machine's
// load average beside it (a ratio measured while others build is not the
// quiet machine's); it never fails on speed.
//
//   cmake --build --preset release --target run_replica_bench
#include "replica_pdf_figures.h"
#include "replica_process.h"

#include "store.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace tovek::testing;
using Clock = std::chrono::steady_clock;

struct Figures {
    std::size_t done = 0;
    std::size_t failed = 0;
    double seconds = 0;
    std::vector<double> latencies_ms;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The machine's load average (1, 5 and 15 minutes) as the kernel gives it.
std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen))
        return "[load unknown]";
    return "[load " + one + " " + five + " " + fifteen + "]";
}

void print(const char* name, const Figures& figures)
{
    std::printf("%-44s %8zu ok %4zu failed %9.0f /s   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms   %s\n", name, figures.done,
        figures.failed, static_cast<double>(figures.done) / figures.seconds, percentile(figures.latencies_ms, 0.50),
        percentile(figures.latencies_ms, 0.99), percentile(figures.latencies_ms, 1.0), load_average().c_str());
}

std::string nonce_text()
{
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One status request as the shell makes it: its own connection, the hello
// and its proof, then the action on that connection.
bool status_over_hello(const ReplicaProcess& replica)
{
    httplib::Client client("127.0.0.1", replica.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    auto nonce = nonce_text();
    auto hello = client.Get(("/api/replica/hello?nonce=" + nonce).c_str());
    if (!hello || hello->status != 200)
        return false;
    auto proof = nlohmann::json::parse(hello->body, nullptr, false);
    if (!proof.is_object() || proof.value("proof", "") != hmac_hex(replica.secret(), nonce))
        return false;
    auto status = client.Post("/api/replica/status", {{"X-Tovek-Shell", replica.secret()}}, "{}", "application/json");
    return status && status->status == 200;
}

Figures run_clients(int clients, int per_client, const std::function<bool(int, int)>& one)
{
    Figures figures;
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<std::size_t> failed = 0;
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < per_client; ++i) {
                auto begin = Clock::now();
                bool ok = one(c, i);
                auto took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
                if (ok)
                    latencies[static_cast<std::size_t>(c)].push_back(took);
                else
                    ++failed;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& list : latencies)
        figures.latencies_ms.insert(figures.latencies_ms.end(), list.begin(), list.end());
    figures.done = figures.latencies_ms.size();
    figures.failed = failed;
    return figures;
}

// A socket whose descriptor closes with it.
struct Socket {
    int fd = -1;
    explicit Socket(int fd) : fd(fd) {}
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

int connect_loopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one answer with a Content-Length; gives its status and body.
std::optional<std::pair<int, std::string>> read_answer(int fd)
{
    std::string data;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                auto at = data.find("Content-Length: ");
                if (at == std::string::npos || at > head_end)
                    return std::nullopt;
                length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
            }
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + length)
            return std::pair{std::atoi(data.c_str() + 9), data.substr(head_end + 4, length)};
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// The smallest HTTP/1.1 server that answers like the sidecar does: one
// thread, one connection at a time, a fixed JSON answer to every request.
class MinimalServer {
public:
    MinimalServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(m_listener, 128);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~MinimalServer()
    {
        m_thread.request_stop();
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread = {};
        ::close(m_listener);
    }
    int port() const { return m_port; }

private:
    void serve(std::stop_token stop)
    {
        static constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n"
                                                   "Connection: close\r\n\r\n{}";
        while (!stop.stop_requested()) {
            Socket client(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (client.fd < 0)
                continue;
            int yes = 1;
            ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            send_all(client.fd, answer);
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::jthread m_thread;
};

// One plain POST on a new connection to the minimal server.
bool plain_request(int port)
{
    Socket connection(connect_loopback(port));
    if (connection.fd < 0)
        return false;
    auto request = fmt::format("POST /api/replica/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                               "Content-Length: 2\r\n\r\n{{}}",
        port);
    if (!send_all(connection.fd, request))
        return false;
    auto answer = read_answer(connection.fd);
    return answer && answer->first == 200;
}

// The full "status" action the way the shell sends it, on raw sockets so the
// client costs as little as the minimal server's client.
bool raw_status_action(const ReplicaProcess& replica)
{
    Socket connection(connect_loopback(replica.port()));
    if (connection.fd < 0)
        return false;
    auto nonce = nonce_text();
    if (!send_all(connection.fd, fmt::format("GET /api/replica/hello?nonce={} HTTP/1.1\r\nHost: {}\r\n\r\n", nonce, replica.host())))
        return false;
    auto hello = read_answer(connection.fd);
    if (!hello || hello->first != 200 || hello->second.find(hmac_hex(replica.secret(), nonce)) == std::string::npos)
        return false;
    if (!send_all(connection.fd, fmt::format("POST /api/replica/status HTTP/1.1\r\nHost: {}\r\nX-Tovek-Shell: {}\r\n"
                                             "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
                                      replica.host(), replica.secret())))
        return false;
    auto status = read_answer(connection.fd);
    return status && status->first == 200;
}

// One document recorded through the page API the way a page's fetch sends
// it, on raw sockets: its own connection, the head and body in one write.
bool raw_record(const ReplicaProcess& replica, const std::string& token, const std::string& number)
{
    Socket connection(connect_loopback(replica.port()));
    if (connection.fd < 0)
        return false;
    auto body = sample_document(number).dump();
    if (!send_all(connection.fd, fmt::format("POST /api/local/documents HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                                             "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                      replica.host(), token, body.size(), body)))
        return false;
    auto answer = read_answer(connection.fd);
    return answer && answer->first == 201;
}

double median_us(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Median time per call of `one`, in microseconds, over blocks of calls.
template <typename F> double time_per_call_us(int blocks, int per_block, F one, std::size_t& failed)
{
    std::vector<double> per_call;
    for (int block = 0; block < blocks; ++block) {
        auto begun = Clock::now();
        for (int i = 0; i < per_block; ++i)
            failed += !one();
        per_call.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count() / per_block);
    }
    return median_us(per_call);
}

void print_floor(const ReplicaProcess& replica, std::size_t& failed)
{
    MinimalServer minimal;
    for (int i = 0; i < 200; ++i) {
        failed += !plain_request(minimal.port());
        failed += !raw_status_action(replica);
    }
    std::vector<double> floor_us, action_us;
    // Blocks take turns, so the machine's other load falls on both alike.
    for (int round = 0; round < 15; ++round) {
        floor_us.push_back(time_per_call_us(1, 200, [&] { return plain_request(minimal.port()); }, failed));
        action_us.push_back(time_per_call_us(1, 200, [&] { return raw_status_action(replica); }, failed));
    }
    double floor = median_us(floor_us), action = median_us(action_us);
    std::printf("minimal loopback HTTP server, plain POST on a new connection: %7.1f us   %s\n", floor, load_average().c_str());
    std::printf("status action (connection + hello + action), raw client:       %7.1f us   %s\n", action, load_average().c_str());
    double ratio = action / (2 * floor);
    std::printf("action / two plain requests to the minimal server: %.2fx (target <= 3x)%s   %s\n", ratio,
        ratio <= 3 ? "" : "  ABOVE TARGET", load_average().c_str());
}

void print_status_under_slow_clients(const ReplicaProcess& replica, std::size_t& failed)
{
    auto run = [&] {
        return run_clients(1, 2000, [&](int, int) { return raw_status_action(replica); });
    };
    auto unloaded = run();
    std::vector<std::unique_ptr<Socket>> slow;
    for (int i = 0; i < 200; ++i) {
        auto socket = std::make_unique<Socket>(connect_loopback(replica.port()));
        if (socket->fd < 0 || !send_all(socket->fd, "GET / HTTP/1.1\r\nHost: " + replica.host() + "\r\nX-Slow: "))
            ++failed;
        slow.push_back(std::move(socket));
    }
    auto loaded = run();
    print("status, unloaded", unloaded);
    print("status, 200 slow clients connected", loaded);
    double ratio = percentile(loaded.latencies_ms, 0.99) / percentile(unloaded.latencies_ms, 0.99);
    std::printf("p99 with slow clients / unloaded p99: %.2fx (target <= 2x)%s   %s\n", ratio, ratio <= 2 ? "" : "  ABOVE TARGET",
        load_average().c_str());
    failed += unloaded.failed + loaded.failed;
}

// The figures of the company database: recording against a minimal
// SQLCipher program, opening and listing at growing sizes, and memory after
// many listings at once.
namespace store_figures {

namespace replica = tovek::replica;

// The key every ReplicaProcess uses (64 times "a").
replica::Key32 bench_key()
{
    replica::Key32 key;
    key.fill(0xaa);
    return key;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: the statements of one recording (duplicate check, outbox row,
// document row, in one immediate transaction), prepared once, on a database
// the store made, with the store's PRAGMAs (raw key, write-ahead log, full
// synchronous commits, foreign keys).
class MinimalWriter {
public:
    explicit MinimalWriter(const std::filesystem::path& path)
    {
        std::filesystem::create_directories(path.parent_path());
        {
            auto made = replica::Store::open(path, bench_key(), replica::StoreMode::ReadWrite);
            if (!made.ok())
                return;
        }
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return;
        sqlite3_exec(m_db, ("PRAGMA key = \"x'" + std::string(64, 'a') + "'\";").c_str(), nullptr, nullptr, nullptr);
        sqlite3_exec(m_db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(m_db, "SELECT 1 FROM documents WHERE number = ? AND kind = ?", -1, &m_duplicate, nullptr);
        sqlite3_prepare_v2(m_db, "INSERT INTO outbox (operation_id, kind, payload, created_at) VALUES (?, 'document.create', ?, ?)", -1,
            &m_outbox, nullptr);
        sqlite3_prepare_v2(m_db,
            "INSERT OR REPLACE INTO documents (id, kind, number, issue_date, partner, total_cents, currency, note, pending, seq) "
            "VALUES (?, 'invoice', ?, '2026-12-01', 'Štúdio Ďatelina s.r.o.', 12345, 'EUR', 'zaznamenané offline', 1, ?)",
            -1, &m_document, nullptr);
    }
    ~MinimalWriter()
    {
        sqlite3_finalize(m_duplicate);
        sqlite3_finalize(m_outbox);
        sqlite3_finalize(m_document);
        sqlite3_close(m_db);
    }
    MinimalWriter(const MinimalWriter&) = delete;
    MinimalWriter& operator=(const MinimalWriter&) = delete;

    bool ok() const { return m_db && m_duplicate && m_outbox && m_document; }

    // Records `count` documents one transaction each; gives documents per second.
    double record(int count)
    {
        const std::string payload(300, 'p');
        auto start = Clock::now();
        for (int i = 0; i < count; ++i, ++m_next) {
            auto number = "M-" + std::to_string(m_next);
            auto id = "id-" + std::to_string(m_next);
            sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_bind_text(m_duplicate, 1, number.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(m_duplicate, 2, "invoice", -1, SQLITE_STATIC);
            sqlite3_step(m_duplicate);
            sqlite3_reset(m_duplicate);
            sqlite3_bind_text(m_outbox, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(m_outbox, 2, payload.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(m_outbox, 3, "2026-12-01T00:00:00Z", -1, SQLITE_STATIC);
            sqlite3_step(m_outbox);
            sqlite3_reset(m_outbox);
            sqlite3_bind_text(m_document, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(m_document, 2, number.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(m_document, 3, sqlite3_last_insert_rowid(m_db));
            sqlite3_step(m_document);
            sqlite3_reset(m_document);
            if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                return 0;
        }
        return count / seconds_since(start);
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_duplicate = nullptr;
    sqlite3_stmt* m_outbox = nullptr;
    sqlite3_stmt* m_document = nullptr;
    int m_next = 0;
};

// The store's own recording, without HTTP.
class StoreWriter {
public:
    explicit StoreWriter(const std::filesystem::path& path)
    {
        std::filesystem::create_directories(path.parent_path());
        auto store = replica::Store::open(path, bench_key(), replica::StoreMode::ReadWrite);
        if (store.ok())
            m_store = std::move(store).value();
        m_input.issue_date = "2026-12-01";
        m_input.partner = "Štúdio Ďatelina s.r.o.";
        m_input.total_cents = 12345;
        m_input.currency = "EUR";
        m_input.note = "zaznamenané offline";
    }
    bool ok() const { return m_store != nullptr; }

    // Gives documents per second; 0 when a recording failed.
    double record(int count)
    {
        auto start = Clock::now();
        for (int i = 0; i < count; ++i, ++m_next) {
            m_input.number = "R-" + std::to_string(m_next);
            if (!m_store->record_document(m_input, "2026-12-01T00:00:00Z").ok())
                return 0;
        }
        return count / seconds_since(start);
    }

private:
    std::unique_ptr<replica::Store> m_store;
    replica::DocumentInput m_input;
    int m_next = 0;
};

// Rates of two writers measured in blocks that take turns, so the machine's
// other load falls on both alike; gives the medians and the median of the
// rounds' ratios (first / second).
struct Compared {
    double first = 0;
    double second = 0;
    double ratio = 0;
};

template <typename First, typename Second> Compared compare_in_turns(int rounds, First first, Second second)
{
    std::vector<double> firsts, seconds, ratios;
    for (int round = 0; round < rounds; ++round) {
        double a = 0, b = 0;
        if (round % 2 == 0) {
            a = first();
            b = second();
        } else {
            b = second();
            a = first();
        }
        firsts.push_back(a);
        seconds.push_back(b);
        ratios.push_back(b > 0 ? a / b : 0);
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {median(firsts), median(seconds), median(ratios)};
}

// 10,000 documents recorded one after another by one client over HTTP, in
// blocks of 500 that take turns with the minimal writer's blocks; prints the
// figures and the ratio of the rates (target: at least 0.8x the writer).
Figures record_over_http(const ReplicaProcess& replica, const std::string& token, const std::filesystem::path& floor_path)
{
    MinimalWriter floor(floor_path);
    if (!floor.ok()) {
        std::printf("the minimal writer could not open its database\n");
        return Figures{0, 1, 1, {}};
    }
    Figures http;
    int recorded = 0;
    auto block = [&] {
        auto figures = run_clients(1, 500, [&](int, int) { return raw_record(replica, token, "S-" + std::to_string(recorded++)); });
        http.done += figures.done;
        http.failed += figures.failed;
        http.seconds += figures.seconds;
        http.latencies_ms.insert(http.latencies_ms.end(), figures.latencies_ms.begin(), figures.latencies_ms.end());
        return figures.failed == 0 ? static_cast<double>(figures.done) / figures.seconds : 0;
    };
    auto compared = compare_in_turns(20, block, [&] { return floor.record(500); });
    print("record 10,000 documents, one client", http);
    std::printf("%-44s %9.0f /s   %s\n", "record, minimal SQLCipher program (floor)", compared.second, load_average().c_str());
    std::printf("record over HTTP, one client / minimal writer: %.2fx (target >= 0.8x)%s   %s\n", compared.ratio,
        compared.ratio >= 0.8 ? "" : "  below target", load_average().c_str());
    return http;
}

// A prepared company of `count` synced documents for the usual identity.
bool make_company(const std::filesystem::path& path, int count)
{
    auto store = replica::Store::open(path, bench_key(), replica::StoreMode::ReadWrite);
    if (!store.ok())
        return false;
    if (!(*store)->bind_identity({ReplicaProcess::user_id, ReplicaProcess::device_id, ReplicaProcess::company_id}).ok())
        return false;
    std::vector<replica::Document> documents(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto& d = documents[static_cast<std::size_t>(i)];
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
        d.id = id;
        d.number = "L-" + std::to_string(i);
        d.issue_date = "20" + std::to_string(10 + i % 15) + "-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
        d.partner = "Partner " + std::to_string(i % 500);
        d.total_cents = i;
        d.currency = "EUR";
    }
    return (*store)->replace_cloud_documents("Firma s.r.o.", documents).ok();
}

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

void run(const std::filesystem::path& folder)
{
    {
        MinimalWriter floor(folder / "floor" / "replica.db");
        StoreWriter store(folder / "store" / "replica.db");
        if (!floor.ok() || !store.ok()) {
            std::printf("the store or its floor could not open a database\n");
        } else {
            auto compared = compare_in_turns(10, [&] { return store.record(200); }, [&] { return floor.record(200); });
            std::printf("%-44s %9.0f /s   %s\n", "record, minimal SQLCipher program (floor)", compared.second, load_average().c_str());
            std::printf("%-44s %9.0f /s   %.2fx the floor (target >= 0.80)%s   %s\n", "record, the store without HTTP", compared.first,
                compared.ratio, compared.ratio >= 0.8 ? "" : "  below target", load_average().c_str());
        }
    }

    for (int size : {1000, 10000, 100000}) {
        auto path = folder / ("list-" + std::to_string(size)) / "replica.db";
        std::filesystem::create_directories(path.parent_path());
        if (!make_company(path, size)) {
            std::printf("could not make a company of %d documents\n", size);
            continue;
        }
        // Opening is on the offline start's path: it must not grow with the file.
        std::vector<double> opens;
        for (int i = 0; i < 20; ++i) {
            auto start = Clock::now();
            auto store = replica::Store::open(path, bench_key(), replica::StoreMode::ReadWrite);
            opens.push_back(seconds_since(start) * 1000);
            if (!store.ok())
                break;
        }
        ReplicaProcess::Options options;
        options.database = path;
        ReplicaProcess replica(options);
        if (replica.port() == 0)
            continue;
        auto token = replica.open_company().at("token").get<std::string>();
        // The first page, and a page in the middle of the list.
        std::string middle;
        {
            std::string query = "?limit=500";
            for (int walked = 0; walked < size / 2; walked += 500) {
                auto res = replica.page_get("/api/local/documents" + query, token);
                auto next = nlohmann::json::parse(res->body).at("next");
                if (!next.is_string())
                    break;
                middle = next.get<std::string>();
                query = "?limit=500&after=" + middle;
            }
        }
        auto first = run_clients(1, 200, [&](int, int) {
            auto res = replica.page_get("/api/local/documents?limit=100", token);
            return res && res->status == 200;
        });
        auto deep = run_clients(1, 200, [&](int, int) {
            auto res = replica.page_get("/api/local/documents?limit=100&after=" + middle, token);
            return res && res->status == 200;
        });
        std::printf("%6d documents: open p50 %6.2f ms | first page of 100 p50 %6.2f ms p99 %6.2f ms | middle page p50 %6.2f ms p99 %6.2f ms\n",
            size, percentile(opens, 0.5), percentile(first.latencies_ms, 0.5), percentile(first.latencies_ms, 0.99),
            percentile(deep.latencies_ms, 0.5), percentile(deep.latencies_ms, 0.99));

        if (size == 10000) {
            long before = rss_kib(replica.pid());
            // 64 clients at once, each reading the whole list page by page.
            auto listings = run_clients(64, 1, [&](int, int) {
                std::string query = "?limit=500";
                for (int page = 0; page < 100; ++page) {
                    auto res = replica.page_get("/api/local/documents" + query, token);
                    if (!res || res->status != 200)
                        return false;
                    auto next = nlohmann::json::parse(res->body).at("next");
                    if (!next.is_string())
                        return true;
                    query = "?limit=500&after=" + next.get<std::string>();
                }
                return false;
            });
            long after = rss_kib(replica.pid());
            std::printf("%-44s RSS %ld MiB before, %ld MiB after (target < 100 MiB), %zu listings ok, %zu failed\n",
                "64 concurrent full listings at 10,000", before / 1024, after / 1024, listings.done, listings.failed);
        }
    }
}

} // namespace store_figures

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (sodium_init() < 0)
        return 1;
    // Parts to run, by name; all of them when none is named.
    std::set<std::string> parts(argv + 1, argv + argc);
    for (const auto& part : parts) {
        if (part != "action" && part != "record" && part != "store" && part != "pdf") {
            std::fprintf(stderr, "usage: %s [action] [record] [store] [pdf]\n", argv[0]);
            return 2;
        }
    }
    auto wanted = [&](const char* part) { return parts.empty() || parts.contains(part); };
    if (wanted("pdf"))
        tovek::bench::print_pdf_figures(load_average());
    if (parts.size() == 1 && wanted("pdf"))
        return 0;

    TempDir dir;
    ReplicaProcess::Options options;
    options.database = dir / "c" / "replica.db";
    ReplicaProcess replica(options);
    if (replica.port() == 0) {
        std::fprintf(stderr, "tovek-replica did not start\n");
        return 1;
    }
    auto token = replica.open_company().at("token").get<std::string>();
    std::printf("tovek-replica (pid %d) on 127.0.0.1:%d, %u hardware threads   %s\n", static_cast<int>(replica.pid()), replica.port(),
        std::thread::hardware_concurrency(), load_average().c_str());

    // Warm up connections and the database.
    run_clients(4, 25, [&](int, int) { return status_over_hello(replica); });

    std::size_t failed = 0;
    if (wanted("action")) {
        print_floor(replica, failed);
        print_status_under_slow_clients(replica, failed);
        auto status = run_clients(50, 200, [&](int, int) { return status_over_hello(replica); });
        print("status over hello + action, 50 clients", status);
        failed += status.failed;
    }
    if (wanted("record")) {
        auto one_by_one = store_figures::record_over_http(replica, token, dir / "floor-http" / "replica.db");
        auto concurrent = run_clients(50, 200, [&](int c, int i) {
            auto res = replica.page_post("/api/local/documents", token,
                sample_document("C-" + std::to_string(c) + "-" + std::to_string(i)));
            return res && res->status == 201;
        });
        print("record 10,000 documents, 50 clients", concurrent);
        auto busy_status = run_clients(50, 100, [&](int, int) { return status_over_hello(replica); });
        print("status with 20,000 pending, 50 clients", busy_status);
        failed += one_by_one.failed + concurrent.failed + busy_status.failed;
    }
    if (wanted("store"))
        store_figures::run(dir.path());
    return failed == 0 ? 0 : 1;
}
