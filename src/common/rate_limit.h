#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tovek {

// How often events of one kind are let through: up to `burst` at once, and
// then one more each `period` (what a kind did not use of it is kept, up to
// `burst`).
struct RateLimits {
    std::uint32_t burst = 10;
    std::chrono::steady_clock::duration period = std::chrono::minutes(1);
};

// Decides, kind by kind, whether an event that someone else can cause as
// often as they like (a log line a page brings about, say) is let through.
// Pure: the time comes from the caller, so a test moves it by hand. Kinds are
// fixed texts of the shell's own (one per place that asks), never input, so
// the kinds it remembers stay few. Not thread-safe: its owner guards it.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct Verdict {
        bool let_through = false;
        // For an event let through: how many of its kind were left out since
        // the last one let through (so its line can say so). For one left
        // out: how many are left out now, this one included.
        std::uint64_t left_out = 0;
    };

    explicit RateLimiter(RateLimits limits = {});

    Verdict admit(std::string_view kind, Clock::time_point now);

private:
    struct Kind {
        std::uint32_t allowance = 0;
        Clock::time_point refilled{};
        std::uint64_t left_out = 0;
    };

    RateLimits m_limits;
    std::map<std::string, Kind, std::less<>> m_kinds;
};

} // namespace tovek
