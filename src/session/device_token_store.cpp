/*
 * Keeps the device token in the keychain item named from the bundle identifier. Each operation
 * builds the entry inside its own keychain thread and sends exactly one Result back through
 * run_keychain_thread. An empty bundle identifier therefore fails there, before the keychain is
 * touched.
 */
#include "session/device_token_store.h"


namespace tovek::session {

Result<KeychainEntry> device_token_entry(const std::string& bundle_id)
{
    if (bundle_id.empty())
        return make_error("the keychain service name is empty");
    return KeychainEntry{bundle_id, "device-token"};
}

TokenResult<std::optional<std::string>> load_device_token(platform::App& app)
{
    auto& keychain = app.keychain();
    // The keychain is captured by reference. This holds only because run_keychain_thread waits for
    // the thread's answer before returning.
    return detail::run_keychain_thread<std::optional<std::string>>([&keychain, bundle_id = app.config().bundle_id](auto sender) {
        auto entry = device_token_entry(bundle_id);
        if (!entry) {
            sender.send(std::move(entry).take_error());
            return;
        }
        sender.send(keychain.get(entry->service, entry->account));
    });
}

TokenResult<void> store_device_token(platform::App& app, std::string token)
{
    auto& keychain = app.keychain();
    // The token is moved into the thread so that the caller's copy need not outlive the call.
    return detail::run_keychain_thread<void>([&keychain, bundle_id = app.config().bundle_id, token = std::move(token)](auto sender) {
        auto entry = device_token_entry(bundle_id);
        if (!entry) {
            sender.send(std::move(entry).take_error());
            return;
        }
        sender.send(keychain.set(entry->service, entry->account, token));
    });
}

TokenResult<void> delete_device_token(platform::App& app)
{
    auto& keychain = app.keychain();
    return detail::run_keychain_thread<void>([&keychain, bundle_id = app.config().bundle_id](auto sender) {
        auto entry = device_token_entry(bundle_id);
        if (!entry) {
            sender.send(std::move(entry).take_error());
            return;
        }
        auto removed = keychain.remove(entry->service, entry->account);
        // A removal failure is forwarded as its text; a success sends an empty Result<void>.
        if (!removed) {
            sender.send(std::move(removed).take_error());
            return;
        }
        sender.send(Result<void>());
    });
}

} // namespace tovek::session
