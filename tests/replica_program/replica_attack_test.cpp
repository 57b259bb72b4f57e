// The real tovek-replica against what any local process could send it: bodies
// without end, clients that send their heads slowly or never, tricks in the
// hello and the Host header, links and hidden files in the content folder,
// and stops at awkward moments.
#include "replica_process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>

namespace tovek::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain TCP client of the replica's port, for requests no HTTP library sends.
class RawConnection {
public:
    explicit RawConnection(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_fd >= 0; }

    // Sends all of `bytes`; false once the peer refused more.
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads what arrives until the peer closes or `wait` passes; gives it.
    std::string read_until_closed(std::chrono::milliseconds wait)
    {
        auto deadline = Clock::now() + wait;
        while (!m_closed && Clock::now() < deadline)
            read_available(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        return m_received;
    }

    // Waits at most `wait` for bytes or the end; true when the peer closed.
    bool read_available(std::chrono::milliseconds wait)
    {
        pollfd fd{m_fd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) <= 0)
            return m_closed;
        char buffer[65536];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            m_closed = true;
        else
            m_received.append(buffer, static_cast<std::size_t>(n));
        return m_closed;
    }

    const std::string& received() const { return m_received; }
    bool closed() const { return m_closed; }

private:
    int m_fd = -1;
    std::string m_received;
    bool m_closed = false;
};

// The status code of a raw answer ("HTTP/1.1 401 ..."), or 0.
int status_of(const std::string& answer)
{
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 "))
        return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

// `data` as one chunk of a chunked body.
std::string fmt_chunk(const std::string& data)
{
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// Resident memory of a process in KiB, from /proc.
long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::atol(line.substr(6).c_str());
    }
    return -1;
}

using ReplicaAttackTest = ReplicaProgramTest;

// A body sent without end: the sidecar answers from the head, reads at most
// a bounded amount more, and its memory stays small.
struct EndlessBody {
    const char* name;
    const char* path;
    bool with_secret;
    bool chunked;
    int status;
};

void PrintTo(const EndlessBody& value, std::ostream* os) { *os << value.name; }

class EndlessBodyTest : public ReplicaAttackTest, public ::testing::WithParamInterface<EndlessBody> {};

TEST_P(EndlessBodyTest, IsRefusedWhileItArrivesAndMemoryStaysSmall)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    auto before = resident_kib(replica.pid());
    const auto& attack = GetParam();
    RawConnection connection(replica.port());
    ASSERT_TRUE(connection.connected());
    std::string head = std::string("POST ") + attack.path + " HTTP/1.1\r\nHost: " + replica.host() + "\r\n";
    if (attack.with_secret)
        head += "X-Tovek-Shell: " + replica.secret() + "\r\n";
    head += attack.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 1073741824\r\n";
    head += "Content-Type: application/json\r\n\r\n";
    ASSERT_TRUE(connection.send(head));

    // Up to 256 MiB of body, one MiB at a time, until the sidecar answers
    // and stops taking more.
    std::string block(1024 * 1024, ' ');
    std::string chunk = attack.chunked ? fmt_chunk(block) : block;
    for (int sent = 0; sent < 256 && !connection.closed(); ++sent) {
        if (!connection.send(chunk))
            break;
        connection.read_available(0ms);
    }
    auto answer = connection.read_until_closed(10s);
    EXPECT_EQ(status_of(answer), attack.status) << answer.substr(0, 200);
    EXPECT_TRUE(connection.closed());
    auto after = resident_kib(replica.pid());
    EXPECT_LT(after - before, 32 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
    // The sidecar still serves.
    auto status = replica.action("status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Bodies, EndlessBodyTest,
    ::testing::Values(EndlessBody{"ChunkedWithoutSecret", "/api/replica/status", false, true, 401},
        EndlessBody{"ChunkedWithSecret", "/api/replica/status", true, true, 413},
        EndlessBody{"ChunkedWithoutLocalSession", "/api/local/documents", false, true, 401},
        EndlessBody{"AnnouncedLengthWithoutSecret", "/api/replica/status", false, false, 401},
        EndlessBody{"AnnouncedLengthWithSecret", "/api/replica/status", true, false, 413}),
    [](const auto& info) { return std::string(info.param.name); });

// Opens `count` connections that each send part of a request head and then
// nothing; gives them (still open).
std::vector<std::unique_ptr<RawConnection>> slow_clients(const ReplicaProcess& replica, int count)
{
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<RawConnection>(replica.port());
        if (!client->connected() || !client->send("GET / HTTP/1.1\r\nHost: " + replica.host() + "\r\nX-Slow: "))
            break;
        clients.push_back(std::move(client));
    }
    return clients;
}

TEST_F(ReplicaAttackTest, SlowHeadsDoNotKeepStatusWaiting)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    auto clients = slow_clients(replica, 200);
    ASSERT_EQ(clients.size(), 200u);
    auto status = std::async(std::launch::async, [&] {
        auto res = replica.action("status");
        return res ? res->status : 0;
    });
    // Far below the head deadline of the slow clients' own connections.
    ASSERT_EQ(status.wait_for(4s), std::future_status::ready);
    EXPECT_EQ(status.get(), 200);
}

TEST_F(ReplicaAttackTest, ARequestHeadGetsADeadlineHoweverItTrickles)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    RawConnection slow(replica.port());
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: " + replica.host() + "\r\nX-Slow: "));
    // One more byte of the head each half second, for at most 30 s: the
    // sidecar must close the connection long before.
    auto begun = Clock::now();
    for (int i = 0; i < 60 && !slow.read_available(500ms); ++i)
        slow.send("a");
    ASSERT_TRUE(slow.closed());
    EXPECT_LT(Clock::now() - begun, 15s);
    EXPECT_EQ(slow.received(), "");
}

struct Stop {
    const char* name;
    bool close_stdin;
};

void PrintTo(const Stop& value, std::ostream* os) { *os << value.name; }

class StopTest : public ReplicaAttackTest, public ::testing::WithParamInterface<Stop> {
protected:
    void stop(ReplicaProcess& replica)
    {
        if (GetParam().close_stdin)
            replica.close_stdin();
        else
            replica.signal(SIGTERM);
    }
};

TEST_P(StopTest, EndsWithinTwoSecondsWhateverClientsDo)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    auto clients = slow_clients(replica, 100);
    ASSERT_EQ(clients.size(), 100u);
    // A connection kept alive after an answer, and one that sent a body's head only.
    RawConnection idle(replica.port());
    ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: " + replica.host() + "\r\n\r\n"));
    RawConnection half_body(replica.port());
    ASSERT_TRUE(half_body.send("POST /api/replica/status HTTP/1.1\r\nHost: " + replica.host()
        + "\r\nX-Tovek-Shell: " + replica.secret() + "\r\nContent-Length: 100\r\n\r\n{"));
    stop(replica);
    EXPECT_EQ(replica.wait_exit(2500ms), 0);
}

TEST_P(StopTest, EndsWhenStoppedRightAfterTheAnnouncement)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ReplicaProcess replica(options());
        ASSERT_GT(replica.port(), 0);
        stop(replica);
        ASSERT_EQ(replica.wait_exit(2500ms), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, StopTest,
    ::testing::Values(Stop{"StandardInputCloses", true}, Stop{"Sigterm", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests a browser or a program could shape to slip past the checks.
struct Trick {
    const char* name;
    std::string (*request)(const ReplicaProcess&);
    int status;
};

void PrintTo(const Trick& value, std::ostream* os) { *os << value.name; }

const std::string nonce(64, 'c');

class TrickTest : public ReplicaAttackTest, public ::testing::WithParamInterface<Trick> {};

TEST_P(TrickTest, IsRefused)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    RawConnection connection(replica.port());
    ASSERT_TRUE(connection.send(GetParam().request(replica)));
    auto answer = connection.read_until_closed(10s);
    EXPECT_EQ(status_of(answer), GetParam().status) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("proof"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Requests, TrickTest,
    ::testing::Values(
        Trick{"RepeatedNonce",
            [](const ReplicaProcess& r) {
                return "GET /api/replica/hello?nonce=" + nonce + "&nonce=" + nonce + " HTTP/1.1\r\nHost: " + r.host()
                    + "\r\nConnection: close\r\n\r\n";
            },
            400},
        Trick{"RepeatedNonceEncoded",
            [](const ReplicaProcess& r) {
                return "GET /api/replica/hello?nonce=" + nonce + "&%6eonce=" + nonce + " HTTP/1.1\r\nHost: " + r.host()
                    + "\r\nConnection: close\r\n\r\n";
            },
            400},
        Trick{"RepeatedOtherParameter",
            [](const ReplicaProcess& r) {
                return "GET /api/replica/hello?nonce=" + nonce + "&a=1&a=1 HTTP/1.1\r\nHost: " + r.host()
                    + "\r\nConnection: close\r\n\r\n";
            },
            400},
        Trick{"HostWithNul",
            [](const ReplicaProcess& r) {
                return "GET /api/replica/hello?nonce=" + nonce + " HTTP/1.1\r\nHost: " + r.host()
                    + std::string(1, '\0') + "attacker.example\r\nConnection: close\r\n\r\n";
            },
            400},
        Trick{"HostWithNulOnAnAction",
            [](const ReplicaProcess& r) {
                return "POST /api/replica/pause HTTP/1.1\r\nHost: " + r.host() + std::string(1, '\0')
                    + "x\r\nX-Tovek-Shell: " + r.secret() + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
            },
            400},
        Trick{"TwoHosts",
            [](const ReplicaProcess& r) {
                return "GET /api/replica/hello?nonce=" + nonce + " HTTP/1.1\r\nHost: " + r.host() + "\r\nHost: "
                    + r.host() + "\r\nConnection: close\r\n\r\n";
            },
            403}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplicaAttackTest, HelloWithOneNonceAndOtherParametersIsAnswered)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    auto res = replica.client().Get(("/api/replica/hello?a=1&nonce=" + nonce + "&b=2").c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body).at("proof"), hmac_hex(replica.secret(), nonce));
}

TEST_F(ReplicaAttackTest, ContentFolderServesNoLinksAndNoHiddenFiles)
{
    auto content = m_dir / "content";
    std::filesystem::create_directories(content / "folder");
    std::filesystem::copy_file(build_bin_dir() / "replica" / "index.html", content / "index.html");
    std::ofstream(m_dir / "outside.txt") << "SECRET-OUTSIDE";
    std::ofstream(content / ".hidden") << "SECRET-HIDDEN";
    std::ofstream(content / "visible.txt") << "visible";
    std::filesystem::create_symlink(m_dir / "outside.txt", content / "linked.txt");
    std::filesystem::create_symlink("/proc/self/environ", content / "environ");
    std::filesystem::create_symlink(content / "visible.txt", content / "inside-link.txt");
    auto o = options();
    o.content_root = content;
    ReplicaProcess replica(o);
    ASSERT_GT(replica.port(), 0);

    auto index = replica.client().Get("/index.html");
    ASSERT_TRUE(index);
    auto visible = replica.client().Get("/visible.txt");
    ASSERT_TRUE(visible);
    EXPECT_EQ(visible->body, "visible");
    // Every one of these falls back to the application page.
    for (const char* path : {"/.hidden", "/linked.txt", "/environ", "/inside-link.txt", "/folder", "/%2ehidden"}) {
        SCOPED_TRACE(path);
        auto res = replica.client().Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, index->body);
    }
}

} // namespace
} // namespace tovek::testing
