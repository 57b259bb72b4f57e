// Coming back online against the real sidecar and the real cloud stand-in:
// documents recorded offline reach the cloud once, the main window returns,
// an unreachable cloud keeps the company offline, and sign-out or a rejected
// device while offline leave the replica.
#include "offline_company.h"

#include "replica/replica.h"
#include "replica/replica_commands.h"
#include "replica/session_access.h"
#include "replica/sync.h"
#include "session/session_commands.h"
#include "support/wait_until.h"

#include <thread>

namespace tovek::replica {
namespace {

using BackOnline = OfflineCompanyFixture;

TEST_F(BackOnline, DocumentsRecordedOfflineReachTheCloudAndTheMainWindowReturnsWithTheCompany)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/documents/42"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-1"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-2"));
    window->set_current_url(origin() + "/documents/42/edit?tab=2");

    auto answer = replica_retry(app, window);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(numbers_at_the_cloud(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "OFF-1", "OFF-2"}));

    app.run_on_loop([] {});
    auto main = app.fake_windows().fake("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->spec().url, cloud.origin() + "/documents/42/edit");
    EXPECT_NE(main->spec().init_scripts.at(0).find(std::string(R"("companyId":")") + company + "\""), std::string::npos);
    EXPECT_TRUE(window->closed());
    EXPECT_FALSE(sidecar_running(*sidecar));
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);
    auto checkout = read_selected_checkout(app);
    ASSERT_TRUE(checkout.ok() && checkout->has_value());
    EXPECT_FALSE((*checkout)->offline);

    // Nothing is sent twice: a second start of the same company has nothing pending.
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    auto status = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->at("pending"), 0);
    ASSERT_TRUE(navigate_online(app, window, "/").ok());
    EXPECT_EQ(cloud.admin_get("/__admin/sync/state").at("appliedCount"), 2);
}

TEST_F(BackOnline, AnUnreachableCloudKeepsTheCompanyOfflineWithItsText)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/documents/7"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-3"));
    cloud.stop();

    auto answer = navigate_online(app, window, "/documents/7");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Pripojenie na server zlyhalo (cloud unreachable).");
    EXPECT_EQ(last_error(), "Pripojenie na server zlyhalo (cloud unreachable).");
    auto status = replica_status(app);
    ASSERT_TRUE(status.ok()) << status.error();
    auto reported = json::Value::parse(*status);
    EXPECT_EQ(reported.at("lastError"), "Pripojenie na server zlyhalo (cloud unreachable).");
    EXPECT_EQ(reported.at("message"), "Pripojenie na server zlyhalo (cloud unreachable).");
    EXPECT_EQ(reported.at("pending"), 1);
    app.run_on_loop([] {});
    EXPECT_FALSE(window->closed());
    EXPECT_EQ(app.fake_windows().fake("main"), nullptr);
    EXPECT_TRUE(probe_replica(*sidecar));
}

// The cloud answers the session but not the push: the sidecar's own text, and
// the company stays offline until a later synchronisation gets through.
TEST_F(BackOnline, AFailingPushKeepsTheDocumentsForTheNextSynchronisation)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-4"));
    cloud.admin_post("/__admin/sync/behaviour", {{"loseAnswers", 1}});

    auto answer = navigate_online(app, window, "/");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Synchronizácia zlyhala: Server odpovedal chybou (HTTP 503).");
    EXPECT_EQ(last_error(), std::nullopt);
    EXPECT_FALSE(window->closed());

    ASSERT_TRUE(navigate_online(app, window, "/").ok());
    EXPECT_EQ(numbers_at_the_cloud(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "OFF-4"}));
    EXPECT_EQ(cloud.admin_get("/__admin/sync/state").at("appliedCount"), 1);
}

TEST_F(BackOnline, SignOutWhileOfflineLocksTheCompanyAndShowsTheLoginPage)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/documents/1"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-5"));
    auto device_token = app.fake_keychain().peek(app.config().bundle_id, "device-token");
    ASSERT_TRUE(device_token);

    auto answer = session::clear_session(app, *state);
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto locked = load_locked_checkout(app, profile.user_id);
    ASSERT_TRUE(locked.ok() && locked->has_value());
    EXPECT_EQ((*locked)->profile, profile);
    EXPECT_EQ((*locked)->token, *device_token);
    EXPECT_FALSE(sidecar_running(*sidecar));
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);
    app.run_on_loop([] {});
    EXPECT_TRUE(window->closed());
    auto main = app.fake_windows().fake("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->spec().url, cloud.origin() + "/login?shell=1");
    // Nothing reached the cloud, and the key to the local database stays.
    EXPECT_EQ(numbers_at_the_cloud(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003"}));
    EXPECT_TRUE(app.fake_keychain().peek(replica_service(app.config().bundle_id), device_key_account(profile.user_id, profile.device_id)));
}

TEST_F(BackOnline, ADeviceRejectedWhileOfflineLeavesTheReplicaAndKeepsItsKey)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-6"));
    auto device_key = app.fake_keychain().peek(replica_service(app.config().bundle_id), device_key_account(profile.user_id, profile.device_id));
    ASSERT_TRUE(device_key);
    cloud.behave({{"status", 401}, {"code", "device_revoked"}});

    auto answer = navigate_online(app, window, "/");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Pripojenie na server zlyhalo (rejected: device_revoked (wipeRequested: false)).");
    EXPECT_FALSE(sidecar_running(*sidecar));
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);
    EXPECT_EQ(app.fake_keychain().peek(replica_service(app.config().bundle_id), "verified-device"), std::nullopt);
    EXPECT_EQ(app.fake_keychain().peek(app.config().bundle_id, "device-token"), std::nullopt);
    app.run_on_loop([] {});
    EXPECT_TRUE(window->closed());
    ASSERT_TRUE(app.fake_windows().fake("main"));
    EXPECT_EQ(app.fake_windows().fake("main")->spec().url, cloud.origin() + "/login?shell=1");
    // The key that opens the unsent documents moved into its recovery account.
    EXPECT_EQ(app.fake_keychain().peek(replica_service(app.config().bundle_id), device_key_account(profile.user_id, profile.device_id)), std::nullopt);
    EXPECT_EQ(app.fake_keychain().peek(replica_service(app.config().bundle_id), recovery_account(profile.user_id, profile.device_id)), device_key);
}

// A document recorded in the replica window once the return's last
// synchronisation has found the outbox empty, while the main window opens,
// is refused with its text: nothing the window took stays behind unsent
// once the company is online.
TEST_F(BackOnline, ADocumentRecordedWhileTheMainWindowOpensIsRefusedAndNothingStaysBehind)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-7"));
    int late_status = 0;
    std::string late_body;
    app.fake_windows().on_open([&](const std::string& label) {
        if (label != "main")
            return;
        auto res = post_document("OFF-8");
        late_status = res ? res->status : -1;
        late_body = res ? res->body : std::string();
    });

    auto answer = navigate_online(app, window, "/");
    app.fake_windows().on_open(nullptr);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(late_status, 409);
    ASSERT_TRUE(json::Value::accept(late_body)) << late_body;
    EXPECT_EQ(json::Value::parse(late_body).value("detail", ""),
        "Firma sa práve vracia do režimu online. Doklad sa nezapísal; zapíšte ho v hlavnom okne.");

    auto checkout = read_selected_checkout(app);
    ASSERT_TRUE(checkout.ok() && checkout->has_value());
    EXPECT_FALSE((*checkout)->offline);
    EXPECT_EQ(numbers_at_the_cloud(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "OFF-7"}));
    // The company's database holds nothing that waits to be sent.
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    auto status = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->at("pending"), 0);
}

// A return that fails after the synchronisation keeps the company offline,
// and its window takes documents again; the next return sends them.
TEST_F(BackOnline, AReturnThatFailsTakesDocumentsAgainAndTheNextReturnSendsThem)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-9"));
    app.fake_windows().fail_open("no display");

    auto answer = navigate_online(app, window, "/");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "no display");
    ASSERT_NO_FATAL_FAILURE(record("OFF-10"));
    EXPECT_TRUE(navigate_offline(app, window, "/", company).ok());
    EXPECT_EQ(navigate_online(app, window, "/").error(), "no display");

    app.fake_windows().fail_open(std::nullopt);
    ASSERT_TRUE(navigate_online(app, window, "/").ok());
    EXPECT_EQ(numbers_at_the_cloud(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "OFF-9", "OFF-10"}));
}

// A pause from the replica window that lands while the return's
// synchronisation sends, or between its "resume" and "retry" (while the shell
// refreshes its session), keeps the company offline in its window.
enum class PauseAt { WhileTheSyncSends, BetweenResumeAndRetry };

struct PauseMomentCase {
    const char* name;
    PauseAt moment;
};

class PauseWhileGoingOnline : public OfflineCompanyFixture, public ::testing::WithParamInterface<PauseMomentCase> {
protected:
    void TearDown() override
    {
        if (m_pauser.joinable())
            m_pauser.join();
        OfflineCompanyFixture::TearDown();
    }

    Result<std::string> pause_from_the_window() { return navigate_offline(app, window, "/", company); }

    // Makes the window's pause land at `moment` of the next return; the
    // pause's answer is in m_paused once the return has ended.
    void arrange(PauseAt moment)
    {
        if (moment == PauseAt::WhileTheSyncSends) {
            cloud.admin_post("/__admin/sync/behaviour", {{"holdPush", true}});
            m_pauser = std::jthread([this] {
                if (testing::wait_until([this] { return cloud.admin_get("/__admin/sync/state").at("pushHeld").get<int>() == 1; }))
                    m_paused = pause_from_the_window();
                cloud.admin_post("/__admin/sync/behaviour", nlohmann::json::object());
                cloud.admin_post("/__admin/sync/release", nlohmann::json::object());
            });
            return;
        }
        auto& access = app.state<SessionAccess>();
        access.refresh = [this, refresh = access.refresh](std::stop_token stop) {
            if (!m_paused)
                m_paused = pause_from_the_window();
            return refresh(stop);
        };
    }

    std::jthread m_pauser;
    std::optional<Result<std::string>> m_paused;
};

TEST_P(PauseWhileGoingOnline, KeepsTheCompanyOfflineInItsWindow)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/documents/4"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-11"));
    arrange(GetParam().moment);

    auto answer = GetParam().moment == PauseAt::BetweenResumeAndRetry ? replica_retry(app, window) : navigate_online(app, window, "/");
    if (m_pauser.joinable())
        m_pauser.join();
    ASSERT_TRUE(m_paused.has_value()) << "the pause never landed";
    EXPECT_TRUE(m_paused->ok()) << m_paused->error();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Synchronizácia je pozastavená.");

    app.run_on_loop([] {});
    EXPECT_FALSE(window->closed());
    EXPECT_EQ(app.fake_windows().fake("main"), nullptr);
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), sidecar);
    EXPECT_TRUE(sidecar_running(*sidecar));
    auto checkout = read_selected_checkout(app);
    ASSERT_TRUE(checkout.ok() && checkout->has_value());
    EXPECT_TRUE((*checkout)->offline);
    auto status = replica_status(app);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(json::Value::parse(*status).at("state"), "paused");
    ASSERT_NO_FATAL_FAILURE(record("OFF-12"));
}

INSTANTIATE_TEST_SUITE_P(Moments, PauseWhileGoingOnline,
    ::testing::Values(PauseMomentCase{"WhileTheSyncSends", PauseAt::WhileTheSyncSends},
        PauseMomentCase{"BetweenResumeAndRetry", PauseAt::BetweenResumeAndRetry}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tovek::replica
