// The start's timeline: written only when asked for, one line per mark, in
// the order of the marks, on a clock both programs share.
#include "protocol/start_trace.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tovek::protocol {
namespace {

// One parsed trace line: milliseconds, process id, then the mark's text.
struct TraceLine {
    double ms = 0;
    int pid = 0;
    std::string what;
};

std::vector<TraceLine> read_trace(const std::filesystem::path& path)
{
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        TraceLine line;
        fields >> line.ms >> line.pid;
        // Skips the single separator after the pid, so the text keeps any spaces of its own.
        fields.get();
        std::getline(fields, line.what);
        lines.push_back(line);
    }
    return lines;
}

class StartTrace : public ::testing::Test {
protected:
    // Unsets the variable so a later test does not trace into this test's removed folder.
    ~StartTrace() override { ::unsetenv(start_trace_variable); }
    tovek::testing::TempDir dir;
};

TEST_F(StartTrace, WritesNothingUnlessAsked)
{
    ::unsetenv(start_trace_variable);
    start_mark("not asked");
    ::setenv(start_trace_variable, "", 1);
    // An empty value also counts as not asked, so the folder stays empty.
    start_mark("asked for nowhere");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(StartTrace, AppendsOneLinePerMarkInOrder)
{
    auto path = dir.path() / "trace.txt";
    ::setenv(start_trace_variable, path.c_str(), 1);
    start_mark("first");
    start_mark("second: with a colon");
    // A 300-character mark is cut to its first 100 characters in the file.
    start_mark(std::string(300, 'x'));
    auto lines = read_trace(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].what, "first");
    EXPECT_EQ(lines[1].what, "second: with a colon");
    EXPECT_EQ(lines[2].what, std::string(100, 'x'));
    for (const auto& line : lines)
        EXPECT_EQ(line.pid, ::getpid());
    EXPECT_LE(lines[0].ms, lines[1].ms);
    EXPECT_LE(lines[1].ms, lines[2].ms);
    // Times never go backwards across marks and are above zero; every line carries this process's
    // id.
    EXPECT_GT(lines[0].ms, 0);
}

} // namespace
} // namespace tovek::protocol
