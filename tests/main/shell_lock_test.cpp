/*
 * Checks ShellLock::acquire as a guard against a second running shell. It creates the data folder,
 * takes an exclusive flock on shell.lock inside it, and holds that lock while the returned object
 * lives. It refuses to start while any other open file description holds the lock. The tests probe
 * the lock the way an outside shell would, take it from a forked child, and cover an existing lock
 * file and paths the system refuses.
 */
#include "main/shell_lock.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovek::shell {
namespace {

using testing::TempDir;

// Tries the lock through an open file description of its own, as another
// shell would.
bool lock_is_free(const std::filesystem::path& file)
{
    // flock locks belong to the open file description, so a fresh open conflicts with the shell's
    // lock even inside the same process. A file that cannot be opened counts as not free.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(ShellLockTest, CreatesTheFolderAndHoldsTheLockWhileItLives)
{
    TempDir root;
    auto data = root.path() / "a" / "b" / "sk.tovek.shell";
    {
        auto lock = ShellLock::acquire(data);
        ASSERT_TRUE(lock.ok()) << lock.error();
        EXPECT_TRUE(std::filesystem::is_regular_file(data / "shell.lock"));
        EXPECT_EQ(std::filesystem::file_size(data / "shell.lock"), 0u);
        EXPECT_FALSE(lock_is_free(data / "shell.lock"));
        // A second acquire in the same process is refused with the same message that a separate
        // process gets.
        auto second = ShellLock::acquire(data);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error(), "Aplikácia Tovek už je otvorená.");
    }
    EXPECT_TRUE(lock_is_free(data / "shell.lock"));
}

TEST(ShellLockTest, LockHeldByAnotherProcessRefusesTheStart)
{
    TempDir root;
    auto file = root.path() / "shell.lock";
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child locks with plain system calls, reports 'y' or 'n' through ready, then blocks on
    // release, so the parent tries acquire only while the lock is held. _exit keeps the forked
    // copy from running the test framework's exit handlers.
    if (child == 0) {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
        char byte = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        (void)::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    auto lock = ShellLock::acquire(root.path());
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error(), "Aplikácia Tovek už je otvorená.");

    (void)::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    EXPECT_TRUE(ShellLock::acquire(root.path()).ok());
}

TEST(ShellLockTest, ExistingLockFileIsNotTruncated)
{
    TempDir root;
    testing::write_file(root.path() / "shell.lock", "left by an earlier run");
    auto lock = ShellLock::acquire(root.path());
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(testing::read_file(root.path() / "shell.lock"), "left by an earlier run");
}

TEST(ShellLockTest, FolderThatCannotBeCreatedNamesTheSystemError)
{
    TempDir root;
    testing::write_file(root.path() / "file", "");
    // One path component is a regular file, so the folder cannot be created, and the system's
    // reason appears inside the parentheses.
    auto lock = ShellLock::acquire(root.path() / "file" / "sk.tovek.shell");
    ASSERT_FALSE(lock.ok());
    EXPECT_TRUE(lock.error().starts_with("Priečinok aplikácie Tovek nie je dostupný (")) << lock.error();
    EXPECT_TRUE(lock.error().ends_with(").")) << lock.error();
    EXPECT_NE(lock.error().find("Not a directory"), std::string::npos) << lock.error();
}

TEST(ShellLockTest, LockFileThatCannotBeOpenedNamesTheSystemError)
{
    TempDir root;
    // A directory standing where the lock file belongs makes the open fail, and the message
    // reports it with the same folder wording.
    std::filesystem::create_directories(root.path() / "shell.lock");
    auto lock = ShellLock::acquire(root.path());
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error(), "Priečinok aplikácie Tovek nie je dostupný (Is a directory).");
}

} // namespace
} // namespace tovek::shell
