// A damaged company database is refused, by the sidecar and by the outbox
// tool alike, and nothing is written into it: only a database that does not
// exist is new.
#include "replica_process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

namespace tovek::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bytes of the database, its log and its index; absent files are empty
// optionals.
using Files = std::vector<std::optional<std::string>>;

Files files_of(const fs::path& database)
{
    Files files;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path path = database.string() + suffix;
        files.push_back(fs::exists(path) ? std::optional<std::string>(read_file(path)) : std::nullopt);
    }
    return files;
}

void flip_byte(const fs::path& path, std::size_t at)
{
    auto bytes = read_file(path);
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x01);
    write_file(path, bytes);
}

void cut(const fs::path& path, std::size_t size)
{
    auto bytes = read_file(path);
    write_file(path, bytes.substr(0, size));
}

struct Damage {
    const char* name;
    std::function<void(const fs::path& database)> apply;
};

void PrintTo(const Damage& value, std::ostream* os) { *os << value.name; }

class DamagedDatabaseTest : public ::testing::TestWithParam<Damage> {
protected:
    // 30 recorded documents, then the process is killed: the documents are
    // in the write-ahead log, named by its index.
    void SetUp() override
    {
        m_options.database = m_dir / "replicas" / "u-d" / "c" / "replica.db";
        ReplicaProcess replica(m_options);
        ASSERT_GT(replica.port(), 0);
        auto token = replica.open_company().at("token").get<std::string>();
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(replica.page_post("/api/local/documents", token, sample_document("W-" + std::to_string(i)))->status, 201);
        replica.kill_hard();
        ASSERT_TRUE(fs::exists(m_options.database.string() + "-wal"));
    }

    std::string tool_request() const
    {
        json body = ReplicaProcess::identity();
        body["databaseKey"] = m_options.database_key;
        body["databasePath"] = m_options.database.string();
        body["destination"] = nullptr;
        body["exportPassword"] = nullptr;
        return body.dump() + "\n";
    }

    TempDir m_dir;
    ReplicaProcess::Options m_options;
};

TEST_P(DamagedDatabaseTest, IsRefusedByTheSidecarAndTheToolAndLeftAsItWas)
{
    const auto& database = m_options.database;
    GetParam().apply(database);
    auto damaged = files_of(database);

    ReplicaProcess replica(m_options);
    EXPECT_EQ(replica.port(), 0);
    EXPECT_EQ(replica.wait_exit(10s), 1);
    EXPECT_TRUE(files_of(database) == damaged) << "the sidecar changed the damaged files";

    auto run = run_outbox_tool("--inspect-outbox", tool_request());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(files_of(database) == damaged) << "the outbox tool changed the damaged files";
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedDatabaseTest,
    ::testing::Values(
        Damage{"LogRemoved", [](const fs::path& db) { fs::remove(db.string() + "-wal"); }},
        Damage{"DatabaseEmptied", [](const fs::path& db) { cut(db, 0); }},
        Damage{"DatabaseCutInsideAPage", [](const fs::path& db) { cut(db, fs::file_size(db) - 100); }},
        Damage{"DatabaseRemovedBesideItsLog", [](const fs::path& db) { fs::remove(db); }},
        Damage{"LogByteFlippedInTheMiddle", [](const fs::path& db) {
            fs::path wal = db.string() + "-wal";
            flip_byte(wal, fs::file_size(wal) / 2);
        }},
        Damage{"LogByteFlippedInItsHeader", [](const fs::path& db) { flip_byte(db.string() + "-wal", 20); }},
        Damage{"LogCutShort", [](const fs::path& db) {
            fs::path wal = db.string() + "-wal";
            cut(wal, fs::file_size(wal) / 2);
        }}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that SQLCipher opens with the key but that holds no company schema
// (an empty database, as a start killed before its first transaction used
// to leave) is damaged too, never a new company.
TEST(DatabaseWithoutTheSchema, IsRefusedAndLeftAsItWas)
{
    TempDir dir;
    ReplicaProcess::Options options;
    options.database = dir / "replica.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(options.database.c_str(), &db), SQLITE_OK);
        auto key = "PRAGMA key = \"x'" + options.database_key + "'\"; PRAGMA journal_mode = WAL;";
        EXPECT_EQ(sqlite3_exec(db, key.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    auto before = read_file(options.database);
    ASSERT_FALSE(before.empty());

    ReplicaProcess replica(options);
    EXPECT_EQ(replica.port(), 0);
    EXPECT_EQ(replica.wait_exit(10s), 1);
    EXPECT_EQ(read_file(options.database), before);

    json body = ReplicaProcess::identity();
    body["databaseKey"] = options.database_key;
    body["databasePath"] = options.database.string();
    body["destination"] = nullptr;
    body["exportPassword"] = nullptr;
    auto run = run_outbox_tool("--inspect-outbox", body.dump() + "\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_file(options.database), before);
}

} // namespace
} // namespace tovek::testing
