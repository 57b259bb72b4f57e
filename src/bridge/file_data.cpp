#include "bridge/file_commands.h"
#include "bridge/unicode_text.h"

#include <array>
#include <cstring>

namespace tovek::bridge {
namespace {

constexpr std::uint32_t invalid = 0x80000000u;

// Four tables, one per position in a quartet, holding each symbol's six bits
// already shifted into place, so a quartet decodes with four loads and three
// ORs; any byte outside the alphabet sets the top bit.
struct DecodeTables {
    std::array<std::uint32_t, 256> shifted[4];

    constexpr DecodeTables()
        : shifted{}
    {
        constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (auto& table : shifted) {
            for (auto& entry : table)
                entry = invalid;
        }
        for (std::uint32_t value = 0; value < 64; ++value) {
            auto symbol = static_cast<unsigned char>(alphabet[value]);
            shifted[0][symbol] = value << 18;
            shifted[1][symbol] = value << 12;
            shifted[2][symbol] = value << 6;
            shifted[3][symbol] = value;
        }
    }
};

constexpr DecodeTables tables;

inline std::uint32_t quartet(const unsigned char* in)
{
    return tables.shifted[0][in[0]] | tables.shifted[1][in[1]] | tables.shifted[2][in[2]] | tables.shifted[3][in[3]];
}

Error invalid_data() { return make_error("Neplatné dáta súboru (base64)."); }

// The number of bytes that `text` (trimmed, not empty) decodes to, or an
// error when its length or padding cannot be base64.
Result<std::size_t> decoded_size(std::string_view text)
{
    if (text.size() % 4 != 0)
        return invalid_data();
    // Only the last quartet may carry padding: "xx==" or "xxx=".
    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    return text.size() / 4 * 3 - padding;
}

// Decodes `text` (trimmed, not empty, of a valid length) into `dst`, which
// has room for decoded_size(text) bytes. `dst` may be the start of the buffer
// that holds `text`: each quartet is read before its three bytes are written,
// and those never reach past the quartet itself.
Result<void> decode_into(std::string_view text, unsigned char* dst)
{
    std::size_t padding = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    std::size_t full = text.size() / 4 - (padding ? 1 : 0);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());

    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < full; ++i, in += 4, dst += 3) {
        std::uint32_t value = quartet(in);
        seen |= value;
        dst[0] = static_cast<unsigned char>(value >> 16);
        dst[1] = static_cast<unsigned char>(value >> 8);
        dst[2] = static_cast<unsigned char>(value);
    }
    if (seen & invalid)
        return invalid_data();

    if (padding) {
        unsigned char last[4] = {in[0], in[1], padding == 2 ? static_cast<unsigned char>('A') : in[2], 'A'};
        std::uint32_t value = quartet(last);
        // Canonical form: the bits that the padding stands for are zero.
        std::uint32_t unused = padding == 2 ? 0xFFFFu : 0xFFu;
        if ((value & invalid) || (value & unused))
            return invalid_data();
        dst[0] = static_cast<unsigned char>(value >> 16);
        if (padding == 1)
            dst[1] = static_cast<unsigned char>(value >> 8);
    }
    return {};
}

} // namespace

Result<std::string> decode_file_data(std::string_view data)
{
    data = trim_white_space(data);
    if (data.empty())
        return std::string();
    ASSIGN_OR_RETURN(auto size, decoded_size(data));
    std::string out;
    out.resize(size);
    RETURN_IF_ERROR(decode_into(data, reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

namespace {

// Decodes the text in `data`'s first `size` bytes into the same bytes; the
// decoded length, or the rejection.
Result<std::size_t> decode_in_buffer(char* data, std::size_t size)
{
    auto text = trim_white_space(std::string_view(data, size));
    if (text.empty())
        return std::size_t{0};
    ASSIGN_OR_RETURN(auto decoded, decoded_size(text));
    RETURN_IF_ERROR(decode_into(text, reinterpret_cast<unsigned char*>(data)));
    return decoded;
}

} // namespace

Result<void> decode_file_data_in_place(std::string& data)
{
    ASSIGN_OR_RETURN(auto size, decode_in_buffer(data.data(), data.size()));
    data.resize(size);
    return {};
}

Result<void> decode_file_data_in_place(platform::PayloadText& data)
{
    ASSIGN_OR_RETURN(auto size, decode_in_buffer(data.data(), data.size()));
    data.shorten(size);
    return {};
}

} // namespace tovek::bridge
