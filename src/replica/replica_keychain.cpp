/*
 * Names and accesses the items of the offline replica's keychain service. Each item is an account
 * under the bundle-derived service name. Every accessor first builds its entry through
 * replica_keychain_entry, so an empty bundle id or account fails before the keychain is touched.
 * Keychain failures get a Slovak lead-in. Account names are built from user and device ids, and
 * the same user-device pair also names the database folder. The checkout readers share
 * read_or_forget, which deletes a record it cannot parse instead of failing.
 */
#include "replica/replica_keychain.h"

#include "common/log.h"

namespace tovek::replica {
namespace {

constexpr std::string_view log_target = "tovek_shell::replica";
constexpr std::string_view keychain_unavailable = "Kľúčenka nie je dostupná: ";
constexpr std::string_view delete_failed = "Kľúč sa nepodarilo odstrániť: ";
constexpr std::string_view selected_write_failed = "Režim synchronizácie sa nepodarilo uložiť: ";
constexpr std::string_view locked_write_failed = "Lokálnu reláciu sa nepodarilo uzamknúť: ";

// Joins a fixed Slovak lead-in and the reason into one error, for example delete_failed followed
// by the keychain's own text.
Error with_lead(std::string_view lead, const std::string& reason)
{
    return make_error(std::string(lead) + reason);
}

// A record that cannot be read would refuse every later step that reads it
// (a sign-out, a sign-in, an offline start), and nothing else removes it: it
// is deleted and counts as absent. `what` names the record, never its value.
template<typename Record>
Result<std::optional<Record>> read_or_forget(platform::App& app, std::string_view account, std::string_view what,
    Result<Record> (*read)(std::string_view))
{
    // A keychain that cannot be read fails here without touching the record; only a stored value
    // that the record reader rejects leads to the deletion below.
    ASSIGN_OR_RETURN(auto stored, replica_keychain_get(app, account));
    if (!stored)
        return std::optional<Record>{};
    auto record = read(*stored);
    if (record.ok())
        return std::optional<Record>{std::move(record).value()};
    log::warn(log_target, "unreadable {} record deleted", what);
    // If the deletion itself fails the caller gets that error, so a damaged record that cannot be
    // removed still refuses the step.
    RETURN_IF_ERROR(replica_keychain_delete(app, account));
    return std::optional<Record>{};
}

} // namespace

std::string replica_service(std::string_view bundle_id)
{
    return std::string(bundle_id) + ".replica";
}

Result<ReplicaKeychainEntry> replica_keychain_entry(platform::App& app, std::string_view account)
{
    const auto& bundle_id = app.config().bundle_id;
    // Both names are checked before any keychain call, so an empty bundle id fails with the
    // keychain-unavailable lead and a fixed reason instead of reaching the keychain.
    if (bundle_id.empty())
        return with_lead(keychain_unavailable, "the keychain service name is empty");
    if (account.empty())
        return with_lead(keychain_unavailable, "the keychain account name is empty");
    return ReplicaKeychainEntry{replica_service(bundle_id), std::string(account)};
}

Result<std::optional<std::string>> replica_keychain_get(platform::App& app, std::string_view account)
{
    ASSIGN_OR_RETURN(auto entry, replica_keychain_entry(app, account));
    auto value = app.keychain().get(entry.service, entry.account);
    if (!value.ok())
        return with_lead(keychain_unavailable, value.error());
    return std::move(value).value();
}

Result<void> replica_keychain_delete(platform::App& app, std::string_view account)
{
    ASSIGN_OR_RETURN(auto entry, replica_keychain_entry(app, account));
    auto removed = app.keychain().remove(entry.service, entry.account);
    if (!removed.ok())
        return with_lead(delete_failed, removed.error());
    return {};
}

// Unlike the get and delete helpers, this adds no lead-in; each writer below adds its own
// (selected_write_failed, locked_write_failed).
Result<void> replica_keychain_write(platform::App& app, const ReplicaKeychainEntry& entry, std::string_view value)
{
    return app.keychain().set(entry.service, entry.account, value);
}

std::string device_key_account(std::string_view user_id, std::string_view device_id)
{
    // For user "u1" and device "d1" this gives "u1-d1", and the recovery account is
    // "recovery-u1-d1".
    return std::string(user_id) + "-" + std::string(device_id);
}

std::string recovery_account(std::string_view user_id, std::string_view device_id)
{
    return "recovery-" + device_key_account(user_id, device_id);
}

std::string locked_checkout_account(std::string_view user_id)
{
    return "locked-" + std::string(user_id);
}

Result<std::filesystem::path> replica_db_path(platform::App& app, const Profile& profile)
{
    const auto& data = app.paths().app_data_dir;
    if (!data)
        return make_error(std::string(app_data_unavailable));
    // Example: user u1, device d1 and company c7 give {app data}/replicas/u1-d1/c7/replica.db;
    // with no app-data folder it fails with app_data_unavailable.
    return *data / "replicas" / device_key_account(profile.user_id, profile.device_id) / profile.company_id / "replica.db";
}

Result<std::optional<Checkout>> read_selected_checkout(platform::App& app)
{
    return read_or_forget<Checkout>(app, selected_checkout_account, "selected-checkout", read_checkout);
}

void load_selected_checkout(platform::App& app, OneShotSender<Result<std::optional<Checkout>>> sender)
{
    sender.send(read_selected_checkout(app));
}

Result<void> store_selected_checkout_blocking(platform::App& app, const Profile& profile, bool offline)
{
    auto value = to_json(Checkout{profile, offline});
    ASSIGN_OR_RETURN(auto entry, replica_keychain_entry(app, selected_checkout_account));
    if (auto written = replica_keychain_write(app, entry, value); !written.ok())
        return with_lead(selected_write_failed, written.error());
    return {};
}

Result<void> store_selected_checkout(platform::App& app, const Profile& profile, bool offline)
{
    // Capturing `app` by reference relies on run_storage_thread waiting for the thread's answer
    // before it returns; the profile is copied into the closure.
    return run_storage_thread<Result<void>>([&app, profile, offline] { return store_selected_checkout_blocking(app, profile, offline); });
}

Result<void> write_locked_checkout(platform::App& app, const LockedCheckout& locked)
{
    // The account comes from the record's own user id, the same account that load_locked_checkout
    // and delete_locked_checkout compute from a bare user id.
    ASSIGN_OR_RETURN(auto entry, replica_keychain_entry(app, locked_checkout_account(locked.profile.user_id)));
    if (auto written = replica_keychain_write(app, entry, to_json(locked)); !written.ok())
        return with_lead(locked_write_failed, written.error());
    return {};
}

Result<std::optional<LockedCheckout>> load_locked_checkout(platform::App& app, std::string_view user_id)
{
    return read_or_forget<LockedCheckout>(app, locked_checkout_account(user_id), "locked checkout", read_locked_checkout);
}

Result<void> delete_locked_checkout(platform::App& app, std::string_view user_id)
{
    return replica_keychain_delete(app, locked_checkout_account(user_id));
}

} // namespace tovek::replica
