#pragma once

#include "platform/keychain.h"

#include <memory>

namespace tovek::gtk {

// Generic passwords in the Secret Service (GNOME Keyring, KWallet), through
// libsecret, addressed by the attributes service and account. Calls block
// and may come from any thread.
class SecretKeychain final : public platform::Keychain {
public:
    // `schema_name` names the item schema (the bundle identifier's).
    explicit SecretKeychain(std::string schema_name);
    ~SecretKeychain() override;

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
    Result<bool> remove(std::string_view service, std::string_view account) override;

private:
    struct Schema;
    std::unique_ptr<Schema> m_schema;
};

// The text of a locked keyring, which never reads as "no item".
inline constexpr const char* k_keyring_locked = "the keyring that holds the item is locked";

} // namespace tovek::gtk
