// Any keychain value through the replica's record readers: no crash, no hang,
// and whatever reads is written back in a form that reads the same.
#include "replica/records.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template<typename Reader>
void round_trip(std::string_view text, Reader read)
{
    auto record = read(text);
    if (!record.ok())
        return;
    auto again = read(tovek::replica::to_json(*record));
    if (!again.ok() || !(*again == *record))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::replica;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(text, read_profile);
    round_trip(text, read_checkout);
    round_trip(text, read_locked_checkout);
    round_trip(text, read_device_binding);
    return 0;
}
