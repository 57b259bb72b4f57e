/*
 * Tests the shell's offline start, in which start_replica reads the stored replica database, the
 * keychain checkout, the device token and the device binding to decide whether to start the
 * sidecar and open the company in a replica window. It answers true when the company opens, false
 * when the shell should start online, or an error text. The fixture puts the shell's executable
 * beside a test sidecar program that FAKE_REPLICA_ environment variables steer, and the tests read
 * its record and opened files back. Each test arranges only the stored records it needs through
 * the helpers, then checks the answer, the stored checkout, the sidecar state and the windows. A
 * derived fixture runs the whole setup on the loop thread with stubbed steps and records which
 * steps ran.
 */
#include "replica/replica.h"

#include "main/permissions.h"
#include "main/session_replica.h"
#include "main/setup.h"
#include "replica/device_binding.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "replica/sidecar_fixture.h"
#include "session/device_token_store.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tovek::replica {
namespace {

using testing::FakeApp;
using testing_support::test_profile;

// The token that store_token writes and that bind uses by default, so a plain bind() matches the
// stored token.
constexpr const char* device_token = "tvd_offlinestart0000000000000000000000000";

// Every request fails with no answer, so setup behaves as if the cloud cannot be reached.
class NoCloud final : public session::HttpClient {
public:
    session::HttpResult send(const session::HttpRequest&) override { return session::HttpError::no_answer("offline"); }
};

// The shell's state as setup leaves it before the offline start, with the
// stand-in sidecar beside the shell's executable. Each test arranges the
// stored records it needs.
class OfflineStartTest : public ::testing::Test {
protected:
    // The executable path decides where the sidecar program is found. Clearing FAKE_REPLICA_STATUS
    // leaves the sidecar's default status answer, which the tests that do not call status_answer
    // expect to keep the company open. The record and opened files exist only once the sidecar has
    // started and has opened the company.
    explicit OfflineStartTest(testing::LoopMode mode = testing::LoopMode::Thread)
        : app(mode)
    {
        app.mutable_paths().executable = std::filesystem::path(TOVEK_FAKE_REPLICA_DIR) / "tovek-shell";
        app.mutable_paths().resource_dir = app.root() / "resources";
        std::filesystem::create_directories(app.root() / "resources" / "replica");
        ::setenv("FAKE_REPLICA_MODE", "serve", 1);
        ::setenv("FAKE_REPLICA_RECORD", (app.root() / "record.txt").c_str(), 1);
        ::unsetenv("FAKE_REPLICA_STATUS");
        ::setenv("FAKE_REPLICA_OPENED", (app.root() / "opened").c_str(), 1);
        app.manage(std::make_shared<ReplicaState>());
        shell::link_session_and_replica(app);
        shell::register_permission_set(app, *shell::build_permission_set(app.config().cloud_origin));
    }

    // Environment variables are process-wide, so they are cleared here to keep a mode or status
    // from reaching later tests.
    ~OfflineStartTest() override
    {
        ::unsetenv("FAKE_REPLICA_MODE");
        ::unsetenv("FAKE_REPLICA_RECORD");
        ::unsetenv("FAKE_REPLICA_STATUS");
        ::unsetenv("FAKE_REPLICA_OPENED");
    }

    // The folders, the database and the device key that a company taken
    // offline here leaves.
    bool make_replicas_dir()
    {
        // Both the database path and the keychain entry come from test_profile; if either cannot
        // be derived, nothing is created and the helper returns false.
        auto database = replica_db_path(app, test_profile);
        auto key = replica_keychain_entry(app, device_key_account(test_profile.user_id, test_profile.device_id));
        if (!database.ok() || !key.ok())
            return false;
        std::filesystem::create_directories(database->parent_path());
        // An empty file is enough for the database to count as present; the device key is 64
        // characters.
        testing::write_file(*database, "");
        app.fake_keychain().put(key->service, key->account, std::string(64, 'a'));
        return std::filesystem::exists(*database);
    }
    // The ASSERT inside a void helper ends only the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    void store_checkout(bool offline) { ASSERT_TRUE(store_selected_checkout_blocking(app, test_profile, offline).ok()); }
    void store_token() { ASSERT_TRUE(session::store_device_token(app, device_token).ok()); }
    void bind(std::string_view token = device_token)
    {
        // Binding with a token other than device_token gives a binding that does not match the
        // stored token.
        ASSERT_TRUE(store_device_binding(app, binding_for(test_profile.user_id, test_profile.device_id, token)).ok());
    }
    // Everything an offline start needs.
    void arrange_offline_company()
    {
        ASSERT_TRUE(make_replicas_dir());
        ASSERT_NO_FATAL_FAILURE(store_checkout(true));
        ASSERT_NO_FATAL_FAILURE(store_token());
        ASSERT_NO_FATAL_FAILURE(bind());
    }
    // Sets the body the sidecar returns when asked for its status, until the destructor clears it.
    static void status_answer(const char* body) { ::setenv("FAKE_REPLICA_STATUS", body, 1); }

    bool sidecar_was_started() const { return std::filesystem::exists(app.root() / "record.txt"); }
    bool company_was_opened() const { return std::filesystem::exists(app.root() / "opened"); }
    std::shared_ptr<testing::FakeWindow> replica_window()
    {
        // Returns the first window whose label begins with "replica-", or null when there is none.
        for (auto& window : app.windows().all()) {
            if (window->label().starts_with("replica-"))
                return app.fake_windows().fake(window->label());
        }
        return nullptr;
    }
    std::optional<Checkout> stored_checkout()
    {
        // A read error is recorded as a test failure, and nullopt is returned so that comparisons
        // fail instead of dereferencing an error.
        auto checkout = read_selected_checkout(app);
        EXPECT_TRUE(checkout.ok());
        return checkout.ok() ? *checkout : std::nullopt;
    }

    FakeApp app;
};

// No replicas folder exists here, and every keychain call fails, yet the start succeeds with
// false, so the keychain was not read.
TEST_F(OfflineStartTest, WithoutAReplicasFolderStartsOnlineWithoutAskingTheKeychain)
{
    app.fake_keychain().fail_all("locked");
    auto started = start_replica(app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_FALSE(*started);
}

// A replicas folder without any company's database (a first start that
// failed leaves one): no company was left offline here, so the keychain,
// locked or missing, is not asked, and nothing about offline work fails.
TEST_F(OfflineStartTest, WithoutACompanyDatabaseStartsOnlineWithoutAskingTheKeychain)
{
    // Layout is app_data/replicas/<device account>/<company id>; the only file is a leftover
    // ".replica.db.new-1", which does not count as the company's database.
    auto device_folder = *app.paths().app_data_dir / "replicas" / device_key_account(test_profile.user_id, test_profile.device_id);
    std::filesystem::create_directories(device_folder / test_profile.company_id);
    testing::write_file(device_folder / test_profile.company_id / ".replica.db.new-1", "");
    app.fake_keychain().fail_all("locked");
    auto started = start_replica(app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_FALSE(*started);
}

TEST_F(OfflineStartTest, StartsOnlineWithoutAnOfflineCheckoutAndStartsNoSidecar)
{
    ASSERT_TRUE(make_replicas_dir());
    ASSERT_NO_FATAL_FAILURE(store_token());
    ASSERT_NO_FATAL_FAILURE(bind());
    // Two passes: first with no checkout stored at all, then with a checkout stored as online;
    // both must start online.
    for (std::optional<bool> offline : {std::optional<bool>{}, std::optional<bool>{false}}) {
        if (offline) {
            ASSERT_NO_FATAL_FAILURE(store_checkout(*offline));
        }
        auto started = start_replica(app);
        ASSERT_TRUE(started.ok()) << started.error();
        EXPECT_FALSE(*started);
    }
    EXPECT_FALSE(sidecar_was_started());
}

TEST_F(OfflineStartTest, StartsOnlineWithoutADeviceToken)
{
    ASSERT_TRUE(make_replicas_dir());
    ASSERT_NO_FATAL_FAILURE(store_checkout(true));
    ASSERT_NO_FATAL_FAILURE(bind());
    auto started = start_replica(app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_FALSE(*started);
    EXPECT_FALSE(sidecar_was_started());
}

TEST_F(OfflineStartTest, StartsOnlineWhenTheBindingDoesNotMatchTheDeviceToken)
{
    ASSERT_TRUE(make_replicas_dir());
    ASSERT_NO_FATAL_FAILURE(store_checkout(true));
    ASSERT_NO_FATAL_FAILURE(store_token());
    // A token other than the stored one, so the binding does not match.
    ASSERT_NO_FATAL_FAILURE(bind("tvd_another0000000000000000000000000000000"));
    auto started = start_replica(app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_FALSE(*started);
    EXPECT_FALSE(sidecar_was_started());
    // The mismatch starts online but leaves the stored offline checkout as it was.
    EXPECT_EQ(stored_checkout(), (Checkout{test_profile, true}));
}

TEST_F(OfflineStartTest, AnUnreadableCheckoutIsForgottenAndTheShellStartsOnline)
{
    ASSERT_TRUE(make_replicas_dir());
    // Raw text that cannot be parsed, stored under the checkout account.
    app.fake_keychain().put(replica_service(app.config().bundle_id), selected_checkout_account, "{not json");
    auto started = start_replica(app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_FALSE(*started);
    EXPECT_FALSE(sidecar_was_started());
    // The unreadable entry has been deleted from the keychain.
    EXPECT_FALSE(app.fake_keychain().peek(replica_service(app.config().bundle_id), selected_checkout_account).has_value());
}

TEST_F(OfflineStartTest, AKeychainFailureEndsTheStartWithItsText)
{
    ASSERT_TRUE(make_replicas_dir());
    app.fake_keychain().fail_all("locked");
    auto started = start_replica(app);
    ASSERT_FALSE(started.ok());
    // The keychain's own failure text follows a fixed prefix in the answer.
    EXPECT_EQ(started.error(), "Kľúčenka nie je dostupná: locked");
    EXPECT_FALSE(sidecar_was_started());
}

TEST_F(OfflineStartTest, OpensTheCompanyInTheReplicaWindowAtItsRoot)
{
    ASSERT_NO_FATAL_FAILURE(arrange_offline_company());
    auto started = start_replica(app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(*started);

    auto window = replica_window();
    ASSERT_TRUE(window);
    auto sidecar = current_sidecar(app.state<ReplicaState>());
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(window->label(), sidecar->window_label);
    // The window loads the loopback address on the sidecar's announced port, at the root path.
    EXPECT_EQ(window->spec().url, "http://127.0.0.1:" + std::to_string(sidecar->port) + "/");
    EXPECT_EQ(stored_checkout(), (Checkout{test_profile, true}));
}

// The keyring reads, the sidecar's start and its opening of the company
// overlap the start of the next window's engine instead of coming before or
// after it; nothing is shown meanwhile.
TEST_F(OfflineStartTest, TheNextWindowsEngineStartsWhileTheSidecarStartsAndOpensTheCompany)
{
    ASSERT_NO_FATAL_FAILURE(arrange_offline_company());
    std::atomic<bool> overlapped = false;
    std::atomic<std::size_t> windows_meanwhile = 0;
    // The hook runs while the engine is prewarmed; it counts the windows open at that moment and
    // waits, for a bounded time, until both the record and opened files exist. overlapped is true
    // only if both appeared while the prewarm was still running.
    app.fake_windows().on_prewarm([&] {
        windows_meanwhile = app.windows().all().size();
        overlapped = testing::wait_until([&] { return sidecar_was_started() && company_was_opened(); });
    });
    auto started = start_replica(app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(*started);
    // Exactly one prewarm happens for the start.
    EXPECT_EQ(app.fake_windows().prewarm_count(), 1);
    EXPECT_TRUE(overlapped) << "the sidecar started and opened the company while the engine was being started";
    EXPECT_EQ(windows_meanwhile, 0u);
    EXPECT_TRUE(replica_window());
}

// The checkout was read marked offline a moment before; writing it again
// would only delay the window by a keychain write.
TEST_F(OfflineStartTest, OpensTheCompanyWithoutWritingTheCheckoutAgain)
{
    ASSERT_NO_FATAL_FAILURE(arrange_offline_company());
    // Any write to the checkout account fails, so a successful start shows that the checkout was
    // not written again.
    app.fake_keychain().fail_writes_to(std::string(selected_checkout_account), "the checkout was written");
    auto started = start_replica(app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(*started);
    EXPECT_TRUE(replica_window());
    EXPECT_EQ(stored_checkout(), (Checkout{test_profile, true}));
}

TEST_F(OfflineStartTest, ACompanyWithNothingToWorkOnGoesBackOnline)
{
    ASSERT_NO_FATAL_FAILURE(arrange_offline_company());
    // This exact answer (not prepared, 0 pending, sync enabled, no conflict) makes the start go
    // online: the sidecar ran, the checkout becomes online, and no sidecar or window is left.
    status_answer(R"({"prepared":false,"pending":0,"syncEnabled":true,"conflict":null})");
    auto started = start_replica(app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_FALSE(*started);
    EXPECT_TRUE(sidecar_was_started());
    EXPECT_EQ(stored_checkout(), (Checkout{test_profile, false}));
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);
    EXPECT_EQ(replica_window(), nullptr);
}

struct StatusCase {
    std::string name;
    std::string status;
};

// Each case differs from the exact online answer in one way, such as a type, a missing field or a
// value, and each must still open the company.
class OfflineStartStatus : public OfflineStartTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(OfflineStartStatus, AnythingButTheExactOnlineAnswerOpensTheCompany)
{
    ASSERT_NO_FATAL_FAILURE(arrange_offline_company());
    status_answer(GetParam().status.c_str());
    auto started = start_replica(app);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(*started);
    EXPECT_TRUE(replica_window());
    EXPECT_EQ(stored_checkout(), (Checkout{test_profile, true}));
}

// The case name becomes the suffix of the generated test name.
INSTANTIATE_TEST_SUITE_P(Answers, OfflineStartStatus,
    ::testing::Values(StatusCase{"PendingAsFraction", R"({"prepared":false,"pending":0.0,"syncEnabled":true})"},
        StatusCase{"PendingAbsent", R"({"prepared":false,"syncEnabled":true})"},
        StatusCase{"PreparedAbsent", R"({"pending":0,"syncEnabled":true})"},
        StatusCase{"SyncDisabled", R"({"prepared":false,"pending":0,"syncEnabled":false})"},
        StatusCase{"SomethingPending", R"({"prepared":false,"pending":3,"syncEnabled":true})"},
        StatusCase{"PreparedAsText", R"({"prepared":"false","pending":0,"syncEnabled":true})"},
        StatusCase{"NotAnObject", R"([false,0,true])"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_F(OfflineStartTest, ASidecarThatDoesNotStartLeavesTheCheckoutOfflineForTheNextLaunch)
{
    ASSERT_NO_FATAL_FAILURE(arrange_offline_company());
    ::setenv("FAKE_REPLICA_MODE", "exit-early", 1);
    auto started = start_replica(app);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Lokálne účtovníctvo neoznámilo port.");
    EXPECT_EQ(stored_checkout(), (Checkout{test_profile, true}));
    EXPECT_EQ(replica_window(), nullptr);
}

TEST_F(OfflineStartTest, AFailedOpeningEndsTheStartWithItsText)
{
    ASSERT_NO_FATAL_FAILURE(arrange_offline_company());
    // Every window opening fails with this text, which becomes the answer, and the sidecar is
    // dropped.
    app.fake_windows().fail_open("no display");
    auto started = start_replica(app);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "no display");
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);
}

// Setup runs on the event-loop thread and drives the offline start to the
// end there; opening the company must not wait for that same thread.
class OfflineStartInSetupTest : public OfflineStartTest {
protected:
    // The loop runs on its own thread; setup is run on it, and the offline opening must not wait
    // for that thread.
    OfflineStartInSetupTest() : OfflineStartTest(testing::LoopMode::Thread) {}

    shell::SetupSteps steps()
    {
        // Real setup steps, except that the cloud client is NoCloud and every other step only
        // records its name; the refresh answers Unreachable.
        auto steps = shell::SetupSteps::real();
        steps.make_cloud_client = [](platform::App&) { return std::make_shared<NoCloud>(); };
        steps.refresh_device_session = [this](platform::App&, std::stop_token) -> session::RefreshOutcome {
            record("refresh");
            return session::RefreshError{session::RefreshError::Unreachable{}};
        };
        steps.open_main_window = [this](platform::App&, const std::string& url, const std::optional<session::Session>&) -> Result<void> {
            record("open_main_window " + url);
            return {};
        };
        steps.schedule_session_refresh = [this](platform::App&, std::stop_token) { record("schedule_session_refresh"); };
        steps.supervise_replica = [this](platform::App&, std::stop_token) { record("supervise_replica"); };
        steps.run_updater = [this](platform::App&, std::stop_token) { record("run_updater"); };
        return steps;
    }

    Result<void> run_setup_on_loop()
    {
        std::optional<Result<void>> result;
        auto setup_steps = steps();
        // If the loop never runs the callable, result stays empty and an error is returned
        // instead.
        app.run_on_loop([&] { result.emplace(shell::run_setup(app, setup_steps)); });
        return result ? std::move(*result) : Result<void>(make_error("the loop did not run setup"));
    }

    void record(std::string step)
    {
        std::lock_guard lock(mutex);
        taken.push_back(std::move(step));
    }
    std::vector<std::string> taken_steps()
    {
        // All tasks are stopped first so that background steps have finished recording; the list
        // is sorted because their order varies.
        app.tasks().stop_all();
        std::lock_guard lock(mutex);
        auto sorted = taken;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    // Guards taken, since steps record from task threads as well as from the loop.
    std::mutex mutex;
    std::vector<std::string> taken;
};

TEST_F(OfflineStartInSetupTest, TheCompanyOpensFromSetupOnTheLoopThread)
{
    ASSERT_NO_FATAL_FAILURE(arrange_offline_company());
    auto result = run_setup_on_loop();
    ASSERT_TRUE(result.ok()) << result.error();

    EXPECT_TRUE(replica_window());
    EXPECT_EQ(app.windows().find("main"), nullptr);
    // With the company open offline, neither open_main_window nor the session refresh runs.
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"run_updater", "schedule_session_refresh", "supervise_replica"}));
    EXPECT_TRUE(app.fake_dialogs().messages().empty());
    EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
}

TEST_F(OfflineStartInSetupTest, AFailedStartShowsTheDialogAndGoesOnOnline)
{
    ASSERT_NO_FATAL_FAILURE(arrange_offline_company());
    ::setenv("FAKE_REPLICA_MODE", "exit-early", 1);
    testing::LogCapture log;
    auto result = run_setup_on_loop();
    ASSERT_TRUE(result.ok()) << result.error();

    auto messages = app.fake_dialogs().messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Offline účtovníctvo");
    EXPECT_TRUE(messages[0].message.starts_with("Lokálne účtovníctvo sa nepodarilo otvoriť. "));
    EXPECT_TRUE(log.contains("WARN tovek_shell::launcher checkout unavailable: "));
    EXPECT_EQ(replica_window(), nullptr);
    // Sorted order: going online opens the main window at the cloud origin's root and refreshes
    // the session, alongside the background steps.
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"open_main_window " + app.config().cloud_origin + "/", "refresh", "run_updater",
                                 "schedule_session_refresh", "supervise_replica"}));
    EXPECT_EQ(app.loop_faults(), std::vector<std::string>{});
}

} // namespace
} // namespace tovek::replica
