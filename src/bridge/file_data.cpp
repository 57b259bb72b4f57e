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

} // namespace

Result<std::string> decode_file_data(std::string_view data)
{
    data = trim_white_space(data);
    if (data.empty())
        return std::string();
    if (data.size() % 4 != 0)
        return invalid_data();

    // Only the last quartet may carry padding: "xx==" or "xxx=".
    std::size_t padding = 0;
    if (data.back() == '=')
        padding = data[data.size() - 2] == '=' ? 2 : 1;
    std::size_t full = data.size() / 4 - (padding ? 1 : 0);

    std::string out;
    out.resize(full * 3 + (padding ? 3 - padding : 0));
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());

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
    return out;
}

} // namespace tovek::bridge
