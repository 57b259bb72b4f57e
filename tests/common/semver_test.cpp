// The strict version reader: what a semantic version is and what only
// looks like one.
#include "common/semver.h"

#include <gtest/gtest.h>

namespace tovek {
namespace {

TEST(SemanticVersionReader, NumericPreReleaseIdentifiersHaveNoLeadingZero)
{
    struct Case {
        const char* text;
        bool parses;
    } cases[] = {
        {"0.3.0-01", false},
        {"0.3.0-alpha.01", false},
        {"0.3.0-00", false},
        {"0.3.0-rc.1.007", false},
        {"0.3.0-01+build", false},
        {"0.3.0-0", true},
        {"0.3.0-alpha.0", true},
        {"0.3.0-alpha.10", true},
        // A leading zero inside an alphanumeric identifier is just a letter.
        {"0.3.0-0a", true},
        {"0.3.0-01-a", true},
        {"0.3.0--01", true},
        // Build metadata is not compared numerically; leading zeros are fine.
        {"0.3.0+001", true},
        {"0.3.0-alpha+001.0002", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_semantic_version(c.text).ok(), c.parses) << c.text;
}

} // namespace
} // namespace tovek
