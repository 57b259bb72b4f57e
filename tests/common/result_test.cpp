#include "common/result.h"

#include <gtest/gtest.h>

namespace tovek {
namespace {

// The checks hold in every build type, so a wrong access is a caught failure
// rather than a read of the wrong member.
TEST(ResultChecks, AskingAFailureForItsValueThrows)
{
    Result<int> failed = make_error("no");
    EXPECT_THROW((void)failed.value(), BrokenInvariant);
    EXPECT_THROW((void)*failed, BrokenInvariant);
    EXPECT_THROW((void)std::move(failed).value(), BrokenInvariant);
}

TEST(ResultChecks, AskingASuccessForItsErrorThrows)
{
    Result<int> done = 1;
    EXPECT_THROW((void)done.error(), BrokenInvariant);
    Result<void> nothing;
    EXPECT_THROW((void)nothing.error(), BrokenInvariant);
    EXPECT_THROW((void)std::move(nothing).take_error(), BrokenInvariant);
}

TEST(ResultChecks, TheFailureNamesWhereButNotTheValue)
{
    Result<std::string> failed = make_error("tvd_secret-token");
    try {
        (void)failed.value();
        FAIL() << "no throw";
    } catch (const BrokenInvariant& broken) {
        std::string what = broken.what();
        EXPECT_EQ(what.rfind("broken invariant at ", 0), 0u) << what;
        EXPECT_EQ(what.find("tvd_secret"), std::string::npos) << what;
    }
}

} // namespace
} // namespace tovek
