// The blocking install: the package is verified again with the key that
// verified the download, then installed in place of a real installed tree.
#include "updater/install_blocking.h"

#include "updater/installer.h"
#include "updater/start_check.h"
#include "support/fake_platform.h"
#include "support/minisign_tool.h"
#include "support/package_builder.h"

#include <gtest/gtest.h>

namespace tovek::updater {
namespace {

class InstallBlockingTest : public ::testing::Test {
protected:
    // Writes a real installed tree of version 0.2.1 and records its description, so refusals can
    // be checked for leaving it untouched. It then registers an installer aimed at the shell
    // inside that tree.
    InstallBlockingTest()
    {
        testing::write_installed_tree(prefix(), testing::installed_tree_entries("0.2.1", "old"));
        old_tree = testing::describe_tree(app_dir());
        app.manage<updater::Installer>(updater::make_installer(app_dir() / "tovek-shell", updater::InstallLayout{}));
    }

    std::filesystem::path prefix() const { return app.root() / "prefix"; }
    std::filesystem::path app_dir() const { return prefix() / "lib" / "tovek-shell"; }

    // A package of `version` signed for `signed_version`, as the download
    // keeps it; `shell` replaces the shell's bytes when given.
    DownloadedUpdate downloaded(const std::string& version, const std::string& signed_version, std::optional<std::string> shell = std::nullopt)
    {
        // The signed comment names package.tar.gz, so the package is written under that name.
        auto file = app.root() / "package.tar.gz";
        auto entries = testing::installed_tree_entries(version, "new");
        for (auto& entry : entries) {
            // Only the shell entry is replaced; every other entry stays the "new" tree's content.
            if (shell && entry.path == "./lib/tovek-shell/tovek-shell")
                entry.content = *shell;
        }
        testing::write_file(file, testing::make_package(entries));
        DownloadedUpdate update;
        update.offer.version = signed_version;
        update.offer.current_version = "0.2.1";
        // The signature binds signed_version, which may differ from the version inside the
        // package.
        update.offer.signature = signing.sign(file, "timestamp:1765530000\tfile:package.tar.gz\tversion:" + signed_version);
        // Records the key that verified the download. The install must verify again with this same
        // key.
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
    // The version file and the replica script both come from the new tree.
    EXPECT_EQ(testing::read_file(app_dir() / "version"), "0.2.2\n");
    EXPECT_EQ(testing::read_file(app_dir() / "tovek-replica"), "#!/bin/sh\necho new\n");
}

TEST_F(InstallBlockingTest, RefusalsLeaveTheInstallationAsItWas)
{
    ASSERT_TRUE(signing.ok());
    testing::MinisignTool other{app.root(), "other"};
    ASSERT_TRUE(other.ok());
    struct Case {
        std::string name;
        std::function<void(DownloadedUpdate&, updater::UpdateOffer&)> change;
        std::string error;
    } cases[] = {
        {"bytes changed after the download", [](auto& u, auto&) { u.bytes.back() ^= 1; }, "the signature does not match the package"},
        {"another key", [&](auto& u, auto&) { u.verified_key = other.public_key(); }, "the package is signed by another key"},
        {"another offer", [](auto&, auto& offer) { offer.version = "0.2.3"; }, "the package is not the one offered"},
        {"package of another version", [](auto&, auto&) {}, "the package holds another version than the one offered"},
    };
    // Each case builds a matching package and then changes one thing. The refusal text must be
    // exact and the tree must be unchanged.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this case signs 0.2.2 over a package holding 0.2.3.
        auto update = c.name == "package of another version" ? downloaded("0.2.3", "0.2.2") : downloaded("0.2.2", "0.2.2");
        auto offer = update.offer;
        // The change is made to a copy of the offer, so the offer passed to install can differ
        // from the one kept in the update.
        c.change(update, offer);

        auto installed = install_update_blocking(app, offer, update);

        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error().text, c.error);
        EXPECT_EQ(testing::describe_tree(app_dir()), old_tree);
    }
}

// Signed correctly, yet no shell that starts here: the signature binds the
// version, not the processor, nor what the program says of itself.
TEST_F(InstallBlockingTest, SignedPackageWhoseShellDoesNotStartIsRefused)
{
    ASSERT_TRUE(signing.ok());
    // Fills 64 bytes from a fixed formula of the index, so the shell is neither a script nor a
    // runnable program.
    std::string random_bytes(64, '\0');
    for (std::size_t i = 0; i < random_bytes.size(); ++i)
        random_bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    struct Case {
        std::string name;
        std::string shell;
        std::string error;
    } cases[] = {
        {"64 random bytes", random_bytes, "the new version does not start: Exec format error"},
        {"another version", "#!/bin/sh\necho Tovek 0.2.3\n", "the new version does not start: it names another product or version"},
        {"another product", "#!/bin/sh\necho Other 0.2.2\n", "the new version does not start: it names another product or version"},
        {"nothing printed", "#!/bin/sh\n", "the new version does not start: it names another product or version"},
        {"a failing start", "#!/bin/sh\necho Tovek 0.2.2\nexit 3\n", "the new version does not start: it ended with status 3"},
        {"a crash", "#!/bin/sh\necho Tovek 0.2.2\nkill -SEGV $$\n", "the new version does not start: it was ended by signal 11"},
    };
    // Every shell here is correctly signed. Each must still be refused when it fails to start,
    // names the wrong product or version, exits with an error or is killed by a signal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto update = downloaded("0.2.2", "0.2.2", c.shell);

        auto installed = install_update_blocking(app, update.offer, update);

        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error().text, c.error);
        EXPECT_EQ(testing::describe_tree(app_dir()), old_tree);
        // The old shell still answers with its own version within five seconds, so the
        // installation still works after each refusal.
        EXPECT_TRUE(updater::check_version_answer(app_dir() / "tovek-shell", "Tovek 0.2.1\n", std::chrono::seconds(5)).ok());
    }
}

TEST(InstallBlockingWithoutInstallerTest, BuildWithoutAnInstallerRefuses)
{
    testing::FakeApp app;
    DownloadedUpdate update;
    update.offer.version = "0.2.2";
    // No Installer is managed in this app, so the install is refused before any verification.
    auto installed = install_update_blocking(app, update.offer, update);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, "this build cannot install updates in place");
}

} // namespace
} // namespace tovek::updater
