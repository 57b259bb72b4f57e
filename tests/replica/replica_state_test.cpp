/*
 * Tests the replica state helpers. The ops lock guard is checked, including how move-assignment
 * treats the old lock. screen_url is checked resolving a screen path against a base URL, with odd
 * characters rejected. The tests also show that the current sidecar is shared, with its child
 * process lasting as long as any holder, and that replicas_dir_exists accepts only a folder or a
 * link to one.
 */
#include "replica/replica_state.h"

#include "replica/replica.h"

#include "replica/sidecar_fixture.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace tovek::replica {
namespace {

std::unique_ptr<testing::FakeApp> app_with_replica_state()
{
    // Each app owns its own ReplicaState, so two apps have independent ops locks.
    auto app = std::make_unique<testing::FakeApp>();
    app->manage(std::make_shared<ReplicaState>());
    return app;
}

TEST(ReplicaOpsGuardTest, HoldsTheLockUntilItGoes)
{
    auto app = app_with_replica_state();
    {
        auto guard = lock_replica_ops(*app);
        // While the guard is alive, try_lock gives an empty optional instead of blocking.
        EXPECT_FALSE(try_lock_replica_ops(*app).has_value());
    }
    EXPECT_TRUE(try_lock_replica_ops(*app).has_value());
}

// A guard may outlive the state it came from; taking another lock into it
// must release the old lock before its mutex can go away.
TEST(ReplicaOpsGuardTest, AssigningAnotherGuardReleasesTheOldLockFirst)
{
    auto first = app_with_replica_state();
    auto second = app_with_replica_state();
    auto guard = lock_replica_ops(*first);
    first.reset(); // the guard now owns the only reference to the first lock

    guard = lock_replica_ops(*second);
    // The guard now holds the second state's lock.
    EXPECT_FALSE(try_lock_replica_ops(*second).has_value());

    guard = std::move(guard); // self-assignment keeps the lock
    EXPECT_FALSE(try_lock_replica_ops(*second).has_value());
}

} // namespace
} // namespace tovek::replica

namespace tovek::replica {
namespace {

struct ScreenCase {
    // Becomes the suffix of the test name through the lambda at the end of the instantiation.
    std::string name;
    std::string base;
    std::string path;
    std::string result; // the URL, or the error text
    // Decides whether result is compared with the URL or with the error text.
    bool ok;
};

class ScreenUrlTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenUrlTest, Resolves)
{
    auto url = screen_url(GetParam().base, GetParam().path);
    ASSERT_EQ(url.ok(), GetParam().ok) << (url.ok() ? *url : url.error());
    EXPECT_EQ(url.ok() ? *url : url.error(), GetParam().result);
}

constexpr const char* bad = "Neplatná cesta obrazovky.";

// The path replaces the base's path, query and fragment. Non-ASCII is percent-encoded, so "ú"
// becomes its UTF-8 bytes %C3%BA. Dot segments collapse, so /a/./b/../c becomes /a/c. An already
// encoded %0A passes through unchanged. A raw tab, newline, U+0085, DEL, backslash, a leading
// "//", or invalid UTF-8 is rejected.
INSTANTIATE_TEST_SUITE_P(Cases, ScreenUrlTest,
    ::testing::Values(ScreenCase{"Root", "https://app.tovek.sk", "/", "https://app.tovek.sk/", true},
        ScreenCase{"QueryAndFragment", "https://app.tovek.sk", "/documents/42?tab=2#x", "https://app.tovek.sk/documents/42?tab=2#x", true},
        ScreenCase{"BasePathReplaced", "http://127.0.0.1:4100/old/page?q=1#f", "/a", "http://127.0.0.1:4100/a", true},
        ScreenCase{"PercentEncodedNewlineKept", "https://app.tovek.sk", "/a%0Ab", "https://app.tovek.sk/a%0Ab", true},
        ScreenCase{"NonAsciiEncoded", "https://app.tovek.sk", "/faktúra", "https://app.tovek.sk/fakt%C3%BAra", true},
        ScreenCase{"DotSegments", "https://app.tovek.sk", "/a/./b/../c", "https://app.tovek.sk/a/c", true},
        ScreenCase{"Empty", "https://app.tovek.sk", "", bad, false},
        ScreenCase{"NoLeadingSlash", "https://app.tovek.sk", "documents", bad, false},
        ScreenCase{"TwoSlashes", "https://app.tovek.sk", "//x", bad, false},
        ScreenCase{"Backslash", "https://app.tovek.sk", "/a\\b", bad, false},
        ScreenCase{"Tab", "https://app.tovek.sk", "/a\tb", bad, false},
        ScreenCase{"Newline", "https://app.tovek.sk", "/a\nb", bad, false},
        ScreenCase{"NextLine", "https://app.tovek.sk", "/a\xc2\x85z", bad, false},
        ScreenCase{"Delete", "https://app.tovek.sk", "/a\x7f", bad, false},
        ScreenCase{"InvalidUtf8", "https://app.tovek.sk", "/a\xff", bad, false}),
    [](const auto& info) { return info.param.name; });

TEST(ScreenUrlTest, ABaseThatDoesNotParseGivesTheParsersText)
{
    // A base that fails to parse reports the parser's own text, so it can be told apart from a
    // rejected path.
    auto url = screen_url("not a url", "/");
    ASSERT_FALSE(url.ok());
    EXPECT_NE(url.error(), bad);
}

TEST(CurrentSidecarTest, HandlesShareOneSidecarThatDiesWithTheLastOne)
{
    ReplicaState state;
    EXPECT_EQ(current_sidecar(state), nullptr);
    EXPECT_EQ(replica_window_label(state), std::nullopt);

    auto sidecar = testing_support::sleeping_sidecar(1, Key32{});
    pid_t pid = sidecar->child.pid;
    set_current_sidecar(state, sidecar);
    auto first = current_sidecar(state);
    auto second = current_sidecar(state);
    EXPECT_EQ(first, second);
    EXPECT_EQ(replica_window_label(state), sidecar->window_label);
    first.reset();
    second.reset();
    sidecar.reset();
    EXPECT_EQ(::kill(pid, 0), 0); // the state still holds it

    auto window_holder = current_sidecar(state);
    set_current_sidecar(state, nullptr);
    EXPECT_EQ(::kill(pid, 0), 0); // a window's handler still holds it
    window_holder.reset();
    EXPECT_NE(::kill(pid, 0), 0);
}

} // namespace
} // namespace tovek::replica

namespace tovek::replica {
namespace {

TEST(ReplicasDirTest, OnlyADirectoryOrALinkToOneCounts)
{
    testing::FakeApp app;
    auto replicas = *app.paths().app_data_dir / "replicas";
    std::filesystem::create_directories(*app.paths().app_data_dir);
    EXPECT_FALSE(replicas_dir_exists(app).value());

    std::ofstream(replicas) << "not a folder";
    EXPECT_FALSE(replicas_dir_exists(app).value());
    std::filesystem::remove(replicas);

    std::filesystem::create_directories(app.root() / "elsewhere");
    std::filesystem::create_directory_symlink(app.root() / "elsewhere", replicas);
    EXPECT_TRUE(replicas_dir_exists(app).value());

    app.mutable_paths().app_data_dir.reset();
    EXPECT_FALSE(replicas_dir_exists(app).ok());
}

} // namespace
} // namespace tovek::replica
