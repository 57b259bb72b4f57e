// Any body of the cloud's health answer through the Health reader and the
// minimum-version rule: no crash, no hang, and a minimum the reader accepts
// decides the same way twice.
#include "updater/health.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::updater;
    auto health = health_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!health)
        return 0;
    bool below = below_minimum(health->client.min_shell_version, "0.2.1");
    if (below != below_minimum(health->client.min_shell_version, "0.2.1"))
        std::abort();
    if (below && !health->client.min_shell_version)
        std::abort();
    return 0;
}
