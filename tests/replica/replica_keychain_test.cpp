/*
 * Tests the replica keychain helpers on the fake platform. They cover how account names and the
 * database path are built from a profile, and how the selected and locked checkouts are stored as
 * JSON and read back. Stored values that cannot be read count as absent and are removed. Each kind
 * of keychain failure comes back as an error whose text starts with a fixed lead-in. The last test
 * checks that a storage thread which throws yields the stopped-thread text instead of propagating
 * the exception.
 */
#include "replica/replica_keychain.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovek::replica {
namespace {

// The third value is the company id, the only part of the profile that the
// DatabasesOfOneUserAndDeviceLieInSiblingFolders test changes.
const Profile profile{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa", "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};
// The bundle id with ".replica" appended, which AccountNames checks through replica_service.
constexpr const char* service = "sk.tovek.shell.replica";

class ReplicaKeychainTest : public ::testing::Test {
protected:
    testing::FakeApp app;
    // Lets tests seed items with put and inspect them with peek, bypassing the code under test.
    testing::FakeKeychain& keychain = app.fake_keychain();
};

// User and device ids are joined by a hyphen. The recovery and locked accounts add prefixes so
// they cannot collide with the device key account. The locked account uses only the user id, so
// each user has at most one locked checkout.
TEST_F(ReplicaKeychainTest, AccountNames)
{
    EXPECT_EQ(replica_service("sk.tovek.shell"), service);
    EXPECT_EQ(device_key_account(profile.user_id, profile.device_id),
        "11111111-2222-4333-8444-555555555555-66666666-7777-4888-9999-aaaaaaaaaaaa");
    EXPECT_EQ(recovery_account(profile.user_id, profile.device_id),
        "recovery-11111111-2222-4333-8444-555555555555-66666666-7777-4888-9999-aaaaaaaaaaaa");
    EXPECT_EQ(locked_checkout_account(profile.user_id), "locked-11111111-2222-4333-8444-555555555555");
}

// Example: the path is app_data_dir/replicas/<user>-<device>/<company>/replica.db. Changing only
// the company changes only the innermost folder, so both databases share a grandparent.
TEST_F(ReplicaKeychainTest, DatabasesOfOneUserAndDeviceLieInSiblingFolders)
{
    auto first = replica_db_path(app, profile);
    auto other = profile;
    other.company_id = "cccccccc-cccc-4ddd-8eee-ffffffffffff";
    auto second = replica_db_path(app, other);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *app.paths().app_data_dir / "replicas" / "11111111-2222-4333-8444-555555555555-66666666-7777-4888-9999-aaaaaaaaaaaa"
            / "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff" / "replica.db");
    EXPECT_EQ(first->parent_path().parent_path(), second->parent_path().parent_path());

    // Without an app data folder the path fails with app_data_unavailable rather than falling back
    // to some other location.
    app.mutable_paths().app_data_dir.reset();
    auto missing = replica_db_path(app, profile);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), app_data_unavailable);
}

TEST_F(ReplicaKeychainTest, SelectedCheckoutWritesCompactJsonAndReadsItBack)
{
    ASSERT_TRUE(store_selected_checkout(app, profile, true).ok());
    // Compact means no whitespace, with the key "profile" first and "offline" second.
    EXPECT_EQ(keychain.peek(service, "selected-checkout"), std::string(R"({"profile":)") + to_json(profile) + R"(,"offline":true})");
    auto read = read_selected_checkout(app);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), (Checkout{profile, true}));
}

TEST_F(ReplicaKeychainTest, SelectedCheckoutAbsentIsNoneWithoutError)
{
    auto read = read_selected_checkout(app);
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->has_value());
}

TEST_F(ReplicaKeychainTest, SelectedCheckoutInArrayFormReadsAsOffline)
{
    // The array form [profile, offline] is also accepted when reading.
    keychain.put(service, "selected-checkout", "[" + to_json(profile) + ",true]");
    auto read = read_selected_checkout(app);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(read.value()->offline);
}

TEST_F(ReplicaKeychainTest, UnreadableSelectedCheckoutsReadAsNoneAndAreDeleted)
{
    // The cases are an empty string, an object without the fields, a duplicated key, and a lone
    // invalid UTF-8 byte. Each one must read as none with no error and also be deleted, so the
    // next read starts clean.
    for (std::string stored : {std::string(), std::string("{}"), R"({"profile":)" + to_json(profile) + R"(,"offline":true,"offline":true})",
             std::string("\xff")}) {
        keychain.put(service, "selected-checkout", stored);
        auto read = read_selected_checkout(app);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_FALSE(read->has_value());
        EXPECT_FALSE(keychain.peek(service, "selected-checkout").has_value());
    }
}

// The failure text is a lead-in chosen by the operation and caller, followed by the keychain's own
// message. Reads share one lead-in, removes share another, and each write names what it was
// storing.
TEST_F(ReplicaKeychainTest, KeychainFailuresCarryTheirLeadIns)
{
    keychain.fail_operation("get", "locked keyring");
    EXPECT_EQ(read_selected_checkout(app).error(), "Kľúčenka nie je dostupná: locked keyring");
    EXPECT_EQ(load_locked_checkout(app, profile.user_id).error(), "Kľúčenka nie je dostupná: locked keyring");

    keychain.fail_operation("set", "write refused");
    EXPECT_EQ(store_selected_checkout(app, profile, false).error(), "Režim synchronizácie sa nepodarilo uložiť: write refused");
    EXPECT_EQ(write_locked_checkout(app, LockedCheckout{profile, "tvd_1"}).error(), "Lokálnu reláciu sa nepodarilo uzamknúť: write refused");

    keychain.fail_operation("remove", "busy");
    EXPECT_EQ(delete_locked_checkout(app, profile.user_id).error(), "Kľúč sa nepodarilo odstrániť: busy");
    EXPECT_EQ(replica_keychain_delete(app, selected_checkout_account).error(), "Kľúč sa nepodarilo odstrániť: busy");
}

TEST_F(ReplicaKeychainTest, AnEmptyServiceNameFailsAsAnUnavailableKeychain)
{
    // Clearing the bundle id makes the write fail with the unavailable lead-in too, not with the
    // write's own lead-in.
    auto cfg = app.config();
    cfg.bundle_id.clear();
    app.set_config(cfg);
    auto read = read_selected_checkout(app);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().starts_with("Kľúčenka nie je dostupná: ")) << read.error();
    EXPECT_TRUE(store_selected_checkout(app, profile, true).error().starts_with("Kľúčenka nie je dostupná: "));
}

TEST_F(ReplicaKeychainTest, LockedCheckoutsLiveUnderTheUsersAccount)
{
    LockedCheckout locked{profile, "tvd_token"};
    ASSERT_TRUE(write_locked_checkout(app, locked).ok());
    EXPECT_EQ(keychain.peek(service, "locked-11111111-2222-4333-8444-555555555555"), to_json(locked));
    EXPECT_EQ(load_locked_checkout(app, profile.user_id).value(), locked);

    // A malformed locked checkout reads as none and is removed, the same as a malformed selected
    // checkout.
    keychain.put(service, "locked-11111111-2222-4333-8444-555555555555", "[1]");
    EXPECT_FALSE(load_locked_checkout(app, profile.user_id).value().has_value());
    EXPECT_FALSE(keychain.peek(service, "locked-11111111-2222-4333-8444-555555555555").has_value());

    ASSERT_TRUE(delete_locked_checkout(app, profile.user_id).ok());
    EXPECT_FALSE(load_locked_checkout(app, profile.user_id).value().has_value());
}

// Removing an item that is not there counts as success, so cleanup can run unconditionally.
TEST_F(ReplicaKeychainTest, DeletingAbsentItemsSucceeds)
{
    EXPECT_TRUE(delete_locked_checkout(app, profile.user_id).ok());
    EXPECT_TRUE(replica_keychain_delete(app, selected_checkout_account).ok());
}

TEST(RunStorageThreadTest, AThreadEndingWithoutAnAnswerGivesTheStoppedText)
{
    // The exception stays inside the storage thread, and the caller gets an error Result instead.
    auto answer = run_storage_thread<Result<void>>([]() -> Result<void> { throw std::runtime_error("gone"); });
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Vlákno lokálneho úložiska sa zastavilo.");
}

} // namespace
} // namespace tovek::replica
