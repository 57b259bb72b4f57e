// The real shell (its start-up, setup, dispatcher, bridge and session code)
// on the real backend, against the cloud stand-in, in a private desktop
// session with a real keyring.
#include "harness.h"

#include "common/config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;

// The shell pointed at a stand-in on a free port.
class ShellOnStandIn : public ::testing::Test {
protected:
    ShellOnStandIn()
        : m_override([&] {
            ShellConfig changed = config();
            changed.cloud_origin = m_cloud.origin();
            return changed;
        }())
    {
    }

    std::string token_in_keyring()
    {
        auto out = command_output("secret-tool lookup service '" + config().bundle_id + "' account device-token 2>/dev/null");
        return out;
    }

    CloudStandIn m_cloud;
    ScopedConfigOverride m_override;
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
    Shell shell;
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
    EXPECT_EQ(stored.rfind(config().device_token_prefix, 0), 0u) << stored;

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
    }, 20s)) << "brightness spread " << spread;

    // The page keeps its own copy of the sign-in, then signs out.
    ASSERT_TRUE(eval(*main, "localStorage.setItem('tovek.token', 't'); localStorage.setItem('tovek.user', 'u');"
                            "localStorage.setItem('tovek.companyId', 'c'); return true;").ok());
    ASSERT_TRUE(eval(*main, "document.getElementById('clear-session').click(); return true;").ok());
    ASSERT_TRUE(wait_value(*main, "return location.pathname + location.search + document.readyState;", R"("/login?shell=1complete")"));
    EXPECT_EQ(eval(*main, "return [window.__tovek.session, localStorage.getItem('tovek.token'),"
                          "localStorage.getItem('tovek.user'), localStorage.getItem('tovek.companyId')];").value(),
        "[null,null,null,null]");
    EXPECT_TRUE(wait_until([&] { return token_in_keyring().empty(); }, 5s));
}

} // namespace
} // namespace tovek::desktop
