// Coming back online against the real sidecar and the real cloud stand-in:
// documents recorded offline reach the cloud once, the main window returns,
// an unreachable cloud keeps the company offline, and sign-out or a rejected
// device while offline leave the replica.
#include "offline_company.h"

#include "replica/replica.h"
#include "replica/replica_commands.h"
#include "replica/sync.h"
#include "session/session_commands.h"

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

} // namespace
} // namespace tovek::replica
