#include "platform/restart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tovek::platform {
namespace {

// The new process gets the arguments as given and none of the old one's
// descriptors beyond the standard three, even those opened without
// close-on-exec (a lock file would otherwise keep the new shell out).
TEST(ExecAgainTest, NewProcessGetsTheArgumentsAndNoneOfTheOldDescriptors)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int kept = ::open("/dev/null", O_RDONLY);
        std::string script = "[ \"$0\" = again ] && [ \"$1\" = 'one two' ] && ! [ -e /proc/self/fd/" + std::to_string(kept) + " ] && exit 7; exit 1";
        (void)exec_again("/bin/sh", {"/bin/sh", "-c", script, "again", "one two"});
        std::_Exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ExecAgainTest, MissingExecutableIsAnError)
{
    auto failed = exec_again("/nonexistent/tovek-shell", {"tovek-shell"});
    EXPECT_EQ(failed.text, "cannot start the shell again: No such file or directory");
    EXPECT_EQ(exec_again("/bin/sh", {}).text, "no program name to start again with");
}

} // namespace
} // namespace tovek::platform
