/*
 * Runs the outbox tool as its own program, in inspect and export modes, against an encrypted
 * company database that a real ReplicaProcess creates. Each test builds the database with
 * make_database and sends the tool one JSON request line built by request. It then checks the exit
 * code, the TOVEK_OUTBOX count line on standard output, and any export file. Export files are read
 * back with exported_numbers and the export password. Every failure case requires empty output, no
 * file beside the destination and an unchanged source database.
 */
#include "replica_process.h"

#include "support/outbox_export.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

namespace tovek::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Key given both to the replica that creates the database and to the tool in every request; the
// wrong-key and short-key cases replace it.
constexpr const char* database_key = "3c5a0e1f9b7d2c4e6a8f0b1d3e5c7a9f2b4d6e8f0a1c3e5d7b9f1a2c4e6d8b0f";
// Password that request() sends only along with a destination; the checks open export files with
// it.
constexpr const char* export_password = "6b1e479d0215e7e8ce478a1aee5f767cebee9e73258917fe3b1cd779b22cf1e8";

class OutboxToolTest : public ::testing::Test {
protected:
    // Database path under a fresh temporary folder; nothing exists there until make_database runs.
    void SetUp() override { m_database = m_dir / "replicas" / "u-d" / "c" / "replica.db"; }

    // A company database with `count` documents waiting in its outbox.
    void make_database(int count)
    {
        ReplicaProcess::Options o;
        o.database = m_database;
        o.database_key = database_key;
        // The replica process creates the encrypted database at o.database, using o.database_key.
        ReplicaProcess replica(o);
        ASSERT_GT(replica.port(), 0);
        auto token = replica.open_company().at("token").get<std::string>();
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(replica.page_post("/api/local/documents", token, sample_document("O-" + std::to_string(i)))->status, 201);
        // Closing standard input ends the replica. The exit code must be 0, so the tool only runs
        // after the process that wrote the database has exited cleanly.
        replica.close_stdin();
        ASSERT_EQ(replica.wait_exit(10s), 0);
    }

    // Identity fields from ReplicaProcess::identity, plus the database key and path. destination
    // and exportPassword are both null for inspect and both set for export.
    json request(const std::optional<std::string>& destination)
    {
        json body = ReplicaProcess::identity();
        body["databaseKey"] = database_key;
        body["databasePath"] = m_database.string();
        body["destination"] = destination ? json(*destination) : json(nullptr);
        body["exportPassword"] = destination ? json(export_password) : json(nullptr);
        return body;
    }

    // The request goes as a single line: compact JSON followed by a newline.
    static std::string line(const json& body) { return body.dump() + "\n"; }

    // Sorted file names, so comparisons do not depend on directory order. The export tests use it
    // to show that nothing else is left beside the destination.
    std::vector<std::string> folder_entries(const std::filesystem::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir m_dir;
    std::filesystem::path m_database;
};

TEST_F(OutboxToolTest, InspectCountsTheWaitingOperations)
{
    ASSERT_NO_FATAL_FAILURE(make_database(3));
    auto run = run_outbox_tool("--inspect-outbox", line(request(std::nullopt)));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "TOVEK_OUTBOX 3\n");
}

TEST_F(OutboxToolTest, InspectOfAnEmptyOutboxGivesZero)
{
    ASSERT_NO_FATAL_FAILURE(make_database(0));
    auto run = run_outbox_tool("--inspect-outbox", line(request(std::nullopt)));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "TOVEK_OUTBOX 0\n");
}

TEST_F(OutboxToolTest, ExportWritesAnEncryptedFileThatHoldsTheOperations)
{
    ASSERT_NO_FATAL_FAILURE(make_database(2));
    auto destination = m_dir / "export" / "obnova.db";
    std::filesystem::create_directories(destination.parent_path());
    auto run = run_outbox_tool("--export-outbox", line(request(destination.string())));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "TOVEK_OUTBOX 2\n");
    EXPECT_EQ(exported_numbers(destination, export_password), (std::vector<std::string>{"O-0", "O-1"}));
    // A different password of the same length must not read the file.
    EXPECT_EQ(exported_numbers(destination, std::string(64, '0')), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    // Only the owner may read and write the export.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The destination folder holds only the export afterwards, with no temporary file left behind.
    EXPECT_EQ(folder_entries(destination.parent_path()), (std::vector<std::string>{"obnova.db"}));
    // The source database keeps its outbox: the export is a copy.
    EXPECT_EQ(run_outbox_tool("--inspect-outbox", line(request(std::nullopt))).output, "TOVEK_OUTBOX 2\n");
}

TEST_F(OutboxToolTest, ExportOfAnEmptyOutboxWritesNoFile)
{
    ASSERT_NO_FATAL_FAILURE(make_database(0));
    auto destination = m_dir / "obnova.db";
    auto run = run_outbox_tool("--export-outbox", line(request(destination.string())));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "TOVEK_OUTBOX 0\n");
    // With no waiting operations, the tool still reports 0 and exits 0 but creates nothing at the
    // destination.
    EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(OutboxToolTest, ExportRefusesAnExistingDestination)
{
    ASSERT_NO_FATAL_FAILURE(make_database(1));
    auto destination = m_dir / "obnova.db";
    // An existing file at the destination makes the run fail with no output, and the file's
    // content is left as it was.
    write_file(destination, "keep me");
    auto run = run_outbox_tool("--export-outbox", line(request(destination.string())));
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(read_file(destination), "keep me");

    // A dangling link counts as existing too: nothing is written through it.
    auto link = m_dir / "link.db";
    std::filesystem::create_symlink(m_dir / "nowhere.db", link);
    auto through_link = run_outbox_tool("--export-outbox", line(request(link.string())));
    EXPECT_NE(through_link.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "nowhere.db"));
}

// change edits the request and gets the temporary folder for cases that need paths. export_mode
// picks the tool flag and whether the request carries a destination.
struct Failure {
    const char* name;
    std::function<void(json&, const std::filesystem::path& dir)> change;
    bool export_mode;
};

// Prints only the case name, so gtest does not try to print the std::function.
void PrintTo(const Failure& value, std::ostream* os) { *os << value.name; }

class OutboxToolFailsTest : public OutboxToolTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(OutboxToolFailsTest, WithNothingOnStandardOutputAndNoFile)
{
    ASSERT_NO_FATAL_FAILURE(make_database(2));
    // Snapshot of the database bytes; the run must leave them unchanged even when it fails.
    auto before = read_file(m_database);
    auto destination = m_dir / "out" / "obnova.db";
    std::filesystem::create_directories(destination.parent_path());
    // Export cases aim at an existing empty folder, so any file written there shows up in
    // folder_entries.
    auto body = request(GetParam().export_mode ? std::optional<std::string>(destination.string()) : std::nullopt);
    GetParam().change(body, m_dir.path());
    auto run = run_outbox_tool(GetParam().export_mode ? "--export-outbox" : "--inspect-outbox", line(body));
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(folder_entries(destination.parent_path()).empty());
    EXPECT_EQ(read_file(m_database), before);
}

// Each case breaks one thing: the key, the company or device identity, the database path, the
// password, or the destination. The last two cases send a key of the wrong length and a body that
// is an array instead of an object.
INSTANTIATE_TEST_SUITE_P(Requests, OutboxToolFailsTest,
    ::testing::Values(
        Failure{"WrongKeyInspect", [](json& b, auto&) { b["databaseKey"] = std::string(64, 'e'); }, false},
        Failure{"WrongKeyExport", [](json& b, auto&) { b["databaseKey"] = std::string(64, 'e'); }, true},
        Failure{"OtherCompany", [](json& b, auto&) { b["companyId"] = "11111111-2222-4333-8444-555555555555"; }, true},
        Failure{"OtherDevice", [](json& b, auto&) { b["deviceId"] = "11111111-2222-4333-8444-555555555555"; }, false},
        Failure{"MissingDatabase", [](json& b, auto& dir) { b["databasePath"] = (dir / "none" / "replica.db").string(); }, false},
        Failure{"ExportWithoutPassword", [](json& b, auto&) { b["exportPassword"] = nullptr; }, true},
        Failure{"RelativeDestination", [](json& b, auto&) { b["destination"] = "obnova.db"; }, true},
        Failure{"DestinationFolderMissing", [](json& b, auto& dir) { b["destination"] = (dir / "x" / "y.db").string(); }, true},
        Failure{"ShortKey", [](json& b, auto&) { b["databaseKey"] = "abcd"; }, false},
        Failure{"NotAnObject", [](json& b, auto&) { b = json::array(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutboxToolTest, DamagedDatabaseFails)
{
    ASSERT_NO_FATAL_FAILURE(make_database(2));
    // Each of the first 64 bytes of the encrypted file is XORed with a fixed mask, so the file can
    // no longer be opened as the database.
    auto bytes = read_file(m_database);
    for (std::size_t i = 0; i < 64; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x33);
    write_file(m_database, bytes);
    auto run = run_outbox_tool("--inspect-outbox", line(request(std::nullopt)));
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(run.output, "");
}

TEST_F(OutboxToolTest, MissingDatabaseIsNotCreated)
{
    // make_database is not called, so the path does not exist; inspect must fail and must not
    // create the file.
    auto run = run_outbox_tool("--inspect-outbox", line(request(std::nullopt)));
    EXPECT_NE(run.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(m_database));
}

} // namespace
} // namespace tovek::testing
