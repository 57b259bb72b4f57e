#pragma once

#include "common/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

// Installs a verified update package in place of the running installation.
// The installed tree is laid out by `cmake --install`: the shell, the sidecar
// and its content share one application folder below the prefix
// ("lib/tovek-shell"); the package is a gzip tar of the whole prefix. Only
// the application folder is replaced, and it is replaced whole: the package's
// folder is unpacked beside it on the same file system, checked, and then
// exchanged with it in one atomic rename, so that an interruption at any
// moment (a crash, a full disk, a lost power supply) leaves either the old or
// the new folder in place, never a mix.
namespace tovek::updater {

// What the installed tree looks like.
struct InstallLayout {
    // The application folder inside a package, relative to the prefix.
    std::string package_app_dir = "lib/tovek-shell";
    // Files that must be executable in a new application folder.
    std::vector<std::string> executables = {"tovek-shell", "tovek-replica"};
    // A file in the application folder naming its version; optional.
    std::string version_file = "version";
    // The shell in the application folder. Before the swap the new one is run
    // as `<shell> --version` and must print "<product_name> <version>" and a
    // line feed within the deadline, or the install is refused: the package
    // may be signed correctly and still hold no program for this computer.
    // The deadline only ends a program that hangs: a computer busy with other
    // work may need many seconds to load a good one, which must not be turned
    // away for that.
    std::string shell = "tovek-shell";
    std::string product_name = "Tovek";
    std::chrono::milliseconds start_deadline{30000};
};

// The steps of an install, in order.
enum class InstallStep {
    Unpacking, // the first file of the new folder is written
    Unpacked,  // every file is written and flushed to disk
    Checked,   // the new folder holds what a runnable installation needs, and its shell starts
    Exchanged, // the new folder took the old one's place
    Committed, // the exchange is flushed to disk
    Cleaned,   // the old folder is removed
};

// "unpacking", "unpacked", "checked", "exchanged", "committed", "cleaned".
std::string_view install_step_name(InstallStep step);
std::optional<InstallStep> install_step_from_name(std::string_view name);

// Why an install failed, where the user has something of their own to do.
enum class InstallFailure {
    // The package, the installation or a write failed; a later try may do.
    Refused,
    // The installation's file system lacks room for the unpacked package
    // (with a margin); nothing was written.
    NoRoom,
};

struct InstallError {
    InstallFailure kind = InstallFailure::Refused;
    std::string text; // English, for the log
};

// Called as the install reaches each step. An error at a step before the swap
// ends the install there as a failing write would, and the install cleans up
// after itself; past the swap the install has succeeded and errors are
// ignored. The shipped shell installs none; tests use it to interrupt a real
// install at each step.
using InstallStepHook = std::function<Result<void>(InstallStep)>;

// Blocking; call from any thread but the event loop's, one install at a time.
class Installer {
public:
    virtual ~Installer() = default;

    // Whether this user can replace the installation in place: it lies in an
    // installed tree, on a writable file system, in folders this user may
    // write. The reason when not.
    virtual Result<void> check_place() = 0;

    // Unpacks `package` (already verified) beside the installation, checks
    // that it holds `version`, and swaps it in. On failure the running
    // installation is left as it was and nothing of the package remains.
    // A package that would unpack beyond the bounds is refused before its
    // bytes are written; one for which the installation's file system lacks
    // room (with a reserve) is refused before anything is written. A stop
    // request (the user quits) ends the start check of the new shell at once,
    // and a check that has not begun yet does not begin: the install is then
    // refused, nothing swapped.
    virtual Result<void, InstallError> install(std::string_view package, std::string_view version, std::stop_token stop = {}) = 0;

    // Removes what an interrupted install left beside the installation (a
    // half-unpacked folder, or an old folder that was not yet removed). A
    // folder that a running install owns is left alone: an install holds a
    // lock on its folders until it ends, in whichever process it runs (another
    // user of a shared installation, a shell with another runtime folder), and
    // the lock goes with the process, so a killed install's folder is free.
    virtual void remove_leftovers() = 0;
};

// The installer for the installation whose running executable is `executable`
// (as the system names it, links resolved).
std::shared_ptr<Installer> make_installer(std::filesystem::path executable, InstallLayout layout, InstallStepHook hook = {});

} // namespace tovek::updater
