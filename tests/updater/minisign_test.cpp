/*
 * Checks the minisign verifier against a package, key and signature made by the minisign tool. The
 * whole-input call verify_minisign must accept the real signature in several spellings and refuse
 * each broken input with one exact error text. The same check also runs in steps:
 * read_minisign_public_key and read_minisign_signature parse the inputs, MinisignVerifier::start
 * builds a verifier from them, then update is called once per byte and finish gives the result.
 * trusted_comment_names_version decides whether a trusted comment carries a given version as a
 * whole field.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <string>

namespace tovek::updater {
namespace {

// Made with the minisign tool: `minisign -G -W`, then `minisign -S -t …` over
// the bytes of `package`.
const std::string key_file = "untrusted comment: minisign public key FF4BAE5AEF8D63AD\n"
                             "RWStY43vWq5L/7HBACm9Dt7fXMIo70VL1fw147KrulhNBV+wJ2WTdqer\n";
// The key file's second line on its own, so the verifier is also fed a bare key with no comment
// line.
const std::string key_line = "RWStY43vWq5L/7HBACm9Dt7fXMIo70VL1fw147KrulhNBV+wJ2WTdqer";
// A well-formed key that did not sign `package`, for the refusal that names another key.
const std::string other_key = "RWSfM9GBj4XlGlT4awJh530b7GR9gDgEzKu9+lgY2wTOHYm+WZ+o8hpH";
const std::string package = "Tovek package bytes\n";
const std::string untrusted_line = "untrusted comment: signature from minisign secret key\n";
const std::string signature_line = "RUStY43vWq5L/94xUH+n2TX9dJ9mv4welPo1jW52xpoyKCwVqVSaSdV7MQr/XWudjVXvbT0mzh0Rwc/dd7iJ6YhkgjqNu90ZeQc=\n";
const std::string trusted_line = "trusted comment: timestamp:1765530000\tfile:pkg\tversion:0.3.0\thashed\n";
const std::string global_line = "6TVxMHFlIOjpDletnM1MZ0EYkMQE+91GRARo/DRsXCy1JsKtWOqxLNsj/pdqD6vzdpEWeL9wz52VMS5p+bcMCA==\n";
// The four lines in the order the tool writes them, each ending in "\n"; the refusals below are
// built by cutting or editing this text.
const std::string signature = untrusted_line + signature_line + trusted_line + global_line;

// Replaces only the first occurrence of `from`. If `from` is absent, find gives npos and
// std::string::replace throws std::out_of_range, so each edit must name text that is present.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(Minisign, VerifiesAPackageSignedByTheTool)
{
    EXPECT_TRUE(verify_minisign(package, signature, key_file).ok());
    EXPECT_TRUE(verify_minisign(package, signature, key_line).ok());
    // Only the first newline becomes "\r\n" because `replaced` edits one occurrence. The key gets
    // a leading space and a trailing newline, so mixed line endings and whitespace around the key
    // must both pass.
    EXPECT_TRUE(verify_minisign(package, replaced(signature, "\n", "\r\n"), " " + key_line + "\n").ok());
}

// `name` becomes the test name's suffix, and `error` is compared in full with the verifier's
// message.
struct BadCase {
    const char* name;
    std::string data;
    std::string signature;
    std::string key;
    const char* error;
};

class MinisignRefuses : public ::testing::TestWithParam<BadCase> { };

TEST_P(MinisignRefuses, WithItsReason)
{
    const auto& c = GetParam();
    auto verified = verify_minisign(c.data, c.signature, c.key);
    // ASSERT stops the case before error() is read from a result that succeeded.
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, MinisignRefuses,
    ::testing::Values(BadCase{"AnotherFile", "Tovek package bytes!\n", signature, key_line, "the signature does not match the package"},
        BadCase{"EmptyFile", "", signature, key_line, "the signature does not match the package"},
        BadCase{"UnknownKey", package, signature, other_key, "the package is signed by another key"},
        BadCase{"EditedTrustedComment", package, replaced(signature, "version:0.3.0", "version:0.3.1"), key_line,
            "the trusted comment does not match its signature"},
        BadCase{"TruncatedToThreeLines", package, untrusted_line + signature_line + trusted_line, key_line, "the signature has 3 lines, expected 4"},
        BadCase{"TruncatedGlobalSignature", package, untrusted_line + signature_line + trusted_line + global_line.substr(0, 40), key_line,
            "line 4 of the signature has 30 bytes, expected 64"},
        BadCase{"TruncatedSignatureLine", package, untrusted_line + signature_line.substr(0, 60) + "\n" + trusted_line + global_line, key_line,
            "line 2 of the signature has 45 bytes, expected 74"},
        BadCase{"Empty", package, "", key_line, "the signature has 0 lines, expected 4"},
        BadCase{"LegacySignature", package, replaced(signature, "RUSt", "RWSt"), key_line,
            "the signature is not prehashed (legacy minisign signatures are not accepted)"},
        BadCase{"NoUntrustedComment", package, replaced(signature, "untrusted comment:", "comment:"), key_line,
            "line 1 of the signature is not an untrusted comment"},
        BadCase{"NoTrustedComment", package, replaced(signature, "\ntrusted comment: ", "\ntrusted: "), key_line,
            "line 3 of the signature is not a trusted comment"},
        BadCase{"NotBase64", package, replaced(signature, "RUSt", "R*St"), key_line, "line 2 of the signature is not base64"},
        BadCase{"NulInSignature", package, replaced(signature, "hashed", std::string("hash\0d", 6)), key_line, "the signature holds a NUL byte"},
        BadCase{"KeyOfTwoLines", package, signature, key_line + "\n" + other_key, "the update key must be one base64 line"},
        BadCase{"KeyTruncated", package, signature, key_line.substr(0, 40), "the update key has 30 bytes, expected 42"},
        BadCase{"EmptyKey", package, signature, "", "the update key must be one base64 line"},
        BadCase{"OversizedSignature", package, signature + std::string(5000, 'A'), key_line, "the signature is too long"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Minisign, TheVerifierTakesThePackageInPieces)
{
    auto key = read_minisign_public_key(key_line);
    auto read = read_minisign_signature(signature);
    ASSERT_TRUE(key.ok() && read.ok());
    // The parsed comment has neither the "trusted comment: " prefix nor the line's newline.
    EXPECT_EQ(read->trusted_comment, "timestamp:1765530000\tfile:pkg\tversion:0.3.0\thashed");
    auto verifier = MinisignVerifier::start(*key, *read);
    ASSERT_TRUE(verifier.ok());
    // Feeding one byte per call makes the streamed hash match only if update accumulates across
    // calls.
    for (char c : package)
        verifier->update(std::string_view(&c, 1));
    EXPECT_TRUE(verifier->finish().ok());
}

TEST(TrustedComment, NamesTheVersionAsOneField)
{
    // A match needs the field to begin at the start of the text or after whitespace and to end at
    // the end of the text or before whitespace. Tabs and spaces both count, so a longer value
    // (suffix or extra digit), a longer key ("xversion"), a missing field and an empty comment all
    // fail.
    EXPECT_TRUE(trusted_comment_names_version("timestamp:1\tfile:pkg\tversion:0.3.0\thashed", "0.3.0"));
    EXPECT_TRUE(trusted_comment_names_version("version:0.3.0", "0.3.0"));
    EXPECT_TRUE(trusted_comment_names_version("file:a version:0.3.0 x", "0.3.0"));
    EXPECT_FALSE(trusted_comment_names_version("version:0.3.0-rc.1", "0.3.0"));
    EXPECT_FALSE(trusted_comment_names_version("version:0.3.01", "0.3.0"));
    EXPECT_FALSE(trusted_comment_names_version("xversion:0.3.0", "0.3.0"));
    EXPECT_FALSE(trusted_comment_names_version("timestamp:1\tfile:pkg", "0.3.0"));
    EXPECT_FALSE(trusted_comment_names_version("", "0.3.0"));
}

} // namespace
} // namespace tovek::updater
