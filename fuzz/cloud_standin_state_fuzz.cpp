// Any text as the cloud stand-in's state file, read as the stand-in reads it
// at start: no crash, no hang, and a state it takes back is written out again
// the same way by a second stand-in that takes that back.
#include "standin.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = std::string_view(reinterpret_cast<const char*>(data), size);
    auto state = standin::Json::parse(text, nullptr, false);
    if (!state.is_object())
        return 0;
    standin::Cloud first("tvd_");
    try {
        first.restore(state);
    } catch (const standin::Json::exception&) {
        return 0;
    }
    auto saved = first.saved();
    standin::Cloud second("tvd_");
    second.restore(saved);
    if (second.saved() != saved)
        std::abort();
    return 0;
}
