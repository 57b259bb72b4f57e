/*
 * Checks the limit on reloading after a crash: a reload is allowed while fewer than three earlier
 * reloads fall within the last minute. should_reload_after_crash judges a given history.
 * CrashReloads keeps that history, recording only the reloads it allows.
 */
#include "platform/crash_reloads.h"

#include <gtest/gtest.h>

namespace tovek::platform {
namespace {

using namespace std::chrono_literals;

// Every time here is an offset from CrashTime's default value.
const CrashTime start{};

struct ReloadCase {
    const char* name;
    std::vector<std::chrono::seconds> earlier; // after start
    std::chrono::seconds now;
    bool reload;
};

class ShouldReloadAfterCrash : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(ShouldReloadAfterCrash, AllowsAFewReloadsAMinute)
{
    std::vector<CrashTime> earlier;
    for (auto at : GetParam().earlier)
        earlier.push_back(start + at);
    EXPECT_EQ(should_reload_after_crash(earlier, start + GetParam().now), GetParam().reload);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShouldReloadAfterCrash,
    ::testing::Values(ReloadCase{"FirstCrash", {}, 0s, true},
        ReloadCase{"ThirdWithinAMinute", {0s, 10s}, 20s, true},
        ReloadCase{"FourthWithinAMinute", {0s, 10s, 20s}, 30s, false},
        ReloadCase{"FourthJustBeforeTheFirstLeavesTheMinute", {0s, 10s, 20s}, 59s, false},
        ReloadCase{"FourthOnceTheFirstLeftTheMinute", {0s, 10s, 20s}, 60s, true},
        ReloadCase{"ManyLongAgo", {0s, 1s, 2s, 3s, 4s}, 600s, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrashReloads, RemembersItsReloadsAndRecoversAfterAMinute)
{
    CrashReloads reloads;
    EXPECT_TRUE(reloads.decide(start));
    EXPECT_TRUE(reloads.decide(start + 1s));
    EXPECT_TRUE(reloads.decide(start + 2s));
    EXPECT_FALSE(reloads.decide(start + 3s));
    // A refused reload does not count: each earlier reload frees its place
    // a minute after it happened.
    EXPECT_FALSE(reloads.decide(start + 59s));
    EXPECT_TRUE(reloads.decide(start + 60s));
    EXPECT_TRUE(reloads.decide(start + 61s));
    // At 61s the reload at 1s has left the minute, so 61s is allowed. Now 2s, 60s and 61s fill the
    // minute, and a second decision at the same instant is refused.
    EXPECT_FALSE(reloads.decide(start + 61s));
}

} // namespace
} // namespace tovek::platform
