#include "support/wait_until.h"

#include <algorithm>
#include <thread>

namespace tovek::testing {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Short pauses first, so a condition that holds soon is seen soon; longer
    // ones later, so a slow one does not take a core from the work it waits on.
    auto pause = std::chrono::microseconds(200);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, 20ms);
    }
    return true;
}

} // namespace tovek::testing
