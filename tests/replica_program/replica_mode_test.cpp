/*
 * Tests the replica sidecar from outside, through ReplicaProcess. Each test starts a process with
 * the options() of the ReplicaProgramTest fixture and needs an announced port (port() > 0) before
 * it sends any HTTP request. It then checks the answers of the hello, shell action and local
 * document endpoints. Several tests start a second process on the same options to see what the
 * first left in the database: the pending count, the paused flag, or unchanged bytes. A refused
 * start shows as port 0 followed by exit code 1. Each parameterised suite names its cases through
 * PrintTo and a name generator that returns the case's name field.
 */
#include "replica_process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace tovek::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Used only as the "Other" shell secret, which the test expects to get 401, so it must differ from
// the secret the process is started with.
constexpr const char* other_secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using ReplicaModeTest = ReplicaProgramTest;

// The port announcement must be the whole output: rest_of_output collects for 300 ms, and any byte
// that arrives after the port fails the test.
TEST_F(ReplicaModeTest, AnnouncesItsPortOnceAndNothingElse)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    EXPECT_EQ(replica.rest_of_output(300ms), "");
}

TEST_F(ReplicaModeTest, HelloProvesTheSecretOverTheNonceText)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    // The expected proof is computed here with hmac_hex over this exact nonce text and
    // replica.secret(), so the process must answer with the same HMAC.
    std::string nonce = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    auto res = replica.client().Get(("/api/replica/hello?nonce=" + nonce).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body).at("proof"), hmac_hex(replica.secret(), nonce));
}

// The query is appended to the hello path as it stands, so an empty query sends no nonce at all.
struct BadNonce {
    const char* name;
    const char* query;
};

void PrintTo(const BadNonce& value, std::ostream* os) { *os << value.name; }

class HelloRefusesTest : public ReplicaModeTest, public ::testing::WithParamInterface<BadNonce> {};

TEST_P(HelloRefusesTest, WithoutAProof)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    auto res = replica.client().Get((std::string("/api/replica/hello") + GetParam().query).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_FALSE(json::parse(res->body).contains("proof"));
}

// Each query is expected to get 400 with no proof: no nonce, a four-character nonce, a full-length
// nonce whose first characters are not hex, or two nonce parameters that each look valid.
INSTANTIATE_TEST_SUITE_P(Nonces, HelloRefusesTest,
    ::testing::Values(BadNonce{"Missing", ""}, BadNonce{"Short", "?nonce=abcd"},
        BadNonce{"NotHex", "?nonce=zz86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
        BadNonce{"Repeated", "?nonce=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
                             "&nonce=0f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}),
    [](const auto& info) { return std::string(info.param.name); });

// Before any open, every field is null, 0 or false except syncEnabled. Comparing parsed JSON makes
// key order and whitespace irrelevant.
TEST_F(ReplicaModeTest, StatusOfANewDatabase)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    auto res = replica.action("status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), json::parse(R"({"companyName":null,"conflict":null,"lastError":null,
        "lastSyncAt":null,"pending":0,"prepared":false,"readOnly":false,"syncEnabled":true})"));
}

struct SecretCase {
    const char* name;
    // std::nullopt leaves the X-Tovek-Shell header out entirely, unlike the "Empty" case, which
    // sends the header with no value.
    std::optional<std::string> header;
};

void PrintTo(const SecretCase& value, std::ostream* os) { *os << value.name; }

class ShellSecretTest : public ReplicaModeTest, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(ShellSecretTest, WrongOrMissingSecretGets401AndChangesNothing)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    httplib::Headers headers;
    if (GetParam().header)
        headers.emplace("X-Tovek-Shell", *GetParam().header);
    auto res = replica.client().Post("/api/replica/pause", headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(json::parse(res->body).at("detail"), "Požiadavka nepochádza z aplikácie Tovek.");
    // Pause serves only as a probe: syncEnabled still being true afterwards shows that the refused
    // request had no effect.
    EXPECT_EQ(json::parse(replica.action("status")->body).at("syncEnabled"), true);
}

// The uppercase, 63-character and 65-character cases all expect 401, so the secret check takes
// both case and exact length into account.
INSTANTIATE_TEST_SUITE_P(Secrets, ShellSecretTest,
    ::testing::Values(SecretCase{"Missing", std::nullopt}, SecretCase{"Empty", ""}, SecretCase{"Other", other_secret},
        SecretCase{"UpperCase", std::string(64, 'B')}, SecretCase{"Prefix", std::string(63, 'b')},
        SecretCase{"Longer", std::string(65, 'b')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplicaModeTest, RequestsForAnotherHostAreRefused)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    // Each value is expected to get 403 even though the request carries the right secret,
    // including a host naming the process's own port through localhost and the same address and
    // port followed by a trailing dot. Both the shell action and the page root are checked for
    // every host.
    for (std::string host : {std::string("localhost:") + std::to_string(replica.port()), std::string("127.0.0.1"),
             std::string("127.0.0.1:1"), std::string("attacker.example"), std::string("127.0.0.1:") + std::to_string(replica.port()) + "."}) {
        SCOPED_TRACE(host);
        auto res = replica.client().Post("/api/replica/pause", {{"X-Tovek-Shell", replica.secret()}, {"Host", host}}, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        auto page = replica.client().Get("/", {{"Host", host}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 403);
    }
    // Still true after the loop, so none of the refused pause requests took effect.
    EXPECT_EQ(json::parse(replica.action("status")->body).at("syncEnabled"), true);
}

// Three kinds of request, an API read, the page root and an OPTIONS preflight, each carry a
// foreign Origin. None of the answers may carry a header whose name starts with Access-Control.
TEST_F(ReplicaModeTest, NoAnswerCarriesCorsHeaders)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    auto token = replica.open_company().at("token").get<std::string>();
    httplib::Headers origin{{"Origin", "https://attacker.example"}, {"Authorization", "Bearer " + token}};
    std::vector<httplib::Result> answers;
    answers.push_back(replica.client().Get("/api/local/documents", origin));
    answers.push_back(replica.client().Get("/", origin));
    answers.push_back(replica.client().Options("/api/local/documents", origin));
    for (const auto& res : answers) {
        ASSERT_TRUE(res);
        for (const auto& [name, value] : res->headers)
            EXPECT_FALSE(std::string_view(name).starts_with("Access-Control")) << name;
    }
}

TEST_F(ReplicaModeTest, OpenAnswersALocalSessionForTheOwner)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    auto session = replica.open_company();
    EXPECT_EQ(session.at("user").at("id"), ReplicaProcess::user_id);
    EXPECT_EQ(session.at("companyId"), ReplicaProcess::company_id);
    // The token is 64 characters long, and a repeated open returns the same token.
    EXPECT_EQ(session.at("token").get<std::string>().size(), 64u);
    EXPECT_TRUE(session.at("expiresAt").is_string());
    // The same token on every open of this process.
    EXPECT_EQ(replica.open_company().at("token"), session.at("token"));
}

// A companyId sent in uppercase is accepted and answered in the form of
// ReplicaProcess::company_id. An open by a different userId on the same process gets 409 with a
// detail text.
TEST_F(ReplicaModeTest, OpenAcceptsUpperCaseIdsAndRefusesAnotherOwner)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    json upper = ReplicaProcess::identity();
    upper["companyId"] = "C0FFEE00-1234-4ABC-8DEF-0123456789AB";
    auto first = replica.action("open", upper);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(json::parse(first->body).at("companyId"), ReplicaProcess::company_id);

    json other = ReplicaProcess::identity();
    other["userId"] = "11111111-2222-4333-8444-555555555555";
    auto res = replica.action("open", other);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_TRUE(json::parse(res->body).at("detail").is_string());
}

TEST_F(ReplicaModeTest, ActionBodiesAreCheckedFieldByField)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    struct Case {
        const char* action;
        std::string body;
        int status;
    };
    // 400 covers malformed input: a companyId that is not an id, an array, truncated JSON, a
    // duplicate key, a seq that is negative or fractional, and missing fields. 404 covers an
    // unknown seq and an unknown action. 413 covers a body of 300 KiB.
    std::vector<Case> cases = {
        {"open", R"({"companyId":"x","deviceId":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3","userId":"5f0b2f4c-1d2e-4a3b-9c8d-7e6f5a4b3c2d"})", 400},
        {"open", "[]", 400},
        {"open", "{", 400},
        {"open", R"({"a":1,"a":2})", 400},
        {"prepare", ReplicaProcess::identity().dump(), 400},
        {"discard", R"({"cloudToken":"t","seq":-1})", 400},
        {"discard", R"({"cloudToken":"t","seq":1.5})", 400},
        {"discard", R"({"cloudToken":"t","seq":99})", 404},
        {"sync", R"({})", 400},
        {"frobnicate", R"({})", 404},
        {"status", std::string(300 * 1024, ' '), 413},
    };
    for (const auto& c : cases) {
        // The body is cut to 80 characters so that the 300 KiB case does not flood the failure
        // message.
        SCOPED_TRACE(std::string(c.action) + " " + c.body.substr(0, 80));
        auto res = replica.client().Post(("/api/replica/" + std::string(c.action)).c_str(), {{"X-Tovek-Shell", replica.secret()}},
            c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // The 413 answer is not parsed as JSON, so no detail field is required from it.
        if (c.status != 413) {
            EXPECT_TRUE(json::parse(res->body).at("detail").is_string());
        }
    }
}

TEST_F(ReplicaModeTest, PauseAndResumeSwitchAutomaticSynchronisation)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    EXPECT_EQ(replica.action("pause")->status, 200);
    EXPECT_EQ(json::parse(replica.action("status")->body).at("syncEnabled"), false);
    EXPECT_EQ(replica.action("resume")->status, 200);
    EXPECT_EQ(json::parse(replica.action("status")->body).at("syncEnabled"), true);
}

TEST_F(ReplicaModeTest, DatabaseIsOwnerOnly)
{
    auto o = options();
    ReplicaProcess replica(o);
    ASSERT_GT(replica.port(), 0);
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(o.database.c_str(), &file), 0);
    ASSERT_EQ(::stat(o.database.parent_path().c_str(), &folder), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared: 0600
    // for the file and 0700 for its folder.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// signal is used only when close_stdin is false; the standard-input case passes 0.
struct Ending {
    const char* name;
    bool close_stdin;
    int signal;
};

void PrintTo(const Ending& value, std::ostream* os) { *os << value.name; }

class ReplicaEndsTest : public ReplicaModeTest, public ::testing::WithParamInterface<Ending> {};

// One document is recorded and syncing is paused before the process is ended, which must give exit
// code 0. The next start must report pending 1 and syncEnabled false, so both the acknowledged
// change and the pause survive every kind of ending.
TEST_P(ReplicaEndsTest, CleanlyAndKeepsWhatItAcknowledged)
{
    auto o = options();
    {
        ReplicaProcess replica(o);
        ASSERT_GT(replica.port(), 0);
        auto token = replica.open_company().at("token").get<std::string>();
        ASSERT_EQ(replica.page_post("/api/local/documents", token, sample_document("OF-1"))->status, 201);
        ASSERT_EQ(replica.action("pause")->status, 200);
        if (GetParam().close_stdin)
            replica.close_stdin();
        else
            replica.signal(GetParam().signal);
        EXPECT_EQ(replica.wait_exit(10s), 0);
    }
    ReplicaProcess again(o);
    ASSERT_GT(again.port(), 0);
    auto status = json::parse(again.action("status")->body);
    EXPECT_EQ(status.at("pending"), 1);
    EXPECT_EQ(status.at("syncEnabled"), false);
}

INSTANTIATE_TEST_SUITE_P(Endings, ReplicaEndsTest,
    ::testing::Values(Ending{"StandardInputCloses", true, 0}, Ending{"Sigterm", false, SIGTERM},
        Ending{"Sighup", false, SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplicaModeTest, KillNineLosesNoAcknowledgedChange)
{
    auto o = options();
    std::vector<std::string> numbers;
    // Three rounds of five documents each. Every round is killed only after all five got 201, so
    // the final start must list all 15 numbers.
    for (int round = 0; round < 3; ++round) {
        ReplicaProcess replica(o);
        ASSERT_GT(replica.port(), 0);
        auto token = replica.open_company().at("token").get<std::string>();
        for (int i = 0; i < 5; ++i) {
            auto number = "K-" + std::to_string(round) + "-" + std::to_string(i);
            auto res = replica.page_post("/api/local/documents", token, sample_document(number));
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 201);
            numbers.push_back(number);
        }
        replica.kill_hard();
    }
    ReplicaProcess replica(o);
    ASSERT_GT(replica.port(), 0);
    auto token = replica.open_company().at("token").get<std::string>();
    auto listed = json::parse(replica.page_get("/api/local/documents", token)->body).at("documents");
    std::vector<std::string> found;
    for (const auto& document : listed)
        found.push_back(document.at("number"));
    // Both lists are sorted because the test does not depend on the order of the listing.
    std::sort(found.begin(), found.end());
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(found, numbers);
    EXPECT_EQ(json::parse(replica.action("status")->body).at("pending"), 15);
}

TEST_F(ReplicaModeTest, WrongDatabaseKeyEndsWithoutAnnouncement)
{
    auto o = options();
    {
        ReplicaProcess replica(o);
        ASSERT_GT(replica.port(), 0);
        replica.open_company();
    }
    // The file bytes are compared across the refused start to show that a wrong key writes nothing
    // into the database.
    auto before = read_file(o.database);
    o.database_key = std::string(64, 'c');
    o.standard_error = m_dir / "stderr.txt";
    ReplicaProcess replica(o);
    EXPECT_EQ(replica.port(), 0);
    EXPECT_EQ(replica.wait_exit(10s), 1);
    EXPECT_EQ(read_file(o.database), before);
    // The refused database's connection is closed too: under the sanitizers
    // a connection left open shows as a leak report at the exit.
    auto diagnostics = read_file(o.standard_error);
    EXPECT_NE(diagnostics.find("does not open with this key"), std::string::npos);
    EXPECT_EQ(diagnostics.find("LeakSanitizer"), std::string::npos);
}

TEST_F(ReplicaModeTest, DamagedDatabaseEndsWithoutAnnouncement)
{
    auto o = options();
    {
        ReplicaProcess replica(o);
        ASSERT_GT(replica.port(), 0);
        auto token = replica.open_company().at("token").get<std::string>();
        replica.page_post("/api/local/documents", token, sample_document("D-1"));
        replica.close_stdin();
        ASSERT_EQ(replica.wait_exit(10s), 0);
    }
    auto bytes = read_file(o.database);
    // A file longer than 2048 bytes makes sure that indices 100 through 599 exist.
    ASSERT_GT(bytes.size(), 2048u);
    // XOR with 0x5a changes each of the 500 bytes from index 100 to index 599, so the ended,
    // cleanly closed database can no longer be read.
    for (std::size_t i = 100; i < 600; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    write_file(o.database, bytes);
    ReplicaProcess replica(o);
    EXPECT_EQ(replica.port(), 0);
    EXPECT_EQ(replica.wait_exit(10s), 1);
}

struct BadStart {
    const char* name;
    // The handshake replaces the line that would normally be sent on standard input.
    // close_stdin_after_handshake then ends the input, so the process cannot wait for anything
    // more.
    std::string handshake;
};

void PrintTo(const BadStart& value, std::ostream* os) { *os << value.name; }

class ReplicaRefusesHandshakeTest : public ReplicaModeTest, public ::testing::WithParamInterface<BadStart> {};

TEST_P(ReplicaRefusesHandshakeTest, AndEndsWithoutAnnouncement)
{
    auto o = options();
    o.handshake = GetParam().handshake;
    o.close_stdin_after_handshake = true;
    ReplicaProcess replica(o);
    EXPECT_EQ(replica.port(), 0);
    EXPECT_EQ(replica.wait_exit(10s), 1);
}

// Each handshake is refused with exit code 1: empty, not JSON, a four-character key, no secret, a
// repeated secret key, and a complete line that lacks its final line feed.
INSTANTIATE_TEST_SUITE_P(Handshakes, ReplicaRefusesHandshakeTest,
    ::testing::Values(BadStart{"Empty", ""}, BadStart{"NotJson", "hello\n"},
        BadStart{"ShortKey", R"({"databaseKey":"abcd","secret":")" + std::string(64, 'b') + "\"}\n"},
        BadStart{"MissingSecret", R"({"databaseKey":")" + std::string(64, 'a') + "\"}\n"},
        BadStart{"RepeatedKey", R"({"databaseKey":")" + std::string(64, 'a') + R"(","secret":")" + std::string(64, 'b')
                                    + R"(","secret":")" + std::string(64, 'c') + "\"}\n"},
        BadStart{"NoLineFeed", R"({"databaseKey":")" + std::string(64, 'a') + R"(","secret":")" + std::string(64, 'b') + "\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplicaModeTest, ReadOnlyStoreRefusesChangesWithADetail)
{
    auto o = options();
    {
        ReplicaProcess replica(o);
        ASSERT_GT(replica.port(), 0);
        replica.open_company();
        // A clean end leaves no write-ahead log: the read-only opens below
        // start from the database file alone.
        replica.close_stdin();
        ASSERT_EQ(replica.wait_exit(10s), 0);
    }
    // Each of these four values gives a read-only store, so neither uppercase, a numeric form nor
    // an empty value enables writing. Pause and recording are both refused with 403, and status
    // reports readOnly.
    for (std::string value : {"false", "TRUE", "1", ""}) {
        SCOPED_TRACE(value);
        o.write_enabled = value;
        ReplicaProcess replica(o);
        ASSERT_GT(replica.port(), 0);
        auto token = replica.open_company().at("token").get<std::string>();
        auto pause = replica.action("pause");
        ASSERT_TRUE(pause);
        EXPECT_EQ(pause->status, 403);
        EXPECT_EQ(json::parse(pause->body).at("detail"), "Lokálne účtovníctvo je otvorené len na čítanie.");
        auto record = replica.page_post("/api/local/documents", token, sample_document("RO-1"));
        EXPECT_EQ(record->status, 403);
        EXPECT_EQ(json::parse(replica.action("status")->body).at("readOnly"), true);
    }
}

TEST_F(ReplicaModeTest, SeveralConnectionsAtOnce)
{
    ReplicaProcess replica(options());
    ASSERT_GT(replica.port(), 0);
    // One connection held open and idle must not keep others waiting.
    httplib::Client idle("127.0.0.1", replica.port());
    idle.set_keep_alive(true);
    ASSERT_TRUE(idle.Get("/"));
    std::vector<std::thread> threads;
    // An atomic counter is needed because all 16 threads increment it concurrently; every one of
    // them must get a 200.
    std::atomic<int> good = 0;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            auto res = replica.action("status");
            if (res && res->status == 200)
                ++good;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good, 16);
}

} // namespace
} // namespace tovek::testing
