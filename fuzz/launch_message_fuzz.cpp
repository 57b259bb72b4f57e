/*
 * Reads any text as a launch message and, when it reads, writes it back: neither may crash or
 * hang.
 */
#include "platform/launch_message.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto read = tovek::platform::read_launch_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (read.ok())
        (void)tovek::platform::write_launch_message(*read);
    return 0;
}
