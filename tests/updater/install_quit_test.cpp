// A quit while a manual install runs, in the phase the install itself
// entered: the install of a signed package into a real installed tree is
// held at its first written file while the user quits.
#include "main/run_events.h"
#include "main/updater_links.h"
#include "updater/installer.h"
#include "prefs/prefs.h"
#include "replica/replica_state.h"
#include "support/fake_platform.h"
#include "support/minisign_tool.h"
#include "support/package_builder.h"
#include "support/wait_until.h"
#include "updater/install.h"
#include "updater/install_blocking.h"
#include "updater/updater.h"
#include "updater/updater_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <optional>

namespace tovek::updater {
namespace {

using namespace std::chrono_literals;

class QuitDuringAnInstall : public ::testing::Test {
protected:
    QuitDuringAnInstall()
    {
        testing::write_installed_tree(prefix(), testing::installed_tree_entries("0.2.1", "old"));
        app.manage(std::make_shared<prefs::PrefsState>());
        app.state<prefs::PrefsState>().cached_prefs = prefs::Prefs{};
        app.manage(std::make_shared<replica::ReplicaState>());
        app.manage(state);
        shell::link_updater(app);
        // The install stops at its first written file (or the step a test
        // names) until the test lets it go on, or fail there as a full disk
        // would. The new shell's start check has no deadline a test could
        // reach: only its answer or a quit ends it.
        updater::InstallLayout layout;
        layout.start_deadline = std::chrono::minutes(10);
        app.manage<updater::Installer>(updater::make_installer(app_dir() / "tovek-shell", layout,
            [this](updater::InstallStep step) -> Result<void> {
                if (!m_hold_at || step != *m_hold_at)
                    return {};
                m_reached.set_value();
                if (!m_outcome.get())
                    return make_error("no space left on the device");
                return {};
            }));
    }

    void SetUp() override
    {
        ASSERT_TRUE(signing.ok());
        testing_support::store_signed_download(
            *state, signing, app.root() / "package.tar.gz", testing::make_package(testing::installed_tree_entries("0.2.2", "new")));
    }

    std::filesystem::path prefix() const { return app.root() / "prefix"; }
    std::filesystem::path app_dir() const { return prefix() / "lib" / "tovek-shell"; }

    // A manual install (as update_install runs it), once it is held.
    std::future<Result<void>> install_until_held()
    {
        auto installing = std::async(std::launch::async, [this] { return install_update(app, RestartAfterwards::Yes); });
        EXPECT_EQ(m_reached.get_future().wait_for(30s), std::future_status::ready);
        return installing;
    }

    bool quit(std::optional<int> code = std::nullopt)
    {
        platform::ExitRequest request{code};
        shell::on_run_event(app, request);
        return request.prevented;
    }

    testing::FakeApp app;
    testing::MinisignTool signing{app.root(), "signing"};
    std::shared_ptr<UpdaterState> state = std::make_shared<UpdaterState>(true);
    std::optional<updater::InstallStep> m_hold_at = updater::InstallStep::Unpacking;
    std::promise<void> m_reached;
    std::promise<bool> m_go_on;
    std::shared_future<bool> m_outcome = m_go_on.get_future().share();
};

TEST_F(QuitDuringAnInstall, IsHeldBackAndTheFailedInstallThenEndsTheProcess)
{
    auto installing = install_until_held();
    ASSERT_EQ(update_status_copy(*state).phase, UpdatePhase::Installing);

    EXPECT_FALSE(quit(0));
    EXPECT_FALSE(quit(restart_exit_code));
    EXPECT_FALSE(state->quit_install_running.load());
    EXPECT_TRUE(quit());
    EXPECT_TRUE(state->quit_install_running.load());
    EXPECT_TRUE(quit());

    m_go_on.set_value(false);
    ASSERT_EQ(installing.wait_for(30s), std::future_status::ready);
    auto installed = installing.get();
    // The exit is asked for on the event loop; let it run what was handed over.
    app.run_on_loop([] {});
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Aktualizáciu sa nepodarilo nainštalovať. Skúsime to znova neskôr.");
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
    EXPECT_EQ(update_status_copy(*state).phase, UpdatePhase::Error);
    EXPECT_EQ(testing::read_file(app_dir() / "version"), "0.2.1\n");
}

// A quit after the new shell passed its start check is obeyed once the
// install is done: the process ends on the new version, and the install's
// own restart is not asked for.
TEST_F(QuitDuringAnInstall, IsHeldBackAndTheInstalledUpdateEndsTheProcessWithoutARestart)
{
    m_hold_at = updater::InstallStep::Checked;
    auto installing = install_until_held();
    EXPECT_TRUE(quit());

    m_go_on.set_value(true);
    ASSERT_EQ(installing.wait_for(30s), std::future_status::ready);
    auto installed = installing.get();
    // The exit is asked for on the event loop; let it run what was handed over.
    app.run_on_loop([] {});
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
    EXPECT_EQ(testing::read_file(app_dir() / "version"), "0.2.2\n");
}

TEST_F(QuitDuringAnInstall, WithoutAQuitTheInstalledUpdateRestarts)
{
    auto installing = install_until_held();

    m_go_on.set_value(true);
    ASSERT_EQ(installing.wait_for(30s), std::future_status::ready);
    auto installed = installing.get();
    // The exit is asked for on the event loop; let it run what was handed over.
    app.run_on_loop([] {});
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(app.exit_requests(), std::vector<int>{restart_exit_code});
    EXPECT_EQ(testing::read_file(app_dir() / "version"), "0.2.2\n");
    // The restart's own exit request is never held back.
    EXPECT_FALSE(quit(restart_exit_code));
}

// The new shell hangs in its start check, after writing its process number.
class QuitDuringTheStartCheck : public QuitDuringAnInstall {
protected:
    void SetUp() override
    {
        m_hold_at.reset();
        ASSERT_TRUE(signing.ok());
        auto entries = testing::installed_tree_entries("0.2.2", "new");
        for (auto& entry : entries) {
            if (entry.path == "./lib/tovek-shell/tovek-shell")
                entry.content = "#!/bin/sh\necho $$ > '" + (app.root() / "checked.tmp").string() + "'\nmv '" +
                    (app.root() / "checked.tmp").string() + "' '" + checked_file().string() + "'\nexec sleep 600\n";
        }
        testing_support::store_signed_download(*state, signing, app.root() / "package.tar.gz", testing::make_package(entries));
    }

    std::filesystem::path checked_file() const { return app.root() / "checked"; }
};

// A quit while the check waits for a new shell that hangs ends the check at
// once, and the install with it: the old version stays, nothing of the check
// keeps running, and the process ends as asked.
TEST_F(QuitDuringTheStartCheck, EndsTheCheckAtOnceAndTheInstallWithIt)
{
    auto installing = std::async(std::launch::async, [this] { return install_update(app, RestartAfterwards::Yes); });
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(checked_file()); })) << "the new shell's check to run";
    pid_t checked_shell = std::stoi(testing::read_file(checked_file()));

    EXPECT_TRUE(quit());
    ASSERT_EQ(installing.wait_for(testing::wait_bound), std::future_status::ready) << "the install to end";
    auto installed = installing.get();
    // The exit is asked for on the event loop; let it run what was handed over.
    app.run_on_loop([] {});
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
    EXPECT_EQ(testing::read_file(app_dir() / "version"), "0.2.1\n");
    EXPECT_NE(::kill(checked_shell, 0), 0) << "the new shell outlived its check";
}

} // namespace
} // namespace tovek::updater
