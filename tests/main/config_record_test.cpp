/*
 * Tests generate_context, which turns a shell configuration into an application record, package
 * information, a default window icon and a permission set; it also tests the semantic version and
 * origin URL parsers. deployment() sets only the values that vary between deployments.
 */
#include "main/config_record.h"

#include "common/config.h"

#include <gtest/gtest.h>

namespace tovek::shell {
namespace {

// A configuration as a deployment sets it; the record's other values are
// the same in every build.
ShellConfig deployment()
{
    ShellConfig config;
    config.product_name = "Tovek";
    config.version = "0.2.1";
    config.bundle_id = "sk.tovek.shell";
    config.cloud_origin = "https://app.tovek.sk";
    config.download_origin = "https://download.tovek.sk";
    config.device_token_prefix = "tvd_";
    return config;
}

TEST(GenerateContextTest, CarriesTheFixedApplicationRecord)
{
    auto context = generate_context(deployment());
    ASSERT_TRUE(context.ok()) << context.error();
    const auto& app = context->config;
    EXPECT_EQ(app.product_name, "Tovek");
    EXPECT_EQ(app.version, "0.2.1");
    EXPECT_EQ(app.identifier, "sk.tovek.shell");
    // The origin, given without a path, comes back with a trailing slash.
    EXPECT_EQ(app.app_url.text(), "https://app.tovek.sk/");
    EXPECT_EQ(app.bundle_icons, (std::vector<std::string>{"../icons/32x32.png", "../icons/128x128.png", "../icons/128x128@2x.png"}));
    EXPECT_EQ(app.bundle_executables, std::vector<std::string>{"resources/tovek-replica"});
    EXPECT_TRUE(app.windows.empty());
    EXPECT_EQ(app.content_security_policy, std::nullopt);
}

TEST(GenerateContextTest, PackageInformation)
{
    auto context = generate_context(deployment());
    ASSERT_TRUE(context.ok());
    const auto& package = context->package;
    EXPECT_EQ(package.name, "Tovek");
    EXPECT_EQ(package.version, (SemanticVersion{0, 2, 1, "", ""}));
    EXPECT_EQ(package.package_name, "tovek-shell");
}

TEST(GenerateContextTest, DescriptionIsOneLineOf78BytesNamingBrandAndHost)
{
    // Uses the build's own configuration rather than deployment(), so the length and wording are
    // checked on the values that actually ship.
    auto context = generate_context(build_time_config());
    ASSERT_TRUE(context.ok());
    const auto& description = context->package.description;
    // size() counts bytes, so the accented letters in the text each count as more than one.
    EXPECT_EQ(description.size(), 78u) << description;
    EXPECT_EQ(description.find('\n'), std::string::npos);
    EXPECT_TRUE(description.starts_with("Tovek"));
    EXPECT_NE(description.find("desktopová aplikácia"), std::string::npos);
    EXPECT_TRUE(description.ends_with(context->config.app_url.host)) << description;
}

TEST(GenerateContextTest, DescriptionNamesTheConfiguredCloudHost)
{
    auto context = generate_context(deployment());
    ASSERT_TRUE(context.ok());
    EXPECT_EQ(context->config.app_url.text(), "https://app.tovek.sk/");
    EXPECT_EQ(context->package.description, "Tovek: desktopová aplikácia, okno nad živou cloudovou aplikáciou app.tovek.sk");
}

TEST(GenerateContextTest, CarriesTheDefaultIconAndThePermissionSet)
{
    auto context = generate_context(deployment());
    ASSERT_TRUE(context.ok());
    // The icon must equal default_window_icon() in both size and content.
    EXPECT_EQ(context->default_window_icon.size(), 4096u);
    EXPECT_EQ(context->default_window_icon, default_window_icon());
    EXPECT_NE(context->permissions, nullptr);
}

TEST(GenerateContextTest, UnparsableCloudOriginFailsTheBuild)
{
    auto cfg = deployment();
    cfg.cloud_origin = "not a url";
    EXPECT_FALSE(generate_context(cfg).ok());
}

TEST(SemanticVersionTest, ParsesAndRefuses)
{
    EXPECT_EQ(*parse_semantic_version("0.2.1"), (SemanticVersion{0, 2, 1, "", ""}));
    EXPECT_EQ(*parse_semantic_version("10.0.3-beta.1+build-7"), (SemanticVersion{10, 0, 3, "beta.1", "build-7"}));
    // Refused: empty, too few or too many parts, a leading zero, letters, an empty pre-release or
    // build after its marker, an empty pre-release identifier, a leading space, and a sign in a
    // part.
    for (auto bad : {"", "0.2", "0.2.1.4", "01.2.3", "a.b.c", "1.2.3-", "1.2.3+", "1.2.3-be..ta", " 1.2.3", "1.2.-3"})
        EXPECT_FALSE(parse_semantic_version(bad).ok()) << bad;
}

TEST(OriginUrlTest, ParsesOrigins)
{
    auto local = parse_origin_url("http://127.0.0.1:47800/");
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->scheme, "http");
    EXPECT_EQ(local->host, "127.0.0.1");
    EXPECT_EQ(local->port, 47800);
    EXPECT_EQ(local->path, "/");
    auto remote = parse_origin_url("https://app.tovek.sk");
    ASSERT_TRUE(remote.ok());
    // A port that is left out stays empty instead of taking a default, and text() gives back the
    // input unchanged.
    EXPECT_EQ(remote->port, std::nullopt);
    EXPECT_EQ(remote->text(), "https://app.tovek.sk");
    // Refused: no scheme, an ftp scheme, an empty host, a port with no host, a port above 65535, a
    // non-numeric port, and userinfo.
    for (auto bad : {"app.tovek.sk", "ftp://x", "https://", "https://:80/", "http://h:99999/", "http://h:8a/", "http://u@h/"})
        EXPECT_FALSE(parse_origin_url(bad).ok()) << bad;
}

} // namespace
} // namespace tovek::shell
