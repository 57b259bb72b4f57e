// A start with the login keyring locked, as a desktop leaves it after an
// automatic login: the real shell on the real keyring asks the desktop to
// unlock it, and the person at the computer answers the desktop's own prompt.
#include "harness.h"

#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/secret_keychain.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace tovek::desktop {
namespace {

class LockedKeyring : public ::testing::Test {
protected:
    // A device token the stand-in knows, stored in the keyring, which is
    // then locked; message dialogs shown from then on are counted.
    void prepare(platform::App& app)
    {
        httplib::Client admin("127.0.0.1", m_cloud.port());
        auto issued = admin.Post("/__admin/device-token", R"({"email":"uctovnik@example.sk"})", "application/json");
        if (issued && issued->status == 200) {
            auto token = nlohmann::json::parse(issued->body).at("deviceToken").get<std::string>();
            m_stored = app.keychain().set(app.config().bundle_id, "device-token", token).ok();
        }
        m_locked = lock_login_keyring();
        gtk_dialogs(app).set_message_observer([this](GtkDialog*) { ++m_messages; });
    }

    // The shell, started while a person answers the unlock prompt with
    // `answer`, and whether the prompt came; `arrange` adds to what
    // prepare() arranges before the shell's setup.
    struct Started {
        std::unique_ptr<Shell> shell;
        bool answered = false;
    };
    Started start_answering(UnlockAnswer answer, std::function<void(platform::App&)> arrange = {})
    {
        Started started;
        std::atomic<bool> answered{false};
        std::jthread person([&] { answered = answer_unlock_prompt(answer); });
        started.shell = std::make_unique<Shell>(
            std::vector<std::string>{"tovek-shell"},
            [&](platform::App& app) {
                prepare(app);
                if (arrange)
                    arrange(app);
            },
            m_config);
        person.join();
        started.answered = answered.load();
        return started;
    }

    // Whether the main window's page comes to satisfy `condition`, with what
    // it shows when it does not.
    static ::testing::AssertionResult main_page_shows(Shell& shell, const std::string& condition)
    {
        auto main = shell.window("main");
        if (!main)
            return ::testing::AssertionFailure() << "no main window";
        if (wait_value(*main, "return " + condition + ";", "true"))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << text_of(eval(*main, "return [location.href, window.__tovek.session];"));
    }

    CloudStandIn m_cloud;
    ShellConfig m_config = testing::config_with_cloud(m_cloud.origin());
    bool m_stored = false;
    bool m_locked = false;
    std::atomic<int> m_messages{0};
};

TEST_F(LockedKeyring, IsUnlockedAtStartAndTheSessionComesBack)
{
    auto started = start_answering(UnlockAnswer::Unlock);
    ASSERT_TRUE(m_stored);
    ASSERT_TRUE(m_locked);
    EXPECT_TRUE(started.answered) << "the desktop to ask for the keyring's password";
    EXPECT_TRUE(main_page_shows(*started.shell, "location.pathname === '/' && !!(window.__tovek.session && window.__tovek.session.token)"));
    EXPECT_EQ(m_messages.load(), 0);
}

// The person declines: the start goes on as with no keyring (the login
// page), and says nothing of offline work, since no company was left offline
// here (a first offline start that failed left only an empty folder). Later
// reads do not ask again; storing a token at sign-in does.
TEST_F(LockedKeyring, ADeclinedUnlockShowsTheLoginPageWithoutAnOfflineDialog)
{
    auto started = start_answering(UnlockAnswer::Decline, [](platform::App& app) {
        std::filesystem::create_directories(*app.paths().app_data_dir / "replicas" / "user-device");
    });
    ASSERT_TRUE(m_stored);
    ASSERT_TRUE(m_locked);
    EXPECT_TRUE(started.answered) << "the desktop to ask for the keyring's password";
    EXPECT_TRUE(main_page_shows(*started.shell, "location.pathname === '/login' && window.__tovek.session === null"));
    EXPECT_EQ(m_messages.load(), 0);

    auto& keychain = started.shell->app().keychain();
    const auto bundle = started.shell->app().config().bundle_id;
    auto read = std::async(std::launch::async, [&] { return keychain.get(bundle, "device-token"); });
    ASSERT_EQ(read.wait_for(wait_bound), std::future_status::ready) << "a read to fail without asking again";
    auto again = read.get();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), gtk::k_keyring_locked);

    std::atomic<bool> unlocked{false};
    std::jthread agreeing([&] { unlocked = answer_unlock_prompt(UnlockAnswer::Unlock); });
    auto stored = keychain.set(bundle, "device-token", "tvd_signedinagain");
    agreeing.join();
    EXPECT_TRUE(unlocked.load()) << "the sign-in's store to ask again";
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(keychain.get(bundle, "device-token").value(), std::optional<std::string>("tvd_signedinagain"));
}

} // namespace
} // namespace tovek::desktop
