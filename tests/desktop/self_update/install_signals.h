#pragma once

// How the self-update runs interrupt a real install in the test builds of the
// shell: an environment variable names the install step at which the shell
// sends itself a signal. The shipped shell reads neither variable; only the
// test entry (test_shell_main.cpp) installs the hook.
#include "updater/installer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tovek::desktop {

// SIGKILL at the named step: a crash or a power loss there.
inline constexpr const char* install_crash_step_variable = "TOVEK_TEST_INSTALL_CRASH_AT";
// SIGTERM at the named step: the desktop's logout while the install runs.
inline constexpr const char* install_quit_step_variable = "TOVEK_TEST_INSTALL_QUIT_AT";

// The hook for the steps the two variables name, read once; none when
// neither names a step.
inline updater::InstallStepHook install_signal_hook_from_environment()
{
    auto step_named = [](const char* variable) -> std::optional<updater::InstallStep> {
        const char* value = std::getenv(variable);
        return value ? updater::install_step_from_name(value) : std::nullopt;
    };
    auto crash_at = step_named(install_crash_step_variable);
    auto quit_at = step_named(install_quit_step_variable);
    if (!crash_at && !quit_at)
        return {};
    return [crash_at, quit_at](updater::InstallStep reached) -> Result<void> {
        if (reached == crash_at) {
            std::fflush(nullptr);
            ::kill(::getpid(), SIGKILL);
        }
        if (reached == quit_at)
            ::kill(::getpid(), SIGTERM);
        return {};
    };
}

} // namespace tovek::desktop
