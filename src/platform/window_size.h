#pragma once

#include "platform/window.h"

#include <optional>

namespace tovek::platform {

// A window's size and minimum size, as it is built.
struct WindowSizes {
    LogicalSize size;
    LogicalSize minimum;
};

// Fits the size and the minimum a window asks for within the work area of
// the monitor it opens on (the monitor less the desktop's panels), so that no
// window starts larger than the screen: each side is the one asked for, or
// the work area's when that is smaller. Sides not asked for (0) stay 0, and
// without a work area (none known, or empty) everything stays as asked.
WindowSizes fit_window_sizes(LogicalSize size, LogicalSize minimum, std::optional<LogicalSize> work_area);

} // namespace tovek::platform
