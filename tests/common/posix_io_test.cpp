/*
 * Exercises the file and descriptor helpers on real files in a temporary folder. For
 * write_new_file_and_rename, the checks look for the earlier content surviving a failed write and
 * for the target's permissions and links being kept. They also check that nothing stays beside the
 * target, which entries_in counts. read_whole_file refuses anything but a regular file within a
 * size bound, and write_all and UniqueFd are tried on pipes and sockets. Failures from the system
 * read as the system's error text.
 */
#include "common/posix_io.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tovek {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Counts only the folder's direct entries; a count of 1 shows that no temporary file remained
// beside the target.
std::size_t entries_in(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

TEST(WriteNewFileAndRename, CreatesANewFileAndLeavesNothingElseBehind)
{
    TempDir dir;
    ASSERT_TRUE(write_new_file_and_rename(dir / "faktura.pdf", "%PDF-1.7").ok());
    EXPECT_EQ(read_file(dir / "faktura.pdf"), "%PDF-1.7");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteNewFileAndRename, OverwritesAnExistingFileKeepingItsPermissions)
{
    TempDir dir;
    write_file(dir / "export.csv", "old content that is longer");
    ASSERT_EQ(::chmod((dir / "export.csv").c_str(), 0640), 0);

    ASSERT_TRUE(write_new_file_and_rename(dir / "export.csv", "new").ok());

    EXPECT_EQ(read_file(dir / "export.csv"), "new");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "export.csv").c_str(), &info), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits of
    // st_mode.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteNewFileAndRename, WritesThroughASymbolicLinkAndKeepsTheLink)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    write_file(dir / "real" / "report.xml", "old");
    std::filesystem::create_symlink(dir / "real" / "report.xml", dir / "link.xml");

    ASSERT_TRUE(write_new_file_and_rename(dir / "link.xml", "<new/>").ok());

    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.xml"));
    EXPECT_EQ(read_file(dir / "real" / "report.xml"), "<new/>");
}

TEST(WriteNewFileAndRename, RefusesToReplaceAFolder)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    EXPECT_FALSE(write_new_file_and_rename(dir / "folder", "x").ok());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

// A write that fails half-way (here: the file-size limit standing in for a
// full disk) must leave the user's earlier file whole.
TEST(WriteNewFileAndRename, AWriteThatFailsHalfWayKeepsTheEarlierFile)
{
    TempDir dir;
    const std::string earlier = "the earlier export, which must survive";
    write_file(dir / "export.csv", earlier);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending
        // the child.
        std::signal(SIGXFSZ, SIG_IGN);
        // A 16-byte limit lets at most 16 bytes of the 4096 be written before the write fails.
        struct rlimit limit {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child exits with 0 when the write failed, which is the outcome the test wants. It
        // uses _exit so the forked copy of the test process runs no exit handlers.
        auto written = write_new_file_and_rename(dir / "export.csv", std::string(4096, 'n'));
        ::_exit(written.ok() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the limited write should have failed";

    EXPECT_EQ(read_file(dir / "export.csv"), earlier);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteNewFileAndRename, AFixedTemporaryNameIsUsedAndGone)
{
    TempDir dir;
    write_file(dir / "prefs.json.tmp", "stale from a crash");
    // The stale file at the fixed temporary name is written over and renamed away, leaving only
    // the target.
    ASSERT_TRUE(write_new_file_and_rename(dir / "prefs.json", "{}", TempName{"prefs.json.tmp"}).ok());
    EXPECT_EQ(read_file(dir / "prefs.json"), "{}");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteNewFileAndRename, AFolderAtTheTargetIsReportedAndLeftAlone)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "prefs.json");
    auto written = write_new_file_and_rename(dir / "prefs.json", "{}", TempName{"prefs.json.tmp"});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "prefs.json"));
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReadWholeFile, ReadsEveryByteIncludingNul)
{
    TempDir dir;
    const std::string content("a\0b\xff", 4);
    write_file(dir / "data", content);
    auto text = read_whole_file(dir / "data", 4);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, content);
}

struct RefusedRead {
    const char* name;
    const char* error;
};

class ReadWholeFileRefuses : public ::testing::TestWithParam<RefusedRead> {};

TEST_P(ReadWholeFileRefuses, WithTheKindOfProblem)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    write_file(dir / "big", "12345");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    // The limit of 4 bytes is below the 5 bytes of big, and the fifo is refused as not a regular
    // file.
    auto text = read_whole_file(dir / GetParam().name, 4);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadWholeFileRefuses,
    ::testing::Values(RefusedRead{"folder", "Is a directory"}, RefusedRead{"big", "larger than 4 bytes"},
        RefusedRead{"fifo", "not a regular file"}, RefusedRead{"missing", "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteAll, WritesEverythingThroughAFullPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // One megabyte is more than a pipe usually buffers, so the write has to wait for the reader
    // thread many times.
    const std::string data(1 << 20, 'x');
    std::string received;
    std::jthread reader([&] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(read_end.get(), buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(got));
    });
    EXPECT_TRUE(write_all(write_end.get(), data).ok());
    // Closing the write end makes the reader's read return 0, so the thread finishes before the
    // comparison.
    write_end.reset();
    reader.join();
    EXPECT_EQ(received, data);
}

TEST(WriteAll, ASocketWhosePeerIsGoneGivesAnErrorNotASignal)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd ours(fds[0]);
    // The temporary closes the peer at once, so the write finds the connection gone.
    UniqueFd(fds[1]).reset();
    // With Channel::Socket, the test expects a Broken pipe error rather than SIGPIPE ending the
    // process.
    auto written = write_all(ours.get(), "launch", Channel::Socket);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Broken pipe");
}

TEST(UniqueFd, CloseReportsAnAlreadyClosedDescriptor)
{
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(fd.close().ok());
    EXPECT_FALSE(fd.valid());
    // Closing -1 is reported as a failure rather than passed over.
    EXPECT_FALSE(UniqueFd(-1).close().ok());
}

} // namespace
} // namespace tovek
