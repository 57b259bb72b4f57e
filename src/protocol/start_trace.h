#pragma once

#include <string_view>

// A timeline of a start, for finding where its time goes. When the
// environment names a file in TOVEK_START_TRACE, each mark appends one line
// "<monotonic ms> <pid> <what>" to it; the sidecar inherits the variable, so
// both processes write one timeline on one clock. Without the variable a
// mark costs one environment lookup. Marks never carry input, keys or paths.
namespace tovek::protocol {

inline constexpr const char* start_trace_variable = "TOVEK_START_TRACE";

void start_mark(std::string_view what) noexcept;

} // namespace tovek::protocol
