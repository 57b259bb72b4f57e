#include "main/dispatcher.h"

#include "bridge/file_commands.h"
#include "common/boundary.h"
#include "platform/args.h"
#include "prefs/prefs.h"
#include "replica/replica.h"
#include "session/session.h"
#include "session/session_commands.h"
#include "updater/updater.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tovek::shell {
namespace {

using platform::ArgReader;
using platform::Invocation;

// A command task's work: read the inputs in table order, run the body, give
// its JSON answer or the rejection text.
using TaskBody = Result<std::string> (*)(platform::App&, Invocation&, std::stop_token);

Result<std::string> run_save_file(platform::App& app, Invocation& call, std::stop_token stop)
{
    ArgReader args(call.name, call.payload);
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto mime, args.string("mime"));
    ASSIGN_OR_RETURN(auto data, args.string("data"));
    ASSIGN_OR_RETURN(auto prefs, platform::command_state<prefs::PrefsState>(app, call.name, "prefs"));
    return bridge::save_file(app, *prefs, std::move(name), std::move(mime), std::move(data), stop);
}

Result<std::string> run_open_pdf(platform::App& app, Invocation& call, std::stop_token)
{
    ArgReader args(call.name, call.payload);
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto data, args.string("data"));
    return bridge::open_pdf(app, std::move(name), std::move(data));
}

Result<std::string> run_store_session(platform::App& app, Invocation& call, std::stop_token)
{
    ArgReader args(call.name, call.payload);
    ASSIGN_OR_RETURN(auto device_token, args.string("deviceToken"));
    ASSIGN_OR_RETURN(auto state, platform::command_state<session::SessionState>(app, call.name, "state"));
    return session::store_session(app, *state, std::move(device_token));
}

Result<std::string> run_refresh_session(platform::App& app, Invocation& call, std::stop_token)
{
    return session::refresh_session(app, call.window);
}

Result<std::string> run_clear_session(platform::App& app, Invocation& call, std::stop_token)
{
    ASSIGN_OR_RETURN(auto state, platform::command_state<session::SessionState>(app, call.name, "state"));
    return session::clear_session(app, *state);
}

Result<std::string> run_replica_status(platform::App& app, Invocation&, std::stop_token)
{
    return replica::replica_status(app);
}

Result<std::string> run_replica_retry(platform::App& app, Invocation& call, std::stop_token)
{
    return replica::replica_retry(app, call.window);
}

Result<std::string> run_replica_discard(platform::App& app, Invocation& call, std::stop_token)
{
    ArgReader args(call.name, call.payload);
    ASSIGN_OR_RETURN(auto seq, args.u64("seq"));
    return replica::replica_discard(app, call.window, seq);
}

Result<std::string> run_navigate_online(platform::App& app, Invocation& call, std::stop_token)
{
    ArgReader args(call.name, call.payload);
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    return replica::navigate_online(app, call.window, std::move(path));
}

Result<std::string> run_navigate_offline(platform::App& app, Invocation& call, std::stop_token)
{
    ArgReader args(call.name, call.payload);
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    ASSIGN_OR_RETURN(auto company_id, args.uuid("companyId"));
    return replica::navigate_offline(app, call.window, std::move(path), std::move(company_id));
}

Result<std::string> run_update_status(platform::App& app, Invocation&, std::stop_token) { return updater::update_status(app); }
Result<std::string> run_update_check(platform::App& app, Invocation&, std::stop_token) { return updater::update_check(app); }
Result<std::string> run_update_install(platform::App& app, Invocation&, std::stop_token) { return updater::update_install(app); }

Result<std::string> run_update_set_prefs(platform::App& app, Invocation& call, std::stop_token)
{
    ArgReader args(call.name, call.payload);
    ASSIGN_OR_RETURN(auto install_on_quit, args.optional_bool("installOnQuit"));
    ASSIGN_OR_RETURN(auto auto_download, args.optional_bool("autoDownload"));
    return updater::update_set_prefs(app, install_on_quit, auto_download);
}

struct TaskCommand {
    std::string_view name;
    TaskBody body;
};

constexpr std::array<TaskCommand, 14> task_commands{{
    {"save_file", run_save_file},
    {"open_pdf", run_open_pdf},
    {"store_session", run_store_session},
    {"refresh_session", run_refresh_session},
    {"clear_session", run_clear_session},
    {"replica_status", run_replica_status},
    {"replica_retry", run_replica_retry},
    {"replica_discard", run_replica_discard},
    {"navigate_online", run_navigate_online},
    {"navigate_offline", run_navigate_offline},
    {"update_status", run_update_status},
    {"update_check", run_update_check},
    {"update_install", run_update_install},
    {"update_set_prefs", run_update_set_prefs},
}};

void settle(platform::Responder& responder, Result<std::string> answer)
{
    if (answer.ok())
        responder.resolve(std::move(answer).value());
    else
        responder.reject(answer.error());
}

void print_page(Invocation& call)
{
    if (!call.window) {
        call.responder.reject("the calling webview is not a webview window");
        return;
    }
    bridge::busy_operations.fetch_add(1, std::memory_order_seq_cst);
    auto printed = call.window->print();
    bridge::busy_operations.fetch_sub(1, std::memory_order_seq_cst);
    if (printed.ok())
        call.responder.resolve("{}");
    else
        call.responder.reject("Tlač sa nepodarila: " + printed.error());
}

void get_session(platform::App& app, Invocation& call)
{
    auto state = platform::command_state<session::SessionState>(app, call.name, "state");
    if (!state.ok()) {
        call.responder.reject(state.error());
        return;
    }
    auto current = session::current_session(**state);
    if (!current) {
        call.responder.resolve("null");
        return;
    }
    std::string out;
    if (auto written = session::session_to_json(*current, out); !written.ok()) {
        call.responder.reject(written.error());
        return;
    }
    call.responder.resolve(std::move(out));
}

} // namespace

bool dispatch_command(platform::App& app, platform::Invocation& invocation)
{
    const std::string& name = invocation.name;
    if (name.size() < 8 || name.size() > 16)
        return false;
    if (name == "print_page") {
        print_page(invocation);
        return true;
    }
    if (name == "get_session") {
        get_session(app, invocation);
        return true;
    }
    auto command = std::find_if(task_commands.begin(), task_commands.end(), [&](const TaskCommand& c) { return c.name == name; });
    if (command == task_commands.end())
        return false;

    // The task owns the call from here; nothing waits for it, and it settles
    // the page's promise even when the page has gone in the meantime.
    app.tasks().spawn([&app, body = command->body, call = std::move(invocation)](std::stop_token stop) mutable {
        guard_page_call(
            "a command task", [&] { settle(call.responder, body(app, call, stop)); },
            [&](std::string text) { call.responder.reject(std::move(text)); });
    });
    return true;
}

} // namespace tovek::shell
