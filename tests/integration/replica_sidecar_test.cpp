// The shell's side of the offline replica against the real tovek-replica:
// start, hello, requests, a killed process, a silent one on the port, a
// handle whose secret the program does not know, and a graceful stop.
#include "main/run_events.h"
#include "replica/loopback.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "session/session.h"
#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/sleeping_sidecar.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace tovek::replica {
namespace {

const Profile owner{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa", "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};

class RealSidecarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shell's executable lies beside tovek-replica and its pages.
        app.mutable_paths().executable = std::filesystem::path(TOVEK_REPLICA_BIN_DIR) / "tovek-shell";
        app.mutable_paths().resource_dir = std::filesystem::path(TOVEK_REPLICA_BIN_DIR);
    }

    std::shared_ptr<Sidecar> start()
    {
        auto started = start_replica_sidecar(app, owner);
        EXPECT_TRUE(started.ok()) << started.error();
        return started.ok() ? *started : nullptr;
    }

    static json::Value open_body()
    {
        return json::Value{{"companyId", owner.company_id}, {"deviceId", owner.device_id}, {"userId", owner.user_id}};
    }

    // Waits (bounded) until the system reports the stopped program; the
    // report is taken, the process stays the shell's to kill and reap.
    static bool wait_until_stopped(Sidecar& sidecar)
    {
        bool stopped = false;
        bool reported = testing::wait_until([&] {
            int status = 0;
            pid_t seen = ::waitpid(sidecar.child.pid, &status, WUNTRACED | WNOHANG);
            if (seen == sidecar.child.pid)
                stopped = WIFSTOPPED(status);
            return seen == sidecar.child.pid || (seen < 0 && errno != EINTR);
        });
        return reported && stopped;
    }

    testing::FakeApp app;
};

TEST_F(RealSidecarTest, StartsProvesItselfAnswersAndStopsWhenAsked)
{
    auto sidecar = start();
    ASSERT_TRUE(sidecar);
    EXPECT_TRUE(probe_replica(*sidecar));

    auto status = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(status->is_object());
    EXPECT_TRUE(status->at("prepared").is_boolean());
    EXPECT_TRUE(status->at("pending").is_number_unsigned());
    EXPECT_TRUE(status->at("syncEnabled").is_boolean());

    auto opened = replica_request(*sidecar, "open", open_body());
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto session = session::session_from_json(*opened);
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->user.at("id"), owner.user_id);
    EXPECT_EQ(session->company_id, owner.company_id);

    auto unknown = replica_request(*sidecar, "nosuchaction", json::Value::object());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Neznáma akcia lokálneho účtovníctva.");

    EXPECT_TRUE(stop_sidecar_blocking(sidecar, 15s));
    EXPECT_FALSE(sidecar_running(*sidecar));
}

TEST_F(RealSidecarTest, ASecondStartOpensTheSameDatabaseWithTheSameKey)
{
    auto first = start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(replica_request(*first, "open", open_body()).ok());
    ASSERT_TRUE(stop_sidecar_blocking(first, 15s));

    auto second = start();
    ASSERT_TRUE(second);
    auto opened = replica_request(*second, "open", open_body());
    EXPECT_TRUE(opened.ok()) << opened.error();
    second.reset();

    // The database now exists; without its key the start refuses.
    ASSERT_TRUE(replica_keychain_delete(app, device_key_account(owner.user_id, owner.device_id)).ok());
    auto refused = start_replica_sidecar(app, owner);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Kľúč k existujúcej lokálnej databáze chýba.");
}

TEST_F(RealSidecarTest, ASidecarKilledFromOutsideIsRefusedWithoutConnecting)
{
    auto sidecar = start();
    ASSERT_TRUE(sidecar);
    ASSERT_EQ(::kill(sidecar->child.pid, SIGKILL), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !sidecar_running(*sidecar); })) << "the sidecar to end";
    auto answer = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Proces lokálneho účtovníctva sa zastavil.");
    EXPECT_FALSE(probe_replica(*sidecar));
}

// A stopped process still has its port, so the system accepts connections
// for it, but nothing ever answers; and it cannot react to its closed input.
TEST_F(RealSidecarTest, ASilentProcessOnThePortRunsOutTheDeadlinesAndAStopKillsIt)
{
    testing::LogCapture logs;
    // The sidecar starts in this program's process group. Were that the group
    // the run was started in, a shell that ends while the sidecar is stopped
    // would have the system hang up on it and continue it, and it would end
    // cleanly on its own before the stop below.
    ASSERT_TRUE(testing::lead_own_process_group());
    auto sidecar = start();
    ASSERT_TRUE(sidecar);
    ASSERT_EQ(::kill(sidecar->child.pid, SIGSTOP), 0);
    // The signal wakes one of the program's threads, which then stops the
    // others: until the system reports the whole program stopped, a thread
    // that has not heard of it yet may still answer.
    ASSERT_TRUE(wait_until_stopped(*sidecar)) << "the system to report the stopped sidecar";
    EXPECT_FALSE(probe_replica(*sidecar, 300ms));
    auto answer = replica_request(*sidecar, "status", json::Value::object(), 400ms);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Lokálne účtovníctvo neodpovedalo.");

    EXPECT_FALSE(stop_sidecar_blocking(sidecar, 300ms));
    EXPECT_FALSE(sidecar_running(*sidecar));
    EXPECT_TRUE(logs.contains("offline sidecar did not stop within 0.3s; killing it"));
}

TEST_F(RealSidecarTest, AHandleWithoutTheProgramsSecretFailsTheHello)
{
    auto sidecar = start();
    ASSERT_TRUE(sidecar);
    Key32 wrong{};
    auto impostor_view = testing::sleeping_sidecar(sidecar->port, wrong, owner);
    auto answer = replica_request(*impostor_view, "status", json::Value::object());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Overenie lokálneho účtovníctva zlyhalo.");
    EXPECT_FALSE(probe_replica(*impostor_view));
}

TEST_F(RealSidecarTest, AStartOnADatabaseThatAnotherSidecarServesSaysItIsInUse)
{
    auto first = start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(replica_request(*first, "open", open_body()).ok());

    auto second = start_replica_sidecar(app, owner);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Lokálnu databázu firmy práve používa iný program.");
    EXPECT_TRUE(replica_request(*first, "status", json::Value::object()).ok());

    // Once the first has gone, the database opens again.
    ASSERT_TRUE(stop_sidecar_blocking(first, 15s));
    auto third = start();
    ASSERT_TRUE(third);
    EXPECT_TRUE(replica_request(*third, "open", open_body()).ok());
}

TEST_F(RealSidecarTest, TheQuitLetsTheSidecarEndByItselfAndCloseItsDatabase)
{
    auto sidecar = start();
    ASSERT_TRUE(sidecar);
    // Binding the owner is the first change: it lives in the log until the
    // database is closed.
    ASSERT_TRUE(replica_request(*sidecar, "open", open_body()).ok());
    auto database = replica_db_path(app, owner);
    ASSERT_TRUE(database.ok());
    auto log = database->string() + "-wal";
    auto index = database->string() + "-shm";
    ASSERT_TRUE(std::filesystem::exists(log));
    set_current_sidecar(app.ensure_state<ReplicaState>(), sidecar);

    shell::on_quit(app);

    std::optional<int> exit_status;
    {
        std::lock_guard lock(sidecar->child_mutex);
        exit_status = sidecar->child.exit_status;
    }
    ASSERT_TRUE(exit_status.has_value()) << "the sidecar still runs after the quit";
    EXPECT_TRUE(WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0) << "the sidecar was killed: status " << *exit_status;
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_FALSE(std::filesystem::exists(index));
}

TEST_F(RealSidecarTest, ParallelRequestsEachGetTheirAnswer)
{
    auto sidecar = start();
    ASSERT_TRUE(sidecar);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (replica_request(*sidecar, "status", json::Value::object()).ok())
                ++good;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 4);
}

} // namespace
} // namespace tovek::replica
