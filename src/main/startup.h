#pragma once

#include "common/result.h"
#include "main/config_record.h"
#include "updater/installer.h"
#include "platform/toolkit.h"

#include <functional>
#include <memory>

namespace tovek::shell {

// The process's own entry: builds the application context from `config` on a
// thread with an 8 MiB stack, registers the shell with the toolkit and runs
// it; the application handle carries `config`. Gives the exit code of whoever
// asked the event loop to end. The shipped program passes no install hook;
// test builds of the shell pass one to interrupt a real install.
int app_main(int argc, char** argv, platform::RunToolkit run_toolkit, ShellConfig config, updater::InstallStepHook install_hook = {});

// The callbacks handed to the toolkit. `initialise` (first instance only,
// after the single-instance guard) sets up logging and registers the state.
platform::ToolkitCallbacks make_toolkit_callbacks(std::shared_ptr<const ShellContext> context, updater::InstallStepHook install_hook = {});

// Registers, in this order, PrefsState, ReplicaState and UpdaterState (updates
// enabled exactly when the configuration carries a signing key) with the
// updater's links to the others, then the context.
void register_shell_state(platform::App& app, std::shared_ptr<const ShellContext> context, updater::InstallStepHook install_hook = {});

inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// Runs `work` on a new thread whose stack is `stack_size` bytes and waits for
// it; an error when the thread cannot be created.
Result<void> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> work);

} // namespace tovek::shell
