/*
 * Computes HMAC-SHA256 tags with libsodium and renders them as lowercase hex for the hello proof.
 */
#include "protocol/proof.h"

#include <sodium.h>

namespace tovek::protocol {

std::string to_hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        // High nibble first: byte 0xa5 gives 'a' then '5'.
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message)
{
    std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> tag{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, message.data(), message.size());
    crypto_auth_hmacsha256_final(&state, tag.data());
    // The HMAC state holds key material, so it is wiped before the tag is returned.
    sodium_memzero(&state, sizeof state);
    return to_hex(tag);
}

std::string hello_proof(const Key32& secret, std::string_view nonce)
{
    return hmac_sha256_hex(secret, std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
}

} // namespace tovek::protocol
