#include "main/permissions.h"

#include "bridge/bridge_scripts.h"
#include "common/config.h"
#include "platform/invoke.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tovek::shell {
namespace {

constexpr const char* cloud = "https://app.tovek.sk";
constexpr const char* loopback = "http://127.0.0.1:51234";
constexpr const char* replica_label = "replica-67e55044";

ShellConfig with_cloud(std::string origin)
{
    ShellConfig changed = config();
    changed.cloud_origin = std::move(origin);
    return changed;
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(PermissionSet, HoldsAnAllowAndADenyPermissionPerCommand)
{
    auto set = build_permission_set(cloud);
    auto manifest = set->acl->manifest("__app-acl__");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->permissions.size(), 32u);
    EXPECT_FALSE(manifest->default_set);
    EXPECT_TRUE(manifest->permission_sets.empty());
    for (const auto& command : command_names()) {
        const auto& allow = manifest->permissions.at(allow_permission(command));
        const auto& deny = manifest->permissions.at(deny_permission(command));
        EXPECT_EQ(allow.allow, std::vector<std::string>{command});
        EXPECT_TRUE(allow.deny.empty());
        EXPECT_EQ(deny.deny, std::vector<std::string>{command});
        EXPECT_TRUE(deny.allow.empty());
    }
    EXPECT_EQ(allow_permission("update_set_prefs"), "allow-update-set-prefs");
    EXPECT_EQ(deny_permission("open_pdf"), "deny-open-pdf");
    EXPECT_EQ(command_names().size(), 16u);
}

TEST(PermissionSet, ListsTheToolkitManifests)
{
    auto set = build_permission_set(cloud);
    std::vector<std::string> expected{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu", "core:path",
        "core:resources", "core:tray", "core:webview", "core:window", "dialog", "log", "opener", "updater"};
    EXPECT_EQ(set->acl->manifest_names(), expected);
    auto core = set->acl->manifest("core");
    ASSERT_TRUE(core && core->default_set);
    EXPECT_EQ(*core->default_set, (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default", "core:resources:default",
                                      "core:menu:default", "core:tray:default"}));
}

TEST(PermissionSet, GrantsTheMainWindowLocalThenRemoteAndDeniesNothing)
{
    auto set = build_permission_set(cloud);
    auto allowed = set->acl->allowed_commands();
    EXPECT_EQ(allowed.size(), 13u);
    for (const auto& command : bridge::main_window_commands()) {
        platform::GrantEntry local{platform::ExecutionContext::local(), {"main"}, {}};
        platform::GrantEntry remote{platform::ExecutionContext::remote(std::string(cloud) + "/*"), {"main"}, {}};
        EXPECT_EQ(allowed[command], (std::vector<platform::GrantEntry>{local, remote})) << command;
    }
    EXPECT_TRUE(set->acl->denied_commands().empty());
}

// Every command from each window and page origin, through the toolkit's
// road of a page call, with the dispatcher replaced by a recorder.
class PermissionTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_set = build_permission_set(cloud);
        register_permission_set(m_app, *m_set);
        for (const char* label : {"main", replica_label}) {
            platform::WindowSpec spec;
            spec.label = label;
            ASSERT_TRUE(m_app.windows().open(spec).ok());
        }
        m_callbacks.on_command = [this](platform::App&, platform::Invocation& call) {
            m_reached.push_back(call.name);
            call.responder.resolve("{}");
            return true;
        };
    }

    // "" when the call reached the dispatcher, else the rejection.
    std::string call(const std::string& command, const char* window, const std::string& page_url)
    {
        std::string rejection = "unsettled";
        platform::Invocation invocation{m_app.windows().find(window), command, nlohmann::json::object(), page_url,
            platform::Responder([&](std::string) { rejection.clear(); }, [&](std::string text) { rejection = std::move(text); })};
        platform::handle_page_call(m_app, m_callbacks, std::move(invocation));
        return rejection;
    }

    void expect_table(bool replica_granted)
    {
        const auto& main_commands = bridge::main_window_commands();
        const auto& replica_commands = bridge::replica_window_commands();
        auto commands = command_names();
        commands.push_back("plugin:dialog|open");
        commands.push_back("plugin:opener|open_url");
        for (const auto& command : commands) {
            for (const char* window : {"main", replica_label}) {
                for (const char* origin : {cloud, "https://evil.example", loopback}) {
                    bool expected = false;
                    if (std::string(window) == "main")
                        expected = origin == cloud && contains(main_commands, command);
                    else if (replica_granted)
                        expected = origin == loopback && contains(replica_commands, command);
                    auto outcome = call(command, window, std::string(origin) + "/page?x=1");
                    if (expected)
                        EXPECT_EQ(outcome, "") << command << " from " << window << " at " << origin;
                    else
                        EXPECT_EQ(outcome, "Command " + command + " not allowed by ACL") << command << " from " << window << " at " << origin;
                }
            }
        }
    }

    ScopedConfigOverride m_cloud{with_cloud(cloud)};
    testing::FakeApp m_app;
    std::shared_ptr<const PermissionSet> m_set;
    platform::ToolkitCallbacks m_callbacks;
    std::vector<std::string> m_reached;
};

TEST_F(PermissionTable, StaticGrantsOnly) { expect_table(false); }

TEST_F(PermissionTable, WithTheReplicaWindowsRunTimeGrants)
{
    ASSERT_TRUE(grant_replica_window(*m_app.try_state<platform::Acl>(), replica_label, loopback).ok());
    expect_table(true);
}

TEST_F(PermissionTable, TheGrantsOfOneReplicaWindowDoNotCoverAnother)
{
    ASSERT_TRUE(grant_replica_window(*m_app.try_state<platform::Acl>(), replica_label, loopback).ok());
    platform::WindowSpec spec;
    spec.label = "replica-other";
    ASSERT_TRUE(m_app.windows().open(spec).ok());
    EXPECT_EQ(call("replica_status", "replica-other", std::string(loopback) + "/"), "Command replica_status not allowed by ACL");
}

TEST_F(PermissionTable, CallsWithoutWindowOrPermissionSetAreRefused)
{
    std::string rejection;
    platform::Invocation orphan{nullptr, "get_session", nlohmann::json::object(), std::string(cloud) + "/",
        platform::Responder([](std::string) {}, [&](std::string text) { rejection = std::move(text); })};
    platform::handle_page_call(m_app, m_callbacks, std::move(orphan));
    EXPECT_EQ(rejection, "Command get_session not allowed by ACL");

    testing::FakeApp bare;
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(bare.windows().open(spec).ok());
    platform::Invocation unchecked{bare.windows().find("main"), "get_session", nlohmann::json::object(), std::string(cloud) + "/",
        platform::Responder([](std::string) {}, [&](std::string text) { rejection = std::move(text); })};
    platform::handle_page_call(bare, m_callbacks, std::move(unchecked));
    EXPECT_EQ(rejection, "Command get_session not allowed by ACL");
    EXPECT_TRUE(m_reached.empty());
}

TEST_F(PermissionTable, AnAllowedCallTheDispatcherDoesNotKnowIsNotFound)
{
    m_callbacks.on_command = [](platform::App&, platform::Invocation&) { return false; };
    EXPECT_EQ(call("get_session", "main", std::string(cloud) + "/"), "Command get_session not found");
}

TEST(LocalPage, SameSchemeHostAndPortAsTheApplicationUrl)
{
    ScopedConfigOverride stand_in(with_cloud("http://127.0.0.1:47800"));
    EXPECT_TRUE(platform::is_local_page("http://127.0.0.1:47800/login?shell=1"));
    EXPECT_TRUE(platform::is_local_page("HTTP://127.0.0.1:47800"));
    EXPECT_FALSE(platform::is_local_page("http://127.0.0.1:47801/"));
    EXPECT_FALSE(platform::is_local_page("https://127.0.0.1:47800/"));
    EXPECT_FALSE(platform::is_local_page("http://localhost:47800/"));
    EXPECT_FALSE(platform::is_local_page("about:blank"));
}

} // namespace
} // namespace tovek::shell
