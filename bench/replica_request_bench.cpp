// One "status" action as the shell sends it (a new loopback connection, the
// hello with its proof, then the action) next to one plain HTTP/1.1 request
// on a new connection to the same tovek-replica, in the same run. Target:
// the action costs at most 2.5 times the plain request. Prints the figures;
// never fails on speed.
//
//   cmake --build --preset release --target run_replica_request_bench
#include "replica/loopback.h"
#include "replica/sidecar.h"
#include "support/fake_platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

using namespace tovek;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const replica::Profile owner{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa",
    "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};

bool status_action(replica::Sidecar& sidecar)
{
    return replica::replica_request(sidecar, "status", json::Value::object()).ok();
}

// The same action without the hello: one request on one new connection.
bool plain_request(replica::Sidecar& sidecar)
{
    auto connection = replica::LoopbackConnection::connect(sidecar.port, Clock::now() + 10s);
    if (!connection.ok())
        return false;
    if (!connection->send_request("POST", "/api/replica/status",
                {{"X-Tovek-Shell", protocol::to_hex(sidecar.shell_secret)}, {"Content-Type", "application/json"}}, "{}")
             .ok())
        return false;
    auto status = connection->read_head();
    return status.ok() && *status == 200 && connection->read_body(replica::action_body_limit).ok();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    testing::FakeApp app;
    app.mutable_paths().executable = std::filesystem::path(TOVEK_REPLICA_BIN_DIR) / "tovek-shell";
    app.mutable_paths().resource_dir = std::filesystem::path(TOVEK_REPLICA_BIN_DIR);
    auto sidecar = replica::start_replica_sidecar(app, owner);
    if (!sidecar.ok()) {
        std::fprintf(stderr, "tovek-replica did not start: %s\n", sidecar.error().c_str());
        return 1;
    }

    constexpr int blocks = 20;
    constexpr int per_block = 100;
    std::vector<double> action_us, plain_us;
    int failures = 0;
    for (int i = 0; i < 50; ++i) {
        failures += !status_action(**sidecar);
        failures += !plain_request(**sidecar);
    }
    // Blocks take turns, so the machine's other load falls on both alike.
    for (int block = 0; block < blocks; ++block) {
        for (auto [run, out] : {std::pair{&status_action, &action_us}, std::pair{&plain_request, &plain_us}}) {
            auto begun = Clock::now();
            for (int i = 0; i < per_block; ++i)
                failures += !run(**sidecar);
            out->push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count() / per_block);
        }
    }
    double action = median(action_us), plain = median(plain_us);
    fmt::print("status action (connection + hello + action): {:.1f} us median per call\n", action);
    fmt::print("plain HTTP/1.1 request (connection + request): {:.1f} us median per call\n", plain);
    fmt::print("ratio: {:.2f}x (target <= 2.5x){}\n", action / plain, action / plain <= 2.5 ? "" : "  ABOVE TARGET");
    if (failures != 0)
        fmt::print("failed calls: {}\n", failures);
    replica::stop_sidecar_blocking(*sidecar, 15s);
    return failures == 0 ? 0 : 1;
}
