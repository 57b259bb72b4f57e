#pragma once

#include "common/rate_limit.h"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The shell's diagnostic log. Every line names its target (the module that
// writes it, e.g. "tovek_shell::prefs"); debug lines exist in the code but the
// shell's configuration drops them.
//
// The log is small and never archived, and much of what it records can be
// brought about from outside as often as someone likes (a page's refused
// loads, its calls, what the cloud answers them): so each kind of line, told
// by its format text, is let through at most `line_limits.burst` times at
// once and then once each `line_limits.period`. The next line of a kind let
// through after some were left out says how many. A line's kind is its
// place in the code, so nothing that reaches it decides how many it gets.
namespace tovek::log {

enum class Level { Debug, Info, Warn, Error };

// One record as it reaches the outputs.
struct Record {
    Level level;
    std::string target;
    std::string message;
};

using Output = std::function<void(const Record&)>;

inline constexpr RateLimits line_limits{10, std::chrono::minutes(1)};

// The time the line limits are counted in; a test may hand in a clock of its own.
using Now = std::function<RateLimiter::Clock::time_point()>;

// Replaces every output and starts the count of every kind of line anew;
// records of a level below `min_level` are dropped. Not thread-safe against
// concurrent writes: configure before logging starts.
void configure(std::vector<Output> outputs, Level min_level = Level::Info, Now now = {});

// `kind`: the line's format text (see above).
void write(Level level, std::string_view target, std::string_view kind, std::string message);

template<typename... Args>
std::string_view kind_of(fmt::format_string<Args...> format)
{
    fmt::string_view text = format;
    return {text.data(), text.size()};
}

template<typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Debug, target, kind_of<Args...>(format), fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Info, target, kind_of<Args...>(format), fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Warn, target, kind_of<Args...>(format), fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Error, target, kind_of<Args...>(format), fmt::format(format, std::forward<Args>(args)...));
}

} // namespace tovek::log
