#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "platform/commands.h"

#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The one table of the commands pages may call. The permission set, the
// dispatcher and the bridge object's command lists all derive from it, so a
// new command is one new row (and its handler).
namespace tovek::shell {

// The windows whose pages may call a command, as bits.
enum class CommandWindows : unsigned {
    Main = 1u << 0,    // the main window, on the cloud origin
    Replica = 1u << 1, // a replica window, on its loopback origin (granted at run time)
    Both = Main | Replica,
};

constexpr bool includes(CommandWindows set, CommandWindows window)
{
    return (static_cast<unsigned>(set) & static_cast<unsigned>(window)) != 0;
}

// How a call of the command is answered.
enum class CommandRun {
    InPlace, // on the event-loop thread, before the dispatcher returns
    OnLoop,  // on the event-loop thread, once the page call's handler returned
    Task,    // as a task on the asynchronous run time
    // As one task for all the calls of one window that arrive before it
    // starts; they all get its answer (refresh_session).
    Shared,
};

// Reads the call's inputs, runs the body and gives its JSON answer or the
// rejection text. The stop token is the task's (a never-stopped one in place).
using CommandHandler = Result<std::string> (*)(platform::App&, platform::Invocation&, std::stop_token);

struct CommandRow {
    std::string_view name;
    CommandHandler handler;
    CommandRun run;
    CommandWindows windows;
};

// Names shorter than 8 or longer than 16 bytes are no command; the
// dispatcher refuses them before comparing.
constexpr bool passes_name_gate(std::string_view name) { return name.size() >= 8 && name.size() <= 16; }

// The rows, in the order the bridge object lists them.
std::span<const CommandRow> command_table();

// The row named exactly `name`, or null.
const CommandRow* find_command(std::string_view name);

// The names of the commands that `window`'s pages may call, in table order.
std::vector<std::string> window_commands(CommandWindows window);

// The same lists made once, as the window builders hand them to the bridge
// script.
const std::vector<std::string>& main_window_commands();
const std::vector<std::string>& replica_window_commands();

} // namespace tovek::shell
