// The restore of a locked company at sign-in, on the platform double with a
// scripted cloud: every way it ends before the company opens, and what it
// leaves behind (device token, current session, locked record, device key).
#include "outbox_tool_fixture.h"

#include "main/session_replica.h"
#include "replica/device_binding.h"
#include "replica/recovery/restore_locked.h"
#include "replica/replica_state.h"
#include "session/session.h"
#include "support/fake_http.h"

#include <fmt/format.h>

namespace tovek::replica {
namespace {

using namespace testing_support;

// Tests what restore_locked_company does when it runs with a freshly signed-in session and finds a
// locked checkout record left by an earlier device on the same user. The fixture constructor
// registers the session and replica states with the app, links them, puts the new device's token
// in the fake keychain and makes new_session current. Each test then seeds the record and
// sometimes a device key, scripts the fake HTTP client's answer to the earlier device's token
// exchange, and runs restore(). It checks the result and what is left in the keychain, the session
// state and the sidecar slot. sidecar_beside_the_shell sets an environment variable that TearDown
// must clear.
constexpr const char* new_device_id = "99999999-8888-4777-a666-555555555555";
// Access token of the session that has just signed in; one test also hands it back as the earlier
// device's token so that the answer names the wrong device.
constexpr const char* new_device_jwt =
    "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMTExMTExMS0yMjIyLTQzMzMtODQ0NC01NTU1NTU1NTU1NTUiLCJkZXZpY2UiOiI5OTk5OTk5OS04ODg4LTQ3NzctYTY2Ni01NTU1NTU1NTU1NTUifQ.";
// Access token the cloud returns when the earlier device's exchange succeeds; the last test
// expects it to become the current session's token.
constexpr const char* earlier_device_jwt =
    "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMTExMTExMS0yMjIyLTQzMzMtODQ0NC01NTU1NTU1NTU1NTUiLCJkZXZpY2UiOiI2NjY2NjY2Ni03Nzc3LTQ4ODgtOTk5OS1hYWFhYWFhYWFhYWEifQ.";
// Token the constructor puts in the keychain; device_token_now() equals it in every test where the
// swap to the earlier device does not happen.
constexpr const char* new_device_token = "tvd_2222222222222222222222222222222222222222";
// Token kept in the locked record and sent to the cloud in the exchange.
constexpr const char* earlier_token = "tvd_0000000000000000000000000000000000000000";
// Rotated token the cloud issues for the earlier device; it replaces earlier_token in the record
// once the exchange succeeds, and becomes the keychain's device token only after a full swap.
constexpr const char* earlier_next_token = "tvd_1111111111111111111111111111111111111111";

class RestoreLockedCompany : public OutboxToolFixture {
public:
    RestoreLockedCompany()
    {
        // The state was built with the fake HTTP client, so the session the restore reads and
        // replaces is the same object that current_session(*state) checks.
        app.manage(state);
        app.manage(std::make_shared<ReplicaState>());
        shell::link_session_and_replica(app);
        // Stored under the app's bundle id and "device-token", the same slot device_token_now()
        // reads.
        app.fake_keychain().put(app.config().bundle_id, "device-token", new_device_token);
        set_current_session(*state, new_session);
    }

    // Some restore paths need this folder: without it the restore returns ok, sends nothing and
    // leaves the record in place.
    void with_replicas() { std::filesystem::create_directories(*app.paths().app_data_dir / "replicas"); }

    // record_user can name a user other than user_id while the key stays "locked-" + user_id,
    // which gives a record the restore must refuse.
    void locked_company(const std::string& record_user = user_id)
    {
        with_replicas();
        put(std::string("locked-") + user_id, to_json(LockedCheckout{Profile{record_user, device_id, company_id}, earlier_token}));
    }

    // Queues exactly one 200 answer, so only the first request succeeds. Passing new_device_jwt
    // makes the accepted session belong to the wrong device.
    void earlier_device_accepted(const char* jwt = earlier_device_jwt)
    {
        http->queue(200, fmt::format(R"({{"accessToken":"{}","expiresAt":"2099-01-01T00:00:00Z","deviceToken":"{}","user":{{"id":"{}"}}}})", jwt,
                             earlier_next_token, user_id));
    }

    // The sidecar stand-in, started as the shell starts the real one.
    void sidecar_beside_the_shell()
    {
        // Placing the shell executable inside TOVEK_FAKE_REPLICA_DIR makes the sidecar be looked
        // up beside it, as it is for the real shell.
        app.mutable_paths().executable = std::filesystem::path(TOVEK_FAKE_REPLICA_DIR) / "tovek-shell";
        // The resource directory and its "replica" subfolder must exist for the start to go ahead.
        app.mutable_paths().resource_dir = app.root() / "resources";
        std::filesystem::create_directories(app.root() / "resources" / "replica");
        ::setenv("FAKE_REPLICA_MODE", "serve", 1);
    }

    // The variable is cleared before the base TearDown, so the next test does not start with a
    // sidecar mode already set.
    void TearDown() override
    {
        ::unsetenv("FAKE_REPLICA_MODE");
        OutboxToolFixture::TearDown();
    }

    // Same key that locked_company and the tests write: "locked-" followed by the user id.
    std::optional<std::string> locked_record() { return keychain(std::string("locked-") + user_id); }
    std::optional<std::string> device_token_now() { return app.fake_keychain().peek(app.config().bundle_id, "device-token"); }

    // Every test but one restores for new_session. ANewSessionWithoutIdentityGivesItsText calls
    // restore_locked_company itself with a broken token.
    Result<void> restore() { return restore_locked_company(app, new_session); }

    // No company is set and the user id is user_id. Tests compare the current session to this
    // value to show that the restore did not replace the signed-in session.
    const session::Session new_session{new_device_jwt, json::Value{{"id", user_id}}, std::nullopt, "2099-01-01T00:00:00Z"};
    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
    std::shared_ptr<session::SessionState> state = std::make_shared<session::SessionState>(http);
};

TEST_F(RestoreLockedCompany, WithoutAReplicasFolderDoesNothing)
{
    // The record is written with put rather than locked_company, so no replicas folder exists, and
    // the restore leaves the record alone.
    put(std::string("locked-") + user_id, to_json(LockedCheckout{Profile{user_id, device_id, company_id}, earlier_token}));
    EXPECT_TRUE(restore().ok());
    EXPECT_TRUE(http->requests().empty());
    EXPECT_TRUE(locked_record().has_value());
}

TEST_F(RestoreLockedCompany, WithoutALockedCompanyDoesNothing)
{
    with_replicas();
    EXPECT_TRUE(restore().ok());
    EXPECT_TRUE(http->requests().empty());
    EXPECT_EQ(current_session(*state), new_session);
}

TEST_F(RestoreLockedCompany, ARecordOfAnotherUserIsRefused)
{
    // The record sits under this user's key but names another user, so it is refused before any
    // request reaches the cloud.
    locked_company("21111111-2222-4333-8444-555555555555");
    auto restored = restore();
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), "Lokálna firma patrí inému používateľovi.");
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(RestoreLockedCompany, ADamagedRecordIsForgottenAndTheNewDeviceStays)
{
    with_replicas();
    // A profile that is a number cannot be read as a LockedCheckout. The restore still succeeds:
    // it drops the record, makes no request and keeps the new device's token.
    put(std::string("locked-") + user_id, "{\"profile\":1}");
    auto restored = restore();
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_FALSE(locked_record().has_value());
    EXPECT_TRUE(http->requests().empty());
    EXPECT_EQ(device_token_now(), new_device_token);
}

TEST_F(RestoreLockedCompany, ANewSessionWithoutIdentityGivesItsText)
{
    locked_company();
    // A token with no dots carries no readable identity, so the restore fails with that text
    // before it makes any exchange.
    auto restored = restore_locked_company(app, session::Session{"no-dots", json::Value{{"id", user_id}}, std::nullopt, "x"});
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), "Chýba relácia zariadenia.");
}

TEST_F(RestoreLockedCompany, TheEarlierDevicesTokenIsExchanged)
{
    locked_company();
    // The 503 makes the restore fail, and its result is ignored. The test only checks that exactly
    // one request went to the device-token endpoint and that its body contains earlier_token.
    http->queue(503, "{}");
    (void)restore();
    auto requests = http->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, app.config().cloud_origin + "/api/auth/device/token");
    EXPECT_NE(requests[0].body.find(earlier_token), std::string::npos);
}

// name serves as the test name and is what PrintTo prints. wipe_requested fills the 401 body, and
// recovery_after is the expected value under the "recovery-" key.
struct RejectionCase {
    const char* name;
    bool wipe_requested;
    const char* recovery_after;
};

void PrintTo(const RejectionCase& c, std::ostream* os) { *os << c.name; }

class RestoreRejected : public RestoreLockedCompany, public ::testing::WithParamInterface<RejectionCase> { };

TEST_P(RestoreRejected, SecuresTheEarlierKeyDeletesTheRecordAndKeepsTheNewDevice)
{
    locked_company();
    // The earlier device's key is stored under user-device. After the rejection it must be gone,
    // with either its copy or a wipe marker kept under the recovery key.
    put(std::string(user_id) + "-" + device_id, device_key_hex);
    // Every company of the earlier device is clean.
    company_database(company_id, "TOVEK_OUTBOX 0\n");
    // A 401 with device_revoked tells the restore that the earlier device was rejected. The flag
    // selects which of the two recovery outcomes applies.
    http->queue(401, fmt::format(R"({{"code":"device_revoked","wipeRequested":{}}})", GetParam().wipe_requested ? "true" : "false"));
    auto restored = restore();
    EXPECT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(locked_record(), std::nullopt);
    EXPECT_EQ(keychain(std::string(user_id) + "-" + device_id), std::nullopt);
    EXPECT_EQ(keychain(std::string("recovery-") + user_id + "-" + device_id), GetParam().recovery_after);
    EXPECT_EQ(device_token_now(), new_device_token);
    EXPECT_EQ(current_session(*state), new_session);
    // The single request is the rejected exchange: nothing follows it, and the new device stays
    // signed in.
    EXPECT_EQ(http->requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Flags, RestoreRejected,
    ::testing::Values(RejectionCase{"WipeRequestedMarksACleanDevice", true, "wiped"},
        RejectionCase{"WithoutWipeKeepsTheKeyCopy", false, "1111111111111111111111111111111111111111111111111111111111111111"}),
    [](const ::testing::TestParamInfo<RejectionCase>& info) { return info.param.name; });

TEST_F(RestoreLockedCompany, ARejectionWhoseKeyCannotBeSecuredKeepsTheRecord)
{
    locked_company();
    put(std::string(user_id) + "-" + device_id, device_key_hex);
    // The recovery entry already holds a different 64-character value, so the earlier key cannot
    // be stored there. The restore fails and keeps the locked record.
    put(std::string("recovery-") + user_id + "-" + device_id, std::string(64, '2'));
    http->queue(401, R"({"code":"device_revoked","wipeRequested":true})");
    auto restored = restore();
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), "Nezhodné kľúče uzamknutého zariadenia.");
    EXPECT_TRUE(locked_record().has_value());
}

TEST_F(RestoreLockedCompany, AnUnreachableCloudKeepsTheNewDeviceAndTheRecord)
{
    locked_company();
    // The transport itself fails, so there is no status. The refusal text ends with the client's
    // "cloud unreachable".
    http->queue_failure("connection refused");
    auto before = locked_record();
    auto restored = restore();
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), "Pôvodné zariadenie nedovolilo obnovenie lokálnej firmy: cloud unreachable");
    // Compared with the value read before the restore: a failed exchange must not rewrite the
    // record.
    EXPECT_EQ(locked_record(), before);
    EXPECT_EQ(device_token_now(), new_device_token);
    EXPECT_EQ(current_session(*state), new_session);
}

TEST_F(RestoreLockedCompany, AnEarlierSessionOfAnotherDeviceIsRefused)
{
    locked_company();
    // The exchange succeeds but returns the new device's token, which names another device. The
    // restore refuses and changes neither the record nor the keychain token.
    earlier_device_accepted(new_device_jwt);
    auto before = locked_record();
    auto restored = restore();
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), "Nesúhlasí pôvodná relácia zariadenia.");
    EXPECT_EQ(locked_record(), before);
    EXPECT_EQ(device_token_now(), new_device_token);
}

TEST_F(RestoreLockedCompany, ASidecarThatCannotStartLeavesTheRecordWithTheEarlierDevicesNewToken)
{
    locked_company();
    earlier_device_accepted();
    // No sidecar program exists under "nowhere", so the start fails after the exchange has already
    // succeeded.
    app.mutable_paths().executable = app.root() / "nowhere" / "tovek-shell";
    app.mutable_paths().resource_dir = app.root() / "resources";
    auto restored = restore();
    ASSERT_FALSE(restored.ok());
    EXPECT_TRUE(restored.error().starts_with("Lokálne účtovníctvo sa nepodarilo spustiť: ")) << restored.error();
    // The cloud has already rotated the earlier device's token, so the record must now hold
    // earlier_next_token; otherwise a later restore would send a token that is no longer valid.
    EXPECT_EQ(locked_record(), to_json(LockedCheckout{Profile{user_id, device_id, company_id}, earlier_next_token}));
    EXPECT_EQ(device_token_now(), new_device_token);
    EXPECT_EQ(current_session(*state), new_session);
}

TEST_F(RestoreLockedCompany, ASignInThatChangedMeanwhileStopsBeforeTheTokenIsSwapped)
{
    locked_company();
    earlier_device_accepted();
    sidecar_beside_the_shell();
    // other differs from new_session only in its expiry, and that is enough for the restore to see
    // the sign-in as changed.
    auto other = new_session;
    other.expires_at = "2099-01-01T00:00:01Z";
    // The callback runs when the exchange request is sent, so the current session changes while
    // the restore is in progress.
    http->on_send([&] { set_current_session(*state, other); });
    auto restored = restore();
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), "Prihlásenie sa medzitým zmenilo.");
    EXPECT_EQ(device_token_now(), new_device_token);
    EXPECT_EQ(current_session(*state), other);
    // The sidecar started for the restore must not remain as the current one once the restore
    // stops.
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);
    EXPECT_EQ(locked_record(), to_json(LockedCheckout{Profile{user_id, device_id, company_id}, earlier_next_token}));
}

TEST_F(RestoreLockedCompany, AnAcceptedEarlierDeviceBecomesTheSignedInDevice)
{
    locked_company();
    earlier_device_accepted();
    sidecar_beside_the_shell();
    (void)restore();
    // Whatever opening the company gives, the earlier device is the signed-in
    // one from the swap on: its new token, its binding and its session.
    EXPECT_EQ(device_token_now(), earlier_next_token);
    // The current session now carries the earlier device's access token and no company.
    auto current = current_session(*state);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->token, earlier_device_jwt);
    EXPECT_EQ(current->company_id, std::nullopt);
    // A binding built for the earlier device with its rotated token verifies as true, so the swap
    // also stored the device binding.
    auto bound = verify_device_binding(app, binding_for(user_id, device_id, earlier_next_token));
    ASSERT_TRUE(bound.ok());
    EXPECT_TRUE(*bound);
}

} // namespace
} // namespace tovek::replica
