// One process at a time on a company database: a second sidecar or outbox
// tool waits for the one that holds it and then says the database is in use,
// a start right after the previous sidecar's input closed always opens, and
// what a start killed half-way left beside the database goes at the next start.
#include "replica_process.h"

#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tovek::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The exit code of a start that found the database held.
constexpr int in_use_exit_code = 3;

std::uint64_t pending(const ReplicaProcess& replica)
{
    auto answer = replica.action("status");
    if (!answer || answer->status != 200)
        return ~std::uint64_t(0);
    return json::parse(answer->body).at("pending").get<std::uint64_t>();
}

bool record(const ReplicaProcess& replica, const std::string& token, const std::string& number)
{
    auto answer = replica.page_post("/api/local/documents", token, sample_document(number));
    return answer && answer->status == 201;
}

class ReplicaLockTest : public ReplicaProgramTest {
protected:
    fs::path database() { return options().database; }

    json tool_request()
    {
        json body = ReplicaProcess::identity();
        body["databaseKey"] = options().database_key;
        body["databasePath"] = database().string();
        body["destination"] = nullptr;
        body["exportPassword"] = nullptr;
        return body;
    }
};

// How a second program meets the database the first one serves.
struct SecondComer {
    const char* name;
    const char* write_enabled; // a sidecar; null: the outbox tool
    bool export_mode = false;
};

void PrintTo(const SecondComer& c, std::ostream* os) { *os << c.name; }

class ASecondProgram : public ReplicaLockTest, public ::testing::WithParamInterface<SecondComer> { };

TEST_P(ASecondProgram, WaitsAndThenSaysTheDatabaseIsInUseAndTouchesNothing)
{
    const auto& c = GetParam();
    ReplicaProcess first(options());
    ASSERT_GT(first.port(), 0);
    auto token = first.open_company().at("token").get<std::string>();
    ASSERT_TRUE(record(first, token, "L-1"));
    // Only a holder of the lock clears what an unfinished start left.
    auto unfinished = database().parent_path() / ".replica.db.new-0123456789abcdef";
    write_file(unfinished, "half a database");

    int exit_code = -1;
    std::string output;
    if (c.write_enabled) {
        auto o = options();
        o.write_enabled = c.write_enabled;
        o.standard_error = m_dir / "second.err";
        ReplicaProcess second(o);
        EXPECT_EQ(second.port(), 0) << "a second sidecar serves the database";
        exit_code = second.wait_exit(wait_bound).value_or(-1);
        EXPECT_NE(read_file(o.standard_error).find("in use"), std::string::npos) << read_file(o.standard_error);
        EXPECT_EQ(read_file(o.standard_error).find("damaged"), std::string::npos);
    } else {
        auto request = tool_request();
        auto destination = m_dir / "obnova.db";
        if (c.export_mode) {
            request["destination"] = destination.string();
            request["exportPassword"] = std::string(64, 'c');
        }
        auto run = run_outbox_tool(c.export_mode ? "--export-outbox" : "--inspect-outbox", request.dump() + "\n");
        exit_code = run.exit_code;
        output = run.output;
        EXPECT_FALSE(fs::exists(destination));
    }
    EXPECT_EQ(exit_code, in_use_exit_code);
    EXPECT_EQ(output, "");
    EXPECT_TRUE(fs::exists(unfinished));

    // The first one serves on, and its status stays true to the database.
    ASSERT_TRUE(record(first, token, "L-2"));
    EXPECT_EQ(pending(first), 2u);
    first.close_stdin();
    EXPECT_EQ(first.wait_exit(wait_bound), 0);
    auto inspected = run_outbox_tool("--inspect-outbox", tool_request().dump() + "\n");
    EXPECT_EQ(inspected.exit_code, 0);
    EXPECT_EQ(inspected.output, "TOVEK_OUTBOX 2\n");
}

INSTANTIATE_TEST_SUITE_P(Lock, ASecondProgram,
    ::testing::Values(SecondComer{"Sidecar", "true"}, SecondComer{"ReadOnlySidecar", "false"},
        SecondComer{"InspectingTool", nullptr}, SecondComer{"ExportingTool", nullptr, true}),
    [](const ::testing::TestParamInfo<SecondComer>& info) { return info.param.name; });

TEST_F(ReplicaLockTest, AStartRightAfterTheInputOfThePreviousClosedAlwaysOpens)
{
    auto previous = std::make_unique<ReplicaProcess>(options());
    ASSERT_GT(previous->port(), 0);
    for (std::uint64_t round = 1; round <= 40; ++round) {
        auto token = previous->open_company().at("token").get<std::string>();
        ASSERT_TRUE(record(*previous, token, "Q-" + std::to_string(round)));
        previous->close_stdin();
        auto next = std::make_unique<ReplicaProcess>(options());
        ASSERT_GT(next->port(), 0) << "round " << round << ": a good database was refused";
        EXPECT_EQ(previous->wait_exit(wait_bound), 0) << "round " << round;
        ASSERT_EQ(pending(*next), round);
        previous = std::move(next);
    }
}

// What a start killed while it made the database left, with or without a
// database made by a later start.
struct Leftovers {
    const char* name;
    bool database_exists;
};

void PrintTo(const Leftovers& c, std::ostream* os) { *os << c.name; }

class AStartAfterAKilledFirstStart : public ReplicaLockTest, public ::testing::WithParamInterface<Leftovers> { };

TEST_P(AStartAfterAKilledFirstStart, RemovesTheUnfinishedDatabaseAndNothingElse)
{
    if (GetParam().database_exists) {
        ReplicaProcess made(options());
        ASSERT_GT(made.port(), 0);
        auto token = made.open_company().at("token").get<std::string>();
        ASSERT_TRUE(record(made, token, "K-1"));
        made.close_stdin();
        ASSERT_EQ(made.wait_exit(wait_bound), 0);
    }
    auto folder = database().parent_path();
    fs::create_directories(folder);
    const std::vector<std::string> unfinished{".replica.db.new-0123456789abcdef", ".replica.db.new-0123456789abcdef-wal",
        ".replica.db.new-0123456789abcdef-shm", ".replica.db.new-fedcba9876543210-journal"};
    const std::vector<std::string> others{".replica.db.other", "replica.db.new-notmine", "notes.txt"};
    for (const auto& name : unfinished)
        write_file(folder / name, "left by a killed start");
    for (const auto& name : others)
        write_file(folder / name, "not ours to remove");

    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    for (const auto& name : unfinished)
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& name : others)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    auto token = replica.open_company().at("token").get<std::string>();
    EXPECT_EQ(pending(replica), GetParam().database_exists ? 1u : 0u);
    EXPECT_TRUE(record(replica, token, "K-2"));
}

INSTANTIATE_TEST_SUITE_P(Lock, AStartAfterAKilledFirstStart,
    ::testing::Values(Leftovers{"BeforeAnyDatabase", false}, Leftovers{"BesideADatabase", true}),
    [](const ::testing::TestParamInfo<Leftovers>& info) { return info.param.name; });

} // namespace
} // namespace tovek::testing
