// The shell's side of the outbox tool: the request line it writes, the answer
// it accepts, and how it reports a tool that fails, against a stand-in
// program started as the real one would be.
#include "outbox_tool_fixture.h"

#include "protocol/lines.h"
#include "replica/recovery/outbox_tool.h"

#include <limits>

namespace tovek::replica {
namespace {

using namespace testing_support;

// A profile is built from the user, the device and the company, in that order.
const Profile profile{user_id, device_id, company_id};

// The line lists every key in ascending order and ends with one line break, which is what the tool
// reads up to.
TEST(OutboxRequestLine, ExportCarriesEveryKeyInAscendingOrder)
{
    auto line = outbox_request_line(profile, "/data/replicas/u-d/c/replica.db", company_database_key,
        std::filesystem::path("/home/ucto/obnova.db"), std::string("0f1e"));
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_EQ(*line,
        "{\"companyId\":\"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff\","
        "\"databaseKey\":\"4a31f851a67e9bf8515e22387e655cd015edce7c179671309cf73e293bcc3114\","
        "\"databasePath\":\"/data/replicas/u-d/c/replica.db\","
        "\"destination\":\"/home/ucto/obnova.db\","
        "\"deviceId\":\"66666666-7777-4888-9999-aaaaaaaaaaaa\","
        "\"exportPassword\":\"0f1e\","
        "\"userId\":\"11111111-2222-4333-8444-555555555555\"}\n");
}

// With no destination the line asks for inspection, so the password is sent as null even though
// one was passed.
TEST(OutboxRequestLine, InspectSendsNullDestinationAndNullPasswordEvenWhenOneIsGiven)
{
    auto line = outbox_request_line(profile, "/d/replica.db", "ab", std::nullopt, std::string("secret"));
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_EQ(*line,
        "{\"companyId\":\"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff\",\"databaseKey\":\"ab\",\"databasePath\":\"/d/replica.db\","
        "\"destination\":null,\"deviceId\":\"66666666-7777-4888-9999-aaaaaaaaaaaa\",\"exportPassword\":null,"
        "\"userId\":\"11111111-2222-4333-8444-555555555555\"}\n");
}

TEST(OutboxRequestLine, ExportWithoutPasswordSendsNullPassword)
{
    auto line = outbox_request_line(profile, "/d", "ab", std::filesystem::path("/e"), std::nullopt);
    ASSERT_TRUE(line.ok());
    EXPECT_NE(line->find("\"destination\":\"/e\",\"deviceId\""), std::string::npos);
    EXPECT_NE(line->find("\"exportPassword\":null"), std::string::npos);
}

// `\xff` can never occur in UTF-8, and `\xc3` followed by `\x28` is a lead byte without its
// continuation byte; both paths are refused before any line is built.
TEST(OutboxRequestLine, APathThatIsNotUtf8IsRefused)
{
    auto bad_database = outbox_request_line(profile, "/d/\xff/replica.db", "ab", std::nullopt, std::nullopt);
    ASSERT_FALSE(bad_database.ok());
    EXPECT_EQ(bad_database.error(), "Cesta k súboru obnovy nie je platný text UTF-8.");
    auto bad_destination = outbox_request_line(profile, "/d", "ab", std::filesystem::path("/e/\xc3\x28"), std::string("p"));
    ASSERT_FALSE(bad_destination.ok());
}

TEST(OutboxRequestLine, APathWithANulByteIsRefused)
{
    using namespace std::string_literals;
    // The `s` suffix keeps the bytes after `\0` in the string; a plain literal would end at the
    // NUL and hide the case.
    auto bad_database = outbox_request_line(profile, "/d/replica.db\0.old"s, "ab", std::nullopt, std::nullopt);
    ASSERT_FALSE(bad_database.ok());
    EXPECT_EQ(bad_database.error(), "Cesta k súboru obnovy obsahuje nulový znak.");
    auto bad_destination = outbox_request_line(profile, "/d", "ab", std::filesystem::path("/home/ucto/obnova\0skryta.db"s), std::string("p"));
    ASSERT_FALSE(bad_destination.ok());
    EXPECT_EQ(bad_destination.error(), "Cesta k súboru obnovy obsahuje nulový znak.");
}

struct ResultCase {
    const char* name;
    const char* output;
    std::optional<std::uint64_t> count;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class OutboxResultParse : public ::testing::TestWithParam<ResultCase> { };

TEST_P(OutboxResultParse, ReadsOnlyTheExactAnswer)
{
    EXPECT_EQ(protocol::parse_outbox_result(GetParam().output), GetParam().count);
}

// One space must follow the prefix, and whitespace may surround the whole answer. A single leading
// plus and leading zeros are allowed. The largest `uint64` value is accepted, and one more is
// refused.
INSTANTIATE_TEST_SUITE_P(Answers, OutboxResultParse,
    ::testing::Values(ResultCase{"CountWithLineBreak", "TOVEK_OUTBOX 3\n", 3},
        ResultCase{"Zero", "TOVEK_OUTBOX 0", 0},
        ResultCase{"WhiteSpaceAround", " \t\r\nTOVEK_OUTBOX 12 \r\n\n", 12},
        ResultCase{"LeadingPlus", "TOVEK_OUTBOX +7\n", 7},
        ResultCase{"LargestCount", "TOVEK_OUTBOX 18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        ResultCase{"LeadingZeros", "TOVEK_OUTBOX 007", 7},
        ResultCase{"TooLarge", "TOVEK_OUTBOX 18446744073709551616", std::nullopt},
        ResultCase{"SecondSpace", "TOVEK_OUTBOX  3", std::nullopt},
        ResultCase{"Minus", "TOVEK_OUTBOX -3", std::nullopt},
        ResultCase{"PlusAlone", "TOVEK_OUTBOX +", std::nullopt},
        ResultCase{"TwoPluses", "TOVEK_OUTBOX ++3", std::nullopt},
        ResultCase{"TrailingWord", "TOVEK_OUTBOX 3 more", std::nullopt},
        ResultCase{"FurtherLine", "TOVEK_OUTBOX 3\nTOVEK_OUTBOX 4\n", std::nullopt},
        ResultCase{"NoCount", "TOVEK_OUTBOX ", std::nullopt},
        ResultCase{"TabInsteadOfSpace", "TOVEK_OUTBOX\t3", std::nullopt},
        ResultCase{"LowerCasePrefix", "tovek_outbox 3", std::nullopt},
        ResultCase{"Empty", "", std::nullopt},
        ResultCase{"HexCount", "TOVEK_OUTBOX 0x3", std::nullopt}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

class RunOutboxTool : public OutboxToolFixture {
protected:
    // With no destination and no password the tool runs in inspect mode.
    Result<std::uint64_t> inspect(const std::filesystem::path& database)
    {
        return run_outbox_tool(app, profile, database, company_database_key, std::nullopt, std::nullopt);
    }
};

TEST_F(RunOutboxTool, InspectWritesTheRequestAndReadsTheCount)
{
    auto database = company_database(company_id, "TOVEK_OUTBOX 3\n");
    auto count = inspect(database);
    ASSERT_TRUE(count.ok()) << count.error();
    EXPECT_EQ(*count, 3u);
    auto line = outbox_request_line(profile, database, company_database_key, std::nullopt, std::nullopt);
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(requests().size(), 1u);
    // The record has its line breaks split off, so one is added back before comparing with the
    // built line.
    EXPECT_EQ(requests()[0] + "\n", "--inspect-outbox " + *line);
}

TEST_F(RunOutboxTool, ExportRunsTheExportModeWithDestinationAndPassword)
{
    auto database = company_database(company_id, "TOVEK_OUTBOX 2\n");
    auto destination = app.root() / "obnova.db";
    auto count = run_outbox_tool(app, profile, database, company_database_key, destination, std::string("70617373"));
    ASSERT_TRUE(count.ok()) << count.error();
    EXPECT_EQ(*count, 2u);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_TRUE(requests()[0].starts_with("--export-outbox {"));
    EXPECT_EQ(testing::read_file(destination), "\"70617373\"");
}

struct FailureCase {
    const char* name;
    const char* output;        // what the stand-in prints; null: no database
    const char* environment;   // NAME=value set for the run, or null
    const char* text;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RunOutboxToolFailure : public RunOutboxTool, public ::testing::WithParamInterface<FailureCase> { };

TEST_P(RunOutboxToolFailure, GivesItsText)
{
    const auto& c = GetParam();
    auto database = c.output ? company_database(company_id, c.output) : device_folder() / company_id / "replica.db";
    if (c.environment) {
        std::string setting = c.environment;
        // The setting is split at its first `=`; every case with a setting has one.
        auto eq = setting.find('=');
        ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    auto count = inspect(database);
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error(), c.text);
}

// Status 3 gives the in-use text even with no output. Status 4, or a kill signal after a valid
// answer, gives the general failure, so a good answer does not make up for a bad end.
INSTANTIATE_TEST_SUITE_P(Tool, RunOutboxToolFailure,
    ::testing::Values(
        FailureCase{"DatabaseItCannotOpen", nullptr, nullptr, "Obnova nemohla overiť databázu alebo vytvoriť nový súbor."},
        FailureCase{"ExitStatusNotZero", "TOVEK_OUTBOX 3\n", "FAKE_OUTBOX_EXIT=4", "Obnova nemohla overiť databázu alebo vytvoriť nový súbor."},
        FailureCase{"DatabaseInUse", "", "FAKE_OUTBOX_EXIT=3", "Lokálnu databázu firmy práve používa iný program."},
        FailureCase{"EndedBySignal", "TOVEK_OUTBOX 3\n", "FAKE_OUTBOX_SIGNAL=1", "Obnova nemohla overiť databázu alebo vytvoriť nový súbor."},
        FailureCase{"NoOutput", "", nullptr, "Neplatný výsledok obnovy."},
        FailureCase{"FurtherLine", "TOVEK_OUTBOX 3\nhello\n", nullptr, "Neplatný výsledok obnovy."},
        FailureCase{"NotUtf8", "TOVEK_OUTBOX 3\n\xff\n", nullptr, "Neplatný výsledok obnovy."},
        FailureCase{"NegativeCount", "TOVEK_OUTBOX -1\n", nullptr, "Neplatný výsledok obnovy."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(RunOutboxTool, OutputBeyondAnyAnswerIsDrainedAndRefused)
{
    auto database = company_database(company_id, "TOVEK_OUTBOX 3" + std::string(300'000, ' '));
    auto count = inspect(database);
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error(), "Neplatný výsledok obnovy.");
}

TEST_F(RunOutboxTool, ARequestTheToolDoesNotTakeIsReportedAsNotStarted)
{
    // Longer than a pipe holds, so the write meets the closed end.
    auto database = device_folder() / std::string(200'000, 'x');
    ::setenv("FAKE_OUTBOX_CLOSE_INPUT", "1", 1);
    auto count = inspect(database);
    ASSERT_FALSE(count.ok());
    // A write that fails because the tool closed its input is reported as a failure to start, not
    // as a bad answer.
    EXPECT_EQ(count.error(), "Nepodarilo sa začať obnovu.");
}

TEST_F(RunOutboxTool, AMissingProgramGivesTheSystemsText)
{
    app.mutable_paths().executable = app.root() / "nowhere" / "tovek-shell";
    auto count = inspect(company_database(company_id, "TOVEK_OUTBOX 0"));
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error(), "No such file or directory");
}

TEST_F(RunOutboxTool, APathTheRequestCannotCarryStartsNothing)
{
    // The path cannot be put in the request line, so the tool is never started and nothing is
    // recorded.
    auto count = inspect(device_folder() / "\xff" / "replica.db");
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error(), "Cesta k súboru obnovy nie je platný text UTF-8.");
    EXPECT_TRUE(requests().empty());
}

} // namespace
} // namespace tovek::replica
