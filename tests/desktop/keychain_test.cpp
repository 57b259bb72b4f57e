// The libsecret keychain against a real GNOME keyring on a private session
// bus, with the desktop's own unlock prompt answered as a person does.
#include "harness.h"

#include "platform/gtk/secret_keychain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace tovek::gtk {
namespace {

const char* const service = "sk.tovek.shell.test";

TEST(SecretKeychain, StoresReadsOverwritesAndRemovesItems)
{
    SecretKeychain keychain("sk.tovek.shell.test.Password");
    auto missing = keychain.get(service, "device-token");
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(keychain.set(service, "device-token", "tvd_first").ok());
    ASSERT_TRUE(keychain.set(service, "device-token", "tvd_second").ok());
    ASSERT_TRUE(keychain.set(service, "other", std::string("bin\0ary", 7)).ok());
    EXPECT_EQ(keychain.get(service, "device-token").value(), std::optional<std::string>("tvd_second"));
    EXPECT_EQ(keychain.get(service, "other").value(), std::optional<std::string>(std::string("bin\0ary", 7)));
    // Items are addressed by both attributes.
    EXPECT_FALSE(keychain.get(service, "device").value().has_value());
    EXPECT_FALSE(keychain.get("sk.tovek.shell.test.replica", "device-token").value().has_value());

    EXPECT_EQ(keychain.remove(service, "device-token").value(), true);
    EXPECT_EQ(keychain.remove(service, "device-token").value(), false);
    EXPECT_FALSE(keychain.get(service, "device-token").value().has_value());
    EXPECT_TRUE(keychain.get(service, "other").value().has_value());
}

TEST(SecretKeychain, ItemsAreVisibleToOtherSecretServiceClients)
{
    SecretKeychain keychain("sk.tovek.shell.test.Password");
    ASSERT_TRUE(keychain.set(service, "device-token", "tvd_shared").ok());
    std::string command = std::string("secret-tool lookup service ") + service + " account device-token";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), pipe))
            output += buffer;
        ::pclose(pipe);
    }
    EXPECT_EQ(output, "tvd_shared");
}

// The keyring locked, as a desktop leaves it after an automatic login: the
// desktop is asked to unlock it, and the item reads once the person has
// typed the keyring's password into the desktop's prompt.
TEST(SecretKeychain, ALockedKeyringIsUnlockedWhenThePersonAgrees)
{
    SecretKeychain keychain("sk.tovek.shell.test.Password");
    ASSERT_TRUE(keychain.set(service, "device-token", "tvd_locked").ok());
    ASSERT_TRUE(desktop::lock_login_keyring());

    std::atomic<bool> answered{false};
    std::jthread person([&] { answered = desktop::answer_unlock_prompt(desktop::UnlockAnswer::Unlock); });
    auto read = keychain.get(service, "device-token");
    person.join();
    EXPECT_TRUE(answered.load()) << "the desktop to ask for the keyring's password";
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, std::optional<std::string>("tvd_locked"));
}

// Left locked by the person, the keyring is a failure, never a missing
// item. A read does not ask again once the person declined; a write (a
// removal, a store) asks each time.
TEST(SecretKeychain, AKeyringThePersonLeavesLockedIsAFailureNeverAMissingItem)
{
    SecretKeychain keychain("sk.tovek.shell.test.Password");
    ASSERT_TRUE(keychain.set(service, "device-token", "tvd_locked").ok());
    ASSERT_TRUE(desktop::lock_login_keyring());

    auto declined = [&](auto call) {
        std::atomic<bool> answered{false};
        std::jthread person([&] { answered = desktop::answer_unlock_prompt(desktop::UnlockAnswer::Decline); });
        auto result = call();
        person.join();
        EXPECT_TRUE(answered.load()) << "the desktop to ask for the keyring's password";
        return result;
    };
    auto read = declined([&] { return keychain.get(service, "device-token"); });
    ASSERT_FALSE(read.ok()) << "a locked keyring read as " << (read->has_value() ? **read : "no item");
    EXPECT_EQ(read.error(), k_keyring_locked);

    auto again = std::async(std::launch::async, [&] { return keychain.get(service, "device-token"); });
    ASSERT_EQ(again.wait_for(desktop::wait_bound), std::future_status::ready) << "a second read to fail without asking";
    auto read_again = again.get();
    ASSERT_FALSE(read_again.ok());
    EXPECT_EQ(read_again.error(), k_keyring_locked);

    auto removed = declined([&] { return keychain.remove(service, "device-token"); });
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), k_keyring_locked);
    auto stored = declined([&] { return keychain.set(service, "device-token", "tvd_new"); });
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), k_keyring_locked);
}

} // namespace
} // namespace tovek::gtk

namespace tovek::gtk {
namespace {

// Stores an item of `service` and `account` the way another tool (or an
// earlier build with another schema name) would.
::testing::AssertionResult store_under_other_schema(const char* secret)
{
    SecretSchema other{};
    other.name = "org.example.OtherTool";
    other.flags = SECRET_SCHEMA_NONE;
    other.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    other.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GErrorHolder error;
    if (!secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "other tool", secret, nullptr, error.out(),
            "service", service, "account", "device-token", nullptr))
        return ::testing::AssertionFailure() << "storing under another schema failed: " << error.message();
    return ::testing::AssertionSuccess();
}

// How many items of `service` and account device-token the keyring holds,
// whatever their schema.
std::size_t items_in_keyring()
{
    GErrorHolder error;
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(g_hash_table_new(g_str_hash, g_str_equal), g_hash_table_unref);
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>("device-token"));
    GList* items = secret_password_searchv_sync(nullptr, attributes.get(), SECRET_SEARCH_ALL, nullptr, error.out());
    EXPECT_FALSE(error) << error.message();
    std::size_t count = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    return count;
}

TEST(SecretKeychain, AnItemOfTheSameServiceAndAccountUnderAnotherSchemaIsTheSameItem)
{
    SecretKeychain keychain("sk.tovek.shell.test.Password");
    ASSERT_TRUE(store_under_other_schema("tvd_from_elsewhere"));
    ASSERT_EQ(items_in_keyring(), 1u);

    EXPECT_EQ(keychain.get(service, "device-token").value(), std::optional<std::string>("tvd_from_elsewhere"));

    ASSERT_TRUE(keychain.set(service, "device-token", "tvd_ours").ok());
    EXPECT_EQ(items_in_keyring(), 1u);
    EXPECT_EQ(keychain.get(service, "device-token").value(), std::optional<std::string>("tvd_ours"));

    ASSERT_TRUE(store_under_other_schema("tvd_again"));
    EXPECT_EQ(keychain.remove(service, "device-token").value(), true);
    EXPECT_EQ(items_in_keyring(), 0u);
    EXPECT_FALSE(keychain.get(service, "device-token").value().has_value());
}

TEST(SecretKeychain, UnreachableSecretServiceIsAFailureNeverAMissingItem)
{
    // This process's first libsecret call goes to a bus that does not exist.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovek-test-bus", 1);
    SecretKeychain keychain("sk.tovek.shell.test.Password");
    auto read = keychain.get(service, "device-token");
    EXPECT_FALSE(read.ok());
    EXPECT_FALSE(keychain.set(service, "device-token", "tvd_x").ok());
    EXPECT_FALSE(keychain.remove(service, "device-token").ok());
}

} // namespace
} // namespace tovek::gtk
