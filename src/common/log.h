#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The shell's diagnostic log. Every line names its target (the module that
// writes it, e.g. "tovek_shell::prefs"); debug lines exist in the code but the
// shell's configuration drops them.
namespace tovek::log {

enum class Level { Debug, Info, Warn, Error };

// One record as it reaches the outputs.
struct Record {
    Level level;
    std::string target;
    std::string message;
};

using Output = std::function<void(const Record&)>;

// Replaces every output; records of a level below `min_level` are dropped.
// Not thread-safe against concurrent writes: configure before logging starts.
void configure(std::vector<Output> outputs, Level min_level = Level::Info);

void write(Level level, std::string_view target, std::string message);

template<typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace tovek::log
