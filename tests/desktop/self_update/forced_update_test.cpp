// The forced update on the real desktop: the real shell, built with the test
// signing key, whose cloud (the stand-in) requires a version above 0.2.1.
// With a package ready it asks in a real GTK dialog to install now; without
// one it offers the download page once per run. While a save panel is open
// the install is held back. This program lies in an installed tree of its
// own (see CMakeLists.txt), so the shell may update itself from it; no test
// here lets an install go ahead.
#include "harness.h"

#include "common/config.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/main_thread.h"
#include "support/temp_dir.h"
#include "updater/loop.h"
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* install_now_text =
    "Je potrebná nová verzia aplikácie Tovek. Rozpracovaný doklad si najprv uložte – aplikácia sa po aktualizácii spustí znova.";
constexpr const char* download_page_text = "Je potrebná nová verzia aplikácie Tovek. Stiahnite si ju, prosím, a nainštalujte.";

// A question dialog as the user saw it.
struct Asked {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    bool operator==(const Asked&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Asked& asked)
{
    out << asked.title << " | " << asked.text << " |";
    for (const auto& button : asked.buttons)
        out << " [" << button << "]";
    return out;
}

std::string public_key()
{
    auto text = testing::read_file(TOVEK_TEST_UPDATE_PUBLIC_KEY);
    auto start = text.find("RW");
    return start == std::string::npos ? "" : text.substr(start, text.find('\n', start) - start);
}

class ForcedUpdate : public ::testing::Test {
protected:
    ForcedUpdate()
        : m_config([&] {
            ShellConfig changed = build_time_config();
            changed.version = "0.2.1";
            changed.cloud_origin = m_cloud.origin();
            changed.download_origin = m_cloud.origin();
            changed.updater_pubkey = public_key();
            changed.updater_standby_pubkey = "";
            return changed;
        }())
    {
    }

    void SetUp() override
    {
        ASSERT_GT(m_cloud.port(), 0);
        ASSERT_FALSE(m_config.updater_pubkey.empty());
        ASSERT_TRUE(admin("/__admin/behaviour", {{"health", {{"minShellVersion", "0.3.0"}}}}));
    }

    ::testing::AssertionResult admin(const std::string& path, const Json& body)
    {
        httplib::Client client("127.0.0.1", m_cloud.port());
        auto answer = client.Post(path, body.dump(), "application/json");
        if (!answer || answer->status != 200)
            return ::testing::AssertionFailure() << "the stand-in refused " << path;
        return ::testing::AssertionSuccess();
    }

    // The endpoint offers 0.3.0: a package that only has to pass the
    // signature check, since it is never installed here.
    ::testing::AssertionResult publish()
    {
        auto package = m_folder.path() / "tovek-shell-0.3.0-linux-x86_64.tar.gz";
        testing::write_file(package, "package of 0.3.0");
        std::string sign = "minisign -S -s '" + std::string(TOVEK_TEST_UPDATE_SECRET_KEY) + "' -m '" + package.string()
            + "' -t 'timestamp:1765530000\tfile:" + package.filename().string() + "\tversion:0.3.0' > /dev/null";
        if (std::system(sign.c_str()) != 0)
            return ::testing::AssertionFailure() << "minisign could not sign the package";
        Json answer = {{"version", "0.3.0"},
            {"platforms",
                {{"linux-x86_64",
                    {{"url", m_cloud.origin() + "/shell-latest/packages/" + package.filename().string()},
                        {"signature", testing::read_file(package.string() + ".minisig")}}}}}};
        return admin("/__admin/update", {{"answer", answer}, {"packages", {{package.filename().string(), package.string()}}}});
    }

    // Starts the shell; its question dialogs are recorded and answered
    // with `response` on the next turn of the loop.
    ::testing::AssertionResult start(gint response)
    {
        m_shell = std::make_unique<Shell>(std::vector<std::string>{"tovek-shell"}, nullptr, m_config);
        gtk_dialogs(m_shell->app()).set_message_observer([this, response](GtkDialog* dialog) {
            Asked asked;
            if (const char* title = gtk_window_get_title(GTK_WINDOW(dialog)))
                asked.title = title;
            gchar* text = nullptr;
            g_object_get(dialog, "text", &text, nullptr);
            if (text)
                asked.text = text;
            g_free(text);
            // The no button first, as the dialog shows them.
            for (gint button : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
                GtkWidget* widget = gtk_dialog_get_widget_for_response(dialog, button);
                if (widget && GTK_IS_BUTTON(widget))
                    asked.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(widget)));
            }
            {
                std::lock_guard lock(m_mutex);
                m_asked.push_back(std::move(asked));
            }
            gtk::MainThread::post([dialog = gtk::GObjectPtr<GtkDialog>::ref(dialog), response] { gtk_dialog_response(dialog.get(), response); });
        });
        m_main = m_shell->window("main");
        if (!m_main)
            return ::testing::AssertionFailure() << "the main window did not load";
        if (!wait_value(*m_main, "return location.pathname;", R"("/login")"))
            return ::testing::AssertionFailure() << "the login page did not show";
        return ::testing::AssertionSuccess();
    }

    std::vector<Asked> asked()
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

    Result<std::string> invoke(const std::string& command, const std::string& args = "{}")
    {
        return eval(*m_main, "return await window.__TOVEK_INVOKE__('" + command + "', " + args + ");");
    }

    Json status()
    {
        auto answer = invoke("update_status");
        return answer.ok() ? Json::parse(*answer, nullptr, false) : Json();
    }

    updater::UpdaterState& updater_state() { return m_shell->app().state<updater::UpdaterState>(); }

    testing::TempDir m_folder;
    CloudStandIn m_cloud;
    ShellConfig m_config;
    std::unique_ptr<Shell> m_shell;
    std::shared_ptr<gtk::GtkShellWindow> m_main;
    std::mutex m_mutex;
    std::vector<Asked> m_asked;
};

TEST_F(ForcedUpdate, WithAPackageReadyAsksToInstallNowAndASavePanelHoldsTheInstallBack)
{
    ASSERT_TRUE(publish());
    testing::TempDir out;
    ASSERT_TRUE(start(GTK_RESPONSE_CANCEL));

    // The page asks for a check: the pass learns that the cloud requires a
    // newer shell, downloads 0.3.0 and asks; the user answers "Neskôr".
    auto checked = invoke("update_check");
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_TRUE(wait_until([&] { return !asked().empty(); }, 2 * wait_bound)) << status().dump();
    EXPECT_EQ(asked(), (std::vector<Asked>{{"Aktualizácia Tovek", install_now_text, {"Neskôr", "Aktualizovať teraz"}}}));
    // The pass has ended once it names its next check again.
    ASSERT_TRUE(wait_until([&] { return status().value("nextCheckAt", Json()).is_string(); })) << status().dump();
    auto ready = status();
    EXPECT_EQ(ready.value("phase", ""), "ready") << ready.dump();
    EXPECT_EQ(ready.value("mandatory", false), true) << ready.dump();
    EXPECT_EQ(ready.value("availableVersion", ""), "0.3.0") << ready.dump();

    // The user is choosing where to save a document: the install waits.
    std::mutex panel_mutex;
    gtk::GObjectPtr<GtkNativeDialog> panel;
    gtk_dialogs(m_shell->app()).set_save_panel_observer([&](GtkFileChooser* chooser, GtkNativeDialog* dialog) {
        gtk_file_chooser_set_current_folder(chooser, out.path().c_str());
        std::lock_guard lock(panel_mutex);
        panel = gtk::GObjectPtr<GtkNativeDialog>::ref(dialog);
    });
    auto panel_open = [&] {
        std::lock_guard lock(panel_mutex);
        return static_cast<bool>(panel);
    };
    ASSERT_TRUE(eval(*m_main, "window.__saving = window.__TOVEK_INVOKE__('save_file', { name: 'faktura.txt', mime: 'text/plain', data: btoa('x') }); return true;").ok());
    ASSERT_TRUE(wait_until(panel_open));
    auto refused = invoke("update_install");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("Aktualizácia sa nainštaluje po dokončení ukladania alebo tlače."), std::string::npos) << refused.error();
    auto held = status();
    EXPECT_EQ(held.value("blockers", Json()), Json::parse(R"([{"kind":"busy","count":1}])")) << held.dump();
    EXPECT_EQ(held.value("phase", ""), "ready");
    // The user cancels the save; nothing holds the install back any more.
    // The panel's last reference goes on the event loop, with the work.
    gtk::MainThread::post([shown = [&] {
        std::lock_guard lock(panel_mutex);
        return std::exchange(panel, {});
    }()] { answer_save_panel(shown.get(), PanelAnswer::Cancel); });
    EXPECT_EQ(eval(*m_main, "return await window.__saving;").value(), R"({"path":null})");
    EXPECT_EQ(status().value("blockers", Json()), Json::array());
    gtk_dialogs(m_shell->app()).set_save_panel_observer(nullptr);
    EXPECT_EQ(asked().size(), 1u);
}

TEST_F(ForcedUpdate, WithoutAPackageOffersTheDownloadPageOncePerRun)
{
    auto log = install_recording_browser();
    ASSERT_TRUE(start(GTK_RESPONSE_OK));

    // The endpoint offers nothing: the first pass offers the download page.
    auto checked = invoke("update_check");
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_TRUE(wait_until([&] { return !asked().empty(); }, 2 * wait_bound)) << status().dump();
    EXPECT_EQ(asked(), (std::vector<Asked>{{"Aktualizácia Tovek", download_page_text, {"Zavrieť", "Stiahnuť"}}}));
    const std::string page = m_cloud.origin() + "/download/linux-x86_64\n";
    EXPECT_TRUE(wait_until([&] { return opened(log) == page; })) << opened(log);

    // A second pass of this run that again finds no package asks nothing.
    EXPECT_EQ(updater::run_update_pass(m_shell->app(), {}), updater::PassOutcome::Normal);
    EXPECT_EQ(status().value("mandatory", false), true);
    EXPECT_EQ(asked().size(), 1u);
    EXPECT_EQ(opened(log), page);
}

} // namespace
} // namespace tovek::desktop
