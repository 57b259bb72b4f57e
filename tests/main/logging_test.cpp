/*
 * Tests the line formatter, the size-limited file sink and configure_logging. Messages carry a
 * fixed timestamp so each formatted line can be compared whole. The sink tests pin how a file that
 * reaches its limit is started anew instead of rotated. The configuration tests check that
 * standard output and the log file get the same lines at info level and above.
 */
#include "main/logging.h"

#include "common/log.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

namespace tovek::shell {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// This instant has non-zero milliseconds, yet the expected lines show whole seconds only, so the
// formatter drops the fraction.
const auto fixed_time = std::chrono::sys_days(std::chrono::year(2026) / 3 / 7) + 4h + 5min + 6s + 789ms;

spdlog::details::log_msg make_msg(std::string_view target, spdlog::level::level_enum level, std::string_view text)
{
    return spdlog::details::log_msg(fixed_time, spdlog::source_loc{}, target, level, text);
}

std::string format_line(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t out;
    // Uses a fresh formatter from make_line_formatter, the same kind the sinks here are given, so
    // expected text matches what they write.
    make_line_formatter()->format(msg, out);
    return std::string(out.data(), out.size());
}

TEST(LogLineTest, FormatsDateTimeLevelAndTarget)
{
    struct Case {
        spdlog::level::level_enum level;
        const char* word;
    };
    for (auto c : {Case{spdlog::level::info, "INFO"}, Case{spdlog::level::warn, "WARN"}, Case{spdlog::level::err, "ERROR"}}) {
        EXPECT_EQ(format_line(make_msg("tovek_shell::prefs", c.level, "could not write x: y")),
            std::string("[2026-03-07][04:05:06][") + c.word + "][tovek_shell::prefs] could not write x: y\n");
    }
}

TEST(LogLineTest, TimeIsUtcWhateverTheTimeZone)
{
    // TZ is saved and restored around the format so later tests keep the process's own time zone.
    const char* previous = std::getenv("TZ");
    std::string saved = previous ? previous : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1); // UTC+14: another calendar day
    ::tzset();
    auto line = format_line(make_msg("tovek_shell", spdlog::level::info, "m"));
    if (previous)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // The hour matches the UTC instant despite the far-off zone, so the formatter does not use
    // local time.
    EXPECT_EQ(line, "[2026-03-07][04:05:06][INFO][tovek_shell] m\n");
}

class LogFileTest : public ::testing::Test {
protected:
    std::shared_ptr<SizeLimitedFileSink> open_sink()
    {
        auto sink = SizeLimitedFileSink::open(file);
        EXPECT_TRUE(sink.ok());
        (*sink)->set_formatter(make_line_formatter());
        return *sink;
    }
    static std::string line(std::string_view text) { return format_line(make_msg("t", spdlog::level::info, text)); }

    TempDir dir;
    std::filesystem::path file = dir / "Tovek.log";
};

TEST_F(LogFileTest, FileAtTheLimitIsDeletedAtStart)
{
    // 40'000 bytes is the limit open(file) uses; a file already that large is emptied when the
    // sink opens.
    write_file(file, std::string(40'000, 'x'));
    auto sink = open_sink();
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    sink->log(make_msg("t", spdlog::level::info, "first"));
    EXPECT_EQ(read_file(file), line("first"));
}

TEST_F(LogFileTest, FileJustBelowTheLimitStaysUntilALineDoesNotFit)
{
    const std::string old(39'999, 'x');
    write_file(file, old);
    auto sink = open_sink();
    EXPECT_EQ(read_file(file), old);
    sink->log(make_msg("t", spdlog::level::info, "next"));
    // The old 39'999 bytes plus this line would exceed 40'000, so the file is started anew holding
    // only the new line.
    EXPECT_EQ(read_file(file), line("next"));
}

TEST_F(LogFileTest, LineThatFillsTheFileExactlyIsAppended)
{
    const std::string record = line("fits");
    // Sized so old plus record totals exactly 40'000: reaching the limit exactly still counts as
    // fitting.
    const std::string old(40'000 - record.size(), 'x');
    write_file(file, old);
    auto sink = open_sink();
    sink->log(make_msg("t", spdlog::level::info, "fits"));
    EXPECT_EQ(read_file(file), old + record);
    EXPECT_EQ(std::filesystem::file_size(file), 40'000u);

    sink->log(make_msg("t", spdlog::level::info, "over"));
    EXPECT_EQ(read_file(file), line("over"));
}

TEST_F(LogFileTest, OversizedLineGoesWholeIntoAnEmptyFile)
{
    const std::string big(50'000, 'b');
    auto sink = open_sink();
    sink->log(make_msg("t", spdlog::level::info, big));
    // A line longer than the whole limit is written whole, not cut; the next line then starts the
    // file anew.
    EXPECT_EQ(read_file(file), line(big));
    sink->log(make_msg("t", spdlog::level::info, "after"));
    EXPECT_EQ(read_file(file), line("after"));
    // Exactly one entry in the folder: starting anew leaves no backup file beside the log.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(LogFileTest, FileThatCouldNotBeStartedAnewIsTriedAgainWithTheNextLine)
{
    auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    // A 100-byte limit, so the 80-character line below, with its prefix, cannot follow "first" and
    // forces a new file.
    auto sink = SizeLimitedFileSink::open(logs / "Tovek.log", 100).value();
    sink->set_formatter(make_line_formatter());
    sink->log(make_msg("t", spdlog::level::info, "first"));

    // The folder goes away: the line that needs a new file finds none.
    std::filesystem::remove_all(logs);
    sink->log(make_msg("t", spdlog::level::info, std::string(80, 'x')));
    // The sink does not create the missing folder itself.
    EXPECT_FALSE(std::filesystem::exists(logs));

    // Once it is back, the log goes on instead of staying silent for the run.
    std::filesystem::create_directories(logs);
    sink->log(make_msg("t", spdlog::level::info, "back"));
    EXPECT_EQ(read_file(logs / "Tovek.log"), line("back"));
}

TEST_F(LogFileTest, NeverGrowsPastTheLimitOverManyLines)
{
    auto sink = open_sink();
    // Size is checked after each of 2'000 lines, and the last line must still be present, so each
    // restart keeps the newest line.
    for (int i = 0; i < 2'000; ++i) {
        sink->log(make_msg("tovek_shell::session", spdlog::level::info, "session refreshed " + std::to_string(i)));
        ASSERT_LE(std::filesystem::file_size(file), 40'000u);
    }
    EXPECT_NE(read_file(file).find("session refreshed 1999\n"), std::string::npos);
}

TEST(ConfigureLoggingTest, WritesInformationAndAboveToStandardOutputAndTheFile)
{
    testing::FakeApp app;
    auto log_dir = *app.paths().log_dir;
    // The folder does not exist yet; configure_logging must create it for the file to be read
    // below.
    ASSERT_FALSE(std::filesystem::exists(log_dir));

    ::testing::internal::CaptureStdout();
    configure_logging(log_dir, "Tovek");
    log::info("tovek_shell::session", "session refreshed");
    // Debug is below the info threshold, so this line appears in neither output, as the three-line
    // pattern below confirms.
    log::debug("tovek_shell::launcher", "could not focus the window: {}", "gone");
    log::warn("tovek_shell::prefs", "could not write {}: {}", "/p", "Permission denied");
    log::error("tovek_shell", "boom");
    log::configure({});
    std::string out = ::testing::internal::GetCapturedStdout();

    std::string text = read_file(log_dir / "Tovek.log");
    // Standard output and the file receive identical bytes.
    EXPECT_EQ(text, out);
    std::regex expected(
        R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[tovek_shell::session\] session refreshed\n)"
        R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[WARN\]\[tovek_shell::prefs\] could not write /p: Permission denied\n)"
        R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[ERROR\]\[tovek_shell\] boom\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(ConfigureLoggingTest, WithoutALogFolderStandardOutputStillGetsTheLines)
{
    ::testing::internal::CaptureStdout();
    // Without a folder only standard output gets lines, and they still appear there.
    configure_logging(std::nullopt, "Tovek");
    log::info("tovek_shell", "started");
    log::configure({});
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[INFO][tovek_shell] started\n"), std::string::npos);
}

} // namespace
} // namespace tovek::shell
