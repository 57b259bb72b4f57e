/*
 * Checks fit_window_sizes, which caps a window's requested size and minimum to the screen's work
 * area. Each side is capped on its own, and the minimum drops only where the area is smaller than
 * it. An unknown or zero work area leaves both values as asked.
 */
#include "platform/window_size.h"

#include <gtest/gtest.h>

namespace tovek::platform {
namespace {

struct SizeCase {
    const char* name;
    std::optional<LogicalSize> work_area;
    LogicalSize size;
    LogicalSize minimum;
};

class FitWindowSizes : public ::testing::TestWithParam<SizeCase> {};

// The shell's windows ask for 1440 x 900 with a minimum of 1100 x 700.
TEST_P(FitWindowSizes, KeepTheShellsWindowsWithinTheWorkArea)
{
    // Example, LaptopWithAPanel: the 1366 x 740 area caps the 1440 x 900 size to 1366 x 740, and
    // the 1100 x 700 minimum still fits, so it stays.
    auto fitted = fit_window_sizes({1440, 900}, {1100, 700}, GetParam().work_area);
    EXPECT_EQ(fitted.size.width, GetParam().size.width);
    EXPECT_EQ(fitted.size.height, GetParam().size.height);
    EXPECT_EQ(fitted.minimum.width, GetParam().minimum.width);
    EXPECT_EQ(fitted.minimum.height, GetParam().minimum.height);
}

// In SmallerThanTheMinimum, 1024 x 576 is below both size and minimum, so both become 1024 x 576;
// in NarrowOnly only the width is capped, to 1280.
INSTANTIATE_TEST_SUITE_P(Screens, FitWindowSizes,
    ::testing::Values(SizeCase{"LargeScreen", LogicalSize{1920, 1050}, {1440, 900}, {1100, 700}},
        SizeCase{"ExactlyTheSize", LogicalSize{1440, 900}, {1440, 900}, {1100, 700}},
        SizeCase{"LaptopWithAPanel", LogicalSize{1366, 740}, {1366, 740}, {1100, 700}},
        SizeCase{"SmallerThanTheMinimum", LogicalSize{1024, 576}, {1024, 576}, {1024, 576}},
        SizeCase{"NarrowOnly", LogicalSize{1280, 1000}, {1280, 900}, {1100, 700}},
        SizeCase{"ScaledHiDpi", LogicalSize{1280, 770}, {1280, 770}, {1100, 700}},
        SizeCase{"NoWorkAreaKnown", std::nullopt, {1440, 900}, {1100, 700}},
        SizeCase{"EmptyWorkArea", LogicalSize{0, 0}, {1440, 900}, {1100, 700}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FitWindowSize, LeavesSidesNotAskedForUnset)
{
    // A zero side means not asked for and stays zero even when a work area is known.
    auto fitted = fit_window_sizes({0, 0}, {0, 0}, LogicalSize{800, 600});
    EXPECT_EQ(fitted.size.width, 0);
    EXPECT_EQ(fitted.size.height, 0);
    EXPECT_EQ(fitted.minimum.width, 0);
    EXPECT_EQ(fitted.minimum.height, 0);
}

} // namespace
} // namespace tovek::platform
