// Coming back online against the real sidecar and the real cloud stand-in:
// documents recorded offline reach the cloud once, the main window returns,
// an unreachable cloud keeps the company offline, and sign-out or a rejected
// device while offline leave the replica.
#include "cloud_standin.h"

#include "common/config.h"
#include "main/session_events.h"
#include "replica/device_binding.h"
#include "replica/loopback.h"
#include "replica/replica.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "replica/sync.h"
#include "session/refresh.h"
#include "session/session_commands.h"
#include "support/fake_platform.h"

namespace tovek::replica {
namespace {

using namespace std::chrono_literals;

constexpr const char* company = "c0ffee00-1111-4222-8333-444455556666";

ShellConfig pointed_at(const std::string& origin)
{
    ShellConfig c = config();
    c.cloud_origin = origin;
    return c;
}

class BackOnline : public ::testing::Test {
protected:
    BackOnline()
        : overridden(pointed_at(cloud.origin()))
    {
        // The shell's executable lies beside tovek-replica and its pages.
        app.mutable_paths().executable = std::filesystem::path(TOVEK_REPLICA_BIN_DIR) / "tovek-shell";
        app.mutable_paths().resource_dir = std::filesystem::path(TOVEK_REPLICA_BIN_DIR);
        state = std::make_shared<session::SessionState>(session::make_http_client(session::cloud_client_options()),
            shell::main_window_session_events(app));
        app.manage(state);
        app.manage(std::make_shared<ReplicaState>());
    }

    void SetUp() override
    {
        ASSERT_GT(cloud.port(), 0);
        app.fake_keychain().put(config().bundle_id, "device-token", cloud.issue_device_token());
        auto outcome = session::refresh_device_session(app);
        ASSERT_TRUE(std::holds_alternative<session::Session>(outcome));
        auto identity = token_identity(std::get<session::Session>(outcome), company);
        ASSERT_TRUE(identity.ok()) << identity.error();
        profile = *identity;
    }

    void TearDown() override
    {
        app.run_on_loop([] {});
        EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
    }

    // Takes the company offline as the shell does: a sidecar prepared with the
    // cloud token, the checkout marked offline, its window on `page`.
    void take_offline(const std::string& page)
    {
        auto started = start_replica_sidecar(app, profile);
        ASSERT_TRUE(started.ok()) << started.error();
        sidecar = *started;
        auto session = session::current_session(*state);
        ASSERT_TRUE(session);
        json::Value body{{"cloudToken", session->token}, {"companyId", profile.company_id}, {"deviceId", profile.device_id},
            {"userId", profile.user_id}};
        auto local = replica_request(*sidecar, "prepare", body);
        ASSERT_TRUE(local.ok()) << local.error();
        local_token = local->at("token").get<std::string>();
        ASSERT_TRUE(store_selected_checkout(app, profile, true).ok());
        set_current_sidecar(app.state<ReplicaState>(), sidecar);
        platform::WindowSpec spec;
        spec.label = sidecar->window_label;
        spec.url = origin() + page;
        ASSERT_TRUE(app.windows().open(spec).ok());
        window = app.fake_windows().fake(sidecar->window_label);
        window->set_current_url(spec.url);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(sidecar->port); }

    // Records a document through the sidecar's page interface, as its page does.
    void record(const std::string& number)
    {
        httplib::Client client("127.0.0.1", sidecar->port);
        nlohmann::json document{{"kind", "invoice"}, {"number", number}, {"issueDate", "2026-12-01"}, {"partner", "Štúdio Ďatelina s.r.o."},
            {"totalCents", 12345}, {"currency", "EUR"}};
        auto res = client.Post("/api/local/documents", {{"Authorization", "Bearer " + local_token}}, document.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 201) << res->body;
    }

    std::vector<std::string> numbers_at_the_cloud()
    {
        std::vector<std::string> numbers;
        auto documents = cloud.admin_get("/__admin/sync/state").at("documents");
        if (documents.contains(company)) {
            for (const auto& document : documents.at(company))
                numbers.push_back(document.at("number"));
        }
        return numbers;
    }

    std::optional<std::string> last_error()
    {
        auto& replica = app.state<ReplicaState>();
        std::lock_guard lock(replica.last_error_mutex);
        return replica.last_error;
    }

    testing::CloudStandin cloud;
    ScopedConfigOverride overridden;
    testing::LogCapture logs;
    testing::FakeApp app{testing::LoopMode::Thread};
    std::shared_ptr<session::SessionState> state;
    Profile profile;
    std::shared_ptr<Sidecar> sidecar;
    std::shared_ptr<testing::FakeWindow> window;
    std::string local_token;
};

TEST_F(BackOnline, DocumentsRecordedOfflineReachTheCloudAndTheMainWindowReturnsWithTheCompany)
{
    take_offline("/documents/42");
    record("OFF-1");
    record("OFF-2");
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
    take_offline("/");
    auto status = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->at("pending"), 0);
    ASSERT_TRUE(navigate_online(app, window, "/").ok());
    EXPECT_EQ(cloud.admin_get("/__admin/sync/state").at("appliedCount"), 2);
}

TEST_F(BackOnline, AnUnreachableCloudKeepsTheCompanyOfflineWithItsText)
{
    take_offline("/documents/7");
    record("OFF-3");
    cloud.stop();

    auto answer = navigate_online(app, window, "/documents/7");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Pripojenie na server zlyhalo (cloud unreachable).");
    EXPECT_EQ(last_error(), "Pripojenie na server zlyhalo (cloud unreachable).");
    app.run_on_loop([] {});
    EXPECT_FALSE(window->closed());
    EXPECT_EQ(app.fake_windows().fake("main"), nullptr);
    EXPECT_TRUE(probe_replica(*sidecar));
    auto status = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->at("pending"), 1);
}

// The cloud answers the session but not the push: the sidecar's own text, and
// the company stays offline until a later synchronisation gets through.
TEST_F(BackOnline, AFailingPushKeepsTheDocumentsForTheNextSynchronisation)
{
    take_offline("/");
    record("OFF-4");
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
    take_offline("/documents/1");
    record("OFF-5");
    auto device_token = app.fake_keychain().peek(config().bundle_id, "device-token");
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
    EXPECT_TRUE(app.fake_keychain().peek(replica_service(), device_key_account(profile.user_id, profile.device_id)));
}

TEST_F(BackOnline, ADeviceRejectedWhileOfflineLeavesTheReplicaAndKeepsItsKey)
{
    take_offline("/");
    record("OFF-6");
    cloud.behave({{"status", 401}, {"code", "device_revoked"}});

    auto answer = navigate_online(app, window, "/");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Pripojenie na server zlyhalo (rejected: device_revoked (wipeRequested: false)).");
    EXPECT_FALSE(sidecar_running(*sidecar));
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);
    EXPECT_EQ(app.fake_keychain().peek(replica_service(), "verified-device"), std::nullopt);
    EXPECT_EQ(app.fake_keychain().peek(config().bundle_id, "device-token"), std::nullopt);
    app.run_on_loop([] {});
    EXPECT_TRUE(window->closed());
    ASSERT_TRUE(app.fake_windows().fake("main"));
    EXPECT_EQ(app.fake_windows().fake("main")->spec().url, cloud.origin() + "/login?shell=1");
    // The key that opens the unsent documents is secured, not deleted.
    auto key = app.fake_keychain().peek(replica_service(), device_key_account(profile.user_id, profile.device_id));
    auto recovery = app.fake_keychain().peek(replica_service(), recovery_account(profile.user_id, profile.device_id));
    EXPECT_TRUE(key || recovery);
}

} // namespace
} // namespace tovek::replica
