/*
 * Tests read_update_answer, which takes the update endpoint's JSON body, the running version and a
 * platform name. It returns either an error text or an optional offer, and the offer stays empty
 * unless the offered version is newer. A filled offer takes its URL, signature and size from that
 * platform's entry and keeps the whole parsed body in raw_json. Refused bodies form one
 * parameterised suite keyed by the exact error text, and parse_publication_time gets its own RFC
 * 3339 cases.
 */
#include "updater/update_answer.h"

#include <gtest/gtest.h>

namespace tovek::updater {
namespace {

using namespace std::chrono;

// Two platforms are listed, but only linux-x86_64 is read below; `rollout` is a field the offer
// has no member for.
const char* full_answer = R"({
  "version": "0.3.0",
  "notes": "Opravy chýb",
  "pubDate": "2026-12-01T09:30:00+01:00",
  "platforms": {
    "linux-x86_64": {"url": "https://download.example/tovek-shell-0.3.0.tar.gz", "signature": "sig", "size": 1024},
    "macos-intel": {"url": "https://download.example/x.tar.gz", "signature": "other"}
  },
  "rollout": 40
})";

TEST(UpdateAnswer, ANewerVersionIsAnOffer)
{
    auto read = read_update_answer(full_answer, "0.2.1", "linux-x86_64");
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(read->has_value());
    // There are two dereferences: one through the result and one through the optional offer.
    const auto& offer = **read;
    EXPECT_EQ(offer.version, "0.3.0");
    EXPECT_EQ(offer.current_version, "0.2.1");
    EXPECT_EQ(offer.notes, "Opravy chýb");
    // 09:30 at +01:00 is 08:30 UTC, so the offset is applied rather than dropped.
    EXPECT_EQ(offer.pub_date, sys_days(year(2026) / 12 / 1) + 8h + 30min);
    EXPECT_EQ(offer.download_url, "https://download.example/tovek-shell-0.3.0.tar.gz");
    EXPECT_EQ(offer.signature, "sig");
    EXPECT_EQ(offer.size, 1024u);
    EXPECT_EQ(offer.raw_json.at("rollout"), 40);
}

TEST(UpdateAnswer, OnlyNewerVersionsAreOffers)
{
    // Each of these gives no offer: the same version, an older one, a prerelease of the same
    // version and another older one. The empty `platforms` is no error here, so the version
    // comparison decides before any package is looked up.
    for (const char* version : {"0.2.1", "0.2.0", "0.2.1-rc.1", "0.1.9"}) {
        std::string answer = std::string(R"({"version":")") + version + R"(","platforms":{}})";
        auto read = read_update_answer(answer, "0.2.1", "linux-x86_64");
        ASSERT_TRUE(read.ok()) << version;
        EXPECT_FALSE(read->has_value()) << version;
    }
    // A version that differs from the running one only by the build suffix `+2` still yields an
    // offer.
    auto build = read_update_answer(R"({"version":"0.2.1+2","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s"}}})", "0.2.1", "linux-x86_64");
    ASSERT_TRUE(build.ok());
    EXPECT_TRUE(build->has_value());
}

TEST(UpdateAnswer, OptionalFieldsMayBeNullOrMissing)
{
    auto read = read_update_answer(R"({"version":"1.0.0","notes":null,"pubDate":null,"platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s","size":null}}})",
        "0.2.1", "linux-x86_64");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ((*read)->notes, std::nullopt);
    EXPECT_EQ((*read)->pub_date, std::nullopt);
    EXPECT_EQ((*read)->size, std::nullopt);
}

struct BadAnswer {
    const char* name;
    std::string body;
    const char* error;
};

class UpdateAnswerRefuses : public ::testing::TestWithParam<BadAnswer> { };

TEST_P(UpdateAnswerRefuses, WithItsReason)
{
    auto read = read_update_answer(GetParam().body, "0.2.1", "linux-x86_64");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), GetParam().error);
}

// A valid package entry for linux-x86_64, so each case built with it fails only through its other
// fields.
const std::string entry = R"("platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}})";

// The expected texts pin the order of checks. A version is parsed before `platforms` is looked at.
// The oversized body of spaces reports its size rather than invalid JSON, so size is checked
// before parsing. A repeated key counts as invalid JSON, and the last lambda names each case after
// its `name`.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateAnswerRefuses,
    ::testing::Values(BadAnswer{"NotJson", "<html>oops</html>", "the update endpoint's answer is not valid JSON"},
        BadAnswer{"Empty", "", "the update endpoint's answer is not valid JSON"},
        BadAnswer{"RepeatedKey", R"({"version":"1.0.0","version":"2.0.0",)" + entry + "}", "the update endpoint's answer is not valid JSON"},
        BadAnswer{"Array", R"(["1.0.0"])", "the update endpoint's answer is sequence, expected an object"},
        BadAnswer{"NoVersion", "{" + entry + "}", "update answer: missing field `version`"},
        BadAnswer{"NumberVersion", R"({"version":1,)" + entry + "}", "update answer: `version` is integer, expected a string"},
        BadAnswer{"TwoPartVersion", R"({"version":"0.3",)" + entry + "}", "the offered version does not parse: expected a version MAJOR.MINOR.PATCH"},
        BadAnswer{"LeadingV", R"({"version":"v0.3.0",)" + entry + "}", "the offered version does not parse: invalid major version number"},
        BadAnswer{"NoPlatforms", R"({"version":"0.3.0"})", "update answer: `platforms` is missing or not an object"},
        BadAnswer{"OtherPlatformOnly", R"({"version":"0.3.0","platforms":{"macos-intel":{"url":"https://h/p","signature":"s"}}})",
            "the update endpoint offers no package for linux-x86_64"},
        BadAnswer{"FileUrl", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"s"}}})",
            "package: `url` is not an http or https URL"},
        BadAnswer{"NoSignature", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})", "package: missing field `signature`"},
        BadAnswer{"NegativeSize", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s","size":-1}}})",
            "package: `size` is not an unsigned integer"},
        BadAnswer{"BadPubDate", R"({"version":"0.3.0","pubDate":"1. 12. 2026",)" + entry + "}", "update answer: `pubDate` is not an RFC 3339 date-time"},
        BadAnswer{"NumberNotes", R"({"version":"0.3.0","notes":5,)" + entry + "}", "update answer: `notes` is integer, expected a string"},
        BadAnswer{"Oversized", std::string(max_update_answer_bytes + 1, ' '), "the update endpoint's answer is too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PublicationTime, Rfc3339Forms)
{
    auto base = sys_days(year(2026) / 12 / 1) + 8h + 30min;
    EXPECT_EQ(parse_publication_time("2026-12-01T08:30:00Z"), base);
    // A lowercase `t` and `z` are accepted, and .25 adds 250 ms.
    EXPECT_EQ(parse_publication_time("2026-12-01t08:30:00.25z"), base + 250ms);
    // 07:00 at -01:30 is 08:30 UTC.
    EXPECT_EQ(parse_publication_time("2026-12-01T07:00:00-01:30"), base);
    // These are refused: no time, no offset, month 13, 30 February, a dot without digits, an
    // offset without a colon, year 9999 and hour 24.
    for (const char* bad : {"2026-12-01", "2026-12-01T08:30:00", "2026-13-01T08:30:00Z", "2026-02-30T08:30:00Z", "2026-12-01T08:30:00.Z",
             "2026-12-01T08:30:00+0100", "9999-12-01T08:30:00Z", "2026-12-01T24:00:00Z"})
        EXPECT_EQ(parse_publication_time(bad), std::nullopt) << bad;
}

} // namespace
} // namespace tovek::updater
