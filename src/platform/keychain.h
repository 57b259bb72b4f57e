#pragma once

#include "common/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovek::platform {

// Generic passwords addressed by service and account. A missing item is never
// an error; every failure (a locked or unreachable keyring included) is one,
// with the platform's text.
// Threads: any thread may call it; each call blocks until the keyring
// answers (it may ask the user to unlock it) and never waits for the event
// loop, so callers keep it off the event-loop thread where they can.
class Keychain {
public:
    virtual ~Keychain() = default;

    // The secret, or none when no such item exists.
    virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
    // Creates the item or overwrites its secret.
    virtual Result<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // True when an item was removed, false when there was none.
    virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

// Whether a keychain asks the user to unlock a locked keyring (the
// desktop's own prompt). A read asks unless the user declined since the last
// write, so that a background refresh does not bring the prompt back every
// few minutes; a write (storing the token at sign-in, the user's own act)
// asks whatever came before. Not thread-safe: the keychain asks one at a time.
class UnlockDecision {
public:
    enum class Use { Read, Write };
    bool should_ask(Use use) const { return use == Use::Write || !m_declined; }
    void answered(bool unlocked) { m_declined = !unlocked; }

private:
    bool m_declined = false;
};

} // namespace tovek::platform
