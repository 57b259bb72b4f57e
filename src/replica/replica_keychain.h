#pragma once

#include "common/boundary.h"
#include "common/oneshot.h"
#include "common/result.h"
#include "platform/app.h"
#include "replica/records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The ".replica" keychain service: every small record of the offline replica,
// the location of a company's database, and the operations on the selected and
// the locked checkouts. Everything here blocks on the keychain; asynchronous
// callers run it with run_storage_thread. Failures are finished Slovak texts;
// nothing here retries, and only the deletion of a damaged record logs.
namespace tovek::replica {

inline constexpr std::string_view selected_checkout_account = "selected-checkout";
inline constexpr std::string_view verified_device_account = "verified-device";
inline constexpr std::string_view storage_thread_stopped = "Vlákno lokálneho úložiska sa zastavilo.";

// Where one record of the service lives.
struct ReplicaKeychainEntry {
    std::string service;
    std::string account;
};

// The bundle identifier followed by ".replica".
std::string replica_service(std::string_view bundle_id);

// Fails with "Kľúčenka nie je dostupná: " and the reason when the service
// cannot be named.
Result<ReplicaKeychainEntry> replica_keychain_entry(platform::App& app, std::string_view account);
// None when no such item exists.
Result<std::optional<std::string>> replica_keychain_get(platform::App& app, std::string_view account);
// Succeeds also when no such item exists.
Result<void> replica_keychain_delete(platform::App& app, std::string_view account);
// Creates or replaces the item; a failed write carries the keychain's own
// description, to which each writer adds its lead-in.
Result<void> replica_keychain_write(platform::App& app, const ReplicaKeychainEntry& entry, std::string_view value);

// {userId}-{deviceId}: the device-key account.
std::string device_key_account(std::string_view user_id, std::string_view device_id);
std::string recovery_account(std::string_view user_id, std::string_view device_id);
std::string locked_checkout_account(std::string_view user_id);

// {app data}/replicas/{userId}-{deviceId}/{companyId}/replica.db
Result<std::filesystem::path> replica_db_path(platform::App& app, const Profile& profile);

// The text when the application-data folder cannot be named.
inline constexpr std::string_view app_data_unavailable = "application data folder unavailable";

// Readers of the selected and the locked checkouts: none when there is no
// record, and also when the record cannot be read, which is then deleted
// (with a warning in the log): a damaged record must never refuse every
// sign-out or sign-in that follows. A keychain that cannot be read or
// delete still fails.

// Selected checkout.
Result<std::optional<Checkout>> read_selected_checkout(platform::App& app);
void load_selected_checkout(platform::App& app, OneShotSender<Result<std::optional<Checkout>>> sender);
Result<void> store_selected_checkout_blocking(platform::App& app, const Profile& profile, bool offline);
// Runs the blocking write on a thread of its own.
Result<void> store_selected_checkout(platform::App& app, const Profile& profile, bool offline);

// Locked checkouts.
Result<void> write_locked_checkout(platform::App& app, const LockedCheckout& locked);
Result<std::optional<LockedCheckout>> load_locked_checkout(platform::App& app, std::string_view user_id);
Result<void> delete_locked_checkout(platform::App& app, std::string_view user_id);

// Runs `work()` (which gives a Result) on a short-lived thread of its own and
// waits for its one answer; a thread that ends without one gives
// "Vlákno lokálneho úložiska sa zastavilo.".
template<typename R, typename Work>
R run_storage_thread(Work work)
{
    auto answer = run_on_own_thread<R>([work = std::move(work)](OneShotSender<R> sender) mutable {
        // A body that throws leaves the sender unsent; the waiter then
        // reports the stopped thread.
        guard_boundary("replica storage thread", [&] { sender.send(work()); });
    });
    if (!answer)
        return make_error(std::string(storage_thread_stopped));
    return std::move(*answer);
}

} // namespace tovek::replica
