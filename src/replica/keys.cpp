/*
 * Stateless helpers for the replica's keys and digests: random 32-byte keys from the system
 * source, hex decoding, and SHA-256 and HMAC-SHA256 through libsodium and the protocol library.
 * Failures come back as the fixed error texts above, never as exceptions.
 */
#include "replica/keys.h"

#include "common/hex.h"

#include <sodium.h>
#include <unistd.h>

namespace tovek::replica {
namespace {

constexpr const char* random_source_failed = "Zdroj náhodných kľúčov nie je dostupný.";
constexpr const char* damaged_key = "Poškodený šifrovací kľúč.";

} // namespace

// getentropy fills the whole array in one call; it accepts at most 256 bytes, so 32 fits.
Result<Key32> random_key32()
{
    Key32 key{};
    if (::getentropy(key.data(), key.size()) != 0)
        return make_error(random_source_failed);
    return key;
}

std::optional<std::string> from_hex(std::string_view text)
{
    // Each output byte needs two digits, so an odd length cannot decode; "0aFf" gives the bytes
    // 0x0a and 0xff.
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit_value(text[i]);
        int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>((high << 4) | low));
    }
    return out;
}

Result<std::string> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message)
{
    // The key must be exactly crypto_auth_hmacsha256_KEYBYTES (32) bytes before the protocol
    // helper is called.
    if (key.size() != crypto_auth_hmacsha256_KEYBYTES)
        return make_error(damaged_key);
    return protocol::hmac_sha256_hex(key, message);
}

std::string sha256_hex(std::string_view bytes)
{
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return to_hex(digest);
}

DigestFields sha256_digest(std::string user_id, std::string device_id, std::string_view bytes)
{
    return DigestFields{std::move(user_id), std::move(device_id), sha256_hex(bytes)};
}

} // namespace tovek::replica
