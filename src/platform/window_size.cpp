/*
 * Clamps the size and minimum a window asks for to the monitor's work area, one side at a time,
 * before the window is built.
 */
#include "platform/window_size.h"

#include <algorithm>

namespace tovek::platform {
namespace {

LogicalSize within(LogicalSize asked, LogicalSize area)
{
    // Only positive sides are clamped: asked 1600 wide in a 1280-wide area gives 1280; asked 0 (or
    // less) stays as asked.
    return {asked.width > 0 ? std::min(asked.width, area.width) : asked.width,
        asked.height > 0 ? std::min(asked.height, area.height) : asked.height};
}

} // namespace

WindowSizes fit_window_sizes(LogicalSize size, LogicalSize minimum, std::optional<LogicalSize> work_area)
{
    if (!work_area || work_area->width <= 0 || work_area->height <= 0)
        return {size, minimum};
    return {within(size, *work_area), within(minimum, *work_area)};
}

} // namespace tovek::platform
