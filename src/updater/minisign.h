#pragma once

#include "common/result.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Minisign public keys and signatures, and the check of a package against
// them: an Ed25519 signature over the package's BLAKE2b-512 hash, and a
// global signature over that signature and the trusted comment. Only
// prehashed signatures are accepted. Readers bound their input and their
// errors never quote it.
namespace tovek::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

// The key line as `minisign -P` takes it, or a whole .pub file.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view text);

// A whole .minisig file: untrusted comment, signature, trusted comment,
// global signature, one per line.
Result<MinisignSignature> read_minisign_signature(std::string_view text);

// Verifies a package fed in pieces, so that it is hashed while it arrives
// and never copied.
class MinisignVerifier {
public:
    // Fails when the signature names another key than `key`.
    static Result<MinisignVerifier> start(const MinisignPublicKey& key, MinisignSignature signature);

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Checks both signatures; once only.
    Result<void> finish();

private:
    MinisignVerifier(const MinisignPublicKey& key, MinisignSignature signature);

    MinisignPublicKey m_key;
    MinisignSignature m_signature;
    crypto_generichash_state m_hash;
};

// The whole check of `data` in one call.
Result<void> verify_minisign(std::string_view data, std::string_view signature_text, std::string_view public_key_text);

// Whether the trusted comment names `version` as one of its tab- or
// space-separated "version:" fields, so a signature made for one release
// cannot vouch for the same bytes offered as another.
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

} // namespace tovek::updater
