/*
 * The real clock: its readings come straight from std::chrono, and its sleep can be cut short by a
 * stop token.
 */
#include "platform/clock.h"

#include <condition_variable>
#include <mutex>

namespace tovek::platform {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }

    bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override
    {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        // The predicate is always false, so the wait ends only by timeout or by stop. The result
        // then reads the token.
        cv.wait_for(lock, stop, duration, [] { return false; });
        return !stop.stop_requested();
    }
};

} // namespace

Clock& system_clock()
{
    static SystemClock clock;
    return clock;
}

} // namespace tovek::platform
