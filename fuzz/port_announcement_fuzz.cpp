// Any sidecar output through the port-announcement reader, cut into pieces
// at the first byte's choice: no crash, no hang, every accepted port non-zero.
#include "protocol/lines.h"
#include "replica/port_reader.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::replica;
    if (size == 0)
        return 0;
    std::size_t piece = static_cast<std::size_t>(data[0] % 17) + 1;
    std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
    PortAnnouncementReader reader(64);
    auto check = [](std::uint16_t port) {
        if (port == 0)
            std::abort();
    };
    for (std::size_t at = 0; at < output.size(); at += piece) {
        if (reader.feed(output.substr(at, piece), check) == PortAnnouncementReader::Verdict::Stop)
            return 0;
    }
    reader.finish(check);
    (void)tovek::protocol::parse_port_announcement(output);
    return 0;
}
