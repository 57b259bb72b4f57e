#pragma once

#include "common/oneshot.h"
#include "common/result.h"
#include "platform/app.h"
#include "session/session.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The device token in the keychain: a generic password whose service is the
// bundle identifier and whose account is "device-token", holding the token
// text unchanged. Each operation runs its keychain call on a thread of its own
// and waits for that thread's one answer; every failure comes back as the
// Keychain variant of RefreshError. Nothing here logs; callers decide.
namespace tovek::session {

// A value, or the RefreshError of a device-token operation (always the
// Keychain variant).
template<typename T>
using TokenResult = Result<T, RefreshError>;

// The text of a keychain thread that ended without answering.
inline constexpr std::string_view keychain_thread_gone_text = "vlákno kľúčenky skončilo bez odpovede";

// Where the device token lives.
struct KeychainEntry {
    std::string service;
    std::string account;
};

// The device token's item: service = `bundle_id`, account "device-token".
// Fails only when there is no bundle identifier to name the service after.
Result<KeychainEntry> device_token_entry(const std::string& bundle_id);

// The stored token, none when the keychain holds no such item, or the error.
TokenResult<std::optional<std::string>> load_device_token(platform::App& app);
// Creates the item or overwrites its secret with `token`.
TokenResult<void> store_device_token(platform::App& app, std::string token);
// Removes the item; a missing item counts as deleted.
TokenResult<void> delete_device_token(platform::App& app);

namespace detail {

// Runs `work` on a new thread with the sending end of a one-shot channel and
// waits for its answer: a value is passed on, a failure text becomes
// RefreshError::Keychain with that text, and a thread that ends without
// sending gives RefreshError::Keychain{keychain_thread_gone_text}.
template<typename T>
TokenResult<T> run_keychain_thread(std::function<void(OneShotSender<Result<T>>)> work)
{
    auto answer = run_on_own_thread<Result<T>>(std::move(work));
    if (!answer)
        return RefreshError{RefreshError::Keychain{std::string(keychain_thread_gone_text)}};
    if (!answer->ok())
        return RefreshError{RefreshError::Keychain{answer->error()}};
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*answer).value();
}

} // namespace detail

} // namespace tovek::session
