// The lines both programs exchange read back as written, and the sidecar's
// status is read with one set of type rules wherever the shell reads it.
#include "protocol/lines.h"
#include "protocol/proof.h"
#include "protocol/status.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovek::protocol {
namespace {

TEST(ProtocolLines, AnnouncementReadsBackAsItsPort)
{
    // Ports at both ends of the valid range and one in between; the line's trailing newline is
    // removed before parsing.
    for (std::uint16_t port : {std::uint16_t{1}, std::uint16_t{47810}, std::uint16_t{65535}}) {
        auto line = announcement_line(port);
        ASSERT_TRUE(line.ends_with('\n'));
        line.pop_back();
        EXPECT_EQ(parse_port_announcement(line), port);
    }
}

TEST(ProtocolLines, OutboxResultReadsBackAsItsCount)
{
    // Zero and the largest 64-bit count check that no digits are lost in either direction.
    for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{15}, std::numeric_limits<std::uint64_t>::max()})
        EXPECT_EQ(parse_outbox_result(outbox_result_line(count)), count);
}

TEST(ProtocolLines, HandshakeReadsBackAsItsMembers)
{
    auto line = handshake_line(std::string(64, 'a'), std::string(64, '0'));
    ASSERT_TRUE(line.ends_with("}\n"));
    // read_handshake_members takes the parsed JSON value, not the raw line.
    auto members = read_handshake_members(nlohmann::json::parse(line));
    ASSERT_TRUE(members.ok()) << members.error();
    EXPECT_EQ(members->database_key, std::string(64, 'a'));
    EXPECT_EQ(members->secret, std::string(64, '0'));
}

TEST(ProtocolLines, HandshakeWithoutAStringMemberIsRefused)
{
    // A missing databaseKey, a secret that is a number, an array and null are each refused.
    for (const char* text : {R"({"secret":"00"})", R"({"databaseKey":"00","secret":7})", "[]", "null"})
        EXPECT_FALSE(read_handshake_members(nlohmann::json::parse(text)).ok()) << text;
}

TEST(ProtocolProof, HelloProofIsTheHmacOfTheNonceText)
{
    // RFC 4231, test case 2 ("Jefe"), through the construction the proof uses.
    std::string key = "Jefe";
    std::string message = "what do ya want for nothing?";
    EXPECT_EQ(hmac_sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                  std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The hello proof must equal HMAC-SHA256 over the nonce's text, keyed with the secret,
    // computed by the helper that was just checked against the known vector.
    Key32 secret{};
    secret.fill(7);
    auto nonce = std::string(64, 'f');
    EXPECT_EQ(hello_proof(secret, nonce),
        hmac_sha256_hex(secret, std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size())));
}

// A status answer and the SidecarStatus it must read as; absent or wrongly typed members come out
// unset.
struct StatusCase {
    const char* name;
    const char* answer;
    SidecarStatus expected;
};

class SidecarStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SidecarStatusTest, ReadsEachMemberOnlyInItsOwnType)
{
    EXPECT_EQ(read_sidecar_status(nlohmann::json::parse(GetParam().answer)), GetParam().expected);
}

// pending counts only as a non-negative integer, so -0, -1 and 0.0 all leave it unset, and strings
// or numbers in place of booleans are unset too. A conflict that is null or absent reads as None,
// an object reads as Conflict, and any other type reads as Malformed. An answer that is not an
// object reads as all defaults.
INSTANTIATE_TEST_SUITE_P(Answers, SidecarStatusTest,
    ::testing::Values(
        StatusCase{"Quiet", R"({"prepared":false,"pending":0,"syncEnabled":true,"conflict":null})",
            {false, 0u, true, ConflictMember::None}},
        StatusCase{"Conflicted", R"({"prepared":true,"pending":2,"syncEnabled":false,"conflict":{"seq":4}})",
            {true, 2u, false, ConflictMember::Conflict}},
        StatusCase{"NegativeZeroIsNoCount", R"({"pending":-0})", {std::nullopt, std::nullopt, std::nullopt, ConflictMember::None}},
        StatusCase{"NegativeIsNoCount", R"({"pending":-1})", {std::nullopt, std::nullopt, std::nullopt, ConflictMember::None}},
        StatusCase{"FractionIsNoCount", R"({"pending":0.0})", {std::nullopt, std::nullopt, std::nullopt, ConflictMember::None}},
        StatusCase{"TextIsNoCount", R"({"pending":"3","prepared":"false","syncEnabled":1})",
            {std::nullopt, std::nullopt, std::nullopt, ConflictMember::None}},
        StatusCase{"ConflictOfAnotherType", R"({"conflict":[]})", {std::nullopt, std::nullopt, std::nullopt, ConflictMember::Malformed}},
        StatusCase{"NotAnObject", R"([{"pending":1}])", {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tovek::protocol
