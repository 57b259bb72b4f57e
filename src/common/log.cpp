/*
 * Holds one process-wide log configuration behind a mutex. configure swaps in the outputs, the
 * threshold, the clock and a fresh limiter. write drops lines below the threshold, asks the
 * limiter, notes how many lines were left out, and hands the record to every output.
 */
#include "common/log.h"

#include <fmt/format.h>

#include <mutex>

namespace tovek::log {
namespace {

struct Config {
    std::mutex mutex;
    std::vector<Output> outputs;
    Level min_level = Level::Info;
    RateLimiter limiter{line_limits};
    Now now;
};

Config& config()
{
    static Config instance;
    return instance;
}

} // namespace

void configure(std::vector<Output> outputs, Level min_level, Now now)
{
    auto& c = config();
    std::lock_guard lock(c.mutex);
    c.outputs = std::move(outputs);
    c.min_level = min_level;
    // A fresh limiter forgets every kind's count.
    c.limiter = RateLimiter(line_limits);
    c.now = std::move(now);
}

void write(Level level, std::string_view target, std::string_view kind, std::string message)
{
    auto& c = config();
    std::lock_guard lock(c.mutex);
    // A line the configuration drops uses up nothing of its kind.
    if (level < c.min_level)
        return;
    auto verdict = c.limiter.admit(kind, c.now ? c.now() : RateLimiter::Clock::now());
    if (!verdict.let_through)
        return;
    if (verdict.left_out > 0)
        message += fmt::format(" ({} like it left out before this one)", verdict.left_out);
    Record record{level, std::string(target), std::move(message)};
    // Outputs run with the mutex held, so an output must not write to the log itself.
    for (auto& output : c.outputs)
        output(record);
}

} // namespace tovek::log
