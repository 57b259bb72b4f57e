/*
 * Routes each page call from the event-loop thread to a command. handle_page_call checks the
 * caller against the registered Acl, reads the bounded payload, and hands a platform::Invocation
 * to dispatch_command, which looks the name up in the compile-time commands table. The row's
 * CommandRun decides where the handler runs: in place, on the event loop one at a time through
 * LoopTurns, batched per window through SharedRefreshes, or as an app task. Handlers return a
 * Result that settles the call's responder, and a call the task queue refuses is rejected.
 * SavePanels, LoopTurns and SharedRefreshes live as app state, created on first use by
 * ensure_state.
 */
#include "main/dispatcher.h"

#include "main/command_table.h"

#include "bridge/file_commands.h"
#include "common/boundary.h"
#include "common/url.h"
#include "main/call_payload.h"
#include "calls/acl.h"
#include "calls/args.h"
#include "prefs/prefs.h"
#include "replica/replica.h"
#include "session/session.h"
#include "session/session_commands.h"
#include "updater/updater.h"

#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace tovek::shell {
namespace {

using calls::ArgReader;
using platform::Invocation;

// Rejection text for a call whose task the app's queue refused, meaning submit_call returned
// false; the page receives it as is.
constexpr const char* calls_busy = "Aplikácia spracúva príliš veľa požiadaviek naraz. Skúste to znova o chvíľu.";
// Rejection text for save_file when the calling window already holds a save panel claim.
constexpr const char* save_panel_open = "Okno na uloženie súboru je už otvorené. Najprv ho dokončite alebo zrušte.";

// One save panel per window at a time: a page that asks for hundreds would
// bury the user (and the event loop) in panels.
class SavePanels {
public:
    // Holds one window's save slot; the destructor gives the label back, so the slot frees
    // whenever the claim leaves scope, early returns included.
    class Claim {
    public:
        Claim(SavePanels& panels, std::string label) : m_panels(&panels), m_label(std::move(label)) {}
        // The moved-from claim gets a null m_panels, so only the last owner releases the label.
        Claim(Claim&& other) noexcept : m_panels(std::exchange(other.m_panels, nullptr)), m_label(std::move(other.m_label)) {}
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        Claim& operator=(Claim&&) = delete;
        ~Claim()
        {
            if (m_panels)
                m_panels->release(m_label);
        }

    private:
        SavePanels* m_panels;
        std::string m_label;
    };

    // None while another save of that window runs.
    std::optional<Claim> claim(const std::string& window_label)
    {
        std::lock_guard lock(m_mutex);
        // insert reports false for a label already in the set, so a second claim for the same
        // window fails until the first claim is destroyed.
        if (!m_open.insert(window_label).second)
            return std::nullopt;
        // Claim can be neither copied nor move-assigned, so it is built inside the optional in
        // place.
        return std::optional<Claim>(std::in_place, *this, window_label);
    }

private:
    void release(const std::string& window_label)
    {
        std::lock_guard lock(m_mutex);
        m_open.erase(window_label);
    }

    std::mutex m_mutex;
    // Labels of windows with a save in progress, read and changed only under m_mutex.
    std::set<std::string> m_open;
};

// Reads name, mime and data, then claims the window's save slot and holds it until
// bridge::save_file returns; an argument or prefs failure returns before any claim is taken.
Result<std::string> run_save_file(platform::App& app, Invocation& call, std::stop_token stop)
{
    ArgReader args(call.name, call.payload, call.texts);
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto mime, args.string("mime"));
    // The file's base64 may be 128 MiB: moved on, never copied.
    ASSIGN_OR_RETURN(auto data, args.take_text("data"));
    ASSIGN_OR_RETURN(auto prefs, calls::command_state<prefs::PrefsState>(app, call.name, "prefs"));
    // A call without a window claims the empty label, so all such calls share one slot.
    auto panel = app.ensure_state<SavePanels>().claim(call.window ? call.window->label() : std::string());
    if (!panel)
        return make_error(save_panel_open);
    return bridge::save_file(app, save_folder_in(app, *prefs), std::move(name), std::move(mime), std::move(data), stop);
}

Result<std::string> run_open_pdf(platform::App& app, Invocation& call, std::stop_token)
{
    ArgReader args(call.name, call.payload, call.texts);
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto data, args.take_text("data"));
    return bridge::open_pdf(app, std::move(name), std::move(data));
}

// Needs a deviceToken argument and the session state, and passes the stop token on to the store.
Result<std::string> run_store_session(platform::App& app, Invocation& call, std::stop_token stop)
{
    ArgReader args(call.name, call.payload, call.texts);
    ASSIGN_OR_RETURN(auto device_token, args.string("deviceToken"));
    ASSIGN_OR_RETURN(auto state, calls::command_state<session::SessionState>(app, call.name, "state"));
    return session::store_session(app, *state, std::move(device_token), stop);
}

// Reached only for a refresh without a window: a refresh with one goes through
// dispatch_shared_refresh, which calls session::refresh_session itself with the batch's arrival
// count.
Result<std::string> run_refresh_session(platform::App& app, Invocation& call, std::stop_token stop)
{
    return session::refresh_session(app, call.window, stop);
}

Result<std::string> run_clear_session(platform::App& app, Invocation& call, std::stop_token)
{
    ASSIGN_OR_RETURN(auto state, calls::command_state<session::SessionState>(app, call.name, "state"));
    return session::clear_session(app, *state);
}

Result<std::string> run_replica_status(platform::App& app, Invocation&, std::stop_token stop)
{
    return replica::replica_status(app, std::move(stop));
}

Result<std::string> run_replica_retry(platform::App& app, Invocation& call, std::stop_token stop)
{
    return replica::replica_retry(app, call.window, std::move(stop));
}

// seq must read as an unsigned 64-bit number; a missing or malformed value fails the call before
// replica_discard runs.
Result<std::string> run_replica_discard(platform::App& app, Invocation& call, std::stop_token stop)
{
    ArgReader args(call.name, call.payload, call.texts);
    ASSIGN_OR_RETURN(auto seq, args.u64("seq"));
    return replica::replica_discard(app, call.window, seq, std::move(stop));
}

Result<std::string> run_navigate_online(platform::App& app, Invocation& call, std::stop_token stop)
{
    ArgReader args(call.name, call.payload, call.texts);
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    return replica::navigate_online(app, call.window, std::move(path), std::move(stop));
}

Result<std::string> run_navigate_offline(platform::App& app, Invocation& call, std::stop_token stop)
{
    ArgReader args(call.name, call.payload, call.texts);
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    // companyId must read as a UUID; otherwise the call fails before navigation starts.
    ASSIGN_OR_RETURN(auto company_id, args.uuid("companyId"));
    return replica::navigate_offline(app, call.window, std::move(path), std::move(company_id), std::move(stop));
}

Result<std::string> run_update_status(platform::App& app, Invocation&, std::stop_token) { return updater::update_status(app); }
Result<std::string> run_update_check(platform::App& app, Invocation&, std::stop_token) { return updater::update_check(app); }
Result<std::string> run_update_install(platform::App& app, Invocation&, std::stop_token) { return updater::update_install(app); }

// Both flags are optional: an absent key reaches update_set_prefs as an empty optional.
Result<std::string> run_update_set_prefs(platform::App& app, Invocation& call, std::stop_token)
{
    ArgReader args(call.name, call.payload, call.texts);
    ASSIGN_OR_RETURN(auto install_on_quit, args.optional_bool("installOnQuit"));
    ASSIGN_OR_RETURN(auto auto_download, args.optional_bool("autoDownload"));
    return updater::update_set_prefs(app, install_on_quit, auto_download);
}

// Needs a webview window. The busy scope covers only the print call and ends before the result is
// checked; success answers with an empty JSON object, failure with the print error after a fixed
// prefix.
Result<std::string> run_print_page(platform::App& app, Invocation& call, std::stop_token)
{
    if (!call.window)
        return make_error("the calling webview is not a webview window");
    auto printed = [&] {
        bridge::BusyOperations::Scope busy(bridge::busy_operations(app));
        return call.window->print();
    }();
    if (!printed.ok())
        return make_error("Tlač sa nepodarila: " + printed.error());
    return std::string("{}");
}

Result<std::string> run_get_session(platform::App& app, Invocation& call, std::stop_token)
{
    ASSIGN_OR_RETURN(auto state, calls::command_state<session::SessionState>(app, call.name, "state"));
    return session::current_session_json(*state);
}

using enum CommandRun;
// Short aliases keep each table row on one line, as using enum does for CommandRun.
constexpr auto Main = CommandWindows::Main;
constexpr auto Both = CommandWindows::Both;
constexpr auto Replica = CommandWindows::Replica;

// The order is the bridge object's: each window's list is this table filtered.
constexpr CommandRow commands[] = {
    {"save_file", run_save_file, Task, Both},
    {"open_pdf", run_open_pdf, Task, Both},
    // Printing waits for the print job inside the event loop, so it runs
    // after the page call's handler returned, never nested inside it.
    {"print_page", run_print_page, OnLoop, Both},
    {"store_session", run_store_session, Task, Main},
    {"get_session", run_get_session, InPlace, Main},
    {"refresh_session", run_refresh_session, Shared, Both},
    {"clear_session", run_clear_session, Task, Both},
    {"replica_status", run_replica_status, Task, Both},
    {"navigate_offline", run_navigate_offline, Task, Both},
    {"navigate_online", run_navigate_online, Task, Replica},
    {"replica_retry", run_replica_retry, Task, Replica},
    {"replica_discard", run_replica_discard, Task, Replica},
    {"update_status", run_update_status, Task, Both},
    {"update_check", run_update_check, Task, Both},
    {"update_install", run_update_install, Task, Both},
    {"update_set_prefs", run_update_set_prefs, Task, Both},
};

// Evaluated by the static_assert below: a row whose name fails passes_name_gate stops the build,
// and find_command applies the same gate to names that come from pages.
constexpr bool names_pass_the_gate()
{
    for (const auto& row : commands) {
        if (!passes_name_gate(row.name))
            return false;
    }
    return true;
}
static_assert(names_pass_the_gate(), "every command name is 8 to 16 bytes long");

// Pairwise check over all rows; find_command returns the first match, so a duplicate name would
// leave the later row unreachable.
constexpr bool names_are_unique()
{
    for (std::size_t i = 0; i < std::size(commands); ++i) {
        for (std::size_t j = i + 1; j < std::size(commands); ++j) {
            if (commands[i].name == commands[j].name)
                return false;
        }
    }
    return true;
}
static_assert(names_are_unique(), "every command name appears once");

// Commands answered on the event loop wait for the event loop themselves (a
// print waits for its job), so a second one could start inside the first.
// They take turns instead: one that arrives while another runs is queued and
// runs once it has finished.
class LoopTurns {
public:
    // The first caller becomes the runner and drains the queue in arrival order on its own thread;
    // a caller that finds a runner only enqueues and returns at once. The mutex is held only
    // around queue checks, never while work runs, so work arriving from inside running work is
    // queued rather than nested.
    void run(std::function<void()> work)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_running) {
                m_waiting.push_back(std::move(work));
                return;
            }
            m_running = true;
        }
        for (;;) {
            // The turns go on whatever the work does.
            guard_boundary("a call answered on the event loop", work);
            // Checking for emptiness and clearing m_running under one lock means a newcomer either
            // sees the runner and queues, or finds it gone and runs itself, so no work is
            // stranded.
            std::lock_guard lock(m_mutex);
            if (m_waiting.empty()) {
                m_running = false;
                return;
            }
            work = std::move(m_waiting.front());
            m_waiting.pop_front();
        }
    }

private:
    std::mutex m_mutex;
    bool m_running = false;
    std::deque<std::function<void()>> m_waiting;
};

// Turns a handler's Result into the page's answer: the value resolves the promise, the error text
// rejects it.
void settle(platform::Responder& responder, Result<std::string> answer)
{
    if (answer.ok())
        responder.resolve(std::move(answer).value());
    else
        responder.reject(answer.error());
}

// Refreshes that one window asks for while an earlier one waits for a worker
// are answered together: one run and one answer for all of them. That run
// also takes the outcome of an exchange that finished after the first of them
// arrived, so a burst of refreshes rotates the device token once.
class SharedRefreshes {
public:
    // first owns the invocation whose window and responder the run uses; others holds the
    // responders of calls folded in; arrival is the session's finished_exchanges count when first
    // came.
    struct Batch {
        std::shared_ptr<Invocation> first;
        std::vector<platform::Responder> others;
        std::uint64_t arrival = 0;
    };

    // The batch `call` joins; null when it joined one that waits already.
    std::shared_ptr<Batch> join(Invocation& call, std::uint64_t finished_exchanges)
    {
        std::lock_guard lock(m_mutex);
        const auto& label = call.window->label();
        // A batch still waiting takes only the new call's responder, up to max_batch others; a
        // full batch is replaced in the map by a new one, while the full one still runs from its
        // own task.
        if (auto found = m_waiting.find(label); found != m_waiting.end() && found->second->others.size() < max_batch) {
            found->second->others.push_back(std::move(call.responder));
            return nullptr;
        }
        auto batch = std::make_shared<Batch>();
        // The invocation moves into shared ownership so the task keeps it after the caller's
        // object is gone.
        batch->first = std::make_shared<Invocation>(std::move(call));
        // Example: with 3 exchanges finished when the first refresh arrives, arrival is 3, and
        // refresh_session receives 3 even if a fourth finishes before the worker starts.
        batch->arrival = finished_exchanges;
        m_waiting[label] = batch;
        return batch;
    }

    // The batch runs (or never will): later calls form a new one.
    void close(const std::string& label, const std::shared_ptr<Batch>& batch)
    {
        std::lock_guard lock(m_mutex);
        // Erases only while the map still points at this batch, so a newer batch that replaced a
        // full one keeps collecting.
        if (auto found = m_waiting.find(label); found != m_waiting.end() && found->second == batch)
            m_waiting.erase(found);
    }

private:
    static constexpr std::size_t max_batch = 16'384;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Batch>> m_waiting;
};

// settle takes the Result by value, so each responder gets its own copy of the answer; the first
// call's responder is settled last.
void settle_all(SharedRefreshes::Batch& batch, const Result<std::string>& answer)
{
    for (auto& responder : batch.others)
        settle(responder, answer);
    settle(batch.first->responder, answer);
}

// Only the call that opened a new batch submits a task; calls that joined a waiting batch return
// here with their responder handed over.
void dispatch_shared_refresh(platform::App& app, Invocation& invocation)
{
    auto& shared = app.ensure_state<SharedRefreshes>();
    auto session = app.try_state<session::SessionState>();
    // Without session state the arrival count is 0.
    auto batch = shared.join(invocation, session ? session->finished_exchanges.load() : 0);
    if (!batch)
        return;
    auto label = batch->first->window->label();
    // The closure holds the batch by shared_ptr and SharedRefreshes by reference; the latter is
    // app state. Closing first means refreshes arriving once the run starts form a fresh batch.
    bool queued = app.tasks().submit_call([&app, &shared, batch, label](std::stop_token stop) {
        shared.close(label, batch);
        std::optional<Result<std::string>> answer;
        guard_page_call(
            "a command task", [&] { answer.emplace(session::refresh_session(app, batch->first->window, stop, batch->arrival)); },
            [&](std::string text) { answer.emplace(make_error(std::move(text))); });
        if (answer)
            settle_all(*batch, *answer);
    });
    // A refused task still closes the batch and rejects every call in it, so no responder is left
    // waiting.
    if (!queued) {
        shared.close(label, batch);
        settle_all(*batch, make_error(calls_busy));
    }
}

} // namespace

// Both closures hold app and prefs by reference, so both must outlive the returned SaveFolder; the
// setter goes through prefs_change and alters only save_dir.
bridge::SaveFolder save_folder_in(platform::App& app, prefs::PrefsState& prefs)
{
    return bridge::SaveFolder{
        [&app, &prefs] { return prefs::prefs_get(prefs, app).save_dir; },
        [&app, &prefs](const std::filesystem::path& folder) {
            prefs::prefs_change(prefs, app, [&](prefs::Prefs& record) { record.save_dir = folder; });
        },
    };
}

std::span<const CommandRow> command_table() { return commands; }

// Names that fail the gate are rejected before the linear scan over the table.
const CommandRow* find_command(std::string_view name)
{
    if (!passes_name_gate(name))
        return nullptr;
    for (const auto& row : commands) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

// Collects, in table order, the names of rows whose windows value includes the given window.
std::vector<std::string> window_commands(CommandWindows window)
{
    std::vector<std::string> names;
    for (const auto& row : commands) {
        if (includes(row.windows, window))
            names.emplace_back(row.name);
    }
    return names;
}

const std::vector<std::string>& main_window_commands()
{
    // Built once on first use; every later call returns the same vector.
    static const std::vector<std::string> names = window_commands(CommandWindows::Main);
    return names;
}

const std::vector<std::string>& replica_window_commands()
{
    static const std::vector<std::string> names = window_commands(CommandWindows::Replica);
    return names;
}

bool is_local_page(std::string_view page_url, std::string_view cloud_origin)
{
    // Every page call asks, nearly always from the page that asked last:
    // the application's address is parsed once for each origin it is asked
    // with, and the last page's answer is kept.
    thread_local std::string parsed_origin;
    thread_local std::optional<Result<url::Url>> app_url;
    thread_local std::string last_page;
    thread_local bool last_answer = false;
    // The cache is per thread and keyed on cloud_origin: a new origin reparses the app URL, with a
    // trailing slash appended, and forgets the last page's answer.
    if (!app_url || parsed_origin != cloud_origin) {
        parsed_origin = std::string(cloud_origin);
        app_url = url::parse(parsed_origin + "/");
        last_page.clear();
        last_answer = false;
    }
    // An empty page_url is never served from the cache, because an empty last_page marks that
    // nothing is cached.
    if (!last_page.empty() && page_url == last_page)
        return last_answer;
    auto page = url::parse(page_url);
    // Both parses must succeed and both URLs must have a host; scheme, host and port must then
    // match exactly, so the same host under another scheme or port is not local.
    bool local = page.ok() && app_url->ok() && page->host && (*app_url)->host && page->scheme == (*app_url)->scheme
        && *page->host == *(*app_url)->host && page->port == (*app_url)->port;
    last_page = std::string(page_url);
    last_answer = local;
    return local;
}

void handle_page_call(platform::App& app, platform::PageCall call) { handle_page_call(app, std::move(call), dispatch_command); }

void handle_page_call(platform::App& app, platform::PageCall call, const std::function<bool(platform::App&, platform::Invocation&)>& dispatch)
{
    // Only the name and the caller decide whether the call may go on: a
    // refused call costs nothing of its arguments.
    auto acl = app.try_state<calls::Acl>();
    // The locality check runs only when an Acl and a window both exist; with no Acl, or no window,
    // every call is refused.
    bool allowed = acl && call.window && acl->allows(call.name, call.window->label(), call.page_url, is_local_page(call.page_url, app.config().cloud_origin));
    if (!allowed) {
        call.responder.reject("Command " + call.name + " not allowed by ACL");
        return;
    }

    // A call with no payload reader gets an empty JSON object and no texts.
    Result<CallArguments> arguments = CallArguments{nlohmann::json::object(), {}};
    if (call.read_payload) {
        // At most max_payload_bytes are read, and a read error becomes the argument error; the
        // reader is cleared after its one use.
        auto raw = call.read_payload(max_payload_bytes);
        call.read_payload = nullptr;
        arguments = raw.ok() ? read_call_payload(std::move(raw).value()) : Result<CallArguments>(std::move(raw).take_error());
    }
    if (!arguments.ok()) {
        call.responder.reject("invalid args for command `" + call.name + "`: " + arguments.error());
        return;
    }

    auto& read = arguments.value();
    // The window, name, page URL and responder move from the PageCall into the invocation; call is
    // not used after this.
    platform::Invocation invocation{std::move(call.window), std::move(call.name), std::move(read.json),
        std::move(call.page_url), std::move(call.responder), std::move(read.texts)};
    // A false return leaves the invocation untouched, so its responder is still here to reject.
    if (!dispatch(app, invocation))
        invocation.responder.reject("Command " + invocation.name + " not found");
}

bool dispatch_command(platform::App& app, platform::Invocation& invocation)
{
    const CommandRow* row = find_command(invocation.name);
    if (!row)
        return false;
    auto handler = row->handler;
    // A handler that throws still settles its call.
    std::string_view where = row->run == CommandRun::InPlace || row->run == CommandRun::OnLoop ? "a page call" : "a command task";
    // run holds handler by value, so it can be copied into loop and task closures; the guard's
    // second callback rejects with the text it is given.
    auto run = [&app, handler, where](platform::Invocation& call, std::stop_token stop) {
        guard_page_call(
            where, [&] { settle(call.responder, handler(app, call, stop)); },
            [&](std::string text) { call.responder.reject(std::move(text)); });
    };
    switch (row->run) {
    case CommandRun::InPlace:
        // InPlace answers before dispatch_command returns; the default stop token never reports a
        // stop request.
        run(invocation, {});
        break;
    case CommandRun::OnLoop:
        // The turns belong to the application, so each one (a test's own
        // included) starts with nobody running.
        app.run_on_main([&app, run, call = std::make_shared<platform::Invocation>(std::move(invocation))] {
            app.ensure_state<LoopTurns>().run([run, call] { run(*call, {}); });
        });
        break;
    case CommandRun::Shared:
        // Shared by the calls of one window; one without a window runs alone.
        if (invocation.window) {
            dispatch_shared_refresh(app, invocation);
            break;
        }
        [[fallthrough]];
    case CommandRun::Task: {
        // The task owns the call from here; nothing waits for it, and it
        // settles the page's promise even when the page has gone meanwhile.
        auto call = std::make_shared<platform::Invocation>(std::move(invocation));
        // When the queue refuses the task, the call is rejected at once with calls_busy.
        if (!app.tasks().submit_call([run, call](std::stop_token stop) { run(*call, stop); }))
            call->responder.reject(calls_busy);
        break;
    }
    }
    // A known name returns true on every path, because each path has taken over the call's
    // responder or settled it.
    return true;
}

} // namespace tovek::shell
