#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The keys and proofs of the shell and the sidecar: one HMAC for both.
namespace tovek::protocol {

using Key32 = std::array<std::uint8_t, 32>;

// Lowercase hexadecimal, two characters per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// HMAC-SHA256 of `message` keyed with `key` (any length), as 64 lowercase hex
// characters.
std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// The hello's proof: the HMAC of the nonce's text keyed with the shell's
// secret, as lowercase hex.
std::string hello_proof(const Key32& secret, std::string_view nonce);

} // namespace tovek::protocol
