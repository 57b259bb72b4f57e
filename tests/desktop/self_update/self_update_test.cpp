// Real self-update runs: a shell installed with `cmake --install` as 0.2.1,
// built with the test signing key, updates itself from the cloud stand-in to
// a 0.2.2 package signed with the real `minisign` (make_release.cmake). The pages of
// the stand-in work the update commands as a user would (its update driver)
// and report what the shell answers, across the restart.
#include "harness.h"
#include "self_update/install_signals.h"

#include "updater/installer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The installed shell as a child process of the test, its output in a file.
class ShellProcess {
public:
    // `interrupt` names an install_signals.h variable and the step it names.
    ShellProcess(const std::filesystem::path& executable, const std::string& cloud_origin, const std::filesystem::path& output,
        std::optional<std::pair<std::string, std::string>> interrupt)
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            // Goes with the test, also when the test program dies.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setenv("TOVEK_TEST_CLOUD_ORIGIN", cloud_origin.c_str(), 1);
            if (interrupt)
                ::setenv(interrupt->first.c_str(), interrupt->second.c_str(), 1);
            std::FILE* out = std::freopen(output.c_str(), "w", stdout);
            if (out)
                ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~ShellProcess()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The wait status once the process ended within `timeout`.
    std::optional<int> wait_for_end(std::chrono::milliseconds timeout)
    {
        wait_until([&] {
            int status = 0;
            if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = status;
            return m_status.has_value();
        }, timeout);
        return m_status;
    }
    bool running()
    {
        int status = 0;
        if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
        return !m_status;
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Made once per test run (make_release.cmake, a CTest fixture): the tree
// that `cmake --install` lays out with the shell built as 0.2.1, and the
// package of 0.2.2 signed with the test key; each run copies the tree.
const std::filesystem::path release_dir = TOVEK_SELF_UPDATE_RELEASE;
const std::filesystem::path release_installed = release_dir / "installed";
const std::filesystem::path release_package = release_dir / "tovek-shell-0.2.2-linux-x86_64.tar.gz";

class SelfUpdateRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(m_cloud.port(), 0) << "the stand-in did not start";
        ASSERT_TRUE(std::filesystem::exists(release_package.string() + ".minisig")) << "run through ctest, which makes the release first";
        ASSERT_TRUE(run("cp -a " + quoted(release_installed) + " " + quoted(prefix())));
        ASSERT_EQ(installed_version(), "Tovek 0.2.1\n");

        const auto& package = release_package;
        Json answer = {
            {"version", "0.2.2"},
            {"notes", "Testovacia verzia."},
            {"pubDate", "2026-12-01T08:00:00Z"},
            {"platforms",
                {{"linux-x86_64",
                    {{"url", m_cloud.origin() + "/shell-latest/packages/" + package.filename().string()},
                        {"signature", testing::read_file(package.string() + ".minisig")}}}}},
        };
        ASSERT_TRUE(admin("/__admin/update", {{"answer", answer}, {"packages", {{package.filename().string(), package.string()}}}}));
    }

    // Starts the installed shell, pointed at this test's stand-in.
    std::unique_ptr<ShellProcess> start_shell(std::optional<std::pair<std::string, std::string>> interrupt = std::nullopt)
    {
        return std::make_unique<ShellProcess>(prefix() / "bin" / "tovek-shell", m_cloud.origin(), m_root / "shell.out", std::move(interrupt));
    }

    std::filesystem::path prefix() const { return m_root / "prefix"; }
    std::filesystem::path app_dir() const { return prefix() / "lib" / "tovek-shell"; }

    std::string installed_version() const { return command_output(quoted(prefix() / "bin" / "tovek-shell") + " --version 2>&1"); }

    // What lies in lib/ besides the installation folder.
    std::vector<std::string> beside_app_dir() const
    {
        return testing::names_in_folder_except(prefix() / "lib", "tovek-shell");
    }

    ::testing::AssertionResult admin(const std::string& path, const Json& body)
    {
        httplib::Client client("127.0.0.1", m_cloud.port());
        auto answer = client.Post(path, body.dump(), "application/json");
        if (!answer || answer->status != 200)
            return ::testing::AssertionFailure() << "the stand-in refused " << path;
        return ::testing::AssertionSuccess();
    }

    // Switches the stand-in's pages to work the update commands, installing
    // a ready update at once when `install`.
    ::testing::AssertionResult drive_updates(bool install) { return admin("/__admin/update-driver", {{"enabled", true}, {"install", install}}); }

    // The reports of the stand-in's update driver.
    Json reports()
    {
        httplib::Client client("127.0.0.1", m_cloud.port());
        auto answer = client.Get("/__admin/update-driver");
        if (!answer || answer->status != 200)
            return Json::array();
        return Json::parse(answer->body, nullptr, false).value("reports", Json::array());
    }

    // Waits until a page reported a status for which `wanted` holds.
    bool wait_for_status(const std::function<bool(const Json&)>& wanted, std::chrono::milliseconds timeout = 90s)
    {
        return wait_until([&] {
            for (const auto& report : reports()) {
                if (report.contains("status") && report["status"].is_object() && wanted(report["status"]))
                    return true;
            }
            return false;
        }, timeout);
    }

    std::string shell_output() const { return testing::read_file(m_root / "shell.out"); }
    std::string last_reports() { return reports().dump().substr(0, 4000); }

    testing::TempDir m_root;
    CloudStandIn m_cloud;
};

bool has_phase(const Json& status, const char* phase) { return status.value("phase", "") == phase; }

TEST_F(SelfUpdateRun, InstalledShellUpdatesItselfRestartsAndReportsTheNewVersion)
{
    ASSERT_TRUE(drive_updates(true));
    auto shell = start_shell();

    // The restarted process is the same one, running the new executable.
    ASSERT_TRUE(wait_for_status([](const Json& s) { return s.value("currentVersion", "") == "0.2.2"; }))
        << last_reports() << "\n" << shell_output();
    EXPECT_TRUE(shell->running());
    EXPECT_EQ(installed_version(), "Tovek 0.2.2\n");
    EXPECT_EQ(testing::read_file(app_dir() / "version"), "0.2.2\n");
    EXPECT_EQ(beside_app_dir(), std::vector<std::string>{});
    auto log = shell_output();
    EXPECT_NE(log.find("[INFO][tovek_shell::updater] installing update 0.2.2 (restart afterwards: true)"), std::string::npos) << log;
}

TEST_F(SelfUpdateRun, QuitWithAReadyUpdateInstallsItAndEnds)
{
    ASSERT_TRUE(drive_updates(false));
    auto shell = start_shell();
    ASSERT_TRUE(wait_for_status([](const Json& s) { return has_phase(s, "ready"); })) << last_reports() << "\n" << shell_output();

    // The user quits (the desktop asks the shell to end).
    ASSERT_EQ(::kill(shell->pid(), SIGTERM), 0);
    auto status = shell->wait_for_end(60s);

    ASSERT_TRUE(status) << shell_output();
    ASSERT_TRUE(WIFEXITED(*status)) << shell_output();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(installed_version(), "Tovek 0.2.2\n");
    EXPECT_EQ(beside_app_dir(), std::vector<std::string>{});
}

class QuitDuringTheInstall : public SelfUpdateRun, public ::testing::WithParamInterface<updater::InstallStep> {};

// The desktop asks the shell to end (SIGTERM) while the update that the user
// started installs: the install finishes, and the process ends on the new
// version with code 0 instead of starting again (a restart would keep this
// process id running the new version).
TEST_P(QuitDuringTheInstall, EndsTheProcessOnTheNewVersionWithoutARestart)
{
    drive_updates(true);
    std::string step(updater::install_step_name(GetParam()));
    auto shell = start_shell(std::pair{std::string(install_quit_step_variable), step});

    auto status = shell->wait_for_end(90s);

    ASSERT_TRUE(status) << last_reports() << "\n" << shell_output();
    ASSERT_TRUE(WIFEXITED(*status)) << shell_output();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(installed_version(), "Tovek 0.2.2\n");
    EXPECT_EQ(beside_app_dir(), std::vector<std::string>{});
    // The install sees the quit before it asks for the restart, or the quit
    // reaches the loop after that ask and cancels it: either way it says so.
    auto log = shell_output();
    bool install_ended = log.find("[INFO][tovek_shell::updater] the update is installed; the shell ends as asked instead of restarting") != std::string::npos;
    bool restart_cancelled =
        log.find("[INFO][tovek_shell::platform] a quit came after the restart was asked for; the shell ends instead of restarting") != std::string::npos;
    EXPECT_TRUE(install_ended || restart_cancelled) << log;
}

INSTANTIATE_TEST_SUITE_P(Steps, QuitDuringTheInstall,
    ::testing::Values(updater::InstallStep::Unpacking, updater::InstallStep::Checked, updater::InstallStep::Exchanged),
    [](const auto& info) { return std::string(updater::install_step_name(info.param)); });

class CrashDuringTheSwap : public SelfUpdateRun, public ::testing::WithParamInterface<updater::InstallStep> {};

// The install is killed at the step; the installation runs afterwards, as
// the old version before the swap and as the new one from it on. Started
// again, it clears what the killed install left beside it and ends up on the
// new version.
TEST_P(CrashDuringTheSwap, LeavesARunnableInstallation)
{
    ASSERT_TRUE(drive_updates(true));
    std::string step(updater::install_step_name(GetParam()));
    auto shell = start_shell(std::pair{std::string(install_crash_step_variable), step});

    auto status = shell->wait_for_end(90s);

    ASSERT_TRUE(status) << last_reports() << "\n" << shell_output();
    ASSERT_TRUE(WIFSIGNALED(*status)) << shell_output();
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    bool swapped = GetParam() >= updater::InstallStep::Exchanged;
    EXPECT_EQ(installed_version(), swapped ? "Tovek 0.2.2\n" : "Tovek 0.2.1\n");
    EXPECT_TRUE(std::filesystem::exists(app_dir() / "tovek-replica"));
    EXPECT_TRUE(std::filesystem::exists(app_dir() / "replica" / "index.html"));
    EXPECT_EQ(testing::read_file(app_dir() / "version"), swapped ? "0.2.2\n" : "0.2.1\n");
    // The new folder, or after the swap the old one, until the old one is gone.
    EXPECT_EQ(beside_app_dir().size(), GetParam() == updater::InstallStep::Cleaned ? 0u : 1u);

    ASSERT_TRUE(drive_updates(true));
    auto again = start_shell();
    ASSERT_TRUE(wait_for_status([](const Json& s) { return s.value("currentVersion", "") == "0.2.2"; }))
        << last_reports() << "\n" << shell_output();
    EXPECT_EQ(installed_version(), "Tovek 0.2.2\n");
    EXPECT_EQ(beside_app_dir(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashDuringTheSwap,
    ::testing::Values(updater::InstallStep::Unpacking, updater::InstallStep::Unpacked, updater::InstallStep::Checked,
        updater::InstallStep::Exchanged, updater::InstallStep::Committed, updater::InstallStep::Cleaned),
    [](const auto& info) { return std::string(updater::install_step_name(info.param)); });

} // namespace
} // namespace tovek::desktop
