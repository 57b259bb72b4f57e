#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "platform/dialogs.h"
#include "replica/records.h"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The command-line outbox recovery: `tovek-shell --recover-outbox OLD_DEVICE
// COMPANY NEW_FILE`, signed in on a new device, exports the unsent operations
// that the old device's replica of the company holds into a new encrypted file
// once the cloud has authorised it, and shows the result in a dialog whose
// closing ends the process (0 after an export, 1 after any failure). Nothing
// here logs: the file path and the password appear only in the dialog.
namespace tovek::replica {

inline constexpr std::string_view recovery_dialog_title = "Obnova neodoslaných dokladov";

// What the dialog says and the code the process ends with.
struct RecoveryOutcome {
    std::string text;
    int exit_code = 1;

    bool operator==(const RecoveryOutcome&) const = default;
};

// `path` made absolute without touching the file system: a relative path is
// joined to `current_dir()`; "." components go, ".." stay, repeated "/"
// collapse, a leading "//" (exactly two) and a trailing "/" stay.
Result<std::string> absolute_export_path(std::string_view path, const std::function<Result<std::string>()>& current_dir);
// The same with the process's working folder.
Result<std::string> absolute_export_path(std::string_view path);

// Every step of the recovery up to the dialog: the arguments, the new file's
// path, a session refresh, the identity of the new device, the cloud's
// authorisation and the export on a thread of its own.
RecoveryOutcome run_outbox_recovery(platform::App& app, const std::vector<std::string>& args);

// The export for `profile` (the signed-in user, the old device, the company)
// into `destination`: the success text for the dialog, or the failure text.
// Blocks on the keychain and the outbox tool.
Result<std::string> export_outbox_for_recovery(platform::App& app, const Profile& profile, const std::string& destination);

// Shows `dialog` on the event-loop thread and waits until it is closed (or
// could not be shown), then asks the application to exit with `exit_code`.
// A stop request ends the wait without asking for the exit.
void show_recovery_result_blocking(platform::App& app, platform::MessageDialog dialog, int exit_code, std::stop_token stop);

// The recovery task that setup starts with the arguments after
// "--recover-outbox": runs the recovery, then shows its result on a task of
// its own, which ends the process.
void recover_outbox_task(platform::App& app, std::vector<std::string> args);

} // namespace tovek::replica
