/*
 * Tests start_replica_sidecar and the sidecar's lifetime against the program launched by
 * SidecarFixture. Its mode variable makes that program serve, stay silent, end early, write bad
 * UTF-8 or ignore its input. A start is judged by the record file the child writes: its arguments,
 * working folder, environment, descriptors, handshake line and process id. It is also judged by
 * the keychain entries under service and key_account, the folders left on disk and the captured
 * log lines. Lifetime tests cover graceful and forced stops, the release of the last handle and
 * repeated kills.
 */
#include "replica/sidecar.h"

#include "replica/loopback.h"
#include "common/unique_fd.h"
#include "replica/sidecar_fixture.h"
#include "support/wait_until.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <optional>

#include <cerrno>
#include <future>
#include <thread>

namespace tovek::replica {
namespace {

using testing_support::SidecarFixture;
using testing_support::test_profile;

constexpr const char* service = "sk.tovek.shell.replica";
// The first two identifiers of test_profile joined by a hyphen, the account under which the device
// key is stored.
const std::string key_account = "11111111-2222-4333-8444-555555555555-66666666-7777-4888-9999-aaaaaaaaaaaa";

class SidecarStartTest : public SidecarFixture {
protected:
    // A start whose wait for the announcement is twice the tests' wait bound;
    // none when it has not ended within the bound, so a start that fails "at
    // once" fails no later than that.
    std::optional<Result<std::shared_ptr<Sidecar>>> start_beyond_the_wait_bound()
    {
        // The start runs on its own thread so that the test can give up polling after wait_bound.
        // A future from std::async still blocks in its destructor until the start returns, so
        // returning nullopt also waits out the doubled port wait.
        auto started = std::async(std::launch::async, [this] { return start(2 * testing::wait_bound); });
        if (!testing::wait_until([&] { return started.wait_for(0s) == std::future_status::ready; }))
            return std::nullopt;
        return started.get();
    }
};

// The database key the shell derives from the device key `device_key_hex`
// for the test company, as the handshake carries it; empty when the device
// key is not hexadecimal.
std::string database_key_from(const std::string& device_key_hex)
{
    auto key_bytes = from_hex(device_key_hex);
    // 64 hex digits give 32 bytes; any other length, or a non-hex character, yields the empty
    // string that callers assert against.
    if (!key_bytes || key_bytes->size() != 32)
        return {};
    auto company = uuid_bytes(test_profile.company_id);
    // HMAC-SHA256 keyed by the 32 device-key bytes over the company id's UUID bytes.
    auto database_key = hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key_bytes->data()), 32), company);
    return database_key.ok() ? *database_key : std::string();
}

TEST_F(SidecarStartTest, StartsWithTheHandshakeArgumentsAndEnvironment)
{
    auto sidecar = start();
    ASSERT_TRUE(sidecar.ok()) << sidecar.error();
    auto& started = **sidecar;
    EXPECT_GT(started.port, 1);
    EXPECT_EQ(started.owner_profile, test_profile);
    // The label is "replica-" (8 characters) followed by 24 characters. The next line checks, from
    // index 8 on, that they are all lowercase hex digits.
    ASSERT_EQ(started.window_label.size(), 8u + 24u);
    EXPECT_TRUE(started.window_label.starts_with("replica-"));
    EXPECT_EQ(started.window_label.find_first_not_of("0123456789abcdef", 8), std::string::npos);

    auto device_key = app.fake_keychain().peek(service, key_account);
    ASSERT_TRUE(device_key.has_value());
    // The keychain holds the device key as 64 hex characters, which is 32 bytes.
    ASSERT_EQ(device_key->size(), 64u);
    auto database_key = database_key_from(*device_key);
    ASSERT_FALSE(database_key.empty());

    auto content_root = (app.root() / "resources" / "replica").string();
    auto database = replica_db_path(app, test_profile).value();
    auto text = recorded();
    // The child writes each argument as its own "arg" line, so finding the three lines together
    // proves their order and adjacency.
    EXPECT_NE(text.find("arg --replica\narg --contentRoot\narg " + content_root + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cwd " + content_root + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("env ASPNETCORE_URLS=http://127.0.0.1:0\n"), std::string::npos);
    EXPECT_NE(text.find("env Replica__DatabasePath=" + database.string() + "\n"), std::string::npos);
    EXPECT_NE(text.find("env Replica__CloudOrigin=" + app.config().cloud_origin + "\n"), std::string::npos);
    EXPECT_NE(text.find("env Replica__WriteEnabled=true\n"), std::string::npos);
    // The handshake must carry exactly the key derived from the stored device key and the
    // shell_secret this start returned, in hex.
    EXPECT_NE(text.find("handshake {\"databaseKey\":\"" + database_key + "\",\"secret\":\"" + to_hex(started.shell_secret) + "\"}\n"),
        std::string::npos)
        << "handshake line differs";

    struct stat info {};
    ASSERT_EQ(::stat(database.parent_path().c_str(), &info), 0);
    // The folder holding the database is readable only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The shell holds descriptors that some library opened without
// close-on-exec; the sidecar gets its three standard streams and nothing else.
TEST_F(SidecarStartTest, TheSidecarInheritsOnlyItsStandardStreams)
{
    auto marker = app.root() / "held-by-the-shell";
    std::ofstream(marker) << "x";
    // The descriptor is opened without O_CLOEXEC and stays open for the whole start, so it would
    // reach the child unless the spawn closes it.
    UniqueFd held(::open(marker.c_str(), O_RDONLY));
    ASSERT_TRUE(held);

    auto sidecar = start();
    ASSERT_TRUE(sidecar.ok()) << sidecar.error();
    auto text = recorded();
    // This check needs at least one recorded "fd" line; without it, the absence check that follows
    // would pass vacuously.
    EXPECT_NE(text.find("\nfd "), std::string::npos) << text;
    EXPECT_EQ(text.find("fd " + marker.string() + "\n"), std::string::npos) << text;
}

TEST_F(SidecarStartTest, ASecondStartReusesTheDeviceKeyWithNewSecretAndLabel)
{
    auto first = start();
    ASSERT_TRUE(first.ok()) << first.error();
    auto key = app.fake_keychain().peek(service, key_account);
    auto second = start();
    ASSERT_TRUE(second.ok()) << second.error();
    // The stored key is unchanged, while the secret and the window label are new on each start.
    EXPECT_EQ(app.fake_keychain().peek(service, key_account), key);
    EXPECT_NE((*first)->shell_secret, (*second)->shell_secret);
    EXPECT_NE((*first)->window_label, (*second)->window_label);
}

TEST_F(SidecarStartTest, ARecoveryCopyRefusesTheStartEvenWithADeviceKey)
{
    app.fake_keychain().put(service, key_account, std::string(64, 'a'));
    // A "recovery-" entry for the same account blocks the start even though a valid 64-character
    // device key is present.
    app.fake_keychain().put(service, "recovery-" + key_account, "wiped");
    auto sidecar = start();
    ASSERT_FALSE(sidecar.ok());
    EXPECT_EQ(sidecar.error(), "Pôvodné zariadenie bolo uzamknuté. Obnova vyžaduje nové prihlásenie a povolenie servera.");
}

TEST_F(SidecarStartTest, AnExistingDatabaseWithoutItsKeyIsRefusedAndNoKeyIsMade)
{
    auto database = replica_db_path(app, test_profile).value();
    std::filesystem::create_directories(database.parent_path());
    // A database file is present but no key is stored. The start must refuse and must leave the
    // keychain without a new key.
    std::ofstream(database) << "x";
    auto sidecar = start();
    ASSERT_FALSE(sidecar.ok());
    EXPECT_EQ(sidecar.error(), "Kľúč k existujúcej lokálnej databáze chýba.");
    EXPECT_FALSE(app.fake_keychain().peek(service, key_account).has_value());
}

TEST_F(SidecarStartTest, DamagedDeviceKeysAreRefused)
{
    // The stored keys are too short (62), hex length but with a non-hex final 'g', too long (66),
    // and empty. Each one is refused with the same message.
    for (std::string stored : {std::string(62, 'a'), std::string(63, 'a') + "g", std::string(66, 'a'), std::string()}) {
        app.fake_keychain().put(service, key_account, stored);
        auto sidecar = start();
        ASSERT_FALSE(sidecar.ok());
        EXPECT_EQ(sidecar.error(), "Poškodený šifrovací kľúč.");
    }
}

// The key already guards the company's database: a start that made a new
// one would leave that database unreadable.
TEST_F(SidecarStartTest, AnUpperCaseDeviceKeyIsUsed)
{
    // 64 hex characters, uppercase from the eleventh on.
    const std::string stored = "0123456789ABCDEF" + std::string(48, 'A');
    app.fake_keychain().put(service, key_account, stored);
    auto sidecar = start();
    ASSERT_TRUE(sidecar.ok()) << sidecar.error();
    auto database_key = database_key_from(stored);
    ASSERT_FALSE(database_key.empty());
    auto text = recorded();
    EXPECT_NE(text.find("handshake {\"databaseKey\":\"" + database_key + "\","), std::string::npos) << "another key reached the sidecar";
    auto kept = app.fake_keychain().peek(service, key_account);
    ASSERT_TRUE(kept.has_value());
    // The derived keys are compared, not the raw strings, so the test demands the same key and not
    // the same letter case.
    EXPECT_EQ(database_key_from(*kept), database_key) << "the stored key was replaced";
}

TEST_F(SidecarStartTest, KeychainFailuresEndTheStartWithTheirText)
{
    // The keychain starts empty, so a start reads first and then writes a new key. A failed read
    // comes back with a prefix added to its text; a failed write comes back with its text as is.
    app.fake_keychain().fail_operation("get", "keyring locked");
    EXPECT_EQ(start().error(), "Kľúčenka nie je dostupná: keyring locked");
    app.fake_keychain().fail_operation("get", std::nullopt);
    app.fake_keychain().fail_operation("set", "write refused");
    EXPECT_EQ(start().error(), "write refused");
}

TEST_F(SidecarStartTest, AMissingProgramOrContentFolderFailsTheSpawn)
{
    app.mutable_paths().executable = app.root() / "nowhere" / "tovek-shell";
    auto missing_program = start();
    ASSERT_FALSE(missing_program.ok());
    EXPECT_TRUE(missing_program.error().starts_with("Lokálne účtovníctvo sa nepodarilo spustiť: ")) << missing_program.error();

    // SetUp runs again to restore the program path changed above before the content folder is
    // removed.
    SetUp();
    std::filesystem::remove_all(app.root() / "resources" / "replica");
    auto missing_content = start();
    ASSERT_FALSE(missing_content.ok());
    EXPECT_TRUE(missing_content.error().starts_with("Lokálne účtovníctvo sa nepodarilo spustiť: ")) << missing_content.error();
}

// A start that fails says why in the log, in its own words (nothing it was
// given), and takes back the folders it made for the company while they are
// empty: a later start must not take an empty folder for a company kept
// offline, and a file the sidecar made there is never removed.
TEST_F(SidecarStartTest, AFailedStartIsLoggedAndLeavesNoEmptyCompanyFolder)
{
    struct Case {
        const char* name;
        const char* mode;
        bool program_missing;
        bool replicas_before; // another company's folder is already there
        const char* logged;
        bool database_left;
    };
    // Each case gives a name, a mode, whether the program path is missing, whether another
    // company's folder exists first, the expected log line, and whether the database file must
    // remain.
    const Case cases[] = {
        {"program missing", "serve", true, false,
            "WARN tovek_shell::replica offline sidecar did not start: the program could not be run (No such file or directory)", false},
        {"program missing beside another company", "serve", true, true,
            "WARN tovek_shell::replica offline sidecar did not start: the program could not be run (No such file or directory)", false},
        {"ends before announcing", "exit-early", false, false,
            "WARN tovek_shell::replica offline sidecar did not start: the program did not announce its port", false},
        {"ends after making its database", "database-then-exit", false, false,
            "WARN tovek_shell::replica offline sidecar did not start: the program did not announce its port", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rerunning SetUp per case resets the program path and mode that the previous case
        // changed.
        SetUp();
        set_mode(c.mode);
        if (c.program_missing)
            app.mutable_paths().executable = app.root() / "nowhere" / "tovek-shell";
        auto database = replica_db_path(app, test_profile).value();
        // Three levels above the database file is where the case places
        // another-device/another-company, the tree shared by all companies.
        auto replicas = database.parent_path().parent_path().parent_path();
        // Clears what the previous case left so that each case starts without any company folder.
        std::filesystem::remove_all(replicas);
        if (c.replicas_before)
            std::filesystem::create_directories(replicas / "another-device" / "another-company");

        testing::LogCapture logs;
        auto sidecar = start();
        ASSERT_FALSE(sidecar.ok());
        EXPECT_TRUE(logs.contains(c.logged)) << ::testing::PrintToString(logs.lines());
        if (c.database_left) {
            EXPECT_TRUE(std::filesystem::exists(database));
        } else {
            // When the start fails without making a database, the folder two levels above the
            // database is removed. The shared tree survives only if another company was in it
            // before.
            EXPECT_FALSE(std::filesystem::exists(database.parent_path().parent_path()));
            EXPECT_EQ(std::filesystem::exists(replicas), c.replicas_before);
            if (c.replicas_before) {
                EXPECT_TRUE(std::filesystem::exists(replicas / "another-device" / "another-company"));
            }
        }
    }
}

TEST_F(SidecarStartTest, ASidecarThatEndsBeforeAnnouncingFailsAtOnce)
{
    set_mode("exit-early");
    auto sidecar = start_beyond_the_wait_bound();
    // A failed start that returns within wait_bound proves the wait did not run to its doubled
    // length.
    ASSERT_TRUE(sidecar) << "the start to end before its wait for the announcement";
    ASSERT_FALSE(sidecar->ok());
    EXPECT_EQ(sidecar->error(), "Lokálne účtovníctvo neoznámilo port.");
}

TEST_F(SidecarStartTest, InvalidUtf8BeforeTheAnnouncementFailsAtOnce)
{
    set_mode("bad-utf8-first");
    // Bytes that are not UTF-8, sent before any announcement, end the start in the same way as a
    // program that exits.
    auto sidecar = start_beyond_the_wait_bound();
    ASSERT_TRUE(sidecar) << "the start to end before its wait for the announcement";
    ASSERT_FALSE(sidecar->ok());
    EXPECT_EQ(sidecar->error(), "Lokálne účtovníctvo neoznámilo port.");
}

TEST_F(SidecarStartTest, ASilentSidecarFailsWhenTheWaitEnds)
{
    set_mode("silent");
    // A program that never announces is given 300 ms so the start fails quickly on timeout.
    auto sidecar = start(300ms);
    ASSERT_FALSE(sidecar.ok());
    EXPECT_EQ(sidecar.error(), "Lokálne účtovníctvo neoznámilo port.");
}

// A quit while the sidecar starts must not wait out the port wait: the start
// ends, and the starting process is killed and collected.
TEST_F(SidecarStartTest, AStopRequestEndsAStartThatIsWaitingForThePort)
{
    set_mode("silent");
    std::stop_source quit;
    auto started = std::async(std::launch::async, [&] {
        // With an hour-long port wait, only the stop request can end this start within the test's
        // bound.
        return start_replica_sidecar(app, test_profile, SidecarStartOptions{std::chrono::hours(1)}, quit.get_token());
    });
    // The child has read the handshake once it wrote its process id.
    std::optional<pid_t> pid;
    ASSERT_TRUE(testing::wait_until([&] {
        auto text = recorded();
        // The process id is parsed only once its line ends with a newline; the 4 skips the "pid "
        // prefix.
        if (auto at = text.find("pid "); at != std::string::npos && text.find('\n', at) != std::string::npos)
            pid = static_cast<pid_t>(std::stol(text.substr(at + 4)));
        return pid.has_value();
    })) << "the silent sidecar to read its handshake";

    quit.request_stop();
    ASSERT_EQ(started.wait_for(testing::wait_bound), std::future_status::ready);
    auto sidecar = started.get();
    ASSERT_FALSE(sidecar.ok());
    EXPECT_EQ(sidecar.error(), "Spúšťanie lokálneho účtovníctva sa zastavilo.");
    // Killed and collected: no such process is left, not even a zombie.
    EXPECT_EQ(::kill(*pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(SidecarStartTest, AStartAskedToStopBeforeItBeginsSpawnsNothing)
{
    std::stop_source quit;
    quit.request_stop();
    auto sidecar = start_replica_sidecar(app, test_profile, {}, quit.get_token());
    ASSERT_FALSE(sidecar.ok());
    // Only the spawned program writes the record file, so its absence shows no program ran.
    EXPECT_FALSE(std::filesystem::exists(record));
}

// The sidecar writes a line that is not UTF-8 after its announcement and one
// line per action after that; each action succeeds only while its line finds
// a reader.
TEST_F(SidecarStartTest, OutputAfterTheAnnouncementKeepsBeingDrained)
{
    set_mode("noisy-after");
    auto sidecar = start();
    ASSERT_TRUE(sidecar.ok()) << sidecar.error();
    for (int i = 0; i < 3; ++i) {
        // Each ping passes only if the shell keeps reading the lines the sidecar writes after
        // announcing.
        auto answer = replica_request(**sidecar, "ping", json::Value::object());
        ASSERT_TRUE(answer.ok()) << answer.error();
    }
    EXPECT_TRUE(sidecar_running(**sidecar));
}

class SidecarLifetimeTest : public SidecarFixture {};

TEST_F(SidecarLifetimeTest, AGracefulStopOfAnObedientSidecarGivesTrueWithoutALog)
{
    testing::LogCapture logs;
    auto sidecar = start().value();
    EXPECT_TRUE(sidecar_running(*sidecar));
    // An obedient sidecar ends within the 10 s timeout, and stop_sidecar_blocking returns true
    // without logging "did not stop".
    EXPECT_TRUE(stop_sidecar_blocking(sidecar, 10s));
    EXPECT_FALSE(sidecar_running(*sidecar));
    EXPECT_FALSE(logs.contains("did not stop"));
    // Already exited: the first query answers.
    EXPECT_TRUE(stop_sidecar_blocking(sidecar, 0ms));
}

TEST_F(SidecarLifetimeTest, ASidecarIgnoringItsClosedInputIsKilledAfterTheTimeout)
{
    set_mode("ignore-stdin");
    testing::LogCapture logs;
    auto sidecar = start().value();
    // The false result means the timeout ran out and the sidecar was killed; the log prints the
    // 300 ms as 0.3s.
    EXPECT_FALSE(stop_sidecar_blocking(sidecar, 300ms));
    EXPECT_FALSE(sidecar_running(*sidecar));
    // exit_status is the collected wait status, checked with WIFSIGNALED and WTERMSIG.
    ASSERT_TRUE(sidecar->child.exit_status.has_value());
    // It never ends on its own: only the kill ended it.
    EXPECT_TRUE(WIFSIGNALED(*sidecar->child.exit_status) && WTERMSIG(*sidecar->child.exit_status) == SIGKILL) << *sidecar->child.exit_status;
    EXPECT_TRUE(logs.contains("WARN tovek_shell::replica offline sidecar did not stop within 0.3s; killing it"));
}

TEST_F(SidecarLifetimeTest, TheLastHandleKillsAndCollectsTheProcess)
{
    auto sidecar = start().value();
    // Copies the shared_ptr, so two handles refer to one process.
    auto other = sidecar;
    pid_t pid = sidecar->child.pid;
    sidecar.reset();
    EXPECT_EQ(::kill(pid, 0), 0); // still held by the other handle
    other.reset();
    EXPECT_NE(::kill(pid, 0), 0); // killed and collected: no zombie left
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(SidecarLifetimeTest, AKilledSidecarIsNeverSignalledAgain)
{
    auto sidecar = start().value();
    kill_sidecar(*sidecar);
    auto status = sidecar->child.exit_status;
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    kill_sidecar(*sidecar);
    // The second kill_sidecar leaves the recorded exit status as the first one set it.
    EXPECT_EQ(sidecar->child.exit_status, status);
    EXPECT_FALSE(sidecar_running(*sidecar));
}

} // namespace
} // namespace tovek::replica
