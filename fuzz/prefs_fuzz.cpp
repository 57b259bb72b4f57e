// Any prefs.json content through the preferences reader: no crash, no hang,
// and whatever it accepts comes back unchanged through the writer.
#include "prefs/prefs.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::prefs;
    auto prefs = prefs_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!prefs)
        return 0;
    auto text = prefs_to_text(*prefs);
    if (!text)
        std::abort(); // a path read from JSON is always valid UTF-8
    auto again = prefs_from_text(*text);
    if (!again || !(*again == *prefs))
        std::abort();
    return 0;
}
