// The replica commands against the real sidecar and the real cloud stand-in:
// the status the pages see, a conflict the cloud raises and its discard, and
// pausing the replica from its own window.
#include "offline_company.h"

#include "main/permissions.h"
#include "calls/acl.h"
#include "replica/replica.h"
#include "replica/replica_commands.h"

namespace tovek::replica {
namespace {

// The tests use app, cloud, window, sidecar, profile and company from OfflineCompanyFixture; this
// class adds only three read helpers.
class ReplicaCommandsFlow : public OfflineCompanyFixture {
protected:
    // Parses the JSON text that replica_status returns. On an error it records a non-fatal failure
    // and returns a default-constructed value, so the calling test goes on to its own checks.
    json::Value status()
    {
        auto answer = replica_status(app);
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer.ok() ? json::Value::parse(*answer) : json::Value();
    }

    // Reads ReplicaState's pending_destination, the path the shell is to return to once the
    // replica goes back online.
    std::optional<std::string> pending_destination()
    {
        auto& replica = app.state<ReplicaState>();
        return replica.pending_destination.copy();
    }

    // Opens a second window labelled "main" at the cloud origin's root. value() assumes that the
    // open succeeds.
    std::shared_ptr<platform::Window> open_main()
    {
        platform::WindowSpec spec;
        spec.label = "main";
        spec.url = cloud.origin() + "/";
        return app.windows().open(spec).value();
    }
};

// The cloud refuses the first of two recorded documents. Discarding that conflict leaves only the
// second to reach the cloud.
TEST_F(ReplicaCommandsFlow, AConflictRaisedByTheCloudIsShownDiscardedAndTheRestGoesOnline)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/documents/42/edit"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-7"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-8"));
    cloud.admin_post("/__admin/sync/refuse", {{"number", "OFF-7"}, {"reason", "Číslo dokladu už existuje."}});

    // The push stops at the refused document, which becomes the open conflict.
    EXPECT_FALSE(navigate_online(app, window, "/documents/42/edit").ok());
    auto conflicted = status();
    EXPECT_EQ(conflicted.at("state"), "error");
    EXPECT_EQ(conflicted.at("enabled"), true);
    EXPECT_EQ(conflicted.at("port"), sidecar->port);
    EXPECT_EQ(conflicted.at("companyId"), company);
    // Both operations still wait: the refused OFF-7, and OFF-8 queued behind it.
    EXPECT_EQ(conflicted.at("pending"), 2);
    ASSERT_TRUE(conflicted.at("conflict").is_object()) << conflicted.dump();
    EXPECT_EQ(conflicted.at("conflict").at("reason"), "Číslo dokladu už existuje.");
    // replica_discard identifies the operation by this sequence number.
    auto seq = conflicted.at("conflict").at("seq").get<std::uint64_t>();

    auto discarded = replica_discard(app, window, seq);
    ASSERT_TRUE(discarded.ok()) << discarded.error();
    // A successful discard answers with an empty JSON object.
    EXPECT_EQ(*discarded, "{}");
    // The resume asked to return below the document; the return is now the
    // document itself.
    EXPECT_EQ(pending_destination(), "/documents/42");

    auto cleared = status();
    EXPECT_TRUE(cleared.at("conflict").is_null()) << cleared.dump();
    EXPECT_EQ(cleared.at("state"), "syncing");
    // Pending drops from 2 to 1, since only OFF-8 remains.
    EXPECT_EQ(cleared.at("pending"), 1);

    ASSERT_TRUE(navigate_online(app, window, "/documents/42").ok());
    // The cloud now holds its three earlier numbers plus OFF-8. OFF-7 never arrives.
    EXPECT_EQ(numbers_at_the_cloud(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "OFF-8"}));

    // Back online: no sidecar, and the status names the synchronisation.
    auto idle = status();
    EXPECT_EQ(idle.at("state"), "idle");
    // enabled turns false once no sidecar runs, while companyId and lastSyncAt still describe the
    // last synchronisation.
    EXPECT_EQ(idle.at("enabled"), false);
    EXPECT_EQ(idle.at("companyId"), company);
    EXPECT_TRUE(idle.at("lastSyncAt").is_string()) << idle.dump();
}

TEST_F(ReplicaCommandsFlow, DiscardingAnOperationThatNoLongerWaitsGivesTheSidecarsText)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-9"));
    // No operation waits under sequence 999, and the error text is the sidecar's own wording.
    auto answer = replica_discard(app, window, 999);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Operácia č. 999 už nečaká na odoslanie.");
    // The failed discard left the recorded operation in place.
    EXPECT_EQ(status().at("pending"), 1);
}

TEST_F(ReplicaCommandsFlow, DiscardFromTheMainWindowIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-10"));
    // Discard is accepted only from the replica window, so the main window's call changes nothing.
    EXPECT_EQ(replica_discard(app, open_main(), 1).error(), "Lokálne účtovníctvo nie je otvorené.");
    EXPECT_EQ(status().at("pending"), 1);
}

TEST_F(ReplicaCommandsFlow, OfflineFromTheReplicaWindowPausesItsSynchronisation)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    EXPECT_EQ(status().at("state"), "syncing");

    // Going offline from the replica window of the company already open pauses its synchronisation
    // instead of opening it again.
    auto paused = navigate_offline(app, window, "/documents/3", company);
    ASSERT_TRUE(paused.ok()) << paused.error();
    auto after = status();
    EXPECT_EQ(after.at("syncEnabled"), false);
    EXPECT_EQ(after.at("state"), "paused");

    // Any other window asking to go offline is refused while a replica is open, and the running
    // sidecar is left untouched.
    EXPECT_EQ(navigate_offline(app, open_main(), "/", company).error(), "Iná firma už má otvorené lokálne účtovníctvo.");
    EXPECT_TRUE(probe_replica(*sidecar));
}

TEST_F(ReplicaCommandsFlow, AMainWindowPageTakesTheCompanyOfflineAndBothWindowsSeeItsStatus)
{
    // The permission set is registered only when no Acl exists yet, so the main window's page may
    // call navigate_offline.
    if (!app.try_state<calls::Acl>())
        shell::register_permission_set(app, *shell::build_permission_set(cloud.origin()));
    auto main = open_main();
    EXPECT_EQ(status().at("state"), "idle");

    // The query string travels along: the replica window below opens at the same path and query.
    auto answer = navigate_offline(app, main, "/documents/42?tab=1", company);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "{}");

    sidecar = current_sidecar(app.state<ReplicaState>());
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->owner_profile, profile);
    // The answer comes once the replica window exists and the main one is gone.
    window = app.fake_windows().fake(sidecar->window_label);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->spec().url, origin() + "/documents/42?tab=1");
    EXPECT_EQ(app.fake_windows().fake("main"), nullptr);
    // The new replica window's label is granted replica_discard for pages at the origin's root.
    EXPECT_TRUE(app.state<calls::Acl>().allows("replica_discard", sidecar->window_label, origin() + "/", false));

    // Prepared with the cloud's data: the status the page sees.
    auto prepared = status();
    EXPECT_EQ(prepared.at("prepared"), true);
    EXPECT_EQ(prepared.at("enabled"), true);
    EXPECT_EQ(prepared.at("port"), sidecar->port);
    EXPECT_EQ(prepared.at("companyId"), company);
    EXPECT_EQ(prepared.at("pending"), 0);
    EXPECT_EQ(prepared.at("state"), "syncing");
    auto checkout = read_selected_checkout(app);
    ASSERT_TRUE(checkout.ok() && checkout->has_value());
    EXPECT_TRUE((*checkout)->offline);

    // A second opening while the company is open is refused.
    EXPECT_EQ(navigate_offline(app, nullptr, "/", company).error(), "Iná firma už má otvorené lokálne účtovníctvo.");
}

TEST_F(ReplicaCommandsFlow, TakingACompanyOfflineWithoutTheCloudStartsNoSidecar)
{
    auto main = open_main();
    // With the cloud stopped, the first opening cannot prepare the replica. Neither a sidecar nor
    // a database file is left behind.
    cloud.stop();
    EXPECT_EQ(navigate_offline(app, main, "/documents/42", company).error(),
        "Pre prvé otvorenie firmy treba pripojenie k serveru (cloud unreachable).");
    EXPECT_EQ(current_sidecar(app.state<ReplicaState>()), nullptr);
    EXPECT_FALSE(std::filesystem::exists(*replica_db_path(app, profile)));
}

} // namespace
} // namespace tovek::replica
