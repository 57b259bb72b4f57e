// The bridge scripts run in a real JavaScript engine (node) against a page
// stand-in; skipped where node is not installed.
#include "bridge/bridge_scripts.h"

#include "common/build_config.h"
#include "main/command_table.h"
#include "session/session.h"
#include "support/node_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tovek::bridge {
namespace {

// Origin that every scenario treats as the cloud page's own. The init and push scripts are built
// for it, so a page at any other origin should see none of their effects.
constexpr const char* origin = "https://app.tovek.sk";

// Builds a session in which only the company id varies, so tests can compare a window that has a
// company, has none, or has a different one.
session::Session with_company(std::optional<std::string> company)
{
    return {"tok", json::Value::parse(R"({"id":"u1"})"), std::move(company), "2026-12-12T10:00:00Z"};
}

// Fixture that feeds built scripts to the node page harness and returns the JSON the harness
// reports about the page; each test gets its own temporary folder for the harness's files.
class BridgeScriptInPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // std::system returns non-zero when the shell cannot run node. The test is then skipped
        // rather than failed, so builds without node still pass.
        if (std::system("node --version > /dev/null 2>&1") != 0)
            GTEST_SKIP() << "node is not installed";
    }

    // Runs `scripts` in a page at `page_origin` + `pathname` and gives what the page saw.
    json::Value run(std::vector<std::string> scripts, std::string page_origin = origin, std::string pathname = "/",
        json::Value local = json::Value::object(), json::Value session_storage = json::Value::object(),
        std::optional<json::Value> preexisting = std::nullopt)
    {
        // The scenario is the single JSON document the harness reads: the scripts to run in order,
        // then the page's origin, path and the starting contents of both storages.
        json::Value scenario{{"scripts", scripts}, {"origin", page_origin}, {"pathname", pathname},
            {"localStorage", local}, {"sessionStorage", session_storage}};
        // Set only when given, so the harness can tell a page with no object of its own apart from
        // one that already defined the shell object before the scripts ran.
        if (preexisting)
            scenario["preexisting"] = *preexisting;
        return testing::run_node_harness("bridge/page_harness.js", scenario, m_dir.path());
    }

    // Builds the online-mode init script with the main window's command list, as the launcher does
    // for the cloud page.
    std::string online(std::optional<session::Session> session)
    {
        return bridge_init_script(origin, "0.2.1", "online", shell::main_window_commands(), session);
    }

    // Scratch folder for the harness, removed together with the fixture.
    testing::TempDir m_dir;
};

TEST_F(BridgeScriptInPage, DefinesASealedReadOnlyShellObject)
{
    auto page = run({online(with_company("c1"))});
    ASSERT_TRUE(page["defined"].get<bool>());
    // Key order is part of the check, because the expected array is compared with the keys the
    // page listed. Adding or reordering a field of the shell object changes this line.
    EXPECT_EQ(page["keys"], json::Value::parse(R"(["platform","shellVersion","commands","mode","session"])"));
    EXPECT_EQ(page["value"]["platform"], "macos");
    EXPECT_EQ(page["value"]["shellVersion"], "0.2.1");
    EXPECT_EQ(page["value"]["mode"], "online");
    // 13 must match the length of shell::main_window_commands(), so change both together.
    EXPECT_EQ(page["value"]["commands"].size(), 13u);
    EXPECT_EQ(page["value"]["session"]["companyId"], "c1");
    EXPECT_TRUE(page["sealed"].get<bool>());
    EXPECT_TRUE(page["commandsFrozen"].get<bool>());
    EXPECT_TRUE(page["strictAssignThrows"].get<bool>());
    EXPECT_TRUE(page["survivesTampering"].get<bool>());
    EXPECT_TRUE(page["sessionWritable"].get<bool>());
}

TEST_F(BridgeScriptInPage, LeavesOtherOriginsAndExistingObjectsAlone)
{
    // A page at another origin gets no shell object at all.
    EXPECT_FALSE(run({online(std::nullopt)}, "https://elsewhere.example")["defined"].get<bool>());
    // The page already defined its own value, and the init script leaves it in place instead of
    // replacing it.
    auto kept = run({online(std::nullopt)}, origin, "/", json::Value::object(), json::Value::object(), json::Value("page's own"));
    EXPECT_EQ(kept["value"], "page's own");

    // A second init script in replica mode runs after the first one. The first definition wins, so
    // the mode stays online.
    auto twice = run({online(with_company("c1")), bridge_init_script(origin, "0.2.1", "replica", {}, std::nullopt)});
    EXPECT_EQ(twice["value"]["mode"], "online");
}

TEST_F(BridgeScriptInPage, ClearsTheSignInOnlyOnTheLoginPathWithoutSession)
{
    // Only the three sign-in keys should be removed; "other" is a control entry that must survive
    // in every case.
    json::Value stored{{"tovek.token", "t"}, {"tovek.user", "u"}, {"tovek.companyId", "c"}, {"other", "x"}};
    struct Case {
        const char* pathname;
        bool cleared;
    } cases[] = {{"/login", true}, {"/login/", false}, {"/", false}, {"/login/x", false}};
    for (const auto& c : cases) {
        auto page = run({online(std::nullopt)}, origin, c.pathname, stored);
        if (c.cleared)
            EXPECT_EQ(page["local"], json::Value::parse(R"({"other":"x"})")) << c.pathname;
        else
            EXPECT_EQ(page["local"], stored) << c.pathname;
    }
    // When the shell has a session, even "/login" keeps the stored token.
    EXPECT_EQ(run({online(with_company("c1"))}, origin, "/login", stored)["local"]["tovek.token"], "t");
}

TEST_F(BridgeScriptInPage, CopiesTheCompanyOncePerWindow)
{
    // On a window's first load the session's company replaces the page's stored one, and the "1"
    // marker in sessionStorage records that the copy was done.
    auto first = run({online(with_company("c1"))}, origin, "/", json::Value{{"tovek.companyId", "old"}});
    EXPECT_EQ(first["local"]["tovek.companyId"], "c1");
    EXPECT_EQ(first["session"]["tovek.shell.company"], "1");

    // With the marker already in sessionStorage (the same window loading again), the page's own
    // company choice is kept.
    auto later = run({online(with_company("c1"))}, origin, "/", json::Value{{"tovek.companyId", "page"}},
        json::Value{{"tovek.shell.company", "1"}});
    EXPECT_EQ(later["local"]["tovek.companyId"], "page");

    // A session without a company writes to neither storage.
    auto no_company = run({online(with_company(std::nullopt))});
    EXPECT_TRUE(no_company["local"].empty());
    EXPECT_TRUE(no_company["session"].empty());
}

TEST_F(BridgeScriptInPage, ReplicaModeNeverTouchesStorage)
{
    json::Value stored{{"tovek.token", "t"}};
    // Replica mode on "/login" without a session: online mode would clear the sign-in here, but
    // replica mode leaves the storage alone and exposes a null session.
    auto page = run({bridge_init_script(origin, "0.2.1", "replica", shell::replica_window_commands(), std::nullopt)}, origin, "/login", stored);
    EXPECT_EQ(page["local"], stored);
    EXPECT_TRUE(page["session"].empty());
    EXPECT_EQ(page["value"]["session"], nullptr);
}

TEST_F(BridgeScriptInPage, PushReplacesTokenAndUserOrInstallsTheSession)
{
    // Differs from with_company's session in token, user, company and expiry, so the merge below
    // shows which fields a push replaces.
    session::Session newer{"new", json::Value::parse(R"({"id":"u2"})"), std::string("c9"), "later"};
    // Built for the cloud page's URL, so the optional is present; the test dereferences it
    // directly.
    auto push = *session_push_script(std::string(origin) + "/", origin, newer);

    // After the init script has installed a session, the push replaces only token and user.
    // companyId and expiresAt stay those of the first session.
    auto merged = run({online(with_company("c1")), push});
    EXPECT_EQ(merged["value"]["session"],
        json::Value::parse(R"({"token":"new","user":{"id":"u2"},"companyId":"c1","expiresAt":"2026-12-12T10:00:00Z"})"));

    // With no session installed earlier, the push installs the whole pushed session, including
    // company "c9" and expiry "later".
    auto installed = run({online(std::nullopt), push});
    EXPECT_EQ(installed["value"]["session"], json::Value::parse(R"({"token":"new","user":{"id":"u2"},"companyId":"c9","expiresAt":"later"})"));

    // A push without an init script before it defines nothing on the page.
    EXPECT_EQ(run({push}, origin)["defined"], false);
}

} // namespace
} // namespace tovek::bridge
