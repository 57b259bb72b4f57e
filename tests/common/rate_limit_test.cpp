#include "common/rate_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovek {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

const Clock::time_point start = Clock::time_point() + 1000h;

// How many of `count` events of `kind` at `at` are let through.
int let_through(RateLimiter& limiter, std::string_view kind, int count, Clock::time_point at)
{
    int passed = 0;
    for (int i = 0; i < count; ++i)
        passed += limiter.admit(kind, at).let_through;
    return passed;
}

TEST(RateLimiter, LetsABurstThroughAndThenOnePerPeriod)
{
    RateLimiter limiter({3, 10s});
    EXPECT_EQ(let_through(limiter, "refused", 400, start), 3);
    EXPECT_EQ(let_through(limiter, "refused", 400, start + 9s), 0);
    EXPECT_EQ(let_through(limiter, "refused", 400, start + 10s), 1);
    EXPECT_EQ(let_through(limiter, "refused", 400, start + 19s), 0);
    // Whole periods add up, but never past the burst.
    EXPECT_EQ(let_through(limiter, "refused", 400, start + 40s), 3);
    EXPECT_EQ(let_through(limiter, "refused", 400, start + 1h), 3);
}

TEST(RateLimiter, KindsAreCountedApart)
{
    RateLimiter limiter({2, 1min});
    EXPECT_EQ(let_through(limiter, "refused a local request", 100, start), 2);
    EXPECT_EQ(let_through(limiter, "dropped a download", 100, start), 2);
    EXPECT_EQ(let_through(limiter, "refused a local request", 1, start + 30s), 0);
}

TEST(RateLimiter, TheNextEventLetThroughCarriesTheCountLeftOutBeforeIt)
{
    RateLimiter limiter({1, 1min});
    EXPECT_EQ(limiter.admit("refused", start).left_out, 0u);
    std::vector<std::uint64_t> counts;
    for (int i = 0; i < 5; ++i) {
        auto verdict = limiter.admit("refused", start + 1s);
        EXPECT_FALSE(verdict.let_through);
        counts.push_back(verdict.left_out);
    }
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    auto next = limiter.admit("refused", start + 1min);
    EXPECT_TRUE(next.let_through);
    EXPECT_EQ(next.left_out, 5u);
    // The count starts again after it is told.
    limiter.admit("refused", start + 1min);
    EXPECT_EQ(limiter.admit("refused", start + 2min).left_out, 1u);
}

TEST(RateLimiter, AFullAllowanceStartsItsNextPeriodWhenItIsUsed)
{
    RateLimiter limiter({2, 1min});
    EXPECT_EQ(let_through(limiter, "refused", 1, start), 1);
    // Ten quiet minutes and a half fill the allowance; the next period runs
    // from here, not from a whole minute of the quiet time.
    EXPECT_EQ(let_through(limiter, "refused", 2, start + 10min + 30s), 2);
    EXPECT_EQ(let_through(limiter, "refused", 1, start + 11min), 0);
    EXPECT_EQ(let_through(limiter, "refused", 1, start + 11min + 30s), 1);
}

TEST(RateLimiter, AClockThatGoesBackGivesNothing)
{
    RateLimiter limiter({1, 1min});
    EXPECT_EQ(let_through(limiter, "refused", 1, start), 1);
    EXPECT_EQ(let_through(limiter, "refused", 1, start - 1h), 0);
    EXPECT_EQ(let_through(limiter, "refused", 1, start + 1min), 1);
}

} // namespace
} // namespace tovek
