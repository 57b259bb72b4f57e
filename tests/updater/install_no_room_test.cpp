// A signed package too large for the disk of a real installed tree: the
// install is refused before anything is written, and the user is told that
// the disk is full rather than that the install failed for no reason.
#include "updater/installer.h"
#include "main/updater_links.h"
#include "prefs/prefs.h"
#include "replica/replica_state.h"
#include "support/fake_platform.h"
#include "support/minisign_tool.h"
#include "support/package_builder.h"
#include "support/small_file_system.h"
#include "updater/install.h"
#include "updater/updater.h"
#include "updater/updater_fixture.h"

#include <gtest/gtest.h>

namespace tovek::updater {
namespace {

// The disk-full message the test expects both as the install's returned error and as the error
// kept in the update status.
constexpr const char* no_room_text = "Aktualizáciu sa nepodarilo nainštalovať: na disku nie je dosť miesta. Uvoľnite miesto a skúsime to znova neskôr.";

TEST(InstallWithoutRoomTest, TellsTheUserTheDiskIsFullAndKeepsTheOldVersion)
{
    testing::FakeApp app;
    auto prefix = app.root() / "prefix";
    // A 64 MiB file system is mounted at the prefix, so the installed tree and the install's
    // writes share a small disk. Without root the mount fails and the test is skipped.
    testing::SmallFileSystem disk(prefix, "64m");
    if (!disk.error().empty())
        GTEST_SKIP() << "cannot mount a small file system for this test (it needs root): " << disk.error();
    // The tree is written after the mount, so it lands on the small file system and uses part of
    // its room.
    testing::write_installed_tree(prefix, testing::installed_tree_entries("0.2.1", "old"));
    auto state = std::make_shared<UpdaterState>(true);
    app.manage(std::make_shared<prefs::PrefsState>());
    app.state<prefs::PrefsState>().cached_prefs = prefs::Prefs{};
    app.manage(std::make_shared<replica::ReplicaState>());
    app.manage(state);
    shell::link_updater(app);
    app.manage<updater::Installer>(updater::make_installer(prefix / "lib" / "tovek-shell" / "tovek-shell", updater::InstallLayout{}));

    testing::MinisignTool signing{app.root(), "signing"};
    ASSERT_TRUE(signing.ok());
    auto entries = testing::installed_tree_entries("0.2.2", "new");
    // 40 << 20 is 41,943,040 bytes of zeros. Together with the old tree this is more than the 64
    // MiB disk has left. The package is stored under app.root(), outside the mount.
    entries.push_back({"./lib/tovek-shell/replica/big.bin", testing::PackageEntry::Kind::File, 0644, std::string(40 << 20, '\0')});
    testing_support::store_signed_download(*state, signing, app.root() / "package.tar.gz", testing::make_package(entries));
    // The free space is read after the package is stored, so any later change could only come from
    // the install.
    auto free_before = disk.free_bytes();

    auto installed = install_update(app, RestartAfterwards::Yes);

    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), no_room_text);
    EXPECT_EQ(update_status_copy(*state).phase, UpdatePhase::Error);
    EXPECT_EQ(update_status_copy(*state).error, no_room_text);
    // The version file still reads 0.2.1 and the free space is unchanged, so nothing of the new
    // tree was written. No exit is asked for, although the install was to restart afterwards.
    EXPECT_EQ(testing::read_file(prefix / "lib" / "tovek-shell" / "version"), "0.2.1\n");
    EXPECT_EQ(disk.free_bytes(), free_before);
    EXPECT_TRUE(app.exit_requests().empty());
}

} // namespace
} // namespace tovek::updater
