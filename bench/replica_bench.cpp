// tovek-replica under load, through the real program and real loopback
// connections, the way the shell talks to it:
//   - "status" over the full road (new connection, hello with a fresh nonce,
//     proof checked, then the action on the same connection), 50 clients at once;
//   - recording 10,000 documents offline through the page API, each one a
//     committed transaction.
// Prints throughput and latency percentiles; it never fails on speed.
//
//   cmake --build --preset release --target run_replica_bench
#include "replica_process.h"

#include "support/temp_dir.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

void print(const char* name, const Figures& figures)
{
    std::printf("%-44s %8zu ok %4zu failed %9.0f /s   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n", name, figures.done,
        figures.failed, static_cast<double>(figures.done) / figures.seconds, percentile(figures.latencies_ms, 0.50),
        percentile(figures.latencies_ms, 0.99), percentile(figures.latencies_ms, 1.0));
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

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (sodium_init() < 0)
        return 1;
    TempDir dir;
    ReplicaProcess::Options options;
    options.database = dir / "c" / "replica.db";
    ReplicaProcess replica(options);
    if (replica.port() == 0) {
        std::fprintf(stderr, "tovek-replica did not start\n");
        return 1;
    }
    auto token = replica.open_company().at("token").get<std::string>();
    std::printf("tovek-replica on 127.0.0.1:%d, %u hardware threads\n", replica.port(), std::thread::hardware_concurrency());

    // Warm up connections and the database.
    run_clients(4, 25, [&](int, int) { return status_over_hello(replica); });

    auto status = run_clients(50, 200, [&](int, int) { return status_over_hello(replica); });
    print("status over hello + action, 50 clients", status);

    auto one_by_one = run_clients(1, 10000, [&](int, int i) {
        auto res = replica.page_post("/api/local/documents", token, sample_document("S-" + std::to_string(i)));
        return res && res->status == 201;
    });
    print("record 10,000 documents, one client", one_by_one);

    auto concurrent = run_clients(50, 200, [&](int c, int i) {
        auto res = replica.page_post("/api/local/documents", token,
            sample_document("C-" + std::to_string(c) + "-" + std::to_string(i)));
        return res && res->status == 201;
    });
    print("record 10,000 documents, 50 clients", concurrent);

    auto busy_status = run_clients(50, 100, [&](int, int) { return status_over_hello(replica); });
    print("status with 20,000 pending, 50 clients", busy_status);
    return status.failed + one_by_one.failed + concurrent.failed + busy_status.failed == 0 ? 0 : 1;
}
