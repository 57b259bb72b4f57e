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

} // namespace tovek::platform
