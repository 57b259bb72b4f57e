// How fast a page's 50 MB export reaches the disk: the save_file path without
// the save panel (strict base64 decode of the payload, file write, remembered
// folder) and open_pdf, next to coreutils' `base64 -d` of the same text into a
// file, all measured in this run. Prints figures; never fails on speed.
#include "bridge/file_commands.h"
#include "main/dispatcher.h"
#include "prefs/prefs.h"
#include "support/fake_platform.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t payload_bytes = 50 * 1000 * 1000;
constexpr int rounds = 7;

std::string encode_base64(const std::string& bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.pop_back(); // the terminating NUL
    return out;
}

struct Figures {
    double best_ms;
    double median_ms;
};

// `prepare` runs untimed before each round.
Figures measure(const std::function<void()>& work, const std::function<void()>& prepare = {})
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        if (prepare)
            prepare();
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2]};
}

void report(const char* what, Figures figures)
{
    auto mb = static_cast<double>(payload_bytes) / 1e6;
    fmt::print("{:<38} best {:7.1f} ms  {:7.1f} MB/s   median {:7.1f} ms  {:7.1f} MB/s\n", what, figures.best_ms,
        mb / (figures.best_ms / 1000), figures.median_ms, mb / (figures.median_ms / 1000));
}

} // namespace

int main()
{
    using namespace tovek;
    tovek::testing::FakeApp app;
    prefs::PrefsState prefs;

    std::mt19937_64 random(20261212);
    std::string bytes(payload_bytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        auto word = random();
        std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, bytes.size() - i));
    }
    std::string text = encode_base64(bytes);
    auto dir = app.root() / "bench";
    std::filesystem::create_directories(dir);
    auto text_file = dir / "payload.b64";
    tovek::testing::write_file(text_file, text);
    fmt::print("payload: {:.1f} MB decoded from {:.1f} MB of base64, {} rounds each, in {}\n", payload_bytes / 1e6,
        text.size() / 1e6, rounds, dir.string());

    // The dispatcher moves the page's text into the command, so each round
    // gets its own copy, made before the clock starts.
    std::string round_text;
    auto copy_text = [&] { round_text = text; };

    auto saved = dir / "saved.bin";
    auto save = measure([&] {
        app.fake_dialogs().queue_save_answer(saved);
        auto answer = bridge::save_file(app, shell::save_folder_in(app, prefs), "export.bin", "application/octet-stream", platform::PayloadText(std::move(round_text)));
        if (!answer.ok() || std::filesystem::file_size(saved) != payload_bytes) {
            fmt::print(stderr, "save_file failed: {}\n", answer.ok() ? "wrong size" : answer.error());
            std::exit(1);
        }
    }, copy_text);
    auto open = measure([&] {
        auto answer = bridge::open_pdf(app, "export.pdf", platform::PayloadText(std::move(round_text)));
        if (!answer.ok()) {
            fmt::print(stderr, "open_pdf failed: {}\n", answer.error());
            std::exit(1);
        }
    }, copy_text);
    auto coreutils_out = dir / "coreutils.bin";
    std::string command = fmt::format("base64 -d < '{}' > '{}'", text_file.string(), coreutils_out.string());
    auto coreutils = measure([&] {
        if (std::system(command.c_str()) != 0) {
            fmt::print(stderr, "base64 -d failed\n");
            std::exit(1);
        }
    });
    if (tovek::testing::read_file(saved) != bytes || tovek::testing::read_file(coreutils_out) != bytes) {
        fmt::print(stderr, "decoded bytes differ from the payload\n");
        return 1;
    }

    report("save_file without panel (decode+write)", save);
    report("open_pdf (decode+write preview)", open);
    report("coreutils base64 -d > file", coreutils);
    fmt::print("save_file vs coreutils (best): {:.2f}x\n", coreutils.best_ms / save.best_ms);
    return 0;
}
