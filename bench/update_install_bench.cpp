// Installing an update package from "verified" to "swapped", next to a floor
// that does the same with the system's tools in the same run: `tar xzf` of
// the package beside the installation, `sync -f` of that file system and
// `mv` of the folders. Two packages: the real release tree (`cmake --install`
// of this build) and the same tree with 99,000 small files added. Rounds
// alternate which of the two goes first; medians are printed. Prints
// figures; never fails on speed.
#include "updater/installer.h"
#include "support/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tovek;

// 99 folders of 1000 files each make the 99,000 added files.
constexpr std::size_t many_folders = 99;
constexpr std::size_t files_per_folder = 1000;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Upper median of a sorted copy. The vector must not be empty, which holds because rounds is at
// least 1.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Single quotes keep a path with spaces as one shell argument.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs a shell command through std::system. Any nonzero result ends the whole bench with status 1,
// so later steps never run on a half-made tree.
void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Wall time of one command, including the shell's start-up.
double timed(const std::string& command)
{
    auto start = Clock::now();
    run(command);
    return ms_since(start);
}

// Converts a rusage timeval to milliseconds.
double cpu_ms(const timeval& time) { return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_usec) / 1000.0; }

// The same tree with 99,000 small text files below the sidecar's pages.
void add_many_small_files(const std::filesystem::path& app_dir)
{
    std::string text;
    for (std::size_t folder = 0; folder < many_folders; ++folder) {
        auto dir = app_dir / "replica" / "many" / fmt::format("d{:03}", folder);
        std::filesystem::create_directories(dir);
        for (std::size_t file = 0; file < files_per_folder; ++file) {
            // Each file holds one letter repeated, a to z by file index, and is 200 to 1999 bytes
            // long. For folder 1, file 2 that is 200 + (37 + 202) % 1800 = 439 bytes of 'c'.
            text.assign(200 + (folder * 37 + file * 101) % 1800, static_cast<char>('a' + file % 26));
            testing::write_file(dir / fmt::format("f{:03}.txt", file), text);
        }
    }
}

// What the install's room check reads before it writes anything: every
// header of the package, its data skipped (decompressed all the same).
double header_pass_ms(const std::string& package)
{
    // Reads from the package already in memory, so no file read is counted.
    auto start = Clock::now();
    archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    archive_read_open_memory(reader, package.data(), package.size());
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK)
        archive_read_data_skip(reader);
    archive_read_free(reader);
    return ms_since(start);
}

// One round's figures. The times from first_file_ms to swapped_ms are cumulative, each counted
// from the start of install(). user_ms and system_ms are this process's CPU time during install().
// tar_ms, sync_ms and mv_ms, and floor_ms as their sum, are the floor's wall times.
struct Round {
    double ours_ms = 0;
    double first_file_ms = 0; // the room check's pass over the headers, and one file
    double unpacked_ms = 0;   // room check, writing and the one flush
    double checked_ms = 0;
    double swapped_ms = 0;
    double user_ms = 0;
    double system_ms = 0;
    double floor_ms = 0;
    double tar_ms = 0;
    double sync_ms = 0;
    double mv_ms = 0;
};

Round install_round(const std::filesystem::path& work, const std::filesystem::path& tree, const std::filesystem::path& package_file,
    const std::string& package, const std::string& version, bool ours_first)
{
    auto ours_dir = work / "ours";
    auto floor_dir = work / "floor";
    // Both sides start from fresh copies of the same tree, flushed to disk first, so neither
    // inherits the copy's unwritten pages.
    run(fmt::format("rm -rf {0} {1} && cp -a {2} {0} && cp -a {2} {1} && sync -f {3}", quoted(ours_dir), quoted(floor_dir), quoted(tree), quoted(work)));

    Round round;
    // `start` is captured by reference and set just before install(), so every time the step
    // callback records counts from that moment.
    auto ours = [&] {
        Clock::time_point start;
        auto installer = updater::make_installer(ours_dir / "lib" / "tovek-shell" / "tovek-shell", updater::InstallLayout{},
            [&](updater::InstallStep step) -> Result<void> {
                // Each step reached stores its elapsed time. Returning an empty result lets the
                // install go on.
                if (step == updater::InstallStep::Unpacking)
                    round.first_file_ms = ms_since(start);
                else if (step == updater::InstallStep::Unpacked)
                    round.unpacked_ms = ms_since(start);
                else if (step == updater::InstallStep::Checked)
                    round.checked_ms = ms_since(start);
                else if (step == updater::InstallStep::Exchanged)
                    round.swapped_ms = ms_since(start);
                return {};
            });
        rusage before{};
        rusage after{};
        // RUSAGE_SELF covers this process's threads but not the children that std::system starts,
        // so the floor's commands never enter these CPU figures.
        getrusage(RUSAGE_SELF, &before);
        start = Clock::now();
        auto installed = installer->install(package, version);
        getrusage(RUSAGE_SELF, &after);
        if (!installed) {
            std::fprintf(stderr, "the install failed: %s\n", installed.error().text.c_str());
            std::exit(1);
        }
        // The install's time is the time to the Exchanged step, not the time until install()
        // returns.
        round.ours_ms = round.swapped_ms;
        round.user_ms = cpu_ms(after.ru_utime) - cpu_ms(before.ru_utime);
        round.system_ms = cpu_ms(after.ru_stime) - cpu_ms(before.ru_stime);
    };
    auto floor = [&] {
        auto lib = floor_dir / "lib";
        auto stage = lib / ".stage";
        // The stage is made inside lib, beside the installation it replaces, and the whole package
        // is unpacked into it.
        round.tar_ms = timed(fmt::format("mkdir {0} && tar -C {0} -xzf {1}", quoted(stage), quoted(package_file)));
        round.sync_ms = timed(fmt::format("sync -f {}", quoted(stage)));
        // The package was made from the tree's root, so the new tovek-shell folder lies at
        // .stage/lib/tovek-shell. The old folder is moved to lib/.old before the new one takes its
        // name.
        round.mv_ms = timed(fmt::format("mv {0} {1} && mv {2} {0}", quoted(lib / "tovek-shell"), quoted(lib / ".old"), quoted(stage / "lib" / "tovek-shell")));
        round.floor_ms = round.tar_ms + round.sync_ms + round.mv_ms;
    };
    // Which side goes first alternates by round, so the cache and disk state one side leaves
    // behind falls on both alike.
    if (ours_first) {
        ours();
        floor();
    } else {
        floor();
        ours();
    }
    // Both copies are removed so the next round starts over from the tree.
    run(fmt::format("rm -rf {} {}", quoted(ours_dir), quoted(floor_dir)));
    return round;
}

void compare(const char* name, const std::filesystem::path& work, const std::filesystem::path& tree, const std::string& version, int rounds)
{
    // The package is packed once per tree from its root ('.') and used in every round: as a file
    // by tar and from memory by the installer.
    auto package_file = work / (tree.filename().string() + ".tar.gz");
    run(fmt::format("tar -C {} -czf {} .", quoted(tree), quoted(package_file)));
    auto package = testing::read_file(package_file);

    std::vector<Round> results;
    for (int i = 0; i < rounds; ++i)
        results.push_back(install_round(work, tree, package_file, package, version, i % 2 == 0));
    // Median over all rounds of one Round field, picked by member pointer.
    auto median_of = [&](double Round::*field) {
        std::vector<double> values;
        for (const auto& round : results)
            values.push_back(round.*field);
        return median(values);
    };
    // Each round's own ratio. Their median can differ from the ratio of the two medians printed
    // beside it.
    std::vector<double> ratios;
    for (const auto& round : results)
        ratios.push_back(round.ours_ms / round.floor_ms);

    std::printf("%s: package %.1f MB, median of %d rounds\n", name, static_cast<double>(package.size()) / 1e6, rounds);
    std::printf("  floor  tar xzf + sync -f + mv   %9.1f ms  (tar %.1f, sync %.1f, mv %.1f)\n", median_of(&Round::floor_ms),
        median_of(&Round::tar_ms), median_of(&Round::sync_ms), median_of(&Round::mv_ms));
    std::printf("  shell  verified -> swapped      %9.1f ms  (%.2fx the floor; median of the rounds' own ratios %.2fx)\n",
        median_of(&Round::ours_ms), median_of(&Round::ours_ms) / median_of(&Round::floor_ms), median(ratios));
    // The phase times are differences of cumulative medians, not medians of each round's
    // differences.
    std::printf("         room check and first file %8.1f ms; the rest of the unpack and the flush %.1f ms; check %.1f ms; swap %.1f ms\n",
        median_of(&Round::first_file_ms), median_of(&Round::unpacked_ms) - median_of(&Round::first_file_ms),
        median_of(&Round::checked_ms) - median_of(&Round::unpacked_ms), median_of(&Round::swapped_ms) - median_of(&Round::checked_ms));
    // The header pass is timed only once, here after the rounds.
    std::printf("         CPU: user %.1f ms (of which the room check's header pass ~%.1f ms), system %.1f ms; the rest waits for the disk\n",
        median_of(&Round::user_ms), header_pass_ms(package), median_of(&Round::system_ms));
}

} // namespace

int main(int argc, char** argv)
{
    // Rounds default to 7. A non-numeric argument gives 0 from atoi and is raised to 1, like
    // anything below 1.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1)
        rounds = 1;
    // "many" as the second argument times only the tree of many small files
    // (for a profiler's run).
    bool many_only = argc > 2 && std::string_view(argv[2]) == "many";
    testing::TempDir work;
    auto release = work / "release";
    // The release tree is this build's cmake --install under work/release. The first line of its
    // version file is the version handed to the installer.
    run(fmt::format("{} --install {} --prefix {} > /dev/null", quoted(TOVEK_CMAKE_COMMAND), quoted(TOVEK_BINARY_DIR), quoted(release)));
    auto version_text = testing::read_file(release / "lib" / "tovek-shell" / "version");
    auto version = version_text.substr(0, version_text.find('\n'));
    std::printf("installing update packages below %s\n", work.path().c_str());

    if (!many_only)
        compare("the release tree", work.path(), release, version, rounds);

    auto many = work / "many";
    run(fmt::format("cp -a {} {}", quoted(release), quoted(many)));
    add_many_small_files(many / "lib" / "tovek-shell");
    // The tree of many files gets half the rounds, at least one (7 gives 3), unless it runs alone.
    compare("the release tree with 99,000 small files", work.path(), many, version, many_only ? rounds : std::max(1, rounds / 2));
    return 0;
}
