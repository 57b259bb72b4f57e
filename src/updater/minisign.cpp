/*
 * Parses minisign key and signature text into fixed-size byte arrays and checks a package against
 * them with libsodium. Both readers cap their input, refuse NUL bytes, split the text with
 * split_lines and decode base64 lines to exact sizes with decode_exact. MinisignVerifier::start
 * runs sodium_init and matches the key ids, the constructor starts a BLAKE2b hash that update
 * feeds, and finish checks the Ed25519 signature over the digest and then the global signature.
 * verify_minisign runs these steps in order over one buffer.
 */
#include "updater/minisign.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tovek::updater {
namespace {

constexpr std::size_t max_key_text = 1024;
constexpr std::size_t max_signature_text = 4096;
constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Lines without their "\n" or "\r\n"; a final line ending is optional.
std::vector<std::string_view> split_lines(std::string_view text)
{
    // Empty text gives no lines; "a\n" gives one, and "a\n\nb" gives three with an empty middle
    // line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template<std::size_t N>
Result<std::array<std::uint8_t, N>> decode_exact(std::string_view base64, std::string_view what)
{
    // Three spare bytes let input that decodes to slightly more than N bytes be reported by its
    // length; anything longer fails as not base64.
    std::array<std::uint8_t, N + 3> buffer{};
    std::size_t length = 0;
    const char* end = nullptr;
    // end must reach the input's end, so trailing characters are refused, and with no ignore set
    // no whitespace is allowed inside.
    if (sodium_base642bin(buffer.data(), buffer.size(), base64.data(), base64.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != base64.data() + base64.size())
        return make_error(fmt::format("{} is not base64", what));
    if (length != N)
        return make_error(fmt::format("{} has {} bytes, expected {}", what, length, N));
    std::array<std::uint8_t, N> out{};
    std::copy_n(buffer.begin(), N, out.begin());
    return out;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

} // namespace

Result<MinisignPublicKey> read_minisign_public_key(std::string_view text)
{
    if (text.size() > max_key_text)
        return make_error("the update key is too long");
    if (has_nul(text))
        return make_error("the update key holds a NUL byte");
    std::string_view key_line;
    std::size_t key_lines = 0;
    for (auto line : split_lines(text)) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // Blank lines and untrusted comments are skipped, so a bare key line and a whole .pub file
        // both leave exactly one key line.
        if (line.empty() || line.starts_with(untrusted_prefix))
            continue;
        key_line = line;
        ++key_lines;
    }
    if (key_lines != 1)
        return make_error("the update key must be one base64 line");
    ASSIGN_OR_RETURN(auto raw, decode_exact<42>(key_line, "the update key"));
    // The 42 bytes are a 2-byte algorithm tag, an 8-byte key id and the 32-byte key; the tag must
    // be "Ed".
    if (raw[0] != 'E' || raw[1] != 'd')
        return make_error("the update key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw.begin() + 10, 32, key.key.begin());
    return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view text)
{
    if (text.size() > max_signature_text)
        return make_error("the signature is too long");
    if (has_nul(text))
        return make_error("the signature holds a NUL byte");
    auto lines = split_lines(text);
    // Exactly four lines, with a final line ending allowed; a blank line anywhere counts as one of
    // them.
    if (lines.size() != 4)
        return make_error(fmt::format("the signature has {} lines, expected 4", lines.size()));
    if (!lines[0].starts_with(untrusted_prefix))
        return make_error("line 1 of the signature is not an untrusted comment");
    // 74 bytes: a 2-byte tag, an 8-byte key id and the 64-byte signature.
    ASSIGN_OR_RETURN(auto raw, decode_exact<74>(lines[1], "line 2 of the signature"));
    // "Ed" marks the legacy form and "ED" the prehashed one; testing "Ed" first gives the legacy
    // form its own error.
    if (raw[0] == 'E' && raw[1] == 'd')
        return make_error("the signature is not prehashed (legacy minisign signatures are not accepted)");
    if (raw[0] != 'E' || raw[1] != 'D')
        return make_error("line 2 of the signature names an unknown algorithm");
    if (!lines[2].starts_with(trusted_prefix))
        return make_error("line 3 of the signature is not a trusted comment");
    ASSIGN_OR_RETURN(auto global, decode_exact<64>(lines[3], "line 4 of the signature"));

    MinisignSignature signature;
    std::copy_n(raw.begin() + 2, 8, signature.key_id.begin());
    std::copy_n(raw.begin() + 10, 64, signature.signature.begin());
    // Stored without its prefix, since finish appends exactly these bytes to the global message.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    signature.global_signature = global;
    return signature;
}

MinisignVerifier::MinisignVerifier(const MinisignPublicKey& key, MinisignSignature signature)
    : m_key(key)
    , m_signature(std::move(signature))
{
    // Unkeyed, with the maximum 64-byte BLAKE2b output that the prehashed signature covers.
    crypto_generichash_init(&m_hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Result<MinisignVerifier> MinisignVerifier::start(const MinisignPublicKey& key, MinisignSignature signature)
{
    // sodium_init returns 1 when already initialised, so only a negative value is a failure.
    if (sodium_init() < 0)
        return make_error("the signature library cannot start");
    // A key-id mismatch is refused before any bytes are hashed.
    if (key.key_id != signature.key_id)
        return make_error("the package is signed by another key");
    return MinisignVerifier(key, std::move(signature));
}

void MinisignVerifier::update(std::span<const std::uint8_t> bytes)
{
    crypto_generichash_update(&m_hash, bytes.data(), bytes.size());
}

void MinisignVerifier::update(std::string_view bytes)
{
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> MinisignVerifier::finish()
{
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&m_hash, digest.data(), digest.size());
    // The first check covers the 64-byte digest, not the package itself.
    if (crypto_sign_verify_detached(m_signature.signature.data(), digest.data(), digest.size(), m_key.key.data()) != 0)
        return make_error("the signature does not match the package");

    // The global message is the 64 signature bytes followed directly by the trusted comment, with
    // no separator.
    std::vector<std::uint8_t> global_message(m_signature.signature.begin(), m_signature.signature.end());
    global_message.insert(global_message.end(), m_signature.trusted_comment.begin(), m_signature.trusted_comment.end());
    if (crypto_sign_verify_detached(m_signature.global_signature.data(), global_message.data(), global_message.size(), m_key.key.data())
        != 0)
        return make_error("the trusted comment does not match its signature");
    return {};
}

Result<void> verify_minisign(std::string_view data, std::string_view signature_text, std::string_view public_key_text)
{
    ASSIGN_OR_RETURN(auto key, read_minisign_public_key(public_key_text));
    ASSIGN_OR_RETURN(auto signature, read_minisign_signature(signature_text));
    ASSIGN_OR_RETURN(auto verifier, MinisignVerifier::start(key, std::move(signature)));
    // Pieces of 1 MiB, as a download delivers them.
    constexpr std::size_t piece = 1 << 20;
    // substr shortens the last piece, and empty data feeds nothing, so the digest of no bytes is
    // checked.
    for (std::size_t at = 0; at < data.size(); at += piece)
        verifier.update(data.substr(at, piece));
    return verifier.finish();
}

bool trusted_comment_names_version(std::string_view comment, std::string_view version)
{
    constexpr std::string_view field = "version:";
    while (!comment.empty()) {
        auto end = comment.find_first_of(" \t");
        auto token = comment.substr(0, end);
        // The size test makes the match exact: "version:1.23" does not name "1.2", and
        // "version:1.2" does not name "1.2.3".
        if (token.size() == field.size() + version.size() && token.starts_with(field) && token.substr(field.size()) == version)
            return true;
        if (end == std::string_view::npos)
            break;
        comment.remove_prefix(end + 1);
    }
    return false;
}

} // namespace tovek::updater
