/*
 * Drives the return from a company's offline replica to the cloud through navigate_online,
 * replica_retry and sync_replica, with the sidecar, windows, keychain and HTTP all faked by
 * ReplicaFlowFixture. Each test opens a replica window bound to a sidecar handle and arranges what
 * the cloud, sidecar, keychain or windows will do. It then checks the answer together with the
 * state left behind: the sidecar's recorded actions, the current sidecar, the pending destination,
 * the last error, the last sync and the stored checkout. settle() is called before checks that
 * depend on work deferred to the event loop. PagePath separately checks how page_path reduces a
 * URL result to its path.
 */
#include "replica/sync.h"

#include "replica/device_binding.h"
#include "replica/replica.h"
#include "replica/replica_keychain.h"
#include "replica_flow_fixture.h"

namespace tovek::replica {
namespace {

using testing_support::flow_owner;

// Fixture for the flow tests. SetUp stores a device token before every test, and the helpers build
// the exact body the sidecar should receive and read back the stored checkout.
class SyncFlow : public testing_support::ReplicaFlowFixture {
protected:
    void SetUp() override { put_device_token(); }

    // Body expected in the sidecar's sync and retry actions: a JSON object whose only field,
    // cloudToken, holds the access token for flow_owner's user and device. Tests compare it as a
    // whole string, so field order and spacing must match exactly.
    std::string sync_body() const { return std::string(R"({"cloudToken":")") + testing_support::access_token(flow_owner.user_id, flow_owner.device_id) + "\"}"; }

    // Reads the checkout under replica_service() and key selected-checkout straight from the fake
    // keychain, bypassing the code under test. It gives nullopt when nothing is stored.
    std::optional<std::string> stored_checkout() { return app.fake_keychain().peek(replica_service(), "selected-checkout"); }
};

// Retry takes the path the replica window showed and drops its query and fragment, so
// /documents/42?tab=2#total becomes the main window's URL cloud_origin + /documents/42. Success
// answers {}, stops the sidecar, clears the pending destination and the last error, and stores
// Checkout{flow_owner, false}.
TEST_F(SyncFlow, RetryFromTheReplicaWindowReturnsOnlineOnThePathItShowed)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar, "/documents/42?tab=2#total");
    cloud_accepts();

    auto answer = replica_retry(app, window);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "{}");
    // Exactly these two actions, in this order: any extra sidecar action fails the test.
    EXPECT_EQ(sidecar_side.actions(), (std::vector<std::string>{"resume {}", "retry " + sync_body()}));

    settle();
    auto main = app.fake_windows().fake("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->spec().url, app.config().cloud_origin + "/documents/42");
    ASSERT_EQ(main->spec().init_scripts.size(), 1u);
    // The main window gets exactly one init script, and that script must carry the company id of
    // the company being returned.
    EXPECT_NE(main->spec().init_scripts[0].find(R"("companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff")"), std::string::npos);
    EXPECT_TRUE(window->closed());
    EXPECT_EQ(current_sidecar(replica()), nullptr);
    EXPECT_FALSE(sidecar_running(*sidecar));
    EXPECT_EQ(pending_destination(), std::nullopt);
    EXPECT_EQ(last_error(), std::nullopt);
    // The last sync pairs the company id with the time the fake cloud reports.
    EXPECT_EQ(last_sync(), std::make_pair(flow_owner.company_id, std::string("2026-12-12T09:00:00Z")));
    EXPECT_EQ(stored_checkout(), to_json(Checkout{flow_owner, false}));
}

// With a main window already open, that window is reloaded rather than a new one created, and the
// path keeps its query (?x=1). Unlike the retry case, the sidecar action here is sync, not retry.
TEST_F(SyncFlow, NavigateOnlineSendsSyncAndOpensTheGivenPageInAnExistingMainWindow)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar, "/invoices");
    auto main = open_main("/login?shell=1");
    cloud_accepts();

    auto answer = navigate_online(app, window, "/documents/7?x=1");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(sidecar_side.actions(), (std::vector<std::string>{"resume {}", "sync " + sync_body()}));
    EXPECT_EQ(main->loads(), (std::vector<std::string>{app.config().cloud_origin + "/documents/7?x=1"}));
    EXPECT_TRUE(window->closed());
}

// Without cloud_accepts the fake cloud is unreachable. The error is recorded as last_error, the
// sidecar is never asked to sync, and the requested path stays as the pending destination.
TEST_F(SyncFlow, AnUnreachableCloudIsRecordedAndTheReplicaWindowStays)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar, "/documents/42");

    auto answer = navigate_online(app, window, "/documents/42");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Pripojenie na server zlyhalo (cloud unreachable).");
    EXPECT_EQ(last_error(), "Pripojenie na server zlyhalo (cloud unreachable).");
    EXPECT_EQ(sidecar_side.actions(), (std::vector<std::string>{"resume {}"}));
    EXPECT_EQ(pending_destination(), "/documents/42");

    settle();
    EXPECT_FALSE(window->closed());
    EXPECT_EQ(app.fake_windows().fake("main"), nullptr);
    EXPECT_EQ(current_sidecar(replica()), sidecar);
    EXPECT_TRUE(sidecar_running(*sidecar));
    EXPECT_EQ(last_sync(), std::nullopt);
}

// The sidecar's 502 detail becomes the answer but is not recorded. A last_error set beforehand is
// cleared, the destination is kept and no sync time is recorded.
TEST_F(SyncFlow, AFailedSyncRequestLeavesNoLastErrorAndKeepsThePageToReturnTo)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    {
        // Seeds an earlier connection error so that the test shows the sync attempt clears it.
        replica().last_error.set("Pripojenie na server zlyhalo (cloud unreachable).");
    }
    sidecar_side.answer("sync", 502, R"({"detail":"Synchronizácia zlyhala: Server nie je dostupný."})");
    cloud_accepts();

    auto answer = navigate_online(app, window, "/documents/9");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Synchronizácia zlyhala: Server nie je dostupný.");
    EXPECT_EQ(last_error(), std::nullopt);
    EXPECT_EQ(pending_destination(), "/documents/9");
    EXPECT_EQ(last_sync(), std::nullopt);
    settle();
    EXPECT_FALSE(window->closed());
    EXPECT_TRUE(sidecar_running(*sidecar));
}

// A window other than the replica window, or a null window, gets the not-open text both before and
// after a replica is opened. None of these calls makes a sidecar action or an HTTP request.
TEST_F(SyncFlow, AnotherWindowOrNoSidecarGetsNotOpenAndNothingIsSent)
{
    auto main = open_main();
    EXPECT_EQ(navigate_online(app, main, "/").error(), "Lokálne účtovníctvo nie je otvorené.");
    EXPECT_EQ(replica_retry(app, main).error(), "Lokálne účtovníctvo nie je otvorené.");

    auto sidecar = sidecar_side.handle();
    open_replica(sidecar);
    EXPECT_EQ(navigate_online(app, main, "/").error(), "Lokálne účtovníctvo nie je otvorené.");
    EXPECT_EQ(navigate_online(app, nullptr, "/").error(), "Lokálne účtovníctvo nie je otvorené.");
    EXPECT_TRUE(sidecar_side.actions().empty());
    EXPECT_TRUE(http->requests().empty());
}

// Each of these paths is refused with the invalid-path text before any sidecar action: one
// starting with //, one without a leading slash, an empty one, and one holding a backslash. None
// of them is kept as the pending destination.
TEST_F(SyncFlow, ABadDestinationIsRefusedBeforeTheSidecarIsAsked)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    for (const char* path : {"//x", "documents", "", "/a\\b"}) {
        auto answer = navigate_online(app, window, path);
        ASSERT_FALSE(answer.ok()) << path;
        EXPECT_EQ(answer.error(), "Neplatná cesta obrazovky.") << path;
    }
    EXPECT_TRUE(sidecar_side.actions().empty());
    EXPECT_EQ(pending_destination(), std::nullopt);
}

// The cloud vouches for the same user but a different device. Navigation stops after resume, with
// no sync action and no last_error.
TEST_F(SyncFlow, AnotherSignedInDeviceIsRefusedBeforeSync)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    cloud_accepts(flow_owner.user_id, "99999999-7777-4888-9999-aaaaaaaaaaaa");

    auto answer = navigate_online(app, window, "/");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Prihlásené je iné zariadenie alebo používateľ.");
    EXPECT_EQ(sidecar_side.actions(), (std::vector<std::string>{"resume {}"}));
    EXPECT_EQ(last_error(), std::nullopt);
}

// Nothing is undone: the time is recorded although the company stays offline.
TEST_F(SyncFlow, ACheckoutThatCannotBeStoredEndsTheSyncAfterItsTimeWasRecorded)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    // The keychain starts refusing set only once the sidecar handles sync, so every write before
    // that still succeeds.
    sidecar_side.on("sync", [this] { app.fake_keychain().fail_operation("set", "locked"); });
    cloud_accepts();

    auto answer = navigate_online(app, window, "/");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Režim synchronizácie sa nepodarilo uložiť: locked");
    EXPECT_EQ(last_sync(), std::make_pair(flow_owner.company_id, std::string("2026-12-12T09:00:00Z")));
    settle();
    EXPECT_FALSE(window->closed());
    EXPECT_EQ(current_sidecar(replica()), sidecar);
    EXPECT_TRUE(sidecar_running(*sidecar));
}

// The main window comes back before anything else goes: when it cannot, the
// answer is the window's failure, and the company stays open offline (its
// sidecar, window and page to return to) although its time is recorded and
// the checkout says online; a later synchronisation completes the return.
TEST_F(SyncFlow, AMainWindowThatDoesNotOpenIsTheAnswerAndLeavesTheCompanyOpenUntilTheNextSync)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    app.fake_windows().fail_open("no display");
    cloud_accepts();

    auto answer = navigate_online(app, window, "/documents/3");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "no display");
    // The replica window must not be closed at the moment the answer arrives, not only after
    // settle.
    EXPECT_FALSE(window->closed_now());
    EXPECT_EQ(current_sidecar(replica()), sidecar);
    EXPECT_TRUE(sidecar_running(*sidecar));
    EXPECT_EQ(pending_destination(), "/documents/3");
    EXPECT_EQ(last_error(), std::nullopt);
    EXPECT_EQ(last_sync(), std::make_pair(flow_owner.company_id, std::string("2026-12-12T09:00:00Z")));
    // Still open offline, so a start before the next synchronisation reopens it offline.
    EXPECT_EQ(stored_checkout(), to_json(Checkout{flow_owner, true}));
    settle();
    EXPECT_FALSE(window->closed());
    EXPECT_EQ(app.fake_windows().fake("main"), nullptr);

    // With window opening allowed again, a direct sync_replica call on the kept path completes the
    // return. The main window opens on /documents/3, the replica window closes, the sidecar stops
    // and the checkout's flag turns false.
    app.fake_windows().fail_open(std::nullopt);
    cloud_accepts();
    ASSERT_TRUE(sync_replica(app, sidecar, "/documents/3", false).ok());
    ASSERT_TRUE(app.fake_windows().fake("main"));
    EXPECT_EQ(app.fake_windows().fake("main")->spec().url, app.config().cloud_origin + "/documents/3");
    EXPECT_TRUE(window->closed_now());
    EXPECT_EQ(current_sidecar(replica()), nullptr);
    EXPECT_FALSE(sidecar_running(*sidecar));
    EXPECT_EQ(pending_destination(), std::nullopt);
    EXPECT_EQ(stored_checkout(), to_json(Checkout{flow_owner, false}));
}

// The answer comes only after the whole return: the main window is open on
// the page, the replica window closed and the sidecar gone, with no work
// left waiting on the event loop.
TEST_F(SyncFlow, NavigateOnlineAnswersOnlyOnceTheMainWindowIsBackAndTheReplicaWindowGone)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar, "/documents/5");
    cloud_accepts();

    ASSERT_TRUE(navigate_online(app, window, "/documents/5").ok());
    auto main = app.fake_windows().fake("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->spec().url, app.config().cloud_origin + "/documents/5");
    // Checked without settle: the main window must already be open and the replica window already
    // closed when navigate_online returns.
    EXPECT_FALSE(main->closed_now());
    EXPECT_TRUE(window->closed_now());
    EXPECT_EQ(current_sidecar(replica()), nullptr);
    EXPECT_FALSE(sidecar_running(*sidecar));
}

// A main window already open is pointed at the page; when it will not load
// it, that is the answer and the company stays offline.
TEST_F(SyncFlow, AMainWindowThatWillNotLoadThePageIsTheAnswer)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    auto main = open_main("/login?shell=1");
    // The already open main window refuses its next load, so the return fails at the load step
    // rather than at opening.
    main->fail_load("load refused");
    cloud_accepts();

    auto answer = navigate_online(app, window, "/documents/6");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "load refused");
    EXPECT_EQ(current_sidecar(replica()), sidecar);
    EXPECT_TRUE(sidecar_running(*sidecar));
    EXPECT_FALSE(window->closed());
}

// A refresh that the cloud rejects leaves the replica before the
// synchronisation fails with its text.
TEST_F(SyncFlow, ADeviceRejectedDuringTheSyncLeavesTheReplicaForTheLoginPage)
{
    // The replicas folder and a verified-device binding in the keychain let the refresh reach the
    // cloud. The queued 401 device_revoked reply makes the cloud reject the device.
    make_replicas_folder();
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    app.fake_keychain().put(replica_service(), "verified-device",
        to_json(binding_for(flow_owner.user_id, flow_owner.device_id, device_token)));
    http->queue(401, R"({"code":"device_revoked"})");

    auto answer = navigate_online(app, window, "/");
    ASSERT_FALSE(answer.ok());
    // The answer is the connection-failure text wrapping the rejection code and its wipeRequested
    // flag.
    EXPECT_EQ(answer.error(), "Pripojenie na server zlyhalo (rejected: device_revoked (wipeRequested: false)).");
    EXPECT_EQ(current_sidecar(replica()), nullptr);
    EXPECT_FALSE(sidecar_running(*sidecar));
    settle();
    EXPECT_TRUE(window->closed());
    auto main = app.fake_windows().fake("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->spec().url, app.config().cloud_origin + "/login?shell=1");
    // Both the verified-device binding and the bundle's device-token entry are removed after the
    // rejection.
    EXPECT_EQ(app.fake_keychain().peek(replica_service(), "verified-device"), std::nullopt);
    EXPECT_EQ(app.fake_keychain().peek(app.config().bundle_id, "device-token"), std::nullopt);
}

// Whatever fails in the return after the sidecar's success keeps the company
// offline, so the sidecar, which closed itself to new documents and pauses
// with that success, is asked to take them again.
enum class ReturnFault { CheckoutNotStored, MainWindowNotOpened, PageNotLoaded };

// name labels the instance, fault picks the arrangement made in arrange, and text is the exact
// error the answer must carry.
struct FailedReturnCase {
    const char* name;
    ReturnFault fault;
    const char* text;
};

// Each case injects one failure that comes after the sidecar's sync succeeds. The test then
// expects a reopen action after sync, with the sidecar still current.
class FailedReturn : public SyncFlow, public ::testing::WithParamInterface<FailedReturnCase> {
protected:
    void arrange(ReturnFault fault)
    {
        switch (fault) {
        case ReturnFault::CheckoutNotStored:
            // Same late keychain failure as in the single test above: set fails only from the sync
            // handler on.
            sidecar_side.on("sync", [this] { app.fake_keychain().fail_operation("set", "locked"); });
            break;
        case ReturnFault::MainWindowNotOpened:
            app.fake_windows().fail_open("no display");
            break;
        case ReturnFault::PageNotLoaded:
            // Opens a main window at the login page whose next load is refused.
            open_main("/login?shell=1")->fail_load("load refused");
            break;
        }
    }
};

TEST_P(FailedReturn, ReopensTheSidecarToNewDocuments)
{
    auto sidecar = sidecar_side.handle();
    auto window = open_replica(sidecar);
    arrange(GetParam().fault);
    cloud_accepts();

    auto answer = navigate_online(app, window, "/");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), GetParam().text);
    // reopen comes right after sync and is the last action; nothing is sent after it.
    EXPECT_EQ(sidecar_side.actions(), (std::vector<std::string>{"resume {}", "sync " + sync_body(), "reopen {}"}));
    EXPECT_EQ(current_sidecar(replica()), sidecar);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedReturn,
    ::testing::Values(FailedReturnCase{"CheckoutNotStored", ReturnFault::CheckoutNotStored, "Režim synchronizácie sa nepodarilo uložiť: locked"},
        FailedReturnCase{"MainWindowNotOpened", ReturnFault::MainWindowNotOpened, "no display"},
        FailedReturnCase{"PageNotLoaded", ReturnFault::PageNotLoaded, "load refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// A url of nullopt stands for a Result holding an error instead of a string.
struct PagePathCase {
    const char* name;
    std::optional<std::string> url;
    const char* path;
};

class PagePath : public ::testing::TestWithParam<PagePathCase> {};

TEST_P(PagePath, IsThePathWithoutQueryAndFragment)
{
    const auto& c = GetParam();
    // A missing url becomes an error Result, so page_path's handling of an unreadable URL is
    // exercised.
    Result<std::string> url = c.url ? Result<std::string>(*c.url) : Result<std::string>(make_error("unreadable"));
    EXPECT_EQ(page_path(url), c.path);
}

// Root and no-path both give /. The path is cut at the first ? or #, so in /a/b#c?d the ? inside
// the fragment goes too and /a/b remains. Percent-encoding is kept as is, and both an error result
// and a string that is not a URL give /.
INSTANTIATE_TEST_SUITE_P(Urls, PagePath,
    ::testing::Values(PagePathCase{"Root", "http://127.0.0.1:5000/", "/"},
        PagePathCase{"NoPath", "http://127.0.0.1:5000", "/"},
        PagePathCase{"QueryAndFragment", "http://127.0.0.1:5000/documents/42?tab=2#x", "/documents/42"},
        PagePathCase{"FragmentOnly", "http://127.0.0.1:5000/a/b#c?d", "/a/b"},
        PagePathCase{"Encoded", "http://127.0.0.1:5000/doc%C3%A1/1", "/doc%C3%A1/1"},
        PagePathCase{"Unreadable", std::nullopt, "/"},
        PagePathCase{"NotAUrl", "not a url", "/"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tovek::replica
