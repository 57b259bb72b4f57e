// The offline replica's records in the ".replica" service of a real GNOME
// keyring on a private session bus.
#include "common/config.h"
#include "platform/gtk/secret_keychain.h"
#include "replica/device_binding.h"
#include "replica/replica_keychain.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tovek::replica {
namespace {

// The platform double with the real libsecret keychain in place of its map.
class RealKeychainApp final : public platform::App {
public:
    // The App base takes the build-time configuration, and its bundle_id names the keychain
    // services the test checks.
    RealKeychainApp()
        : App(build_time_config())
    {
    }

    platform::Windows& windows() override { return m_fake.windows(); }
    platform::Dialogs& dialogs() override { return m_fake.dialogs(); }
    platform::Opener& opener() override { return m_fake.opener(); }
    // Only the keychain goes to the real libsecret store; every other part is forwarded to the
    // fake platform.
    platform::Keychain& keychain() override { return m_secrets; }
    const platform::Paths& paths() override { return m_fake.paths(); }
    platform::Clock& clock() override { return m_fake.clock(); }
    platform::TaskRunner& tasks() override { return m_fake.tasks(); }
    std::vector<std::string> args() override { return m_fake.args(); }
    void run_on_main(std::function<void()> work) override { m_fake.run_on_main(std::move(work)); }
    void request_exit(int code) override { m_fake.request_exit(code); }

private:
    testing::FakeApp m_fake;
    // Declared after m_fake, so it is constructed after the fake and destroyed before it.
    gtk::SecretKeychain m_secrets{"sk.tovek.shell.test.Password"};
};

// Every step below uses this profile's user and device ids, so each lookup finds the items that
// earlier steps wrote.
const Profile profile{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa", "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};

std::string secret_tool_lookup(const std::string& service, const std::string& account)
{
    // Runs the command-line client in a separate process, so the check reads the keyring itself
    // rather than the shell's own keychain object; a missing item or a failed popen gives an empty
    // string.
    std::string command = "secret-tool lookup service " + service + " account " + account;
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe))
            output += buffer;
        ::pclose(pipe);
    }
    return output;
}

TEST(ReplicaKeychainOnLibsecret, CheckoutsAndTheBindingLiveInTheReplicaService)
{
    RealKeychainApp app;
    ASSERT_TRUE(store_selected_checkout(app, profile, true).ok());
    EXPECT_EQ(read_selected_checkout(app).value(), (Checkout{profile, true}));
    // The item sits under the service bundle_id + ".replica", and its stored text is exactly the
    // JSON that to_json produces for the checkout.
    EXPECT_EQ(secret_tool_lookup(app.config().bundle_id + ".replica", "selected-checkout"), to_json(Checkout{profile, true}));
    // Another service with the same account is another item.
    EXPECT_FALSE(app.keychain().get(app.config().bundle_id, "selected-checkout").value().has_value());

    LockedCheckout locked{profile, "tvd_locked"};
    ASSERT_TRUE(write_locked_checkout(app, locked).ok());
    EXPECT_EQ(load_locked_checkout(app, profile.user_id).value(), locked);

    ASSERT_TRUE(store_device_binding(app, binding_for(profile.user_id, profile.device_id, "tvd_locked")).ok());
    EXPECT_TRUE(check_offline_boot(app, profile.user_id, profile.device_id, "tvd_locked").value());
    ASSERT_TRUE(lock_checkout_on_sign_out(app, std::string("tvd_locked"), std::nullopt).ok());

    // Forgetting the binding removes the selected checkout and the binding, so an offline boot is
    // refused. The locked checkout written above stays until delete_locked_checkout removes it.
    ASSERT_TRUE(forget_device_binding(app, std::nullopt, false).ok());
    EXPECT_FALSE(read_selected_checkout(app).value().has_value());
    EXPECT_FALSE(check_offline_boot(app, profile.user_id, profile.device_id, "tvd_locked").value());
    EXPECT_TRUE(load_locked_checkout(app, profile.user_id).value().has_value());
    ASSERT_TRUE(delete_locked_checkout(app, profile.user_id).ok());
    // Deleting an item that is already gone still succeeds, so repeated deletes are harmless.
    ASSERT_TRUE(delete_locked_checkout(app, profile.user_id).ok());
    EXPECT_FALSE(load_locked_checkout(app, profile.user_id).value().has_value());
}

} // namespace
} // namespace tovek::replica
