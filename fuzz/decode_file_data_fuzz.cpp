// Any page-supplied text through the strict base64 reader: no crash, and
// whatever it accepts is the canonical encoding of what it gives back.
#include "bridge/file_commands.h"
#include "bridge/unicode_text.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string encode(std::string_view bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.pop_back(); // the terminating NUL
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
    // Decoding within the text's own buffer agrees with decoding into a copy.
    std::string in_place(text);
    auto decoded_in_place = decode_file_data_in_place(in_place);
    if (decoded_in_place.ok() != decoded.ok() || (decoded.ok() && in_place != *decoded))
        std::abort();
    // Anything canonical decodes back to the same bytes.
    auto again = decode_file_data(encode(text));
    if (!again.ok() || *again != text)
        std::abort();
    return 0;
}
