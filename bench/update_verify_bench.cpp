// Self-update with a 100 MB package: the minisign check of the package next to
// `minisign -V` of the same file (both in this run), and the memory an update
// takes, downloaded from the cloud stand-in through the real facility into
// the updater's slot. Prints figures; never fails on speed.
#include "platform/minisign.h"
#include "platform/update_facility.h"
#include "prefs/prefs.h"
#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"
#include "updater/loop.h"
#include "updater/updater.h"

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tovek;

constexpr std::size_t package_bytes = 100 * 1000 * 1000;
constexpr int rounds = 5;

struct Figures {
    double best_ms;
    double median_ms;
};

Figures measure(const std::function<bool()>& run)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!run()) {
            std::fprintf(stderr, "a run failed\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2]};
}

long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Written in pieces, so this process never holds the package while writing it.
void write_random_file(const std::filesystem::path& path, std::size_t size)
{
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> piece(1 << 17);
    for (std::size_t written = 0; written < size;) {
        for (auto& word : piece)
            word = random();
        auto bytes = std::min(size - written, piece.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(bytes));
        written += bytes;
    }
}

bool verify_file_streamed(const std::filesystem::path& path, const std::string& signature, const std::string& key)
{
    auto public_key = platform::read_minisign_public_key(key);
    auto read = platform::read_minisign_signature(signature);
    if (!public_key || !read)
        return false;
    auto verifier = platform::MinisignVerifier::start(*public_key, *read);
    if (!verifier)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        verifier->update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
    return verifier->finish().ok();
}

} // namespace

int main()
{
    testing::TempDir folder;
    testing::MinisignTool key(folder.path());
    if (!key.ok()) {
        std::fprintf(stderr, "the minisign tool is missing (scripts/install-deps installs it)\n");
        return 1;
    }
    auto package = folder / "tovek-shell-0.3.0.tar.gz";
    write_random_file(package, package_bytes);
    auto signature = key.sign(package, "timestamp:1765530000\tfile:tovek-shell-0.3.0.tar.gz\tversion:0.3.0");

    auto started = testing::ChildProcess::start({TOVEK_STANDIN_BINARY, "--port", "0"});
    if (!started) {
        std::fprintf(stderr, "cannot start the stand-in: %s\n", started.error().c_str());
        return 1;
    }
    auto standin = std::move(started).value();
    auto line = standin->read_line(std::chrono::seconds(10));
    if (!line || !line->starts_with("LISTENING ")) {
        std::fprintf(stderr, "the stand-in did not announce its port\n");
        return 1;
    }
    int port = std::stoi(line->substr(10));
    auto origin = fmt::format("http://127.0.0.1:{}", port);
    nlohmann::json update = {
        {"answer",
            {{"version", "0.3.0"},
                {"platforms",
                    {{"linux-x86_64",
                        {{"url", origin + "/shell-latest/packages/p.tar.gz"}, {"signature", signature}, {"size", package_bytes}}}}}}},
        {"packages", {{"p.tar.gz", package.string()}}},
    };
    httplib::Client admin("127.0.0.1", port);
    if (auto res = admin.Post("/__admin/update", update.dump(), "application/json"); !res || res->status != 200) {
        std::fprintf(stderr, "the stand-in refused the update\n");
        return 1;
    }

    // Memory: one update from the check to the package in the slot.
    testing::FakeApp app;
    app.manage(std::make_shared<prefs::PrefsState>());
    auto state = std::make_shared<updater::UpdaterState>(true);
    app.manage(state);
    app.manage<platform::UpdateFacility>(platform::make_update_facility(origin + "/shell-latest/latest.json", "linux-x86_64"));
    long before_kib = peak_rss_kib();
    auto offer = updater::check_for_update(app, key.public_key(), std::chrono::seconds(20));
    if (!offer || !offer->has_value()) {
        std::fprintf(stderr, "no offer\n");
        return 1;
    }
    record_update_event(*state, updater::events::CheckStarted{});
    record_update_event(*state, updater::events::Available{"0.3.0", std::nullopt, std::nullopt, std::nullopt});
    auto download_start = Clock::now();
    if (auto failure = updater::download_update(app, **offer, key.public_key(), {})) {
        std::fprintf(stderr, "download failed: %s\n", failure->text.c_str());
        return 1;
    }
    double download_ms = std::chrono::duration<double, std::milli>(Clock::now() - download_start).count();
    long after_kib = peak_rss_kib();
    double growth_mb = static_cast<double>(after_kib - before_kib) * 1024.0 / 1e6;

    auto slot = updater::take_downloaded_update(*state);
    const std::string& bytes = slot->bytes;
    auto ours_memory = measure([&] { return platform::verify_minisign(bytes, signature, key.public_key()).ok(); });
    auto ours_file = measure([&] { return verify_file_streamed(package, signature, key.public_key()); });
    auto tool = measure([&] { return testing::minisign_tool_verifies(key.public_key_file(), package); });

    auto mbps = [](double ms) { return static_cast<double>(package_bytes) / 1e6 / (ms / 1000.0); };
    std::printf("verification of a %zu MB package (best of %d, median):\n", package_bytes / 1000000, rounds);
    std::printf("  minisign -V (tool, from the file)   %8.1f ms  %8.1f ms  %7.0f MB/s\n", tool.best_ms, tool.median_ms, mbps(tool.best_ms));
    std::printf("  shell, package held in memory       %8.1f ms  %8.1f ms  %7.0f MB/s  (%.2fx the tool)\n", ours_memory.best_ms,
        ours_memory.median_ms, mbps(ours_memory.best_ms), tool.best_ms / ours_memory.best_ms);
    std::printf("  shell, streamed from the file       %8.1f ms  %8.1f ms  %7.0f MB/s  (%.2fx the tool)\n", ours_file.best_ms,
        ours_file.median_ms, mbps(ours_file.best_ms), tool.best_ms / ours_file.best_ms);
    std::printf("update of a %zu MB package over loopback: download and verification %.0f ms\n", package_bytes / 1000000, download_ms);
    std::printf("  peak memory: %.1f MB before, %.1f MB after; growth %.1f MB = %.2f x the package\n", before_kib * 1.024 / 1000.0,
        after_kib * 1.024 / 1000.0, growth_mb, growth_mb / (static_cast<double>(package_bytes) / 1e6));
    return 0;
}
