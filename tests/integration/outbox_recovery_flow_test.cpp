// When the cloud rejects a device, with the real sidecar and the real cloud
// stand-in: its key is secured and the outbox stays; the command-line
// recovery, signed in on a new device, exports the unsent operations into a
// file that opens with the password it shows; a device whose replicas were
// clean is marked "wiped"; an earlier device that the cloud rejects at the
// next sign-in has its key secured while the new device stays signed in. Each
// road checks the outbox of the old device afterwards.
#include "cloud_standin.h"

#include "main/permissions.h"
#include "main/session_events.h"
#include "main/session_replica.h"
#include "replica/device_binding.h"
#include "replica/loopback.h"
#include "replica/recovery/device_key.h"
#include "replica/recovery/outbox_recovery.h"
#include "replica/recovery/outbox_tool.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "session/refresh.h"
#include "session/session_commands.h"
#include "support/outbox_export.h"
#include "support/fake_platform.h"

#include <sqlite3.h>

#include <cstring>
#include <regex>

namespace tovek::replica {
namespace {

using namespace std::chrono_literals;
using testing::exported_numbers;

constexpr const char* company = "c0ffee00-2222-4333-8444-555566667777";
constexpr const char* email = "obnova@example.sk";

class RejectedDevice : public ::testing::Test {
protected:
    RejectedDevice()
    {
        // The shell's executable lies beside tovek-replica and its pages.
        app.mutable_paths().executable = std::filesystem::path(TOVEK_REPLICA_BIN_DIR) / "tovek-shell";
        app.mutable_paths().resource_dir = std::filesystem::path(TOVEK_REPLICA_BIN_DIR);
        state = std::make_shared<session::SessionState>(session::make_http_client(session::cloud_client_options(app.config().version)),
            shell::main_window_session_events(app));
        app.manage(state);
        app.manage(std::make_shared<ReplicaState>());
        shell::link_session_and_replica(app);
    }

    void SetUp() override
    {
        ASSERT_GT(cloud.port(), 0);
        old_device = sign_in_new_device();
    }

    void TearDown() override
    {
        app.run_on_loop([] {});
        EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
    }

    // A new device of the same user signs in; its profile for the company.
    Profile sign_in_new_device()
    {
        app.fake_keychain().put(app.config().bundle_id, "device-token", cloud.issue_device_token(email));
        auto outcome = session::refresh_device_session(app);
        if (!std::holds_alternative<session::Session>(outcome)) {
            ADD_FAILURE() << "the sign-in refresh failed";
            return {};
        }
        auto identity = token_identity(std::get<session::Session>(outcome), company);
        EXPECT_TRUE(identity.ok());
        return identity.ok() ? *identity : Profile{};
    }

    // The company worked on offline: a prepared sidecar, `count` documents
    // recorded through its page interface, the checkout marked offline; then
    // the sidecar ends as at the end of a run.
    void work_offline(int count)
    {
        auto started = start_replica_sidecar(app, old_device);
        ASSERT_TRUE(started.ok()) << started.error();
        auto sidecar = *started;
        auto session = session::current_session(*state);
        ASSERT_TRUE(session);
        json::Value body{{"cloudToken", session->token}, {"companyId", old_device.company_id}, {"deviceId", old_device.device_id},
            {"userId", old_device.user_id}};
        auto local = replica_request(*sidecar, "prepare", body);
        ASSERT_TRUE(local.ok()) << local.error();
        auto local_token = local->at("token").get<std::string>();
        httplib::Client client("127.0.0.1", sidecar->port);
        for (int i = 1; i <= count; ++i) {
            nlohmann::json document{{"kind", "invoice"}, {"number", "OFF-" + std::to_string(i)}, {"issueDate", "2026-12-01"},
                {"partner", "Štúdio Ďatelina s.r.o."}, {"totalCents", 100 * i}, {"currency", "EUR"}};
            auto res = client.Post("/api/local/documents", {{"Authorization", "Bearer " + local_token}}, document.dump(), "application/json");
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 201) << res->body;
        }
        ASSERT_TRUE(store_selected_checkout(app, old_device, true).ok());
        ASSERT_TRUE(stop_sidecar_blocking(sidecar, 15s));
    }

    // The cloud forgets the device, as when its user removes it.
    void revoke(const Profile& device)
    {
        httplib::Client client("127.0.0.1", cloud.port());
        auto res = client.Delete(("/api/auth/devices/" + device.device_id).c_str(), {{"Authorization", "Bearer admin"}});
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 204);
    }

    std::optional<std::string> account(const std::string& name) { return app.fake_keychain().peek(replica_service(app.config().bundle_id), name); }
    std::optional<std::string> working_key() { return account(device_key_account(old_device.user_id, old_device.device_id)); }
    std::optional<std::string> recovery_key() { return account(recovery_account(old_device.user_id, old_device.device_id)); }

    // The old device's outbox as the sidecar's inspect mode counts it, with
    // the key wherever it is kept now.
    std::optional<std::uint64_t> outbox_count()
    {
        auto key_text = working_key();
        if (!key_text || *key_text == "wiped")
            key_text = recovery_key();
        if (!key_text)
            return std::nullopt;
        auto key = from_hex(*key_text);
        if (!key || key->size() != 32)
            return std::nullopt;
        auto database_key = hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key->data()), key->size()), uuid_bytes(company));
        auto path = replica_db_path(app, old_device);
        if (!database_key.ok() || !path.ok())
            return std::nullopt;
        auto count = run_outbox_tool(app, old_device, *path, *database_key, std::nullopt, std::nullopt);
        if (!count.ok())
            ADD_FAILURE() << count.error();
        return count.ok() ? std::optional<std::uint64_t>(*count) : std::nullopt;
    }

    testing::CloudStandin cloud;
    testing::LogCapture logs;
    testing::FakeApp app{testing::config_with_cloud(cloud.origin()), testing::LoopMode::Thread};
    std::shared_ptr<session::SessionState> state;
    Profile old_device;
};

TEST_F(RejectedDevice, ARevokedDeviceIsSecuredAndItsOperationsAreRecoveredOnANewDevice)
{
    ASSERT_NO_FATAL_FAILURE(work_offline(2));
    ASSERT_EQ(outbox_count(), 2u);
    auto device_key = working_key();
    ASSERT_TRUE(device_key);

    // The cloud revokes the device; its next refresh is rejected.
    ASSERT_NO_FATAL_FAILURE(revoke(old_device));
    auto refused = session::refresh_device_session(app);
    ASSERT_TRUE(std::holds_alternative<session::RefreshError>(refused));
    EXPECT_EQ(working_key(), std::nullopt);
    EXPECT_EQ(recovery_key(), device_key);
    EXPECT_EQ(outbox_count(), 2u);
    // No sidecar opens the old device's company any more.
    auto restarted = start_replica_sidecar(app, old_device);
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(restarted.error(), "Pôvodné zariadenie bolo uzamknuté. Obnova vyžaduje nové prihlásenie a povolenie servera.");

    // Signed in on a new device, the recovery exports the operations.
    auto new_device = sign_in_new_device();
    ASSERT_NE(new_device.device_id, old_device.device_id);
    auto file = app.root() / "export" / "obnova.db";
    std::filesystem::create_directories(file.parent_path());
    auto outcome = run_outbox_recovery(app, {old_device.device_id, company, file.string()});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.text;
    std::smatch shown;
    ASSERT_TRUE(std::regex_match(outcome.text, shown,
        std::regex("Exportovaných operácií: 2\\.\n\nSúbor: (.*)\n\nFormát: SQLCipher 3 \\(nástroj SQLCipher 4 ho otvorí po PRAGMA key = 'heslo'; PRAGMA cipher_compatibility = 3;\\)\n\nHeslo SQLCipher 3 \\(uložte do svojho správcu hesiel\\):\n([0-9a-f]{64})")))
        << outcome.text;
    EXPECT_EQ(shown[1].str(), file.string());
    EXPECT_EQ(exported_numbers(file, shown[2].str()), (std::vector<std::string>{"OFF-1", "OFF-2"}));
    EXPECT_EQ(exported_numbers(file, std::string(64, '0')), std::nullopt);

    // The cloud was asked for exactly this user, old device and company.
    auto asked = cloud.admin_get("/__admin/sync/state");
    ASSERT_TRUE(asked.contains("recoveryRequests")) << asked.dump();
    ASSERT_EQ(asked.at("recoveryRequests").size(), 1u);
    EXPECT_EQ(asked.at("recoveryRequests")[0].at("deviceId"), new_device.device_id);
    EXPECT_EQ(asked.at("recoveryRequests")[0].at("companyId"), company);
    EXPECT_EQ(asked.at("recoveryRequests")[0].at("body"), "{\"deviceId\":\"" + old_device.device_id + "\"}");

    // The export is a copy: the outbox keeps its operations, and a second
    // export to the same file is refused.
    EXPECT_EQ(outbox_count(), 2u);
    auto again = run_outbox_recovery(app, {old_device.device_id, company, file.string()});
    EXPECT_EQ(again, (RecoveryOutcome{"Vyberte novú cestu. Cieľový súbor už existuje.", 1}));
}

TEST_F(RejectedDevice, RecoveryWhileStillSignedInAsTheOldDeviceIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(work_offline(1));
    auto outcome = run_outbox_recovery(app, {old_device.device_id, company, (app.root() / "obnova.db").string()});
    EXPECT_EQ(outcome, (RecoveryOutcome{"Prihláste sa cez nové zariadenie.", 1}));
    EXPECT_EQ(working_key().has_value(), true);
    EXPECT_EQ(outbox_count(), 1u);
}

TEST_F(RejectedDevice, ADeviceWhoseReplicasWereCleanIsMarkedWipedAndHasNothingToRecover)
{
    ASSERT_NO_FATAL_FAILURE(work_offline(0));
    ASSERT_EQ(outbox_count(), 0u);
    cloud.behave({{"status", 401}, {"code", "device_revoked"}, {"wipeRequested", true}, {"times", 1}});
    auto refused = session::refresh_device_session(app);
    ASSERT_TRUE(std::holds_alternative<session::RefreshError>(refused));
    EXPECT_EQ(working_key(), std::nullopt);
    EXPECT_EQ(recovery_key(), "wiped");
    // The database itself stays; only its key is gone.
    auto path = replica_db_path(app, old_device);
    ASSERT_TRUE(path.ok());
    EXPECT_TRUE(std::filesystem::exists(*path));

    sign_in_new_device();
    auto outcome = run_outbox_recovery(app, {old_device.device_id, company, (app.root() / "obnova.db").string()});
    EXPECT_EQ(outcome, (RecoveryOutcome{"Kľúč nebol nájdený. Overte pôvodný počítač a používateľský účet.", 1}));
    EXPECT_FALSE(std::filesystem::exists(app.root() / "obnova.db"));
}

TEST_F(RejectedDevice, AWipeRequestWithUnsentOperationsKeepsTheKeyForRecovery)
{
    ASSERT_NO_FATAL_FAILURE(work_offline(1));
    auto device_key = working_key();
    cloud.behave({{"status", 401}, {"code", "device_revoked"}, {"wipeRequested", true}, {"times", 1}});
    auto refused = session::refresh_device_session(app);
    ASSERT_TRUE(std::holds_alternative<session::RefreshError>(refused));
    EXPECT_EQ(working_key(), std::nullopt);
    EXPECT_EQ(recovery_key(), device_key);
    EXPECT_EQ(outbox_count(), 1u);
}

TEST_F(RejectedDevice, AnEarlierDeviceRejectedAtSignInIsSecuredAndTheNewDeviceStaysSignedIn)
{
    ASSERT_NO_FATAL_FAILURE(work_offline(3));
    auto device_key = working_key();
    // Signing out while the company is checked out offline locks it for the user.
    ASSERT_TRUE(session::clear_session(app, *state).ok());
    ASSERT_TRUE(account("locked-" + old_device.user_id));
    EXPECT_EQ(working_key(), device_key);

    ASSERT_NO_FATAL_FAILURE(revoke(old_device));
    auto new_token = cloud.issue_device_token(email);
    auto signed_in = session::store_session(app, *state, new_token);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error();

    auto current = session::current_session(*state);
    ASSERT_TRUE(current);
    auto identity = token_identity(*current);
    ASSERT_TRUE(identity.ok());
    EXPECT_NE(identity->device_id, old_device.device_id);
    auto stored = app.fake_keychain().peek(app.config().bundle_id, "device-token");
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, new_token); // the refresh replaced it with the new device's next token
    EXPECT_EQ(account("locked-" + old_device.user_id), std::nullopt);
    EXPECT_EQ(working_key(), std::nullopt);
    EXPECT_EQ(recovery_key(), device_key);
    EXPECT_EQ(outbox_count(), 3u);
    EXPECT_EQ(cloud.state().at("deletedDevices"), nlohmann::json::array({old_device.device_id}));
}

TEST_F(RejectedDevice, ASignOutWhileOfflineThenASignInOfTheSameUserRestoresTheEarlierDevice)
{
    // The replica window gets its commands at run time, as in the shell.
    shell::register_permission_set(app, *shell::build_permission_set(app.config().cloud_origin));
    ASSERT_NO_FATAL_FAILURE(work_offline(2));
    ASSERT_TRUE(session::clear_session(app, *state).ok());
    ASSERT_TRUE(account("locked-" + old_device.user_id));

    // The same user signs in again; the login page hands over a new device.
    auto new_token = cloud.issue_device_token(email);
    auto signed_in = session::store_session(app, *state, new_token);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error();

    // The shell continues as the earlier device with the company open offline.
    auto current = session::current_session(*state);
    ASSERT_TRUE(current);
    auto identity = token_identity(*current);
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(identity->device_id, old_device.device_id);
    auto stored = app.fake_keychain().peek(app.config().bundle_id, "device-token");
    ASSERT_TRUE(stored);
    bool earlier_device_token = false;
    auto cloud_state = cloud.state();
    for (const auto& valid : cloud_state.at("validTokens"))
        earlier_device_token = earlier_device_token || (valid.at("deviceToken") == *stored && valid.at("deviceId") == old_device.device_id);
    EXPECT_TRUE(earlier_device_token);
    auto bound = check_offline_boot(app, old_device.user_id, old_device.device_id, *stored);
    ASSERT_TRUE(bound.ok());
    EXPECT_TRUE(*bound);

    auto sidecar = current_sidecar(app.state<ReplicaState>());
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->owner_profile, old_device);
    app.run_on_loop([] {});
    auto window = app.fake_windows().fake(sidecar->window_label);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->spec().url, "http://127.0.0.1:" + std::to_string(sidecar->port) + "/");
    EXPECT_EQ(account("locked-" + old_device.user_id), std::nullopt);
    EXPECT_EQ(read_selected_checkout(app).value(), (Checkout{old_device, true}));

    // The device the sign-in made is deleted at the cloud, and nothing of the
    // outbox was lost on the way.
    auto deleted = cloud.state().at("deletedDevices");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_NE(deleted[0], old_device.device_id);
    auto status = replica_request(*sidecar, "status", json::Value::object());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->at("pending"), 2);
    EXPECT_TRUE(working_key().has_value());
    EXPECT_EQ(recovery_key(), std::nullopt);
}

} // namespace
} // namespace tovek::replica
