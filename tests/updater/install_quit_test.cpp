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
#include "updater/install.h"
#include "updater/install_blocking.h"
#include "updater/updater.h"
#include "updater/updater_fixture.h"

#include <gtest/gtest.h>

#include <future>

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
        // The install stops at its first written file until the test lets
        // it go on, or fail there as a full disk would.
        app.manage<updater::Installer>(updater::make_installer(app_dir() / "tovek-shell", updater::InstallLayout{},
            [this](updater::InstallStep step) -> Result<void> {
                if (step != updater::InstallStep::Unpacking)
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

    // A manual install (as update_install runs it), once it is writing.
    std::future<Result<void>> install_until_writing()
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
    std::promise<void> m_reached;
    std::promise<bool> m_go_on;
    std::shared_future<bool> m_outcome = m_go_on.get_future().share();
};

TEST_F(QuitDuringAnInstall, IsHeldBackAndTheFailedInstallThenEndsTheProcess)
{
    auto installing = install_until_writing();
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

// The quit is obeyed once the install is done: the process ends on the new
// version, and the install's own restart is not asked for.
TEST_F(QuitDuringAnInstall, IsHeldBackAndTheInstalledUpdateEndsTheProcessWithoutARestart)
{
    auto installing = install_until_writing();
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
    auto installing = install_until_writing();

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

} // namespace
} // namespace tovek::updater
