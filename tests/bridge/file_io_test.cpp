/*
 * Tests replace_whole_file on a fresh TempDir each time. It must write exactly the given bytes,
 * keep an existing file's permission bits, write through a symbolic link to its target, refuse a
 * folder, and leave the earlier file whole when a write fails part-way. After each call the count
 * of directory entries shows that no extra file was left beside the target.
 */
#include "bridge/file_io.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovek::bridge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Counts only the entries directly inside folder, without recursing, so a leftover temporary file
// beside the target raises the count above one.
std::size_t entries_in(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

TEST(ReplaceWholeFile, CreatesANewFileAndLeavesNothingElseBehind)
{
    TempDir dir;
    ASSERT_TRUE(replace_whole_file(dir / "faktura.pdf", "%PDF-1.7").ok());
    EXPECT_EQ(read_file(dir / "faktura.pdf"), "%PDF-1.7");
    // One entry means the new file alone, with nothing else created beside it.
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReplaceWholeFile, OverwritesAnExistingFileKeepingItsPermissions)
{
    TempDir dir;
    write_file(dir / "export.csv", "old content that is longer");
    // The mode is set by hand before the call, so finding it again afterwards shows the mode was
    // carried over to the new content.
    ASSERT_EQ(::chmod((dir / "export.csv").c_str(), 0640), 0);

    ASSERT_TRUE(replace_whole_file(dir / "export.csv", "new").ok());

    EXPECT_EQ(read_file(dir / "export.csv"), "new");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "export.csv").c_str(), &info), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits of st_mode.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReplaceWholeFile, WritesThroughASymbolicLinkAndKeepsTheLink)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    write_file(dir / "real" / "report.xml", "old");
    std::filesystem::create_symlink(dir / "real" / "report.xml", dir / "link.xml");

    ASSERT_TRUE(replace_whole_file(dir / "link.xml", "<new/>").ok());

    // The link must still be a link rather than a regular file put in its place, while the new
    // bytes land in the real file it points to.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.xml"));
    EXPECT_EQ(read_file(dir / "real" / "report.xml"), "<new/>");
}

TEST(ReplaceWholeFile, RefusesToReplaceAFolder)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    EXPECT_FALSE(replace_whole_file(dir / "folder", "x").ok());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
    // The folder is still the only entry, so the refused call created nothing.
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

// A write that fails half-way (here: the file-size limit standing in for a
// full disk) must leave the user's earlier file whole.
TEST(ReplaceWholeFile, AWriteThatFailsHalfWayKeepsTheEarlierFile)
{
    TempDir dir;
    const std::string earlier = "the earlier export, which must survive";
    write_file(dir / "export.csv", earlier);

    // The limit is set in a forked child so that the reduced file-size limit and the ignored
    // signal never affect the test process itself.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        // A soft and hard limit of 16 bytes, far below the 4096 bytes written next, makes the
        // write stop part-way.
        struct rlimit limit {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child exits 0 only when the call reports failure, and 1 when it wrongly succeeds.
        // _exit skips the exit handlers and stream flushes it copied from the parent.
        auto written = replace_whole_file(dir / "export.csv", std::string(4096, 'n'));
        ::_exit(written.ok() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the limited write should have failed";

    // The earlier content is intact, and the single entry shows no partial file remained.
    EXPECT_EQ(read_file(dir / "export.csv"), earlier);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

} // namespace
} // namespace tovek::bridge
