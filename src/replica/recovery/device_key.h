#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "replica/keys.h"
#include "replica/records.h"

#include <filesystem>
#include <string_view>

// When the cloud rejects a device, the device key of its replicas leaves the
// working keychain account for a recovery account ("recovery-" and the
// device-key account), so no sidecar opens those databases again for that
// device while the outbox recovery can still export them. The recovery account
// becomes "wiped" only when every replica of the device had nothing left to
// send. Everything here blocks on the keychain or the outbox tool; callers run
// it on a thread of their own. Nothing here logs.
namespace tovek::replica {

// The text the recovery account holds once nothing was left to recover.
inline constexpr std::string_view wiped_marker = "wiped";

// Moves the device key of `user_id` and `device_id` (canonical UUIDs) into
// the recovery account, verified, and deletes the working account. With
// `wipe`, marks the recovery account "wiped" when every replica of that user
// and device is clean. A recovery account already "wiped" is left as it is.
Result<void> secure_device_key(platform::App& app, std::string_view user_id, std::string_view device_id, bool wipe);

// True only when `folder` (the user-device folder under "replicas") lists,
// and holds nothing but company folders named by UUIDs whose databases the
// outbox tool reports with 0 unsent operations. Every failure is false.
bool device_replicas_clean(platform::App& app, const std::filesystem::path& folder, std::string_view user_id,
    std::string_view device_id, const Key32& device_key);

// Secures the device key of the profile's user and device with `wipe`; only
// when that succeeded, deletes the "locked-" account of the profile's user.
Result<void> wipe_locked_company(platform::App& app, const Profile& profile, bool wipe);

} // namespace tovek::replica
