#pragma once

#include "harness.h"

#include <functional>
#include <memory>
#include <string>

// The steps of taking a company offline in the real shell on the cloud
// stand-in, as a user does them: for the desktop tests and the desktop
// benchmark.
namespace tovek::desktop {

inline constexpr const char* company_id = "3f2a9c1e-5b7d-4e8f-9a6b-1c2d3e4f5a6b";
inline constexpr const char* document_number = "OFF-2026-001";

ShellConfig with_cloud(const std::string& origin);

// The shell of these runs, with `config`. They take the company offline and
// pause its synchronisation by hand; the supervisor, whose first cycle would
// otherwise bring the company back online (and close the replica window)
// whenever that comes before the page could pause it, waits longer than any
// run lasts. Its own cycles are tested with the replica's sync.
std::unique_ptr<Shell> start_shell(const ShellConfig& config);
// Writes `word` on a line of its own at once, for a parent process to read.
void say(const std::string& word);

// Signs in on the stand-in's login page, as a user would.
bool sign_in(gtk::GtkShellWindow& main);
// A cloud page takes the company offline. The main window goes away during
// the call, so the page does not wait for the answer; a refusal stays in
// the page for the failure message.
bool ask_to_go_offline(gtk::GtkShellWindow& main, const std::string& path);
// The replica window once it exists and shows a page.
std::shared_ptr<gtk::GtkShellWindow> replica_window(Shell& shell);
// Signs in on the main window of `shell`, takes the company offline from the
// home page and gives the replica window; null when a step failed, with the
// step and the page's state in `failed`.
std::shared_ptr<gtk::GtkShellWindow> take_company_offline(Shell& shell, std::string& failed);
// Presses the replica window's "Pozastaviť synchronizáciu", which pauses the
// automatic synchronisation, and waits until the sidecar reports it paused.
bool pause_sending(gtk::GtkShellWindow& replica);
// Records one document (document_number) through the sidecar page's form.
bool record_document(gtk::GtkShellWindow& replica);
// Where the page is and what it says, for failure messages.
std::string page_state(gtk::GtkShellWindow& window);

// Signs in with a shell of `config` (start_shell; its cloud the stand-in),
// takes the company offline, pauses sending, records a document, runs
// `before_quit` (when given) and quits, saying a word after each step.
// Empty when all went well, else the step that failed; `before_quit` gives
// its own failure the same way.
std::string leave_company_offline(const ShellConfig& config, const std::function<std::string(platform::App&)>& before_quit = {});

} // namespace tovek::desktop
