/*
 * Ties the device session to a keychain record so that the app can later start offline, and locks
 * or removes that record on sign-out. token_identity reads the user and device from the session
 * token's payload and checks the user against the session's own record. binding_for combines them
 * with the device token into a DeviceBinding. Storing and checking run their keychain work through
 * run_storage_thread, and a check compares the stored binding as a whole with one rebuilt from the
 * same inputs. Sign-out either saves a locked checkout for a matching offline profile or deletes
 * the binding along with the records that name the same user and device.
 */
#include "replica/device_binding.h"

#include "calls/args.h"
#include "replica/keys.h"
#include "replica/recovery/device_key.h"
#include "replica/replica_keychain.h"

#include <sodium.h>

#include <vector>

namespace tovek::replica {
namespace {

constexpr const char* no_device_session = "Chýba relácia zariadenia.";
constexpr const char* invalid_identity = "Neplatná identita zariadenia.";
constexpr const char* user_mismatch = "Nezhodná identita používateľa.";

// The payload of a JWT: the second dot-separated part, unpadded base64url,
// parsed as JSON.
std::optional<json::Value> token_payload(std::string_view token)
{
    // Only the text between the first and second dots is decoded; the third part is not read.
    auto first = token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto part = token.substr(first + 1);
    part = part.substr(0, part.find('.'));
    // Sized for about three bytes per four characters plus slack; sodium_base642bin fails instead
    // of overrunning the buffer, and any failure gives none.
    std::vector<unsigned char> bytes(part.size() * 3 / 4 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), part.data(), part.size(), nullptr, &length, nullptr,
            sodium_base64_VARIANT_URLSAFE_NO_PADDING)
        != 0)
        return std::nullopt;
    // Any parse error gives none, which token_identity reports as a missing device session.
    auto parsed = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), length));
    if (!parsed.ok())
        return std::nullopt;
    return std::move(parsed).value();
}

std::optional<std::string> uuid_member(const json::Value& object, const char* name)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    // parse_uuid decides what counts as a UUID; a non-object, a missing member or a non-string
    // member gives none before it is reached.
    return calls::parse_uuid(found->get_ref<const std::string&>());
}

// The stored binding; none when absent or unreadable.
Result<std::optional<DeviceBinding>> stored_binding(platform::App& app)
{
    ASSIGN_OR_RETURN(auto stored, replica_keychain_get(app, verified_device_account));
    if (!stored)
        return std::optional<DeviceBinding>{};
    // A keychain error is passed on, but a stored record that does not read as a binding counts as
    // none, so it never verifies.
    auto binding = read_device_binding(*stored);
    if (!binding.ok())
        return std::optional<DeviceBinding>{};
    return std::optional<DeviceBinding>{std::move(binding).value()};
}

} // namespace

Result<Profile> token_identity(const Session& session, std::string_view company_id)
{
    auto payload = token_payload(session.token);
    if (!payload)
        return make_error(no_device_session);
    auto user = uuid_member(*payload, "sub");
    if (!user)
        return make_error(invalid_identity);
    auto session_user = uuid_member(session.user, "id");
    if (!session_user)
        return make_error(invalid_identity);
    // The token's subject and the session user's id are compared only after both have parsed as
    // UUIDs.
    if (*user != *session_user)
        return make_error(user_mismatch);
    auto device = uuid_member(*payload, "device");
    if (!device)
        return make_error(invalid_identity);
    return Profile{*user, *device, std::string(company_id)};
}

DeviceBinding binding_for(std::string_view user_id, std::string_view device_id, std::string_view device_token)
{
    auto fields = sha256_digest(std::string(user_id), std::string(device_id), device_token);
    return DeviceBinding{std::move(fields.user_id), std::move(fields.device_id), std::move(fields.digest)};
}

Result<void> store_device_binding(platform::App& app, const DeviceBinding& binding)
{
    ASSIGN_OR_RETURN(auto entry, replica_keychain_entry(app, verified_device_account));
    return replica_keychain_write(app, entry, to_json(binding));
}

Result<void> bind_offline_boot(platform::App& app, const Session& session, const std::string& device_token)
{
    ASSIGN_OR_RETURN(auto identity, token_identity(session));
    auto binding = binding_for(identity.user_id, identity.device_id, device_token);
    // The binding is copied into the task, and the keychain write's result comes back through
    // run_storage_thread to the caller.
    return run_storage_thread<Result<void>>([&app, binding] { return store_device_binding(app, binding); });
}

Result<bool> verify_device_binding(platform::App& app, const DeviceBinding& expected)
{
    ASSIGN_OR_RETURN(auto stored, stored_binding(app));
    // A missing or unreadable stored binding gives false, not an error; only a keychain failure is
    // an error.
    return stored.has_value() && *stored == expected;
}

Result<bool> check_offline_boot(platform::App& app, std::string_view user_id, std::string_view device_id, std::string_view device_token)
{
    auto expected = binding_for(user_id, device_id, device_token);
    return run_storage_thread<Result<bool>>([&app, expected] { return verify_device_binding(app, expected); });
}

Result<void> lock_checkout_on_sign_out(platform::App& app, const std::optional<std::string>& device_token, const std::optional<Profile>& profile)
{
    std::optional<Profile> locked_profile = profile;
    // With no profile given, only a selected checkout marked offline is locked; with none, or an
    // online one, nothing happens.
    if (!locked_profile) {
        ASSIGN_OR_RETURN(auto checkout, read_selected_checkout(app));
        if (!checkout || !checkout->offline)
            return {};
        locked_profile = checkout->profile;
    }
    if (!device_token)
        return {};
    ASSIGN_OR_RETURN(auto stored, stored_binding(app));
    // The profile is locked only when the binding rebuilt from it and the token equals the stored
    // one; otherwise this succeeds without change.
    if (!stored || *stored != binding_for(locked_profile->user_id, locked_profile->device_id, *device_token))
        return {};
    return write_locked_checkout(app, LockedCheckout{*locked_profile, *device_token});
}

Result<void> forget_device_binding(platform::App& app, const std::optional<std::string>& device_token, bool wipe)
{
    // A damaged selected checkout reads as none (and is gone); a keychain
    // that cannot be read still ends this.
    ASSIGN_OR_RETURN(auto selected, read_selected_checkout(app));
    // With no device token, both keychain entries are deleted without any match check; the
    // selected checkout goes first, and an error there stops the second deletion.
    if (!device_token) {
        RETURN_IF_ERROR(replica_keychain_delete(app, selected_checkout_account));
        return replica_keychain_delete(app, verified_device_account);
    }
    ASSIGN_OR_RETURN(auto stored, stored_binding(app));
    // With a token, only a binding whose digest equals the token's SHA-256 hex is forgotten; any
    // other case succeeds without change.
    if (!stored || stored->digest != sha256_hex(*device_token))
        return {};
    RETURN_IF_ERROR(replica_keychain_delete(app, verified_device_account));
    // The selected checkout, and later the locked one, are removed only when they name the same
    // user and device as the stored binding.
    if (selected && selected->profile.user_id == stored->user_id && selected->profile.device_id == stored->device_id)
        RETURN_IF_ERROR(replica_keychain_delete(app, selected_checkout_account));
    // The device key step runs before the locked checkout is looked up, so a failure here leaves
    // the locked checkout in place.
    RETURN_IF_ERROR(secure_device_key(app, stored->user_id, stored->device_id, wipe));

    ASSIGN_OR_RETURN(auto locked, load_locked_checkout(app, stored->user_id));
    if (locked && locked->profile.user_id == stored->user_id && locked->profile.device_id == stored->device_id)
        RETURN_IF_ERROR(replica_keychain_delete(app, locked_checkout_account(stored->user_id)));
    return {};
}

} // namespace tovek::replica
