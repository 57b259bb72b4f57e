/*
 * Checks the replica key helpers: random 32-byte keys, hex text in both directions, HMAC-SHA256
 * against fixed tags, the 32-byte key rule of hmac_sha256, SHA-256 digests, and UTC RFC 3339 text
 * for offset and system times. The parameterised suites run each table row through one shared
 * assertion and name each instance after the row's name field, so a failure points at the row.
 * bytes_of, repeated, counting and at only build inputs for those rows.
 */
#include "replica/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovek::replica {
namespace {

using namespace std::chrono;

// Copies each character as one byte, with no terminator, so "Hi There" gives 8 bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count)
{
    return std::vector<std::uint8_t>(count, byte);
}

// Freshness is checked only by the two draws differing; equal draws would fail the test.
TEST(RandomKeyTest, GivesThirtyTwoFreshBytes)
{
    auto first = random_key32();
    auto second = random_key32();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_NE(*first, *second);
}

// from_hex yields an optional string: odd length ("abc"), a non-hex digit ("0g") or a space gives
// nullopt, while empty input gives an empty string rather than nullopt.
TEST(HexTest, WritesLowercaseAndReadsEitherCase)
{
    std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(to_hex(bytes), "00abff10");
    // The explicit length 4 keeps the leading zero byte, which a plain character-pointer
    // constructor would stop at.
    EXPECT_EQ(from_hex("00ABff10"), std::string("\x00\xab\xff\x10", 4));
    EXPECT_EQ(from_hex(""), std::string());
    EXPECT_EQ(from_hex("abc"), std::nullopt);
    EXPECT_EQ(from_hex("0g"), std::nullopt);
    EXPECT_EQ(from_hex(" 0"), std::nullopt);
}

struct HmacVector {
    std::string name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> message;
    std::string tag;
};

// Inclusive on both ends, and the int counter keeps a range ending at 0xff from wrapping;
// counting(0x01, 0x19) gives 25 bytes and counting(0x00, 0x1f) gives 32.
std::vector<std::uint8_t> counting(std::uint8_t from, std::uint8_t to)
{
    std::vector<std::uint8_t> out;
    for (int b = from; b <= to; ++b)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

class HmacVectorTest : public ::testing::TestWithParam<HmacVector> {};

// protocol::hmac_sha256_hex takes a key of any length, while replica's hmac_sha256 is compared
// only for 32-byte keys, which here means the last two rows.
TEST_P(HmacVectorTest, MatchesThePublishedTag)
{
    const auto& vector = GetParam();
    EXPECT_EQ(protocol::hmac_sha256_hex(vector.key, vector.message), vector.tag);
    if (vector.key.size() == 32) {
        auto tag = hmac_sha256(vector.key, vector.message);
        ASSERT_TRUE(tag.ok()) << tag.error();
        EXPECT_EQ(*tag, vector.tag);
    }
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 checks a truncated tag), then two
// 32-byte keys, the length the replica's keys have.
INSTANTIATE_TEST_SUITE_P(Rfc4231AndReplicaKeys, HmacVectorTest,
    ::testing::Values(
        HmacVector{"Rfc4231Case1", repeated(0x0b, 20), bytes_of("Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacVector{"Rfc4231Case2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacVector{"Rfc4231Case3", repeated(0xaa, 20), repeated(0xdd, 50),
            "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacVector{"Rfc4231Case4", counting(0x01, 0x19), repeated(0xcd, 50),
            "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacVector{"Rfc4231Case6", repeated(0xaa, 131), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacVector{"Rfc4231Case7", repeated(0xaa, 131),
            bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                     "to be hashed before being used by the HMAC algorithm."),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        HmacVector{"SequentialKeyHiThere", counting(0x00, 0x1f), bytes_of("Hi There"),
            "278639ec02309d3afded1b273f1349ba63b9089c12476d716bee3ecc94673e9e"},
        HmacVector{"CompanyUuidBytes", repeated(0xaa, 32),
            {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00},
            "7d7146757c012420ec51d3c6b2b06196ca1ec7b498d0f78e11f492ebcc75aa7d"}),
    [](const auto& info) { return info.param.name; });

// Every size other than 32, including 0 and 64, gives the same error text; a 32-byte key gives 64
// lowercase hex digits.
TEST(HmacTest, RefusesKeysThatAreNotThirtyTwoBytes)
{
    auto message = repeated(0x01, 16);
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        auto tag = hmac_sha256(repeated(0x0b, size), message);
        ASSERT_FALSE(tag.ok()) << size;
        EXPECT_EQ(tag.error(), "Poškodený šifrovací kľúč.");
    }
    auto tag = hmac_sha256(repeated(0x0b, 32), message);
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(tag->size(), 64u);
    EXPECT_EQ(tag->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Identical inputs must give identical digests, and the user and device ids come back unchanged
// beside the digest.
TEST(Sha256Test, MatchesPublishedDigestsAndRepeats)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto first = sha256_digest("u", "d", "tvd_token");
    auto second = sha256_digest("u", "d", "tvd_token");
    EXPECT_EQ(first.user_id, "u");
    EXPECT_EQ(first.device_id, "d");
    EXPECT_EQ(first.digest, second.digest);
}

// Builds a local wall-clock time plus its offset east of UTC; UTC is local minus offset, so
// 17:26:19 at +60 is 16:26:19Z.
OffsetDateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::uint32_t nanos, int offset_minutes)
{
    local_days date{year{y} / month{mo} / std::chrono::day{d}};
    return OffsetDateTime{local_seconds(date) + hours{h} + minutes{mi} + seconds{s}, nanos, minutes{offset_minutes}};
}

struct TimeCase {
    std::string name;
    OffsetDateTime time;
    std::optional<std::string> text;
};

class Rfc3339Test : public ::testing::TestWithParam<TimeCase> {};

// nullopt is expected once the converted UTC year falls outside 0000 to 9999.
TEST_P(Rfc3339Test, WritesUtcText)
{
    EXPECT_EQ(rfc3339_utc(GetParam().time), GetParam().text);
}

// Trailing zeros of the fraction are dropped, so 500'000'000 ns gives ".5" and 120 ns gives
// ".00000012"; with offset -90, 23:30 on Dec 31 plus 1:30 becomes 01:00 of the next year.
INSTANTIATE_TEST_SUITE_P(Cases, Rfc3339Test,
    ::testing::Values(TimeCase{"OffsetCarriedBack", at(2026, 12, 10, 17, 26, 19, 0, 60), "2026-12-10T16:26:19Z"},
        TimeCase{"HalfSecond", at(2026, 12, 10, 17, 26, 19, 500'000'000, 60), "2026-12-10T16:26:19.5Z"},
        TimeCase{"HundredTwentyNanos", at(2026, 12, 10, 17, 26, 19, 120, 60), "2026-12-10T16:26:19.00000012Z"},
        TimeCase{"AllNineDigits", at(2026, 1, 2, 3, 4, 5, 123'456'789, 0), "2026-01-02T03:04:05.123456789Z"},
        TimeCase{"NegativeOffsetCrossesDay", at(2026, 12, 31, 23, 30, 0, 0, -90), "2027-01-01T01:00:00Z"},
        TimeCase{"YearZero", at(0, 1, 1, 0, 0, 0, 0, 0), "0000-01-01T00:00:00Z"},
        TimeCase{"LastSecondOfYear9999", at(9999, 12, 31, 23, 59, 59, 0, 0), "9999-12-31T23:59:59Z"},
        TimeCase{"PastYear9999AfterConversion", at(9999, 12, 31, 23, 30, 0, 0, -60), std::nullopt},
        TimeCase{"BeforeYearZeroAfterConversion", at(0, 1, 1, 0, 30, 0, 0, 60), std::nullopt},
        TimeCase{"YearFiveDigits", at(10000, 1, 1, 0, 0, 0, 0, 0), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A system_clock time is already UTC, so it is written without shifting; 250 ms gives ".25".
TEST(Rfc3339Test, SystemTimeIsUtc)
{
    auto time = sys_days{year{2026} / December / 10} + hours{16} + minutes{26} + seconds{19} + milliseconds{250};
    EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(time)), "2026-12-10T16:26:19.25Z");
}

} // namespace
} // namespace tovek::replica
