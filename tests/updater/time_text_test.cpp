/*
 * Checks that rfc3339_utc writes a UTC time with a fraction only when one is needed, cut after its
 * last nonzero digit, and does so for times before 1970 as well.
 */
#include "updater/time_text.h"

#include <gtest/gtest.h>

namespace tovek::updater {
namespace {

using namespace std::chrono;

TEST(Rfc3339Utc, WholeSecondsAndFractionsWithoutTrailingZeros)
{
    auto base = sys_days(year(2026) / 12 / 10) + 16h + 26min + 19s;
    EXPECT_EQ(rfc3339_utc(base), "2026-12-10T16:26:19Z");
    EXPECT_EQ(rfc3339_utc(base + 500ms), "2026-12-10T16:26:19.5Z");
    // 120 ns is .000000120 s, which is printed without its trailing zero.
    EXPECT_EQ(rfc3339_utc(base + 120ns), "2026-12-10T16:26:19.00000012Z");
    EXPECT_EQ(rfc3339_utc(sys_days(year(1969) / 12 / 31) + 23h + 59min + 59s + 250ms), "1969-12-31T23:59:59.25Z");
}

} // namespace
} // namespace tovek::updater
