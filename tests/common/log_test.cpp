/*
 * Drives the log through configure with a sink that collects message text and a clock that the
 * test moves by hand, then checks the per-kind limit on lines. A line let through after others of
 * its kind were dropped carries the dropped count in its text. A line below the configured level
 * uses none of its kind's allowance.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovek {
namespace {

using namespace std::chrono_literals;

// The log's outputs for one test, on a clock that moves only when told.
class LogLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        log::configure({[this](const log::Record& record) { m_lines.push_back(record.message); }}, log::Level::Info,
            [this] { return m_now; });
    }
    // Restores the default configuration so that no sink keeps pointing at this fixture's vector
    // once the fixture is destroyed.
    void TearDown() override { log::configure({}); }

    std::vector<std::string> m_lines;
    RateLimiter::Clock::time_point m_now = RateLimiter::Clock::time_point() + 1000h;
};

TEST_F(LogLines, ALineAPageCanRepeatIsWrittenABurstAtATimeWithTheCountLeftOut)
{
    for (int i = 0; i < 400; ++i)
        log::info("tovek_shell::platform", "refused a request of a local scheme ({})", "file");
    ASSERT_EQ(m_lines.size(), log::line_limits.burst);
    EXPECT_EQ(m_lines.back(), "refused a request of a local scheme (file)");

    // Another kind has an allowance of its own.
    log::warn("tovek_shell::launcher", "could not open {} in the system browser: {}", "https:", "no handler");
    EXPECT_EQ(m_lines.back(), "could not open https: in the system browser: no handler");

    m_now += log::line_limits.period;
    log::info("tovek_shell::platform", "refused a request of a local scheme ({})", "file");
    ASSERT_EQ(m_lines.size(), log::line_limits.burst + 2);
    // 390 is 400 calls minus the burst, so this expects a burst of 10; the one period that passed
    // gave back one line.
    EXPECT_EQ(m_lines.back(), "refused a request of a local scheme (file) (390 like it left out before this one)");
}

TEST_F(LogLines, ALineBelowTheLevelUsesUpNothingOfItsKind)
{
    for (int i = 0; i < 400; ++i)
        log::debug("tovek_shell::platform", "dropped a load of another origin ({})", "http://10.0.0.1");
    // The 400 debug lines used none of the allowance, so this line goes out without a left-out
    // count.
    log::info("tovek_shell::platform", "dropped a load of another origin ({})", "http://10.0.0.1");
    ASSERT_EQ(m_lines, std::vector<std::string>{"dropped a load of another origin (http://10.0.0.1)"});
}

TEST_F(LogLines, ConfiguringTheLogAgainStartsTheCountsAnew)
{
    for (int i = 0; i < 400; ++i)
        log::error("tovek_shell", "{} failed: unexpected {}", "a page call", "std::bad_alloc");
    log::configure({[this](const log::Record& record) { m_lines.push_back(record.message); }}, log::Level::Info, [this] { return m_now; });
    m_lines.clear();
    log::error("tovek_shell", "{} failed: unexpected {}", "a page call", "std::bad_alloc");
    EXPECT_EQ(m_lines, std::vector<std::string>{"a page call failed: unexpected std::bad_alloc"});
}

} // namespace
} // namespace tovek
