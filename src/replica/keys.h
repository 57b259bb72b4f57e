#pragma once

#include "common/date_time.h"
#include "common/result.h"
#include "protocol/proof.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Keys and digests of the offline replica. No state, no locks.
namespace tovek::replica {

using Key32 = protocol::Key32;
using protocol::to_hex;

// 32 bytes from the system's cryptographic source (getentropy).
Result<Key32> random_key32();

// Even length, digits and a-f in either case; none otherwise.
std::optional<std::string> from_hex(std::string_view text);

// HMAC-SHA256 of `message` keyed with exactly 32 bytes, as 64 lowercase hex
// characters; any other key length is a damaged key.
Result<std::string> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// A device binding's three fields: the two ids and the SHA-256 of the token.
struct DigestFields {
    std::string user_id;
    std::string device_id;
    std::string digest;
};
DigestFields sha256_digest(std::string user_id, std::string device_id, std::string_view bytes);

// The 64 lowercase hex characters of SHA-256 over `bytes`.
std::string sha256_hex(std::string_view bytes);

// The date-time text the updater writes too (common/date_time.h).
using tovek::OffsetDateTime;
using tovek::rfc3339_utc;

} // namespace tovek::replica
