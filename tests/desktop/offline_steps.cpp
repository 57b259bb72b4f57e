/*
 * Drives a company offline in the real shell the way a person would, each step waiting on
 * conditions in the page and giving false or a message when one does not come in time. The steps
 * must run in order: sign in on the main window, ask the page to go offline, find the replica
 * window, pause its synchronisation, then record a document. leave_company_offline chains them all
 * and prints a word after each step for a parent process, while take_company_offline stops at the
 * replica window. start_shell gives every run the same slow supervisor pace.
 */
#include "offline_steps.h"

#include "replica/supervisor.h"

#include <cstdio>

namespace tovek::desktop {

using namespace std::chrono_literals;

ShellConfig with_cloud(const std::string& origin)
{
    // A copy of the build-time config in which only the cloud origin differs.
    ShellConfig changed = build_time_config();
    changed.cloud_origin = origin;
    return changed;
}

std::unique_ptr<Shell> start_shell(const ShellConfig& config)
{
    return std::make_unique<Shell>(std::vector<std::string>{"tovek-shell"},
        [](platform::App& app) { app.manage(std::make_shared<replica::SupervisorPace>(replica::SupervisorPace{1h})); }, config);
}

bool sign_in(gtk::GtkShellWindow& main)
{
    // Pathname and query must match exactly, so the login page has to be opened with ?shell=1 and
    // nothing else.
    if (!wait_value(main, "return location.pathname + location.search;", R"("/login?shell=1")"))
        return false;
    if (!eval(main, "document.getElementById('sign-in').click(); return true;").ok())
        return false;
    // Signed in means on "/", fully loaded, and with the session's token already pushed into the
    // bridge object.
    return wait_value(main,
        "return location.pathname === '/' && document.readyState === 'complete' && !!(window.__tovek.session && window.__tovek.session.token);",
        "true");
}

bool ask_to_go_offline(gtk::GtkShellWindow& main, const std::string& path)
{
    // The path and company id are placed inside single-quoted script literals as they are, so
    // neither may contain a single quote; the promise is not awaited and its outcome lands in
    // window.__offline, which page_state reports.
    auto asked = eval(main, "window.__TOVEK_INVOKE__('navigate_offline', { path: '" + path + "', companyId: '" + company_id
            + "' }).then(() => { window.__offline = 'ok'; }, (e) => { window.__offline = String(e); }); return true;");
    return asked.ok();
}

std::shared_ptr<gtk::GtkShellWindow> replica_window(Shell& shell)
{
    std::shared_ptr<gtk::GtkShellWindow> found;
    // Every poll scans all windows for a label starting with "replica-" (rfind at 0 is a prefix
    // test); with several matches the last one found is kept.
    if (!wait_until([&] {
            for (auto& window : shell.app().windows().all()) {
                if (window->label().rfind("replica-", 0) == 0)
                    found = std::dynamic_pointer_cast<gtk::GtkShellWindow>(window);
            }
            return found != nullptr;
        }))
        return nullptr;
    if (!wait_loaded(*found))
        return nullptr;
    return found;
}

// The first three steps of leave_company_offline without the printed words, writing the failing
// step into `failed` instead of returning it.
std::shared_ptr<gtk::GtkShellWindow> take_company_offline(Shell& shell, std::string& failed)
{
    auto main = shell.window("main");
    if (!main) {
        failed = "the main window did not load";
        return nullptr;
    }
    if (!sign_in(*main)) {
        failed = "signing in failed: " + page_state(*main);
        return nullptr;
    }
    if (!ask_to_go_offline(*main, "/")) {
        failed = "the page could not ask to go offline";
        return nullptr;
    }
    auto replica = replica_window(shell);
    if (!replica)
        failed = "no replica window: " + page_state(*main);
    return replica;
}

bool pause_sending(gtk::GtkShellWindow& replica)
{
    // The button must exist, be enabled and be visible before the click, since a click on a hidden
    // or disabled button does nothing.
    if (!wait_value(replica, "const b = document.getElementById('pause-sync'); return !!b && !b.disabled && !b.hidden;", "true"))
        return false;
    if (!eval(replica, "document.getElementById('pause-sync').click(); return true;").ok())
        return false;
    // Paused is confirmed through replica_status from the sidecar, not from the button's look.
    return wait_value(replica, "const s = await window.__TOVEK_INVOKE__('replica_status'); return s.syncEnabled;", "false");
}

bool record_document(gtk::GtkShellWindow& replica)
{
    // Waits for both the form and the empty-list element, so the page has rendered its initial
    // state before the fields are filled.
    if (!wait_value(replica, "return !!document.getElementById('record') && document.getElementById('empty') !== null;", "true"))
        return false;
    auto filled = eval(replica, std::string("const f = document.getElementById('record');"
                                            "f.kind.value = 'invoice'; f.number.value = '") + document_number + "';"
                                            "f.issueDate.value = '2026-12-12'; f.partner.value = 'Alfa s.r.o.';"
                                            "f.amount.value = '123,45'; f.currency.value = 'EUR'; f.note.value = 'zaznamenané offline';"
                                            "f.querySelector('button[type=submit]').click(); return true;");
    if (!filled.ok())
        return false;
    // Recorded means a row of the documents table contains document_number.
    return wait_value(replica,
        "return [...document.querySelectorAll('#documents tr')].some((row) => row.textContent.includes('"
            + std::string(document_number) + "'));",
        "true");
}

void say(const std::string& word)
{
    // The flush sends the word at once; through a pipe stdout is fully buffered and the parent
    // would otherwise see nothing until exit.
    std::printf("%s\n", word.c_str());
    std::fflush(stdout);
}

std::string page_state(gtk::GtkShellWindow& window)
{
    // The `|| {}` keeps the script from throwing on a page without a #message element.
    return text_of(eval(window, "return [location.href, (document.getElementById('message') || {}).textContent, window.__offline];"));
}

std::string leave_company_offline(const ShellConfig& config, const std::function<std::string(platform::App&)>& before_quit)
{
    // The shell lives until this function returns, so every early return also ends it.
    auto started = start_shell(config);
    Shell& shell = *started;
    auto main = shell.window("main");
    if (!main)
        return "the main window did not load";
    say("main window");
    if (!sign_in(*main))
        return "signing in failed: " + page_state(*main);
    say("signed in");
    if (!ask_to_go_offline(*main, "/"))
        return "the page could not ask to go offline";
    auto replica = replica_window(shell);
    if (!replica)
        return "no replica window: " + page_state(*main);
    say("replica window");
    if (!pause_sending(*replica))
        return "sending was not paused: " + page_state(*replica);
    say("paused");
    if (!record_document(*replica))
        return "the document was not recorded: " + page_state(*replica);
    // Runs with the shell still up and the document recorded; a non-empty string from it becomes
    // this function's answer.
    if (before_quit) {
        if (auto failed = before_quit(shell.app()); !failed.empty())
            return failed;
    }
    // The shell must end with code zero for the run to count.
    if (int code = shell.stop(0); code != 0)
        return "the shell ended with " + std::to_string(code);
    return {};
}

} // namespace tovek::desktop
