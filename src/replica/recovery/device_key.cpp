/*
 * Moves a device key from its working keychain account into its recovery account and, on request,
 * marks the recovery account wiped. secure_device_key has agreed_key settle the two accounts,
 * copying with a read-back check or demanding that both agree. It then checks that the key is 32
 * bytes of hex and deletes the working account. With wipe, it asks device_replicas_clean to open
 * each company replica with the key derived from the device key and the company UUID, and writes
 * the marker only when every outbox is empty. wipe_locked_company deletes the locked account only
 * after this succeeds.
 */
#include "replica/recovery/device_key.h"

#include "calls/args.h"
#include "replica/recovery/outbox_tool.h"
#include "replica/replica_keychain.h"

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>

namespace tovek::replica {
namespace {

constexpr const char* keys_disagree = "Nezhodné kľúče uzamknutého zariadenia.";
constexpr const char* copy_not_verified = "Záložný kľúč sa nepodarilo overiť.";
constexpr const char* damaged_device_key = "Poškodený kľúč zariadenia.";

Result<void> write_account(platform::App& app, std::string_view account, std::string_view value)
{
    ASSIGN_OR_RETURN(auto entry, replica_keychain_entry(app, account));
    return replica_keychain_write(app, entry, value);
}

// The key the accounts agree on, after copying a working key into an empty
// recovery account; none when there is nothing to secure or the recovery
// account is already "wiped".
Result<std::optional<std::string>> agreed_key(platform::App& app, const std::string& working, const std::string& recovery)
{
    ASSIGN_OR_RETURN(auto working_value, replica_keychain_get(app, working));
    ASSIGN_OR_RETURN(auto recovery_value, replica_keychain_get(app, recovery));
    // Cases: both accounts empty gives no key; only the working account set is copied over and
    // read back; a set recovery account must match any working value.
    if (!recovery_value) {
        if (!working_value)
            return std::optional<std::string>{};
        RETURN_IF_ERROR(write_account(app, recovery, *working_value));
        ASSIGN_OR_RETURN(auto copied, replica_keychain_get(app, recovery));
        // A missing or different read-back fails before secure_device_key deletes anything, so the
        // working account keeps the key.
        if (copied != working_value)
            return make_error(copy_not_verified);
        return working_value;
    }
    if (working_value && *working_value != *recovery_value)
        return make_error(keys_disagree);
    // A wiped recovery account yields no key, so secure_device_key returns before deleting the
    // working account or checking replicas.
    if (*recovery_value == wiped_marker)
        return std::optional<std::string>{};
    return recovery_value;
}

// An entry that is a directory itself; a symbolic link is not one.
bool is_plain_directory(const std::filesystem::directory_entry& entry)
{
    std::error_code ec;
    // symlink_status describes the link itself, so a link to a directory is refused rather than
    // followed.
    auto status = entry.symlink_status(ec);
    return !ec && status.type() == std::filesystem::file_type::directory;
}

} // namespace

Result<void> secure_device_key(platform::App& app, std::string_view user_id, std::string_view device_id, bool wipe)
{
    const auto working = device_key_account(user_id, device_id);
    const auto recovery = recovery_account(user_id, device_id);
    ASSIGN_OR_RETURN(auto key_text, agreed_key(app, working, recovery));
    if (!key_text)
        return {};
    auto bytes = from_hex(*key_text);
    // Must decode to exactly 32 bytes, that is 64 hex characters.
    if (!bytes || bytes->size() != Key32{}.size())
        return make_error(damaged_device_key);
    Key32 key{};
    std::memcpy(key.data(), bytes->data(), key.size());

    // Deleted only once the recovery account holds a verified copy.
    RETURN_IF_ERROR(replica_keychain_delete(app, working));
    if (!wipe)
        return {};
    const auto& data = app.paths().app_data_dir;
    if (!data)
        return make_error(std::string(app_data_unavailable));
    // The replicas sit under app data, in "replicas" and then the working account's name; a folder
    // that is not clean leaves the recovery key in place for a later export.
    if (device_replicas_clean(app, *data / "replicas" / working, user_id, device_id, key))
        RETURN_IF_ERROR(write_account(app, recovery, wiped_marker));
    return {};
}

bool device_replicas_clean(platform::App& app, const std::filesystem::path& folder, std::string_view user_id,
    std::string_view device_id, const Key32& device_key)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // A folder that cannot be listed, a missing one included, counts as not clean.
    if (ec)
        return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        const auto& entry = *it;
        // Any file or symbolic link among the company folders makes the whole folder not clean.
        if (!is_plain_directory(entry))
            return false;
        auto company = calls::parse_uuid(entry.path().filename().native());
        if (!company)
            return false;
        // The same HMAC-SHA-256 over the 16 UUID bytes that export_outbox_for_recovery uses.
        auto database_key = hmac_sha256(device_key, uuid_bytes(*company));
        if (!database_key.ok())
            return false;
        Profile profile{std::string(user_id), std::string(device_id), *company};
        // No destination and no password: the tool is run only to count unsent operations.
        auto count = run_outbox_tool(app, profile, entry.path() / "replica.db", *database_key, std::nullopt, std::nullopt);
        if (!count.ok() || *count != 0)
            return false;
    }
    // Catches an error set by the last increment, which ends the loop at the end iterator.
    return !ec;
}

Result<void> wipe_locked_company(platform::App& app, const Profile& profile, bool wipe)
{
    RETURN_IF_ERROR(secure_device_key(app, profile.user_id, profile.device_id, wipe));
    // Reached only when securing succeeded; otherwise the locked account stays.
    return replica_keychain_delete(app, locked_checkout_account(profile.user_id));
}

} // namespace tovek::replica
