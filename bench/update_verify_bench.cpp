// Self-update with a 100 MB package: the minisign check of the package next to
// `minisign -V` of the same file (both in this run, both reading the file,
// alternating which goes first, medians of the rounds), and the memory an
// update takes, downloaded from the cloud stand-in through the real facility
// into the updater's slot, with its length announced and without. Prints
// figures; never fails on speed.
#include "updater/minisign.h"
#include "updater/update_facility.h"
#include "main/updater_links.h"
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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tovek;

// 100 MB in decimal units: 100,000,000 bytes.
constexpr std::size_t package_bytes = 100 * 1000 * 1000;
// An odd count, so the median is one measured round, the sixth after sorting.
constexpr int rounds = 11;

// Wall time of one run in milliseconds. A run that returns false ends the bench with status 1
// rather than timing a failure.
double timed_ms(const std::function<bool()>& run)
{
    auto start = Clock::now();
    if (!run()) {
        std::fprintf(stderr, "a run failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Peak resident set of this process so far, which on Linux ru_maxrss gives in KiB. The peak never
// falls, so a reading before and one after bound the growth between them.
long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Written in pieces, so this process never holds the package while writing it.
void write_random_file(const std::filesystem::path& path, std::size_t size)
{
    // The fixed seed makes the file the same on every run.
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(7);
    // 1 << 17 words of 8 bytes make 1 MiB per piece. 100,000,000 bytes take 95 full pieces and a
    // last one cut to 385,280 bytes.
    std::vector<std::uint64_t> piece(1 << 17);
    for (std::size_t written = 0; written < size;) {
        for (auto& word : piece)
            word = random();
        auto bytes = std::min(size - written, piece.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(bytes));
        written += bytes;
    }
}

// Parses the key and the signature and starts a verifier, returning false if any of these fails.
// The file then goes through in 1 MiB reads, and the verdict comes from finish().
bool verify_file_streamed(const std::filesystem::path& path, const std::string& signature, const std::string& key)
{
    auto public_key = updater::read_minisign_public_key(key);
    auto read = updater::read_minisign_signature(signature);
    if (!public_key || !read)
        return false;
    auto verifier = updater::MinisignVerifier::start(*public_key, *read);
    if (!verifier)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    // The loop stops after the first short read. gcount() gives what that read did get, which can
    // be zero bytes.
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
    // The text signed with the package names the same file and version that the served offer
    // announces.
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
    // 10 is the length of "LISTENING ", so the rest of the line is the port.
    int port = std::stoi(line->substr(10));
    auto origin = fmt::format("http://127.0.0.1:{}", port);
    httplib::Client admin("127.0.0.1", port);
    auto serve = [&](bool announced) {
        nlohmann::json entry = {{"url", origin + "/shell-latest/packages/p.tar.gz"}, {"signature", signature}};
        if (announced)
            entry["size"] = package_bytes;
        nlohmann::json update = {
            {"answer", {{"version", "0.3.0"}, {"platforms", {{"linux-x86_64", entry}}}}},
            {"packages", {{"p.tar.gz", package.string()}}},
        };
        if (!announced)
            update["download"] = {{"chunked", true}};
        auto res = admin.Post("/__admin/update", update.dump(), "application/json");
        return res && res->status == 200;
    };

    // Memory: one update from the check to the package in the slot, in a
    // child of its own so that its peak is its own.
    struct Growth {
        double download_ms = 0;
        double before_mb = 0;
        double after_mb = 0;
    };
    // Runs one update in a forked child and returns its figures, or nullopt on any failure along
    // the way.
    auto update_memory = [&](bool announced) -> std::optional<Growth> {
        if (!serve(announced))
            return std::nullopt;
        int fds[2];
        if (::pipe(fds) != 0)
            return std::nullopt;
        // The child leaves through _exit, which runs no destructors or atexit handlers for the
        // objects it copied from the parent. It sends its Growth struct whole through the pipe.
        pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            testing::FakeApp app;
            app.manage(std::make_shared<prefs::PrefsState>());
            auto state = std::make_shared<updater::UpdaterState>(true);
            app.manage(state);
            shell::link_updater(app);
            app.manage<updater::UpdateFacility>(updater::make_update_facility(origin + "/shell-latest/latest.json", "linux-x86_64"));
            Growth growth;
            // Read after the set-up and just before the check, so the growth covers the check and
            // the download.
            growth.before_mb = static_cast<double>(peak_rss_kib()) * 1.024 / 1000.0;
            auto offer = updater::check_for_update(app, key.public_key(), std::chrono::seconds(20));
            // The check must succeed and find an offer. Otherwise the child exits with status 1,
            // which the parent turns into nullopt.
            if (!offer || !offer->has_value())
                ::_exit(1);
            // The check and the offer are recorded in the updater state before download_update is
            // called.
            record_update_event(*state, updater::events::CheckStarted{});
            record_update_event(*state, updater::events::Available{"0.3.0", std::nullopt, std::nullopt, std::nullopt});
            auto download_start = Clock::now();
            // A returned failure ends the child. The elapsed time covers the download and its
            // verification.
            if (auto failure = updater::download_update(app, **offer, key.public_key(), {})) {
                std::fprintf(stderr, "download failed: %s\n", failure->text.c_str());
                ::_exit(1);
            }
            growth.download_ms = std::chrono::duration<double, std::milli>(Clock::now() - download_start).count();
            growth.after_mb = static_cast<double>(peak_rss_kib()) * 1.024 / 1000.0;
            (void)!::write(fds[1], &growth, sizeof growth);
            ::_exit(0);
        }
        ::close(fds[1]);
        Growth growth;
        // The struct must arrive in one read of its full size. A short read, or a child that did
        // not exit with 0, gives nullopt.
        bool read = ::read(fds[0], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        return growth;
    };
    // The announced download runs first, then the unannounced one, each in its own child.
    auto announced = update_memory(true);
    auto unannounced = update_memory(false);
    if (!announced || !unannounced) {
        std::fprintf(stderr, "an update through the stand-in failed\n");
        return 1;
    }

    // Verification, both from the file, rounds alternating which goes first.
    std::vector<double> tool_ms;
    std::vector<double> ours_ms;
    // Both read the same file. Which goes first alternates by round, so the page cache and other
    // load fall on both.
    for (int i = 0; i < rounds; ++i) {
        auto tool = [&] { tool_ms.push_back(timed_ms([&] { return testing::minisign_tool_verifies(key.public_key_file(), package); })); };
        auto ours = [&] { ours_ms.push_back(timed_ms([&] { return verify_file_streamed(package, signature, key.public_key()); })); };
        if (i % 2 == 0) {
            tool();
            ours();
        } else {
            ours();
            tool();
        }
    }
    // The whole package is read into memory here, so the in-memory figure excludes any file read
    // and is printed apart.
    auto bytes = testing::read_file(package);
    std::vector<double> memory_ms;
    for (int i = 0; i < rounds; ++i)
        memory_ms.push_back(timed_ms([&] { return updater::verify_minisign(bytes, signature, key.public_key()).ok(); }));

    // Throughput in MB/s: 100 MB in 250 ms gives 400.
    auto mbps = [](double ms) { return static_cast<double>(package_bytes) / 1e6 / (ms / 1000.0); };
    double tool = median(tool_ms);
    double ours = median(ours_ms);
    std::printf("verification of a %zu MB package (median of %d rounds, alternating order):\n", package_bytes / 1000000, rounds);
    std::printf("  minisign -V, reading the file          %8.1f ms  %7.0f MB/s\n", tool, mbps(tool));
    std::printf("  shell, reading the file                %8.1f ms  %7.0f MB/s\n", ours, mbps(ours));
    // The shell's median divided by the tool's median.
    std::printf("  ratio, both from the file: the shell takes %.2fx the time of minisign -V\n", ours / tool);
    std::printf("  (shell, package already in memory      %8.1f ms  %7.0f MB/s: no file read, not comparable)\n", median(memory_ms),
        mbps(median(memory_ms)));
    auto print_growth = [](const char* name, const Growth& growth) {
        // Growth of peak memory across the child's check and download, also shown as a multiple of
        // the 100 MB package.
        double grew = growth.after_mb - growth.before_mb;
        std::printf("  %-32s download and verification %6.0f ms; peak memory %.1f MB before, %.1f MB after: growth %.1f MB = %.2fx the package\n",
            name, growth.download_ms, growth.before_mb, growth.after_mb, grew, grew / (static_cast<double>(package_bytes) / 1e6));
    };
    std::printf("update of a %zu MB package over loopback:\n", package_bytes / 1000000);
    print_growth("length announced (size):", *announced);
    print_growth("length unannounced (chunked):", *unannounced);
    return 0;
}
