#pragma once

#include <chrono>
#include <stop_token>

namespace tovek::platform {

// Wall-clock time and waits; tests substitute a clock that moves only when told.
// Threads: any thread may call it; sleep_for blocks its caller (never the
// event loop's thread) until the time passes or its stop token is asked.
class Clock {
public:
    virtual ~Clock() = default;

    virtual std::chrono::system_clock::time_point now() = 0;
    // A reading that only moves forward, for measuring spans; wall-clock
    // changes never move it.
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    // Waits `duration`; false when `stop` was requested first.
    virtual bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) = 0;
};

// The real clock.
Clock& system_clock();

} // namespace tovek::platform
