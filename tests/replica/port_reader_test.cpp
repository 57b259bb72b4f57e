/*
 * Tests the port-announcement parser on whole lines and the streaming PortAnnouncementReader. An
 * accepted line is exactly the marker, one space and a decimal port from 1 to 65535, with at most
 * one leading plus and any number of leading zeros. read_all feeds the reader three bytes at a
 * time, so lines and multibyte sequences split across calls. The reader reports every valid
 * announcement in order and also counts a last unterminated line once finish runs. It skips
 * overlong lines and ends with Stop on invalid UTF-8 met before the first announcement.
 */
#include "protocol/lines.h"
#include "replica/port_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovek::replica {
namespace {

struct PortCase {
    std::string name;
    std::string line;
    std::optional<std::uint16_t> port;
};

class PortAnnouncementTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortAnnouncementTest, ReadsOnlyExactAnnouncements)
{
    EXPECT_EQ(protocol::parse_port_announcement(GetParam().line), GetParam().port);
}

// Zero, 65536, a sign other than one plus, extra spaces on either side, lower case, a prefix and a
// 23-digit number (too large to fit, and refused rather than wrapped) all give nullopt.
INSTANTIATE_TEST_SUITE_P(Lines, PortAnnouncementTest,
    ::testing::Values(PortCase{"Plain", "TOVEK_REPLICA 8080", 8080}, PortCase{"Plus", "TOVEK_REPLICA +8080", 8080},
        PortCase{"LeadingZeros", "TOVEK_REPLICA 008080", 8080}, PortCase{"Highest", "TOVEK_REPLICA 65535", 65535},
        PortCase{"Lowest", "TOVEK_REPLICA 1", 1}, PortCase{"Zero", "TOVEK_REPLICA 0", std::nullopt},
        PortCase{"TooLarge", "TOVEK_REPLICA 65536", std::nullopt}, PortCase{"Negative", "TOVEK_REPLICA -1", std::nullopt},
        PortCase{"LonePlus", "TOVEK_REPLICA +", std::nullopt}, PortCase{"Nothing", "TOVEK_REPLICA ", std::nullopt},
        PortCase{"NoSpace", "TOVEK_REPLICA", std::nullopt}, PortCase{"SpaceBefore", "TOVEK_REPLICA  8080", std::nullopt},
        PortCase{"SpaceAfter", "TOVEK_REPLICA 8080 ", std::nullopt}, PortCase{"LowerCase", "tovek_replica 8080", std::nullopt},
        PortCase{"DoublePlus", "TOVEK_REPLICA ++8080", std::nullopt},
        PortCase{"ManyDigits", "TOVEK_REPLICA 99999999999999999999999", std::nullopt},
        PortCase{"Prefixed", "x TOVEK_REPLICA 8080", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct Run {
    std::vector<std::uint16_t> ports;
    PortAnnouncementReader::Verdict verdict = PortAnnouncementReader::Verdict::Continue;
};

// Returns as soon as a feed says Stop, without calling finish. Otherwise finish flushes a last
// line, so "TOVEK_REPLICA 4000" sent in six pieces reports 4000.
Run read_all(std::string_view output, bool finish = true, std::size_t max_line = PortAnnouncementReader::default_max_line)
{
    Run run;
    PortAnnouncementReader reader(max_line);
    auto collect = [&run](std::uint16_t port) { run.ports.push_back(port); };
    // Fed in small pieces, as pipes deliver it.
    for (std::size_t at = 0; at < output.size(); at += 3) {
        run.verdict = reader.feed(output.substr(at, 3), collect);
        if (run.verdict == PortAnnouncementReader::Verdict::Stop)
            return run;
    }
    if (finish)
        reader.finish(collect);
    return run;
}

TEST(PortAnnouncementReaderTest, IgnoresEarlierLinesAndReportsEachAnnouncement)
{
    // The port-0 line is ignored, and the \r before \n does not spoil 8080.
    auto run = read_all("starting\nTOVEK_REPLICA 0\nTOVEK_REPLICA 8080\r\nTOVEK_REPLICA 9090\n");
    EXPECT_EQ(run.ports, (std::vector<std::uint16_t>{8080, 9090}));
}

TEST(PortAnnouncementReaderTest, ALastLineWithoutLineFeedCounts)
{
    EXPECT_EQ(read_all("TOVEK_REPLICA 4000").ports, (std::vector<std::uint16_t>{4000}));
}

TEST(PortAnnouncementReaderTest, InvalidUtf8BeforeTheAnnouncementEndsTheReading)
{
    // Bytes 0xff and 0xfe never occur in UTF-8, and they come before any announcement.
    auto run = read_all("\xff\xfe\nTOVEK_REPLICA 8080\n");
    EXPECT_EQ(run.verdict, PortAnnouncementReader::Verdict::Stop);
    EXPECT_TRUE(run.ports.empty());
}

TEST(PortAnnouncementReaderTest, InvalidUtf8AfterTheAnnouncementIsSkipped)
{
    // After an announcement, a lead byte followed by a non-continuation byte and an encoded
    // surrogate are both skipped, and reading continues.
    auto run = read_all("TOVEK_REPLICA 8080\n\xc3\x28\n\xed\xa0\x80\nstill here\n");
    EXPECT_EQ(run.verdict, PortAnnouncementReader::Verdict::Continue);
    EXPECT_EQ(run.ports, (std::vector<std::uint16_t>{8080}));
}

TEST(PortAnnouncementReaderTest, ValidMultibyteLinesAreIgnoredNotFatal)
{
    auto run = read_all("Spúšťam lokálne účtovníctvo \xf0\x9f\x93\x92\nTOVEK_REPLICA 7000\n");
    EXPECT_EQ(run.ports, (std::vector<std::uint16_t>{7000}));
}

TEST(PortAnnouncementReaderTest, AnOverlongLineIsSkippedAndTheNextStillCounts)
{
    std::string output(100, 'x');
    output += "\nTOVEK_REPLICA 5000\n";
    // A 100-byte line with a 32-byte limit is dropped, yet the following line still parses.
    EXPECT_EQ(read_all(output, true, 32).ports, (std::vector<std::uint16_t>{5000}));
}

TEST(PortAnnouncementReaderTest, ATruncatedSequenceAtTheEndOfALineIsInvalid)
{
    // 0xe2 begins a three-byte sequence, but only one continuation byte arrives before the
    // newline.
    auto run = read_all("abc\xe2\x82\nTOVEK_REPLICA 8080\n");
    EXPECT_EQ(run.verdict, PortAnnouncementReader::Verdict::Stop);
}

} // namespace
} // namespace tovek::replica
