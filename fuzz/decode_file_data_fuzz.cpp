// Any page-supplied text through the strict base64 reader: no crash, and
// whatever it accepts is the canonical encoding of what it gives back.
#include "bridge/file_commands.h"
#include "bridge/unicode_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::bridge;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = decode_file_data(text);
    if (decoded.ok() && encode(*decoded) != trim_white_space(text))
        std::abort();
    // Anything canonical decodes back to the same bytes.
    auto again = decode_file_data(encode(text));
    if (!again.ok() || *again != text)
        std::abort();
    return 0;
}
