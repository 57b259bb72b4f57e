// The real shell (its start-up, setup, dispatcher, bridge and session code)
// on the real backend, against the cloud stand-in, in a private desktop
// session with a real keyring.
#include "harness.h"

#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_print.h"
#include "platform/gtk/main_thread.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;

// The shell pointed at a stand-in on a free port.
class ShellOnStandIn : public ::testing::Test {
protected:
    std::string token_in_keyring()
    {
        auto out = command_output("secret-tool lookup service '" + m_config.bundle_id + "' account device-token 2>/dev/null");
        return out;
    }

    CloudStandIn m_cloud;
    ShellConfig m_config = testing::config_with_cloud(m_cloud.origin());
};

constexpr const char* k_bridge_shape = R"(
    const t = window.__tovek;
    const d = Object.getOwnPropertyDescriptors(t);
    const w = Object.getOwnPropertyDescriptor(window, '__tovek');
    const flags = (p) => [p.writable, p.enumerable, p.configurable];
    return {
      keys: Object.keys(t),
      fixed: ['platform', 'shellVersion', 'commands', 'mode'].map((k) => flags(d[k])),
      session: flags(d.session),
      window: flags(w),
      sealed: Object.isSealed(t),
      values: [t.platform, t.shellVersion, t.mode, Object.isFrozen(t.commands), t.commands.length],
      strictAssign: (() => { 'use strict'; try { t.platform = 'x'; return 'no error'; } catch (e) { return e.constructor.name; } })(),
      added: (() => { try { t.extra = 1; } catch (e) {} return 'extra' in t; })(),
      replaced: (() => { try { window.__tovek = {}; } catch (e) {} return window.__tovek === t; })(),
    };)";

TEST_F(ShellOnStandIn, SignInKeepsTheDeviceTokenAndSignOutLeavesNoSessionOnTheLoginPage)
{
    ASSERT_GT(m_cloud.port(), 0);
    Shell shell({"tovek-shell"}, {}, m_config);
    auto main = shell.window("main");
    ASSERT_TRUE(main);
    // No device token yet: the shell starts on the login page.
    ASSERT_TRUE(wait_value(*main, "return location.pathname + location.search;", R"("/login?shell=1")"));
    EXPECT_EQ(eval(*main, "return window.__tovek.session;").value(), "null");

    // Sign in through the page, as a user would.
    ASSERT_TRUE(eval(*main, "document.getElementById('sign-in').click(); return true;").ok());
    ASSERT_TRUE(wait_value(*main,
        "return location.pathname === '/' && document.readyState === 'complete' && !!(window.__tovek.session && window.__tovek.session.token);",
        "true"))
        << text_of(eval(*main, "return [location.href, (document.getElementById('status') || {}).textContent, window.__tovek.session];"));
    auto stored = token_in_keyring();
    EXPECT_EQ(stored.rfind(m_config.device_token_prefix, 0), 0u) << stored;

    // What the page sees of the bridge object.
    auto shape = eval(*main, k_bridge_shape);
    ASSERT_TRUE(shape.ok()) << shape.error();
    auto parsed = nlohmann::json::parse(*shape);
    EXPECT_EQ(parsed["keys"], nlohmann::json({"platform", "shellVersion", "commands", "mode", "session"}));
    for (const auto& fixed : parsed["fixed"])
        EXPECT_EQ(fixed, nlohmann::json({false, true, false}));
    EXPECT_EQ(parsed["session"], nlohmann::json({true, true, false}));
    EXPECT_EQ(parsed["window"], nlohmann::json({false, true, false}));
    EXPECT_EQ(parsed["sealed"], true);
    EXPECT_EQ(parsed["values"], nlohmann::json({"macos", "0.2.1", "online", true, 13}));
    EXPECT_EQ(parsed["strictAssign"], "TypeError");
    EXPECT_EQ(parsed["added"], false);
    EXPECT_EQ(parsed["replaced"], true);

    // get_session answers the session that the page was given.
    auto session = eval(*main, "const s = await window.__TOVEK_INVOKE__('get_session'); return s.token === window.__tovek.session.token;");
    EXPECT_EQ(session.value(), "true");
    // refresh_session exchanges the stored device token with the stand-in again.
    auto refreshed = eval(*main, "const r = await window.__TOVEK_INVOKE__('refresh_session'); return r.ok;");
    EXPECT_EQ(text_of(refreshed), "true");
    EXPECT_TRUE(wait_until([&] {
        auto now = token_in_keyring();
        return !now.empty() && now != stored;
    })) << "the device token was not renewed";

    const char* screenshot_dir = std::getenv("TOVEK_SCREENSHOT_DIR");
    testing::TempDir shots;
    auto shot = (screenshot_dir ? std::filesystem::path(screenshot_dir) : shots.path()) / "shell-signed-in.png";
    // Not a blank screen: the page has painted its text inside the window
    // (a plain background would have no spread of brightness there).
    double spread = 0;
    ASSERT_TRUE(wait_until([&] {
        if (!screenshot(shot))
            return false;
        spread = std::atof(command_output("convert '" + shot.string()
            + "' -crop 1400x850+0+0 -colorspace Gray -format '%[fx:standard_deviation]' info:").c_str());
        return spread > 0.02;
    })) << "brightness spread " << spread;

    // The page keeps its own copy of the sign-in, then signs out.
    ASSERT_TRUE(eval(*main, "localStorage.setItem('tovek.token', 't'); localStorage.setItem('tovek.user', 'u');"
                            "localStorage.setItem('tovek.companyId', 'c'); return true;").ok());
    ASSERT_TRUE(eval(*main, "document.getElementById('clear-session').click(); return true;").ok());
    ASSERT_TRUE(wait_value(*main, "return location.pathname + location.search + document.readyState;", R"("/login?shell=1complete")"));
    EXPECT_EQ(eval(*main, "return [window.__tovek.session, localStorage.getItem('tovek.token'),"
                          "localStorage.getItem('tovek.user'), localStorage.getItem('tovek.companyId')];").value(),
        "[null,null,null,null]");
    EXPECT_TRUE(wait_until([&] { return token_in_keyring().empty(); }));
}

} // namespace
} // namespace tovek::desktop

namespace tovek::desktop {
namespace {


TEST_F(ShellOnStandIn, OtherOriginsGoToTheSystemAndOtherSchemesAreBlocked)
{
    ASSERT_GT(m_cloud.port(), 0);
    auto log = install_recording_browser();
    Shell shell({"tovek-shell"}, {}, m_config);
    auto main = shell.window("main");
    ASSERT_TRUE(main);
    const std::string login = "\"" + m_cloud.origin() + "/login?shell=1\"";
    ASSERT_TRUE(wait_value(*main, "return location.href;", login));
    const std::string elsewhere = "http://localhost:" + std::to_string(m_cloud.port()) + "/documents/1";

    // Another origin (localhost is not 127.0.0.1) opens in the system browser.
    ASSERT_TRUE(eval(*main, "location.href = '" + elsewhere + "'; return true;").ok());
    EXPECT_TRUE(wait_until([&] { return opened(log).find(elsewhere + "\n") != std::string::npos; })) << opened(log);
    ASSERT_TRUE(eval(*main, "window.open('mailto:uctovnik@example.sk'); return true;").ok());
    EXPECT_TRUE(wait_until([&] { return opened(log).find("mailto:uctovnik@example.sk\n") != std::string::npos; })) << opened(log);

    // Local files, data and script URLs go nowhere, in place or in a new window.
    for (const char* script : {"location.href = 'file:///etc/hostname'", "location.href = 'data:text/html,<p>x</p>'",
             "window.open('javascript:document.title=1')", "window.open('file:///etc/hostname')", "window.open('data:text/html,x')"}) {
        ASSERT_TRUE(eval(*main, std::string(script) + "; return true;").ok()) << script;
    }
    // An allowed request made after them is handed on; once it has been,
    // the ones before it have long been decided.
    const std::string marker = elsewhere + "?after";
    ASSERT_TRUE(eval(*main, "window.open('" + marker + "'); return true;").ok());
    EXPECT_TRUE(wait_until([&] { return opened(log).find(marker + "\n") != std::string::npos; })) << opened(log);
    EXPECT_EQ(eval(*main, "return location.href;").value(), login);
    EXPECT_EQ(shell.app().windows().all().size(), 1u);
    auto handed = opened(log);
    EXPECT_EQ(handed.find("file:"), std::string::npos) << handed;
    EXPECT_EQ(handed.find("data:"), std::string::npos) << handed;
    EXPECT_EQ(handed.find("javascript:"), std::string::npos) << handed;

    // A new window on the cloud origin loads in the main window instead.
    ASSERT_TRUE(eval(*main, "window.open('/documents/42'); return true;").ok());
    EXPECT_TRUE(wait_value(*main, "return location.pathname;", R"("/documents/42")"));
    EXPECT_EQ(shell.app().windows().all().size(), 1u);
}

TEST_F(ShellOnStandIn, PageCommandsSaveOpenAndPrintOnTheRealDesktop)
{
    ASSERT_GT(m_cloud.port(), 0);
    auto log = install_recording_browser();
    testing::TempDir out;
    Shell shell({"tovek-shell"}, {}, m_config);
    auto main = shell.window("main");
    ASSERT_TRUE(main);
    accept_save_panels_in(shell.app(), out.path());

    auto saved = eval(*main, "return await window.__TOVEK_INVOKE__('save_file', { name: 'faktura.txt', mime: 'text/plain', data: btoa('Faktura 2026/001') });");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(nlohmann::json::parse(*saved), nlohmann::json({{"path", (out / "faktura.txt").string()}}));
    EXPECT_EQ(testing::read_file(out / "faktura.txt"), "Faktura 2026/001");

    auto shown = eval(*main, "return await window.__TOVEK_INVOKE__('open_pdf', { name: 'doklad', data: btoa('%PDF-1.4\\n%%EOF\\n') });");
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_EQ(*shown, R"({"opened":true})");
    EXPECT_TRUE(wait_until([&] { return opened(log).find("doklad.pdf") != std::string::npos; })) << opened(log);

    auto pdf = out / "page.pdf";
    ASSERT_TRUE(print_to_pdf_file(shell.app(), pdf));
    auto printed = eval(*main, "return await window.__TOVEK_INVOKE__('print_page');");
    ASSERT_TRUE(printed.ok()) << printed.error();
    EXPECT_EQ(*printed, "{}");
    EXPECT_NE(command_output("pdftotext '" + pdf.string() + "' -").find("Prihl"), std::string::npos);
    gtk_dialogs(shell.app()).set_save_panel_observer(nullptr);
}

// The desktop ties the shell's windows to its desktop entry by their class
// (the entry is named after the bundle identifier) and shows them with the
// shell's icon, which the window finds beside the shell.
TEST_F(ShellOnStandIn, TheWindowCarriesTheShellsIconAndTheClassOfItsDesktopEntry)
{
    ASSERT_GT(m_cloud.port(), 0);
    Shell shell({"tovek-shell"}, {}, m_config);
    auto main = shell.window("main");
    ASSERT_TRUE(main);
    std::string window_id;
    ASSERT_TRUE(wait_until([&] {
        auto found = command_output("xdotool search --onlyvisible --class '^" + m_config.bundle_id + "$' 2>/dev/null");
        window_id = found.substr(0, found.find('\n'));
        return !window_id.empty();
    })) << "no visible window of class " << m_config.bundle_id;
    auto properties = command_output("xprop -id " + window_id + " WM_CLASS _NET_WM_ICON | head -c 400");
    EXPECT_NE(properties.find("WM_CLASS(STRING) = \"" + m_config.bundle_id + "\", \"" + m_config.bundle_id + "\""), std::string::npos)
        << properties;
    EXPECT_NE(properties.find("_NET_WM_ICON(CARDINAL) = "), std::string::npos) << properties;
}

} // namespace
} // namespace tovek::desktop
