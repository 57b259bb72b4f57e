// The blocking install: the package is verified again with the key that
// verified the download, then installed in place of a real installed tree.
#include "updater/install_blocking.h"

#include "platform/installer.h"
#include "support/fake_platform.h"
#include "support/minisign_tool.h"
#include "support/package_builder.h"

#include <gtest/gtest.h>

namespace tovek::updater {
namespace {

class InstallBlockingTest : public ::testing::Test {
protected:
    InstallBlockingTest()
    {
        testing::write_installed_tree(prefix(), testing::installed_tree_entries("0.2.1", "old"));
        old_tree = testing::describe_tree(app_dir());
        app.manage<platform::Installer>(platform::make_installer(app_dir() / "tovek-shell", platform::InstallLayout{}));
    }

    std::filesystem::path prefix() const { return app.root() / "prefix"; }
    std::filesystem::path app_dir() const { return prefix() / "lib" / "tovek-shell"; }

    // A package of `version` signed for `signed_version`, as the download keeps it.
    DownloadedUpdate downloaded(const std::string& version, const std::string& signed_version)
    {
        auto file = app.root() / "package.tar.gz";
        testing::write_file(file, testing::make_package(testing::installed_tree_entries(version, "new")));
        DownloadedUpdate update;
        update.offer.version = signed_version;
        update.offer.current_version = "0.2.1";
        update.offer.signature = signing.sign(file, "timestamp:1765530000\tfile:package.tar.gz\tversion:" + signed_version);
        update.verified_key = signing.public_key();
        update.bytes = testing::read_file(file);
        return update;
    }

    testing::FakeApp app;
    testing::MinisignTool signing{app.root(), "signing"};
    std::string old_tree;
};

TEST_F(InstallBlockingTest, VerifiedPackageReplacesTheInstallation)
{
    ASSERT_TRUE(signing.ok());
    auto update = downloaded("0.2.2", "0.2.2");

    auto installed = install_update_blocking(app, update.offer, update);

    ASSERT_TRUE(installed.ok()) << installed.error().text;
    EXPECT_EQ(testing::read_file(app_dir() / "version"), "0.2.2\n");
    EXPECT_EQ(testing::read_file(app_dir() / "tovek-shell"), "#!/bin/sh\necho new\n");
}

TEST_F(InstallBlockingTest, RefusalsLeaveTheInstallationAsItWas)
{
    ASSERT_TRUE(signing.ok());
    testing::MinisignTool other{app.root(), "other"};
    ASSERT_TRUE(other.ok());
    struct Case {
        std::string name;
        std::function<void(DownloadedUpdate&, platform::UpdateOffer&)> change;
        std::string error;
    } cases[] = {
        {"bytes changed after the download", [](auto& u, auto&) { u.bytes.back() ^= 1; }, "the signature does not match the package"},
        {"another key", [&](auto& u, auto&) { u.verified_key = other.public_key(); }, "the package is signed by another key"},
        {"another offer", [](auto&, auto& offer) { offer.version = "0.2.3"; }, "the package is not the one offered"},
        {"package of another version", [](auto&, auto&) {}, "the package holds another version than the one offered"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto update = c.name == "package of another version" ? downloaded("0.2.3", "0.2.2") : downloaded("0.2.2", "0.2.2");
        auto offer = update.offer;
        c.change(update, offer);

        auto installed = install_update_blocking(app, offer, update);

        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error().text, c.error);
        EXPECT_EQ(testing::describe_tree(app_dir()), old_tree);
    }
}

TEST(InstallBlockingWithoutInstallerTest, BuildWithoutAnInstallerRefuses)
{
    testing::FakeApp app;
    DownloadedUpdate update;
    update.offer.version = "0.2.2";
    auto installed = install_update_blocking(app, update.offer, update);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, "this build cannot install updates in place");
}

} // namespace
} // namespace tovek::updater
