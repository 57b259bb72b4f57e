/*
 * Checks the keychain store for the device token: one item whose service is the bundle identifier
 * and whose account is device-token, read, written and removed by load_device_token,
 * store_device_token and delete_device_token. Failures injected into the fake keychain come back
 * as RefreshError::Keychain with the keychain's own text. detail::run_keychain_thread is checked
 * last, both for running work on a thread of its own and for reporting a thread that never
 * answers.
 */
#include "session/device_token_store.h"

#include "common/config.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tovek::session {
namespace {

using testing::FakeApp;

RefreshError keychain_error(std::string text) { return RefreshError{RefreshError::Keychain{std::move(text)}}; }

class DeviceTokenStoreTest : public ::testing::Test {
protected:
    std::optional<std::string> stored() { return app.fake_keychain().peek("sk.tovek.shell.test", "device-token"); }

    // A config with a fixed bundle identifier, so stored() can look the item up directly under
    // that service.
    FakeApp app{[] {
        auto config = build_time_config();
        config.bundle_id = "sk.tovek.shell.test";
        return config;
    }()};
};

TEST_F(DeviceTokenStoreTest, EntryIsTheBundleIdentifierAndDeviceToken)
{
    auto entry = device_token_entry("sk.tovek.shell.test");
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry->service, "sk.tovek.shell.test");
    EXPECT_EQ(entry->account, "device-token");
}

TEST_F(DeviceTokenStoreTest, LoadingWithoutAnItemGivesNone)
{
    auto token = load_device_token(app);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token.value(), std::nullopt);
}

TEST_F(DeviceTokenStoreTest, StoredTokenLoadsBackUnchanged)
{
    // Symbols, a space and non-ASCII UTF-8 bytes must round-trip byte for byte.
    const std::string token = "tvd_Ab9+/= \xC5\xBE\xC3\xBA";
    ASSERT_TRUE(store_device_token(app, token).ok());
    EXPECT_EQ(stored(), token);
    auto loaded = load_device_token(app);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value(), token);
}

TEST_F(DeviceTokenStoreTest, StoringOverwritesTheOldToken)
{
    ASSERT_TRUE(store_device_token(app, "tvd_old").ok());
    ASSERT_TRUE(store_device_token(app, "tvd_new").ok());
    EXPECT_EQ(stored(), "tvd_new");
    // Storing again replaces the item rather than adding a second one.
    EXPECT_EQ(app.fake_keychain().size(), 1u);
}

TEST_F(DeviceTokenStoreTest, DeletingTwiceSucceedsBothTimes)
{
    app.fake_keychain().put("sk.tovek.shell.test", "device-token", "tvd_x");
    EXPECT_TRUE(delete_device_token(app).ok());
    EXPECT_EQ(stored(), std::nullopt);
    // Deleting an item that is already gone still succeeds.
    EXPECT_TRUE(delete_device_token(app).ok());
}

TEST_F(DeviceTokenStoreTest, RefusedKeychainFailsEveryOperationWithItsText)
{
    app.fake_keychain().put("sk.tovek.shell.test", "device-token", "tvd_x");
    // Every keychain operation now fails. Each call must report the same Keychain error, and the
    // display text adds the keychain: prefix.
    app.fake_keychain().fail_all("access to the keyring was denied");
    const auto expected = keychain_error("access to the keyring was denied");

    auto loaded = load_device_token(app);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), expected);
    auto store = store_device_token(app, "tvd_y");
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), expected);
    auto removed = delete_device_token(app);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), expected);
    EXPECT_EQ(refresh_error_text(removed.error()), "keychain: access to the keyring was denied");

    // Lifting the failure shows that the refused store and delete left the original token in
    // place.
    app.fake_keychain().fail_all(std::nullopt);
    EXPECT_EQ(stored(), "tvd_x");
}

TEST_F(DeviceTokenStoreTest, EntryThatCannotBeFormedIsAKeychainError)
{
    auto cfg = app.config();
    // With an empty bundle identifier the entry cannot be formed, so loading fails and storing
    // writes nothing.
    cfg.bundle_id.clear();
    app.set_config(cfg);
    auto loaded = load_device_token(app);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), keychain_error("the keychain service name is empty"));
    EXPECT_FALSE(store_device_token(app, "tvd_x").ok());
    EXPECT_EQ(app.fake_keychain().size(), 0u);
}

TEST(KeychainThreadTest, RunsTheWorkOnAThreadOfItsOwn)
{
    auto id = detail::run_keychain_thread<std::thread::id>([](auto sender) { sender.send(std::this_thread::get_id()); });
    ASSERT_TRUE(id.ok());
    EXPECT_NE(id.value(), std::this_thread::get_id());
}

TEST(KeychainThreadTest, ThreadThatEndsWithoutAnsweringGivesTheThreadText)
{
    // Moving the sender into a local that is then destroyed drops it without sending. A closure
    // that ignores the sender does the same. Both give the fixed no-answer error.
    auto result = detail::run_keychain_thread<void>([](auto sender) { auto dropped = std::move(sender); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(refresh_error_text(result.error()), "keychain: vlákno kľúčenky skončilo bez odpovede");

    auto load = detail::run_keychain_thread<std::optional<std::string>>([](auto) { });
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error(), keychain_error("vlákno kľúčenky skončilo bez odpovede"));
}

} // namespace
} // namespace tovek::session
