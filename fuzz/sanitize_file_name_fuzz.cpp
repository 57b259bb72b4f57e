// Any page-supplied name through the file-name cleaner: no crash, and the
// result is one safe path part.
#include "bridge/file_commands.h"
#include "bridge/unicode_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::bridge;
    if (size == 0)
        return 0;
    // Bit 0 of the first byte decides whether a "pdf" extension is asked for, and the remaining
    // bytes are the name.
    bool with_extension = data[0] & 1;
    std::string_view name(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto cleaned = sanitize_file_name(name, with_extension ? std::optional<std::string_view>("pdf") : std::nullopt);

    if (cleaned.empty() || cleaned == "." || cleaned == "..")
        std::abort();
    for (char c : cleaned) {
        auto byte = static_cast<unsigned char>(c);
        // A byte below 0x20, DEL, either slash, or any of the characters "*:<>?| in the result
        // aborts the run.
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F || std::string_view("\"*:<>?|").find(c) != std::string_view::npos)
            std::abort();
    }
    // Leading or trailing dots are checked only without an extension. With one, the result must
    // instead end in ".pdf" in any letter case.
    if (!with_extension && (cleaned.front() == '.' || cleaned.back() == '.'))
        std::abort();
    if (with_extension && !to_lower(cleaned).ends_with(".pdf"))
        std::abort();
    return 0;
}
