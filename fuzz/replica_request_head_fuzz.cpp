// The head of a request as tovek-replica's connections read it, then what
// the server takes from it: the target split and decoded, the hello's query,
// the Host check. No crash, no hang, no unbounded work.
#include "protocol.h"
#include "server.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::replica;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto head = read_request_head(bytes);
    if (!head)
        return 0;
    (void)host_allowed(head->host, 47800);
    if (auto target = split_target(head->target))
        (void)hello_nonce(target->query);
    return 0;
}
