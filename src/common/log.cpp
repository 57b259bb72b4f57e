#include "common/log.h"

#include <mutex>

namespace tovek::log {
namespace {

struct Config {
    std::mutex mutex;
    std::vector<Output> outputs;
    Level min_level = Level::Info;
};

Config& config()
{
    static Config instance;
    return instance;
}

} // namespace

void configure(std::vector<Output> outputs, Level min_level)
{
    auto& c = config();
    std::lock_guard lock(c.mutex);
    c.outputs = std::move(outputs);
    c.min_level = min_level;
}

void write(Level level, std::string_view target, std::string message)
{
    auto& c = config();
    std::lock_guard lock(c.mutex);
    if (level < c.min_level)
        return;
    Record record{level, std::string(target), std::move(message)};
    for (auto& output : c.outputs)
        output(record);
}

} // namespace tovek::log
