// The update loop of a shell whose build carries a test key, against the real
// cloud stand-in (health and update endpoint), real packages signed by the
// minisign tool, and the real libcurl facility.
#include "cloud_standin.h"

#include "common/config.h"
#include "main/config_record.h"
#include "main/startup.h"
#include "prefs/prefs.h"
#include "session/http_client.h"
#include "session/session.h"
#include "support/fake_platform.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"
#include "updater/loop.h"

#include <gtest/gtest.h>

namespace tovek::updater {
namespace {

using testing::CloudStandin;
using testing::MinisignTool;
using testing::TempDir;

ShellConfig built_with(const std::string& origin, const std::string& active, const std::string& standby)
{
    auto c = build_time_config();
    c.cloud_origin = origin;
    c.download_origin = origin;
    c.updater_pubkey = active;
    c.updater_standby_pubkey = standby;
    return c;
}

class UpdateLoopAgainstStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both key pairs must exist; other serves as a key that did not sign the package.
        ASSERT_TRUE(signing.ok() && other.ok());
        package = folder / "tovek-shell-0.3.0.tar.gz";
        std::filesystem::create_directories(folder / "tree" / "bin");
        testing::write_file(folder / "tree" / "bin" / "tovek-shell", std::string(200 * 1024, 'x'));
        // SetUp stops if tar exits non-zero.
        ASSERT_EQ(std::system(("tar -C '" + (folder / "tree").string() + "' -czf '" + package.string() + "' .").c_str()), 0);
        signature = signing.sign(package, "timestamp:1765530000\tfile:tovek-shell-0.3.0.tar.gz\tversion:0.3.0");
        ASSERT_FALSE(signature.empty());
    }

    // Starts the shell's state as start-up does for a build with these keys.
    void start_shell(const std::string& active, const std::string& standby)
    {
        // emplace replaces any earlier app, so one test can start several shells with different
        // keys.
        app.emplace(built_with(cloud.origin(), active, standby));
        // An installed shell: one outside an installed tree cannot update itself.
        auto app_dir = folder.path() / "prefix" / "lib" / "tovek-shell";
        std::filesystem::create_directories(app_dir);
        app->mutable_paths().executable = app_dir / "tovek-shell";
        shell::register_shell_state(*app, std::make_shared<const shell::ShellContext>());
        app->manage(std::make_shared<session::SessionState>(session::make_http_client(session::cloud_client_options(app->config().version))));
    }

    // A null rollout or download leaves that field out of the answer or of the admin request.
    void publish(const nlohmann::json& rollout = nullptr, const nlohmann::json& download = nullptr)
    {
        nlohmann::json answer = {
            {"version", "0.3.0"},
            {"notes", "Opravy"},
            {"pubDate", "2026-12-01T08:00:00Z"},
            {"platforms",
                {{"linux-x86_64",
                    {{"url", cloud.origin() + "/shell-latest/packages/tovek-shell-0.3.0.tar.gz"}, {"signature", signature},
                        {"size", std::filesystem::file_size(package)}}}}},
        };
        if (!rollout.is_null())
            answer["rollout"] = rollout;
        nlohmann::json update = {{"answer", answer}, {"packages", {{"tovek-shell-0.3.0.tar.gz", package.string()}}}};
        if (!download.is_null())
            update["download"] = download;
        cloud.admin_post("/__admin/update", update);
    }

    UpdaterState& state() { return app->state<UpdaterState>(); }

    TempDir folder;
    MinisignTool signing{folder.path(), "signing"};
    MinisignTool other{folder.path(), "other"};
    CloudStandin cloud;
    std::filesystem::path package;
    std::string signature;
    std::optional<testing::FakeApp> app;
};

TEST_F(UpdateLoopAgainstStandin, FindsDownloadsAndVerifiesAnUpdate)
{
    start_shell(signing.public_key(), "");
    cloud.behave({{"health", {{"minShellVersion", "0.2.0"}, {"latestShellVersion", "0.3.0"}}}});
    publish();
    // One normal pass checks health, finds 0.3.0, then downloads and verifies it.
    EXPECT_EQ(run_update_pass(*app, {}), PassOutcome::Normal);

    auto status = update_status_copy(state());
    EXPECT_EQ(status.phase, UpdatePhase::Ready);
    EXPECT_EQ(status.available_version, "0.3.0");
    EXPECT_FALSE(status.mandatory);
    EXPECT_TRUE(state().health_checked);
    auto size = std::filesystem::file_size(package);
    // After the pass, progress has both done and total at the package size.
    EXPECT_EQ(status.progress, (DownloadProgress{size, size}));
    auto slot = take_downloaded_update(state());
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->bytes, testing::read_file(package));
    // The key that verified the package is stored with it.
    EXPECT_EQ(slot->verified_key, signing.public_key());
    auto seen = cloud.admin_get("/__admin/update-state");
    EXPECT_EQ(seen["lastCheckHeaders"]["X-Tovek-Shell-Version"], "0.2.1");
    EXPECT_EQ(seen["lastDownloadHeaders"]["X-Tovek-Shell-Version"], "0.2.1");
}

TEST_F(UpdateLoopAgainstStandin, AMinimumAboveTheRunningVersionMakesItMandatoryAndTakesAHeldBackOffer)
{
    start_shell(signing.public_key(), "");
    // A minimum of 0.3.0 is above the running 0.2.1, so the update becomes mandatory; rollout 0
    // would hold an ordinary offer back, but this one is taken.
    cloud.behave({{"health", {{"minShellVersion", "0.3.0"}}}});
    publish(0);
    // The package is offered for installing at once; the user says later.
    app->fake_dialogs().queue_question_answer(platform::QuestionAnswer::Cancel);
    // Cancel on the question makes the pass postponed, with the package left ready.
    EXPECT_EQ(run_update_pass(*app, {}), PassOutcome::Postponed);
    auto status = update_status_copy(state());
    EXPECT_TRUE(status.mandatory);
    EXPECT_EQ(status.phase, UpdatePhase::Ready);
}

TEST_F(UpdateLoopAgainstStandin, APackageSignedWithTheStandbyKeyIsKeptWithThatKey)
{
    // Only the standby key signed the package.
    start_shell(other.public_key(), signing.public_key());
    publish();
    EXPECT_EQ(run_update_pass(*app, {}), PassOutcome::Normal);
    EXPECT_EQ(update_status_copy(state()).phase, UpdatePhase::Ready);
    auto slot = take_downloaded_update(state());
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->verified_key, signing.public_key());
    // The install checks the package again with the key kept beside it; the
    // active key alone would refuse it.
    EXPECT_TRUE(verify_downloaded_update(*slot).ok());
    // Swapping in the active key shows that verification uses the stored key.
    slot->verified_key = other.public_key();
    EXPECT_FALSE(verify_downloaded_update(*slot).ok());
    // The signature names the standby key, so the active key's attempt ends
    // before any byte is fetched.
    EXPECT_EQ(cloud.admin_get("/__admin/update-state")["downloads"], 1);
    // Each key's attempt makes its own check, which gives two, while only the standby key's
    // attempt downloads.
    EXPECT_EQ(cloud.admin_get("/__admin/update-state")["checks"], 2);
}

TEST_F(UpdateLoopAgainstStandin, BadDownloadsStoreNothing)
{
    // The trusted key is other's, but signing signed the package, so the pass fails and stores
    // nothing.
    start_shell(other.public_key(), "");
    publish();
    EXPECT_EQ(run_update_pass(*app, {}), PassOutcome::Failure);
    EXPECT_FALSE(take_downloaded_update(state()));
    EXPECT_EQ(update_status_copy(state()).error, "Aktualizáciu sa nepodarilo stiahnuť. Skúsime to znova neskôr.");

    start_shell(signing.public_key(), "");
    publish();
    // Replacing the answer with one that lists no platforms makes the pass fail at the check, with
    // the check error text rather than the download one.
    cloud.admin_post("/__admin/update", {{"answer", nlohmann::json::parse(R"({"version":"0.3.0","platforms":{}})")}});
    EXPECT_EQ(run_update_pass(*app, {}), PassOutcome::Failure);
    EXPECT_EQ(update_status_copy(state()).error, "Aktualizácie sa nepodarilo skontrolovať. Skúsime to znova neskôr.");
    EXPECT_FALSE(take_downloaded_update(state()));

    // Two transfer failures, a cut after 100 bytes and a 503 status, each run on a fresh shell;
    // both end in the error phase with no progress kept.
    for (const nlohmann::json& download : {nlohmann::json{{"stopAfter", 100}}, nlohmann::json{{"status", 503}}}) {
        start_shell(signing.public_key(), "");
        publish(nullptr, download);
        EXPECT_EQ(run_update_pass(*app, {}), PassOutcome::Failure) << download.dump();
        EXPECT_FALSE(take_downloaded_update(state())) << download.dump();
        auto status = update_status_copy(state());
        EXPECT_EQ(status.phase, UpdatePhase::Error);
        EXPECT_EQ(status.progress, std::nullopt);
    }
}

} // namespace
} // namespace tovek::updater
