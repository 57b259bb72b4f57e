// The install flow of a shell whose build carries a test key, against the
// real cloud stand-in's update endpoint (the re-validation before an install),
// the real tovek-replica (its count of unsent documents) and a save panel
// that the test keeps open.
#include "cloud_standin.h"

#include "bridge/file_commands.h"
#include "common/config.h"
#include "main/dispatcher.h"
#include "main/startup.h"
#include "prefs/prefs.h"
#include "replica/loopback.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "session/http_client.h"
#include "session/session.h"
#include "support/fake_platform.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"
#include "updater/install.h"
#include "updater/loop.h"
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;
using testing::CloudStandin;
using testing::LogCapture;
using testing::MinisignTool;
using testing::TempDir;

// These ids are passed to start_replica_sidecar and, field by field, in the sidecar's open
// request.
const replica::Profile owner{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa",
    "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};

// This is what update_install returns when the install step itself fails; here it fails because
// the test packages are not archives.
constexpr const char* install_failed_text = "Aktualizáciu sa nepodarilo nainštalovať. Skúsime to znova neskôr.";

class UpdateInstallAgainstStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(signing.ok());
        for (const char* version : {"0.3.0", "0.3.1"}) {
            auto package = folder.path() / (std::string("tovek-shell-") + version + ".tar.gz");
            testing::write_file(package, std::string("package of ") + version);
            // Each version is signed with its own file name and version in the trusted comment, so
            // neither package can pass as the other.
            signatures[version] = signing.sign(package, std::string("timestamp:1765530000\tfile:tovek-shell-") + version + ".tar.gz\tversion:" + version);
            ASSERT_FALSE(signatures[version].empty());
        }
        auto c = build_time_config();
        c.cloud_origin = cloud.origin();
        c.download_origin = cloud.origin();
        c.updater_pubkey = signing.public_key();
        // With no standby key, only packages signed by the test's key verify.
        c.updater_standby_pubkey = "";
        app.emplace(c);
        // An installed shell (one outside an installed tree cannot update
        // itself), its sidecar beside it as the installed tree has it.
        auto app_dir = folder.path() / "prefix" / "lib" / "tovek-shell";
        std::filesystem::create_directories(app_dir);
        // The symlink runs the freshly built tovek-replica from the path where the shell looks for
        // its sidecar.
        std::filesystem::create_symlink(std::filesystem::path(TOVEK_REPLICA_BIN_DIR) / "tovek-replica", app_dir / "tovek-replica");
        app->mutable_paths().executable = app_dir / "tovek-shell";
        app->mutable_paths().resource_dir = std::filesystem::path(TOVEK_REPLICA_BIN_DIR);
        shell::register_shell_state(*app, std::make_shared<const shell::ShellContext>());
        app->manage(std::make_shared<session::SessionState>(session::make_http_client(session::cloud_client_options(app->config().version))));
        // A minimum of 0.2.0 is below the running 0.2.1, so the update is not mandatory.
        cloud.behave({{"health", {{"minShellVersion", "0.2.0"}}}});
    }

    void publish(const std::string& version)
    {
        auto name = "tovek-shell-" + version + ".tar.gz";
        // No size is announced, so the length is taken as the package arrives.
        nlohmann::json answer = {{"version", version},
            {"platforms", {{"linux-x86_64", {{"url", cloud.origin() + "/shell-latest/packages/" + name}, {"signature", signatures[version]}}}}}};
        cloud.admin_post("/__admin/update", {{"answer", answer}, {"packages", {{name, (folder.path() / name).string()}}}});
    }

    // A pass of the update loop downloads 0.3.0 and keeps it ready.
    void download()
    {
        publish("0.3.0");
        // The stop token is empty, so the pass runs to the end.
        ASSERT_EQ(run_update_pass(*app, {}), PassOutcome::Normal);
        ASSERT_EQ(update_status_copy(state()).phase, UpdatePhase::Ready);
    }

    UpdaterState& state() { return app->state<UpdaterState>(); }

    int endpoint_checks() { return cloud.admin_get("/__admin/update-state").value("checks", -1); }

    TempDir folder;
    MinisignTool signing{folder.path(), "signing"};
    std::map<std::string, std::string> signatures;
    CloudStandin cloud;
    std::optional<testing::FakeApp> app;
};

TEST_F(UpdateInstallAgainstStandin, IsHeldBackWhileDocumentsAreUnsentAndWhileASavePanelIsOpen)
{
    ASSERT_NO_FATAL_FAILURE(download());

    // The offline replica holds documents that have not reached the cloud.
    auto started = replica::start_replica_sidecar(*app, owner);
    ASSERT_TRUE(started.ok()) << started.error();
    auto sidecar = *started;
    // Registering it as current is how update_install learns the count of unsent documents.
    replica::set_current_sidecar(app->state<replica::ReplicaState>(), sidecar);
    auto opened = replica::replica_request(*sidecar, "open",
        json::Value{{"companyId", owner.company_id}, {"deviceId", owner.device_id}, {"userId", owner.user_id}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    // The open answer's token is sent as a bearer token on each document post.
    auto token = opened->at("token").get<std::string>();
    httplib::Client pages("127.0.0.1", sidecar->port);
    auto record = [&](const std::string& number) {
        nlohmann::json document = {{"kind", "invoice"}, {"number", number}, {"issueDate", "2026-12-01"}, {"partner", "Štúdio Ďatelina s.r.o."},
            {"totalCents", 12345}, {"currency", "EUR"}, {"note", "zaznamenané offline"}};
        auto res = pages.Post("/api/local/documents", {{"Authorization", "Bearer " + token}}, document.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 201);
    };

    ASSERT_NO_FATAL_FAILURE(record("OFF-1"));
    auto refused = update_install(*app);
    ASSERT_FALSE(refused.ok());
    // One document and two documents give differently worded refusals, so both counts are checked.
    EXPECT_EQ(refused.error(), "Aktualizácia sa nainštaluje po odoslaní 1 offline dokladu.");
    ASSERT_NO_FATAL_FAILURE(record("OFF-2"));
    refused = update_install(*app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Aktualizácia sa nainštaluje po odoslaní 2 offline dokladov.");
    auto snapshot = update_status(*app);
    ASSERT_TRUE(snapshot.ok());
    EXPECT_NE(snapshot->find(R"("phase":"ready")"), std::string::npos) << *snapshot;
    // The status JSON still shows the phase as ready and lists the blocker with its count.
    EXPECT_NE(snapshot->find(R"("blockers":[{"kind":"pendingDocuments","count":2}])"), std::string::npos) << *snapshot;

    // A sidecar that stopped answering counts as a running synchronisation.
    ASSERT_TRUE(replica::stop_sidecar_blocking(sidecar, 15s));
    refused = update_install(*app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Aktualizácia sa nainštaluje po dokončení synchronizácie.");
    // The sidecar is cleared so that only the save panel holds the install back below.
    replica::set_current_sidecar(app->state<replica::ReplicaState>(), nullptr);

    // The user is choosing where to save a document.
    auto saving = std::async(std::launch::async,
        [&] { return bridge::save_file(*app, shell::save_folder_in(*app, app->state<prefs::PrefsState>()), "faktura.txt", "text/plain", platform::PayloadText(std::string("YQ=="))); });
    // This waits until the panel is open, so the busy blocker is in place before the install is
    // tried.
    ASSERT_TRUE(app->fake_dialogs().wait_for_open_panels(1));
    refused = update_install(*app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Aktualizácia sa nainštaluje po dokončení ukladania alebo tlače.");
    snapshot = update_status(*app);
    EXPECT_NE(snapshot->find(R"("blockers":[{"kind":"busy","count":1}])"), std::string::npos) << *snapshot;
    // Answering with nothing cancels the save, which save_file still reports as ok.
    app->fake_dialogs().answer_save_panel(std::nullopt);
    ASSERT_EQ(saving.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(saving.get().ok());

    // Nothing holds it back now: only the refusals above never asked the endpoint.
    EXPECT_EQ(update_status_copy(state()).phase, UpdatePhase::Ready);
    // Only this call gets past every blocker to the endpoint's re-validation, which adds exactly
    // one check.
    int checks_before = endpoint_checks();
    auto installed = update_install(*app);
    EXPECT_EQ(endpoint_checks(), checks_before + 1);
    ASSERT_FALSE(installed.ok()); // the test's package is no archive
    EXPECT_EQ(installed.error(), install_failed_text);
}

TEST_F(UpdateInstallAgainstStandin, ReValidatesTheDownloadedVersionWithTheEndpoint)
{
    ASSERT_NO_FATAL_FAILURE(download());
    auto seen = cloud.admin_get("/__admin/update-state");
    publish("0.3.1");
    LogCapture log;
    auto refused = update_install(*app);
    ASSERT_FALSE(refused.ok());
    // 0.3.1 now replaces 0.3.0 at the endpoint, so the downloaded 0.3.0 is refused and the phase
    // drops back to idle.
    EXPECT_EQ(refused.error(), "Táto aktualizácia už nie je aktuálna. Skontrolujeme, či je dostupná novšia.");
    EXPECT_EQ(update_status_copy(state()).phase, UpdatePhase::Idle);
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater the downloaded update is no longer offered; it will not be installed"));
    // The re-validation check still sends the running version.
    EXPECT_EQ(cloud.admin_get("/__admin/update-state")["lastCheckHeaders"]["X-Tovek-Shell-Version"], "0.2.1");

    // The next pass finds the newer one and downloads it.
    ASSERT_EQ(run_update_pass(*app, {}), PassOutcome::Normal);
    auto status = update_status_copy(state());
    EXPECT_EQ(status.phase, UpdatePhase::Ready);
    EXPECT_EQ(status.available_version, "0.3.1");
}

TEST_F(UpdateInstallAgainstStandin, AnEndpointThatFailsStopsOnlyTheInstallOnQuit)
{
    ASSERT_NO_FATAL_FAILURE(download());
    // From here on, every endpoint answer fails with status 500.
    cloud.admin_post("/__admin/update", {{"status", 500}});
    LogCapture log;
    install_on_quit(*app);
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater the update endpoint did not answer; the install on quit waits for a confirmed offer"));
    // The skipped install does not stop the quit: the exit is still requested with code 0, and the
    // update stays ready.
    EXPECT_EQ(app->exit_requests(), std::vector<int>{0});
    EXPECT_EQ(update_status_copy(state()).phase, UpdatePhase::Ready);

    // An install asked for explicitly goes on past the failing endpoint to the install step, which
    // then fails on the non-archive package.
    auto installed = update_install(*app);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), install_failed_text);
    EXPECT_TRUE(log.contains("INFO tovek_shell::updater installing update 0.3.0 (restart afterwards: true)"));
}

} // namespace
} // namespace tovek::updater
