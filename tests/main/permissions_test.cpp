/*
 * Checks the access-control list that build_permission_set produces for the shell's commands, and
 * how handle_page_call enforces it. The first tests read the set's manifests and static grants
 * directly. The PermissionTable fixture registers the set on a fake app and opens a main window
 * and a replica window. It then sends every command from three page origins through
 * handle_page_call, with a recorder as dispatcher, and compares each outcome with a table written
 * out by hand. The LocalPage tests cover how is_local_page compares origins, and that an answer it
 * kept never carries over to another origin or page.
 */
#include "main/permissions.h"

#include "main/dispatcher.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tovek::shell {
namespace {

// Origin that the main window's remote grants are scoped to; the fixture's fake app is configured
// with the same value.
constexpr const char* cloud = "https://app.tovek.sk";
// Loopback origin that the replica window's run-time grant is tied to.
constexpr const char* loopback = "http://127.0.0.1:51234";
// Used both as the label of the opened window and as the label given to grant_replica_window, so
// the two must stay equal.
constexpr const char* replica_label = "replica-67e55044";

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What each window's pages may call, written out.
const std::vector<std::string> main_window_literal{"save_file", "open_pdf", "print_page", "store_session", "get_session",
    "refresh_session", "clear_session", "replica_status", "navigate_offline", "update_status", "update_check",
    "update_install", "update_set_prefs"};
// The replica window lacks store_session and get_session but adds navigate_online, replica_retry
// and replica_discard, so it has 14 names against the main window's 13.
const std::vector<std::string> replica_window_literal{"save_file", "open_pdf", "print_page", "refresh_session",
    "clear_session", "replica_status", "navigate_offline", "navigate_online", "replica_retry", "replica_discard",
    "update_status", "update_check", "update_install", "update_set_prefs"};

// One row per command: the command name, then its allow and deny permission names, each made of an
// allow- or deny- prefix and the command with underscores turned into hyphens.
struct CommandPermissions {
    const char* command;
    const char* allow;
    const char* deny;
};
// The rows are in the order command_names() must return, because the test compares the collected
// names as a sequence; 16 rows give 32 permissions.
constexpr CommandPermissions permission_literal[] = {
    {"save_file", "allow-save-file", "deny-save-file"},
    {"open_pdf", "allow-open-pdf", "deny-open-pdf"},
    {"print_page", "allow-print-page", "deny-print-page"},
    {"store_session", "allow-store-session", "deny-store-session"},
    {"get_session", "allow-get-session", "deny-get-session"},
    {"refresh_session", "allow-refresh-session", "deny-refresh-session"},
    {"clear_session", "allow-clear-session", "deny-clear-session"},
    {"replica_status", "allow-replica-status", "deny-replica-status"},
    {"navigate_offline", "allow-navigate-offline", "deny-navigate-offline"},
    {"navigate_online", "allow-navigate-online", "deny-navigate-online"},
    {"replica_retry", "allow-replica-retry", "deny-replica-retry"},
    {"replica_discard", "allow-replica-discard", "deny-replica-discard"},
    {"update_status", "allow-update-status", "deny-update-status"},
    {"update_check", "allow-update-check", "deny-update-check"},
    {"update_install", "allow-update-install", "deny-update-install"},
    {"update_set_prefs", "allow-update-set-prefs", "deny-update-set-prefs"},
};

TEST(PermissionSet, HoldsAnAllowAndADenyPermissionPerCommand)
{
    auto set = build_permission_set(cloud);
    // The shell's own commands live in the manifest named __app-acl__, beside the toolkit's
    // manifests.
    auto manifest = set->acl->manifest("__app-acl__");
    ASSERT_TRUE(manifest);
    // Two permissions for each of the 16 commands.
    EXPECT_EQ(manifest->permissions.size(), 32u);
    // The app manifest has neither a default set nor named permission sets, only the
    // single-command permissions.
    EXPECT_FALSE(manifest->default_set);
    EXPECT_TRUE(manifest->permission_sets.empty());
    std::vector<std::string> names;
    for (const auto& row : permission_literal) {
        names.push_back(row.command);
        ASSERT_TRUE(manifest->permissions.contains(row.allow)) << row.allow;
        ASSERT_TRUE(manifest->permissions.contains(row.deny)) << row.deny;
        const auto& allow = manifest->permissions.at(row.allow);
        const auto& deny = manifest->permissions.at(row.deny);
        // Each allow permission names exactly its one command and denies nothing; the deny
        // permission mirrors it.
        EXPECT_EQ(allow.allow, std::vector<std::string>{row.command});
        EXPECT_TRUE(allow.deny.empty());
        EXPECT_EQ(deny.deny, std::vector<std::string>{row.command});
        EXPECT_TRUE(deny.allow.empty());
        // The name helpers must derive the same names that the manifest holds.
        EXPECT_EQ(allow_permission(row.command), row.allow);
        EXPECT_EQ(deny_permission(row.command), row.deny);
    }
    // Order-sensitive: command_names must follow the table row by row.
    EXPECT_EQ(command_names(), names);
}

TEST(PermissionSet, ListsTheToolkitManifests)
{
    auto set = build_permission_set(cloud);
    // Ascending byte order, which puts __app-acl__ first because an underscore sorts before
    // lower-case letters.
    std::vector<std::string> expected{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu", "core:path",
        "core:resources", "core:tray", "core:webview", "core:window", "dialog", "log", "opener", "updater"};
    EXPECT_EQ(set->acl->manifest_names(), expected);
    auto core = set->acl->manifest("core");
    ASSERT_TRUE(core && core->default_set);
    // The default set of core is compared in this listed order, which is not alphabetical.
    EXPECT_EQ(*core->default_set, (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default", "core:resources:default",
                                      "core:menu:default", "core:tray:default"}));
}

TEST(PermissionSet, GrantsTheMainWindowLocalThenRemoteAndDeniesNothing)
{
    auto set = build_permission_set(cloud);
    // Only the main window's 13 commands have entries, because the replica window receives its
    // grants only at run time.
    auto allowed = set->acl->allowed_commands();
    EXPECT_EQ(allowed.size(), 13u);
    for (const auto& command : main_window_literal) {
        // Two entries per command, both for the main window: local pages first, then any path
        // under the cloud origin; the vector comparison makes this order part of the check.
        calls::GrantEntry local{calls::ExecutionContext::local(), {"main"}, {}};
        calls::GrantEntry remote{calls::ExecutionContext::remote(std::string(cloud) + "/*"), {"main"}, {}};
        EXPECT_EQ(allowed[command], (std::vector<calls::GrantEntry>{local, remote})) << command;
    }
    // Deny permissions exist in the manifest, but none is granted.
    EXPECT_TRUE(set->acl->denied_commands().empty());
}

// Every command from each window and page origin, through the toolkit's
// road of a page call, with the dispatcher replaced by a recorder.
platform::PageCall page_call(std::shared_ptr<platform::Window> window, std::string name, std::string page_url, std::string& rejection)
{
    platform::PageCall call;
    call.window = std::move(window);
    call.name = std::move(name);
    call.page_url = std::move(page_url);
    // Every call carries the same empty JSON object, so outcomes can differ only by name, window
    // and URL.
    call.read_payload = [](std::size_t) -> Result<platform::RawPayload> { return platform::RawPayload{"{}", {}}; };
    // A call that is neither resolved nor rejected leaves this text, which no expectation accepts.
    rejection = "unsettled";
    // Resolving clears the text and rejecting stores the reason; both lambdas capture rejection by
    // reference, so the caller's string must outlive the call.
    call.responder = platform::Responder([&](std::string) { rejection.clear(); }, [&](std::string text) { rejection = std::move(text); });
    return call;
}

class PermissionTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The set is held by the fixture; the ACL it installs is later read through
        // try_state<calls::Acl>.
        m_set = build_permission_set(cloud);
        register_permission_set(m_app, *m_set);
        // Both windows open before any run-time grant, so the replica window starts with none.
        for (const char* label : {"main", replica_label}) {
            platform::WindowSpec spec;
            spec.label = label;
            ASSERT_TRUE(m_app.windows().open(spec).ok());
        }
        // The recorder notes each name that got past the ACL and resolves it, which leaves an
        // allowed call with an empty rejection text.
        m_dispatch = [this](platform::App&, platform::Invocation& call) {
            m_reached.push_back(call.name);
            call.responder.resolve("{}");
            return true;
        };
    }

    // "" when the call reached the dispatcher, else the rejection.
    std::string call(const std::string& command, const char* window, const std::string& page_url)
    {
        std::string rejection = "unsettled";
        // The window is looked up by label, so find must return the windows opened in SetUp.
        handle_page_call(m_app, page_call(m_app.windows().find(window), command, page_url, rejection), m_dispatch);
        return rejection;
    }

    // The rule: the main window may call only its own list and only from the cloud origin; the
    // replica window may call only its list, only from the loopback origin and only once granted;
    // every other call must be rejected with the ACL text.
    void expect_table(bool replica_granted)
    {
        const auto& main_commands = main_window_literal;
        const auto& replica_commands = replica_window_literal;
        // Tried commands: the main list, the three replica-only ones and two plugin commands that
        // appear in neither list.
        auto commands = main_window_literal;
        for (const char* name : {"navigate_online", "replica_retry", "replica_discard"})
            commands.push_back(name);
        commands.push_back("plugin:dialog|open");
        commands.push_back("plugin:opener|open_url");
        for (const auto& command : commands) {
            for (const char* window : {"main", replica_label}) {
                // The unknown origin is never expected to pass.
                for (const char* origin : {cloud, "https://evil.example", loopback}) {
                    bool expected = false;
                    if (std::string(window) == "main")
                        expected = origin == cloud && contains(main_commands, command);
                    else if (replica_granted)
                        expected = origin == loopback && contains(replica_commands, command);
                    // A path and query are appended, so only the origin part may decide; for
                    // example the cloud origin plus /page?x=1 still counts as the cloud origin.
                    auto outcome = call(command, window, std::string(origin) + "/page?x=1");
                    if (expected)
                        EXPECT_EQ(outcome, "") << command << " from " << window << " at " << origin;
                    else
                        EXPECT_EQ(outcome, "Command " + command + " not allowed by ACL") << command << " from " << window << " at " << origin;
                }
            }
        }
    }

    testing::FakeApp m_app{testing::config_with_cloud(cloud)};
    std::shared_ptr<const PermissionSet> m_set;
    std::function<bool(platform::App&, platform::Invocation&)> m_dispatch;
    std::vector<std::string> m_reached;
};

TEST_F(PermissionTable, StaticGrantsOnly) { expect_table(false); }

TEST_F(PermissionTable, WithTheReplicaWindowsRunTimeGrants)
{
    // The run-time grant ties the replica list to this label and to the loopback origin.
    ASSERT_TRUE(grant_replica_window(*m_app.try_state<calls::Acl>(), replica_label, loopback).ok());
    expect_table(true);
}

TEST_F(PermissionTable, TheGrantsOfOneReplicaWindowDoNotCoverAnother)
{
    ASSERT_TRUE(grant_replica_window(*m_app.try_state<calls::Acl>(), replica_label, loopback).ok());
    platform::WindowSpec spec;
    spec.label = "replica-other";
    ASSERT_TRUE(m_app.windows().open(spec).ok());
    // Another window whose label also starts with replica-, at the same origin, is refused: the
    // grant follows the exact label.
    EXPECT_EQ(call("replica_status", "replica-other", std::string(loopback) + "/"), "Command replica_status not allowed by ACL");
}

TEST_F(PermissionTable, CallsWithoutWindowOrPermissionSetAreRefused)
{
    std::string rejection;
    // A call with no window gets the same ACL rejection.
    handle_page_call(m_app, page_call(nullptr, "get_session", std::string(cloud) + "/", rejection), m_dispatch);
    EXPECT_EQ(rejection, "Command get_session not allowed by ACL");

    // An app with no permission set registered refuses even the main window's commands.
    testing::FakeApp bare;
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(bare.windows().open(spec).ok());
    handle_page_call(bare, page_call(bare.windows().find("main"), "get_session", std::string(cloud) + "/", rejection), m_dispatch);
    EXPECT_EQ(rejection, "Command get_session not allowed by ACL");
    // Neither refused call reached the recorder.
    EXPECT_TRUE(m_reached.empty());
}

TEST_F(PermissionTable, AnAllowedCallTheDispatcherDoesNotKnowIsNotFound)
{
    // A dispatcher that returns false has no handler; the ACL check passed, so the text says not
    // found rather than not allowed.
    m_dispatch = [](platform::App&, platform::Invocation&) { return false; };
    EXPECT_EQ(call("get_session", "main", std::string(cloud) + "/"), "Command get_session not found");
}

TEST(LocalPage, SameSchemeHostAndPortAsTheApplicationUrl)
{
    const std::string stand_in = "http://127.0.0.1:47800";
    // Local means equal scheme, host and port: the scheme is compared without case, path and query
    // are ignored, and localhost does not count as 127.0.0.1.
    EXPECT_TRUE(is_local_page("http://127.0.0.1:47800/login?shell=1", stand_in));
    EXPECT_TRUE(is_local_page("HTTP://127.0.0.1:47800", stand_in));
    EXPECT_FALSE(is_local_page("http://127.0.0.1:47801/", stand_in));
    EXPECT_FALSE(is_local_page("https://127.0.0.1:47800/", stand_in));
    EXPECT_FALSE(is_local_page("http://localhost:47800/", stand_in));
    EXPECT_FALSE(is_local_page("about:blank", stand_in));
}

// The application's address is kept parsed between calls; another origin
// (a test's own cloud, say) is parsed anew and never answered from the old.
TEST(LocalPage, AnotherOriginIsAskedAboutItself)
{
    // Switching application URLs back and forth shows that the kept parse is replaced rather than
    // reused for a different URL.
    EXPECT_TRUE(is_local_page("http://127.0.0.1:47800/", "http://127.0.0.1:47800"));
    EXPECT_FALSE(is_local_page("http://127.0.0.1:47800/", "https://app.tovek.sk"));
    EXPECT_TRUE(is_local_page("https://app.tovek.sk/doklady", "https://app.tovek.sk"));
    // An application URL that does not parse makes a page non-local.
    EXPECT_FALSE(is_local_page("https://app.tovek.sk/doklady", "not a url"));
    EXPECT_TRUE(is_local_page("http://127.0.0.1:47800/login", "http://127.0.0.1:47800"));
}

// The last page's answer is kept for its next call; a page that follows
// another, or an empty address, is never answered with the other's.
TEST(LocalPage, APageAskingAgainGetsItsOwnAnswer)
{
    const std::string stand_in = "http://127.0.0.1:47800";
    // Two rounds, so that each address is also asked right after a different one, including right
    // after the empty address.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(is_local_page("http://127.0.0.1:47800/doklady", stand_in));
        EXPECT_TRUE(is_local_page("http://127.0.0.1:47800/doklady", stand_in));
        // A host that only begins with the application's host and port is a different host.
        EXPECT_FALSE(is_local_page("http://127.0.0.1:47800.evil.example/doklady", stand_in));
        EXPECT_FALSE(is_local_page("http://127.0.0.1:47800.evil.example/doklady", stand_in));
        EXPECT_FALSE(is_local_page("", stand_in));
    }
}

} // namespace
} // namespace tovek::shell
