/*
 * Runs the command-line outbox recovery. run_outbox_recovery checks three arguments, refreshes the
 * cloud session, reads the user and current device from its token and refuses a current device
 * equal to the old one. It then asks the cloud to authorise that exact profile, and
 * export_outbox_for_recovery runs on its own thread. The export moves the old device's key into
 * the recovery account, derives the database key, makes a random password and has the outbox tool
 * write the new file. recover_outbox_task shows the outcome in a dialog from a spawned task and
 * requests exit with the outcome's code.
 */
#include "replica/recovery/outbox_recovery.h"

#include "common/json_record.h"
#include "common/oneshot.h"
#include "common/posix_io.h"
#include "common/utf8.h"
#include "calls/args.h"
#include "platform/dialog_wait.h"
#include "replica/device_binding.h"
#include "replica/keys.h"
#include "replica/recovery/device_key.h"
#include "replica/recovery/outbox_tool.h"
#include "replica/replica_keychain.h"
#include "replica/session_access.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovek::replica {
namespace {

constexpr const char* usage = "Použitie: --recover-outbox ID_PÔVODNÉHO_ZARIADENIA ID_FIRMY NOVÝ_SÚBOR";
constexpr const char* invalid_id = "Neplatný identifikátor.";
constexpr const char* path_not_text = "Cesta k novému súboru nie je platný text UTF-8.";
constexpr const char* target_exists = "Vyberte novú cestu. Cieľový súbor už existuje.";
constexpr const char* sign_in_first =
    "Prihláste sa online do desktopovej aplikácie pod pôvodným účtom s novou reláciou zariadenia a aplikáciu ukončite.";
constexpr const char* use_new_device = "Prihláste sa cez nové zariadenie.";
constexpr const char* server_unreachable = "Server obnovy nie je dostupný.";
constexpr const char* server_refused = "Server nepovolil obnovu tejto firmy a pôvodného zariadenia.";
constexpr const char* key_not_found = "Kľúč nebol nájdený. Overte pôvodný počítač a používateľský účet.";
constexpr const char* damaged_key = "Poškodený kľúč.";
constexpr const char* nothing_to_export = "Firma nemá žiadne lokálne nepotvrdené operácie.";

// Every failure exits with 1; only the export result at the end carries 0.
RecoveryOutcome failure(std::string text) { return RecoveryOutcome{std::move(text), 1}; }

Result<std::string> current_dir()
{
    // The buffer doubles from 256 to 512, 1024 and so on while getcwd reports ERANGE; any other
    // errno becomes its text.
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()))
            return std::string(buffer.c_str());
        if (errno != ERANGE)
            return make_error(system_error_text(errno));
        buffer.resize(buffer.size() * 2);
    }
}

// The cloud's word that the signed-in user may recover the old device's
// outbox of the company: it answers with exactly that profile.
Result<void> authorise_recovery(platform::App& app, const Session& session, const Profile& profile)
{
    HttpRequest request;
    request.method = "POST";
    request.url = app.config().cloud_origin + "/api/sync/recovery/authorize";
    request.headers = {
        {"Authorization", "Bearer " + session.token},
        {"X-Company-Id", profile.company_id},
        {"Content-Type", "application/json"},
    };
    // The company travels in the header and only the old device in the body.
    request.body = json::Value{{"deviceId", profile.device_id}}.dump();
    auto answer = app.state<SessionAccess>().send_to_cloud(request);
    // An answer that came but cannot be read is no permission either; only
    // a server that never answered is unreachable.
    if (!answer.ok() && answer.error().fault == HttpFault::NoAnswer)
        return make_error(server_unreachable);
    if (!answer.ok())
        return make_error(server_refused);
    // A transport success with, say, status 403 or 500 is still a refusal.
    if (answer->status < 200 || answer->status > 299)
        return make_error(server_refused);
    // All three ids must match, so an answer naming another company or device is refused.
    auto granted = read_profile(answer->body);
    if (!granted.ok() || *granted != profile)
        return make_error(server_refused);
    return {};
}

std::string export_text(std::uint64_t count, const std::string& destination, const std::string& password)
{
    if (count == 0)
        return nothing_to_export;
    // The file is what Debian's SQLCipher writes: format 3. A version-4 tool
    // opens it only when told so, which the text says.
    return "Exportovaných operácií: " + std::to_string(count) + ".\n\nSúbor: " + destination
        + "\n\nFormát: SQLCipher 3 (nástroj SQLCipher 4 ho otvorí po PRAGMA key = 'heslo'; PRAGMA cipher_compatibility = 3;)"
        + "\n\nHeslo SQLCipher 3 (uložte do svojho správcu hesiel):\n" + password;
}

// Steps 1 to 5: the old device, the company and the new file from the
// arguments.
struct RecoveryTarget {
    std::string old_device;
    std::string company;
    std::string destination;
};

Result<RecoveryTarget> read_arguments(const std::vector<std::string>& args)
{
    // Exactly three arguments: old device, company, destination.
    if (args.size() != 3)
        return make_error(usage);
    auto old_device = calls::parse_uuid(args[0]);
    if (!old_device)
        return make_error(invalid_id);
    auto company = calls::parse_uuid(args[1]);
    if (!company)
        return make_error(invalid_id);
    ASSIGN_OR_RETURN(auto destination, absolute_export_path(args[2]));
    // The outbox tool takes the path inside a JSON text.
    if (!is_valid_utf8(destination))
        return make_error(path_not_text);
    struct stat status {};
    // Any existing entry, file or directory, is refused; any stat failure lets the path through.
    if (::stat(destination.c_str(), &status) == 0)
        return make_error(target_exists);
    return RecoveryTarget{*old_device, *company, std::move(destination)};
}

} // namespace

Result<std::string> absolute_export_path(std::string_view path, const std::function<Result<std::string>()>& current_dir)
{
    if (path.empty())
        return make_error("cannot make an empty path absolute");
    std::string result;
    // "//a" keeps its two leading slashes, while "///a" becomes "/a".
    if (path.front() == '/') {
        // POSIX leaves two leading slashes to the system; more count as one.
        result = path.starts_with("//") && !path.starts_with("///") ? "//" : "/";
    } else {
        ASSIGN_OR_RETURN(result, current_dir());
    }
    std::size_t at = 0;
    // Splits on '/' and drops empty and "." parts; ".." is kept as written. With current directory
    // "/home/u", "./x//y/" gives "/home/u/x", then "/home/u/x/y", and the check below adds the
    // final slash.
    while (at < path.size()) {
        auto end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (!result.ends_with('/'))
            result += '/';
        result += part;
    }
    // A trailing slash in the input is kept in the result.
    if (path.back() == '/' && !result.ends_with('/'))
        result += '/';
    return result;
}

Result<std::string> absolute_export_path(std::string_view path) { return absolute_export_path(path, current_dir); }

Result<std::string> export_outbox_for_recovery(platform::App& app, const Profile& profile, const std::string& destination)
{
    // Without wipe the key moves to the recovery account but is never marked wiped here, so a
    // later recovery can read it again.
    RETURN_IF_ERROR(secure_device_key(app, profile.user_id, profile.device_id, false));
    ASSIGN_OR_RETURN(auto stored, replica_keychain_get(app, recovery_account(profile.user_id, profile.device_id)));
    // A missing key and a wiped one give the same message.
    if (!stored || *stored == wiped_marker)
        return make_error(key_not_found);
    auto device_key = from_hex(*stored);
    if (!device_key)
        return make_error(damaged_key);
    auto key_bytes = std::span(reinterpret_cast<const std::uint8_t*>(device_key->data()), device_key->size());
    auto database_key = hmac_sha256(key_bytes, uuid_bytes(profile.company_id));
    // The device key bytes are zeroed right after derivation, before the result is checked.
    sodium_memzero(device_key->data(), device_key->size());
    if (!database_key.ok())
        return make_error(database_key.error());
    // 32 random bytes become a 64-character hex password; the raw bytes are zeroed and the hex
    // text is kept for the message.
    ASSIGN_OR_RETURN(auto password_bytes, random_key32());
    auto password = to_hex(password_bytes);
    sodium_memzero(password_bytes.data(), password_bytes.size());
    ASSIGN_OR_RETURN(auto database_path, replica_db_path(app, profile));
    // Writes the outbox into the destination file under the new password and returns how many
    // operations it held.
    ASSIGN_OR_RETURN(auto count, run_outbox_tool(app, profile, database_path, *database_key, std::filesystem::path(destination), password));
    return export_text(count, destination, password);
}

RecoveryOutcome run_outbox_recovery(platform::App& app, const std::vector<std::string>& args)
{
    auto target = read_arguments(args);
    if (!target.ok())
        return failure(target.error());

    // Any refresh failure is reported as the need to sign in online first.
    auto refreshed = app.state<SessionAccess>().refresh({});
    if (!refreshed.ok())
        return failure(sign_in_first);
    auto* session = &refreshed.value();
    auto identity = token_identity(*session, target->company);
    if (!identity.ok())
        return failure(identity.error());
    if (identity->device_id == target->old_device)
        return failure(use_new_device);

    // The user comes from the token and the device from the arguments, so only the signed-in
    // user's own outbox can be asked for.
    Profile profile{identity->user_id, target->old_device, target->company};
    if (auto authorised = authorise_recovery(app, *session, profile); !authorised.ok())
        return failure(authorised.error());

    // app is captured by reference and profile and destination by value; an empty result means the
    // storage thread stopped before sending.
    auto exported = run_on_own_thread<Result<std::string>>(
        [&app, profile, destination = target->destination](OneShotSender<Result<std::string>> sender) {
            sender.send(export_outbox_for_recovery(app, profile, destination));
        });
    if (!exported)
        return failure(std::string(storage_thread_stopped));
    if (!exported->ok())
        return failure(exported->error());
    return RecoveryOutcome{std::move(*exported).value(), 0};
}

void show_recovery_result_blocking(platform::App& app, platform::MessageDialog dialog, int exit_code, std::stop_token stop)
{
    // Exit is requested only when the wait returns true.
    if (platform::show_message_and_wait(app, std::move(dialog), stop))
        app.request_exit(exit_code);
}

void recover_outbox_task(platform::App& app, std::vector<std::string> args)
{
    auto outcome = run_outbox_recovery(app, args);
    platform::MessageDialog dialog{std::string(recovery_dialog_title), std::move(outcome.text), platform::MessageKind::Info};
    // The dialog waits on a spawned task that gets a stop token, so this function returns at once.
    app.tasks().spawn([&app, dialog = std::move(dialog), code = outcome.exit_code](std::stop_token stop) mutable {
        show_recovery_result_blocking(app, std::move(dialog), code, stop);
    });
}

} // namespace tovek::replica
