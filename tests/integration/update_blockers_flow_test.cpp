// An update install held back by the offline replica for real: documents the
// real sidecar has not sent yet, and a conflict that the cloud stand-in
// raises when it refuses one of them, as the sidecar's status reports them.
// With nothing held back, the install stops the sidecar before it replaces
// its files.
#include "offline_company.h"

#include "main/updater_links.h"
#include "replica/replica.h"
#include "replica/replica_commands.h"
#include "updater/blockers.h"
#include "updater/install.h"
#include "updater/updater.h"

#include <algorithm>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;

class UpdateHeldBackByTheReplica : public replica::OfflineCompanyFixture {
protected:
    UpdateHeldBackByTheReplica()
    {
        app.manage(std::make_shared<UpdaterState>(true));
        shell::link_updater(app);
        // A downloaded update waits to be installed.
        auto& updater = app.state<UpdaterState>();
        record_update_event(updater, events::CheckStarted{});
        record_update_event(updater, events::Available{"0.3.0", std::nullopt, std::nullopt, std::nullopt});
        record_update_event(updater, events::DownloadStarted{});
        DownloadedUpdate update;
        update.offer.version = "0.3.0";
        update.bytes = "package";
        {
            updater.downloaded_update.set(std::move(update));
        }
        record_update_event(updater, events::DownloadFinished{});
    }

    std::string refusal()
    {
        auto installed = install_update(app, RestartAfterwards::Yes);
        EXPECT_FALSE(installed.ok());
        return installed.ok() ? std::string("installed") : installed.error();
    }

    std::vector<InstallBlocker> blockers() { return install_blockers(install_blocker_state(app, true)); }

    UpdatePhase phase() { return update_status_copy(app.state<UpdaterState>()).phase; }
};

TEST_F(UpdateHeldBackByTheReplica, ByUnsentDocumentsAndByTheConflictTheCloudRaised)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    ASSERT_NO_FATAL_FAILURE(record("OFF-1"));
    EXPECT_EQ(refusal(), "Aktualizácia sa nainštaluje po odoslaní 1 offline dokladu.");
    ASSERT_NO_FATAL_FAILURE(record("OFF-2"));
    EXPECT_EQ(refusal(), "Aktualizácia sa nainštaluje po odoslaní 2 offline dokladov.");

    // The cloud refuses the first one: the push stops there, and the sidecar
    // reports it as the open conflict, behind the documents still unsent.
    cloud.admin_post("/__admin/sync/refuse", {{"number", "OFF-1"}, {"reason", "Číslo dokladu už existuje."}});
    EXPECT_FALSE(replica::navigate_online(app, window, "/").ok());
    EXPECT_EQ(blockers(), (std::vector<InstallBlocker>{{BlockerKind::PendingDocuments, 2}, {BlockerKind::Conflict, std::nullopt}}));
    EXPECT_EQ(refusal(), "Aktualizácia sa nainštaluje po odoslaní 2 offline dokladov.");
    EXPECT_EQ(blocker_text({BlockerKind::Conflict, std::nullopt}), "Aktualizácia sa nainštaluje po vyriešení konfliktu synchronizácie.");

    // Discarding the refused document leaves one to send, and no conflict.
    auto status = json::Value::parse(replica::replica_status(app).value());
    auto discarded = replica::replica_discard(app, window, status.at("conflict").at("seq").get<std::uint64_t>());
    ASSERT_TRUE(discarded.ok()) << discarded.error();
    EXPECT_EQ(blockers(), (std::vector<InstallBlocker>{{BlockerKind::PendingDocuments, 1}}));
    EXPECT_EQ(refusal(), "Aktualizácia sa nainštaluje po odoslaní 1 offline dokladu.");

    // Each refusal left the update ready to install.
    EXPECT_EQ(phase(), UpdatePhase::Ready);
}

TEST_F(UpdateHeldBackByTheReplica, WithNothingUnsentTheSidecarIsStoppedBeforeTheInstall)
{
    ASSERT_NO_FATAL_FAILURE(take_offline("/"));
    ASSERT_TRUE(replica::probe_replica(*sidecar));

    // This application has no installer, so the install itself fails, after
    // the sidecar has gone.
    auto installed = install_update(app, RestartAfterwards::Yes);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Aktualizáciu sa nepodarilo nainštalovať. Skúsime to znova neskôr.");
    EXPECT_FALSE(replica::probe_replica(*sidecar, 500ms));

    // The sidecar went first, then the install ran.
    auto lines = logs.lines();
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    auto stopped = at("INFO tovek_shell::replica offline sidecar stopped for the update (graceful: true)");
    auto installing = at("INFO tovek_shell::updater installing update 0.3.0 (restart afterwards: true)");
    ASSERT_LT(stopped, static_cast<std::ptrdiff_t>(lines.size()));
    ASSERT_LT(installing, static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_LT(stopped, installing);
    EXPECT_EQ(phase(), UpdatePhase::Error);
}

} // namespace
} // namespace tovek::updater
