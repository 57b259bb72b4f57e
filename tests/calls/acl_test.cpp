/*
 * Tests glob and URL pattern matching, and Acl, which grants commands per window label and
 * execution context through capabilities. Manifests are registered first. Each defines named
 * permissions that allow or deny commands, plus permission sets that group them. Capabilities
 * refer to these as "manifest:name", and a capability is added only when every reference in it
 * resolves. allows then answers per command, window label, URL and a flag. A deny from any
 * matching capability outweighs an allow from another.
 */
#include "calls/acl.h"

#include <gtest/gtest.h>

namespace tovek::calls {
namespace {

TEST(GlobMatch, MatchesWholeLabels)
{
    // In the cases below, '*' matches any run of characters including an empty one, and '?'
    // matches exactly one character. Matching is case-sensitive and must cover the whole text, so
    // "main" fails on "main2". "*c" against "abcbc" must look past the first c to succeed.
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"main", "main", true}, {"main", "main2", false}, {"main", "Main", false}, {"main", "", false},
        {"replica-*", "replica-1f2e", true}, {"replica-*", "replica-", true}, {"replica-*", "replic", false},
        {"*", "", true}, {"*-*", "a-b-c", true}, {"a?c", "abc", true}, {"a?c", "ac", false}, {"*c", "abcbc", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
}

TEST(UrlPattern, MatchesPagesOfOneOrigin)
{
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    } cases[] = {
        {"https://app.tovek.sk/*", "https://app.tovek.sk/", true},
        {"https://app.tovek.sk/*", "https://app.tovek.sk", true},
        {"https://app.tovek.sk/*", "https://APP.tovek.sk:443/a/b?c=d#e", true},
        {"https://app.tovek.sk/*", "http://app.tovek.sk/", false},
        {"https://app.tovek.sk/*", "https://app.tovek.sk:444/", false},
        {"https://app.tovek.sk/*", "https://app.tovek.sk.evil.example/", false},
        {"https://app.tovek.sk/*", "https://app.tovek.sk@evil.example/", false},
        {"https://app.tovek.sk/*", "blob:https://app.tovek.sk/1", false},
        {"https://app.tovek.sk/*", "not a url", false},
        {"http://127.0.0.1:51234/*", "http://127.0.0.1:51234/companies", true},
        {"http://127.0.0.1:51234/*", "http://127.0.0.1:51235/", false},
        {"http://127.0.0.1:51234/*", "http://localhost:51234/", false},
        {"https://*.tovek.sk/*", "https://x.tovek.sk/", true},
        {"https://app.tovek.sk/docs/*", "https://app.tovek.sk/other", false},
        {"https://app.tovek.sk/*?a=1", "https://app.tovek.sk/x?a=1", true},
        {"https://app.tovek.sk/*?a=1", "https://app.tovek.sk/x?a=2", false},
        {"https://app.tovek.sk:443/*", "https://app.tovek.sk/", true},
        {"no pattern", "https://app.tovek.sk/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.matches) << c.pattern << " / " << c.url;
}

// Every test starts from an Acl holding two manifests and no capabilities.
class AclTest : public ::testing::Test {
protected:
    // Manifest "app" has allow-a, allow-b and deny-b, plus a set "both" of the two allows that is
    // also its default. Manifest "core:x" has only a default naming a permission of "app". Its
    // name itself holds a colon, so "core:x:default" must resolve with the last colon separating
    // the permission.
    void SetUp() override
    {
        PermissionManifest manifest;
        manifest.name = "app";
        // Each permission is its identifier, the commands it allows, then the commands it denies.
        manifest.permissions["allow-a"] = {"allow-a", {"a"}, {}};
        manifest.permissions["allow-b"] = {"allow-b", {"b"}, {}};
        manifest.permissions["deny-b"] = {"deny-b", {}, {"b"}};
        manifest.permission_sets["both"] = {"allow-a", "allow-b"};
        manifest.default_set = std::vector<std::string>{"both"};
        m_acl.add_manifest(manifest);

        PermissionManifest other;
        other.name = "core:x";
        other.default_set = std::vector<std::string>{"app:allow-a"};
        m_acl.add_manifest(other);
    }

    Acl m_acl;
};

TEST_F(AclTest, GrantsByWindowAndContext)
{
    // A capability is its identifier, window label patterns, execution contexts and permission
    // references.
    ASSERT_TRUE(m_acl.add_capability({"c", {"main"}, {ExecutionContext::local()}, {"app:allow-a"}}).ok());
    ASSERT_TRUE(m_acl.add_capability({"r", {"side-*"}, {ExecutionContext::remote("http://127.0.0.1:9/*")}, {"app:allow-b"}}).ok());

    EXPECT_TRUE(m_acl.allows("a", "main", "https://anything.example/", true));
    // A local-context grant holds only when the last argument is true. The same call with false is
    // refused.
    EXPECT_FALSE(m_acl.allows("a", "main", "https://anything.example/", false));
    EXPECT_FALSE(m_acl.allows("a", "other", "https://anything.example/", true));
    // The remote capability grants on a URL matching its pattern whatever the flag, but fails for
    // port 8 or for a window outside "side-*".
    EXPECT_TRUE(m_acl.allows("b", "side-1", "http://127.0.0.1:9/x", false));
    EXPECT_TRUE(m_acl.allows("b", "side-1", "http://127.0.0.1:9/x", true));
    EXPECT_FALSE(m_acl.allows("b", "side-1", "http://127.0.0.1:8/x", false));
    EXPECT_FALSE(m_acl.allows("b", "main", "http://127.0.0.1:9/x", false));
    EXPECT_FALSE(m_acl.allows("unknown", "main", "http://127.0.0.1:9/x", true));
}

TEST_F(AclTest, ResolvesSetsDefaultsAndOtherManifests)
{
    // "app:default" expands to the set "both", so both a and b are granted.
    ASSERT_TRUE(m_acl.add_capability({"c", {"main"}, {ExecutionContext::local()}, {"app:default"}}).ok());
    EXPECT_TRUE(m_acl.allows("a", "main", "", true));
    EXPECT_TRUE(m_acl.allows("b", "main", "", true));
    // The default of "core:x" holds only app:allow-a, so window w gets a but not b.
    ASSERT_TRUE(m_acl.add_capability({"d", {"w"}, {ExecutionContext::local()}, {"core:x:default"}}).ok());
    EXPECT_TRUE(m_acl.allows("a", "w", "", true));
    EXPECT_FALSE(m_acl.allows("b", "w", "", true));
}

TEST_F(AclTest, DenyWinsOverAllow)
{
    // The "*" label grants b to every window, but the deny on "kiosk" removes it there.
    ASSERT_TRUE(m_acl.add_capability({"c", {"*"}, {ExecutionContext::local()}, {"app:allow-b"}}).ok());
    ASSERT_TRUE(m_acl.add_capability({"d", {"kiosk"}, {ExecutionContext::local()}, {"app:deny-b"}}).ok());
    EXPECT_TRUE(m_acl.allows("b", "main", "", true));
    EXPECT_FALSE(m_acl.allows("b", "kiosk", "", true));
}

TEST_F(AclTest, UnknownPermissionsAddNothing)
{
    // Each list pairs a good reference with a bad one: an unknown permission, an unknown manifest,
    // a reference with no manifest prefix, and an empty name.
    for (auto reference : {"app:allow-z", "nope:allow-a", "allow-a", "app:"}) {
        auto added = m_acl.add_capability({"c", {"main"}, {ExecutionContext::local()}, {"app:allow-a", reference}});
        EXPECT_FALSE(added.ok()) << reference;
    }
    // Every capability was refused whole, so even its valid app:allow-a granted nothing.
    EXPECT_TRUE(m_acl.allowed_commands().empty());
}

// Sets a and b name each other, so expanding them would never end. add_capability must notice the
// loop and fail.
TEST_F(AclTest, SetCyclesAreRefused)
{
    PermissionManifest looped;
    looped.name = "loop";
    looped.permission_sets["a"] = {"b"};
    looped.permission_sets["b"] = {"a"};
    m_acl.add_manifest(looped);
    EXPECT_FALSE(m_acl.add_capability({"c", {"main"}, {ExecutionContext::local()}, {"loop:a"}}).ok());
}

} // namespace
} // namespace tovek::calls
