#pragma once

#include "common/config.h"
#include "common/result.h"
#include "platform/app.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_window.h"
#include "platform/toolkit.h"
#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/wait_until.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Drives the real GTK backend (and, where asked, the real shell) inside the
// test process. The event loop runs on a thread of its own; the test talks to
// it through the platform interfaces, as the shell's tasks do. One run per
// process: the CTest entries start one process per test.
namespace tovek::desktop {

// A loopback web server with pages a test sets up; reachable both as
// http://127.0.0.1:<port> and http://localhost:<port>, two different origins.
class PageServer {
public:
    PageServer();
    ~PageServer();

    void page(const std::string& path, std::string html, std::string type = "text/html",
        std::vector<std::pair<std::string, std::string>> headers = {});
    // Answers `path` with a 302 to `location`.
    void redirect(const std::string& path, std::string location);
    // Answers `path` with its page again, if it has one.
    void stop_redirecting(const std::string& path);
    // Holds the answer to `path` (a page set up as above) until release()
    // or for at most 30 s, so a frame that loads it is still loading.
    void hold(const std::string& path);
    void release();
    // Every request so far, as host and path ("localhost:4711/a"), oldest first.
    std::vector<std::string> requests();
    bool requested(const std::string& host_and_path);
    // How many requests so far were for `host_and_path`.
    std::size_t times_requested(const std::string& host_and_path);
    int port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string other_origin() const { return "http://localhost:" + std::to_string(m_port); }

private:
    httplib::Server m_server;
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::vector<std::string> m_held;
    struct Page {
        std::string body;
        std::string type;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    std::map<std::string, Page> m_pages;
    std::map<std::string, std::string> m_redirects;
    std::vector<std::string> m_requests;
    int m_port = 0;
    std::thread m_thread;
};

// The cloud stand-in (tovek-cloud-standin) as a child process on `port`, by
// default a free one.
class CloudStandIn {
public:
    explicit CloudStandIn(int port = 0);
    ~CloudStandIn();
    CloudStandIn(const CloudStandIn&) = delete;
    CloudStandIn& operator=(const CloudStandIn&) = delete;

    // Answers `path` with a 302 to `location`.
    void redirect(const std::string& path, std::string location);
    // Every request so far, as host and path ("localhost:4711/a"), oldest first.
    std::vector<std::string> requests();
    bool requested(const std::string& host_and_path);
    int port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_pid = -1;
    int m_port = 0;
};

// A stand-in for the user's browser and PDF viewer: a desktop entry that
// writes what it was asked to open into a file, registered as the default
// handler in the private session's XDG folders. Gives that file.
std::filesystem::path install_recording_browser();
// What the recording browser was asked to open so far, one line each.
std::string opened(const std::filesystem::path& log);

// Runs a shell command and gives its standard output.
using testing::command_output;

// Locks the throwaway session's login keyring, as a desktop leaves it after
// an automatic login; true once the keyring says it is locked.
bool lock_login_keyring();
// How a person answers the desktop's prompt to unlock the keyring: types
// the keyring's password and presses Enter, or presses Escape.
enum class UnlockAnswer { Unlock, Decline };
// Whether the desktop's unlock prompt is on screen.
bool unlock_prompt_shown();
// Waits for the unlock prompt, answers it and waits until it is gone; false
// when no prompt came, or it stayed, within the wait bound.
bool answer_unlock_prompt(UnlockAnswer answer);

// The one bounded wait of every test program.
using testing::wait_bound;
using testing::wait_until;

// Runs an event loop on a thread of its own until asked to stop.
class LoopThread {
public:
    platform::App& app() { return *m_app; }
    // Asks the loop to end with `code` and gives its exit code.
    int stop(int code = 0);
    bool finished() const;

protected:
    LoopThread() = default;
    // Ends the loop (if still running) and waits for it.
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs `run` (which gives the loop's exit code) on the thread and waits
    // until ready() was called from its setup or the loop ended.
    void start(std::function<int()> run);
    void ready(platform::App& app);

private:
    std::thread m_thread;
    platform::App* m_app = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_done = false;
    int m_exit_code = -1;
};

class Backend : public LoopThread {
public:
    // Starts the backend with `callbacks`, its application handle carrying
    // `config`; returns when setup has run.
    explicit Backend(platform::ToolkitCallbacks callbacks = {}, ShellConfig config = build_time_config());

    // Opens a window and waits until its first page has loaded.
    std::shared_ptr<gtk::GtkShellWindow> open(platform::WindowSpec spec);
};

// Runs the real shell (its app_main and every callback it installs) on the
// real backend with `config`; returns once the shell's setup has run.
class Shell : public LoopThread {
public:
    // `prepare`, when given, runs once the shell has registered its state and
    // before its setup, e.g. to register objects that shorten its waits.
    explicit Shell(std::vector<std::string> args = {"tovek-shell"}, std::function<void(platform::App&)> prepare = {},
        ShellConfig config = build_time_config());

    // The window labelled `label` once it exists and has loaded a page.
    std::shared_ptr<gtk::GtkShellWindow> window(const std::string& label);
};

// The main window of a backend wired as the shell wires its windows, on a
// page of its own server, with the log captured from before it opened.
struct WiredMainWindow {
    PageServer server;
    testing::LogCapture log;
    std::unique_ptr<Backend> backend;
    std::shared_ptr<gtk::GtkShellWindow> window;
};

// Serves what `pages` puts on the server and opens the main window on `path`;
// null when that page did not load.
std::unique_ptr<WiredMainWindow> open_wired_main_window(const std::function<void(PageServer&)>& pages, const std::string& path = "/top");

// Evaluates `body` (an async function body) in the window's page; the JSON of
// its value, or the error. Fails the test on error when used through EVAL.
Result<std::string> eval(gtk::GtkShellWindow& window, const std::string& body);
// The value, or the error, as text (for failure messages).
std::string text_of(const Result<std::string>& result);
// Waits until the page has finished loading.
bool wait_loaded(gtk::GtkShellWindow& window);
// Waits until `body` evaluates to the JSON `expected`.
bool wait_value(gtk::GtkShellWindow& window, const std::string& body, const std::string& expected,
    std::chrono::milliseconds bound = wait_bound);

// Records the loads of a window's top frame that the engine gives up
// ("load-failed"), by URL, from construction until destruction. A navigation
// the window refuses once its answer has arrived (a held one) ends there,
// which also ends its effect on the page's own requests in flight.
class FailedLoads {
public:
    explicit FailedLoads(gtk::GtkShellWindow& window);
    ~FailedLoads();
    FailedLoads(const FailedLoads&) = delete;
    FailedLoads& operator=(const FailedLoads&) = delete;

    // Whether a failed load's URL contains `part`.
    bool contains(const std::string& part);
    std::vector<std::string> all();

private:
    static gboolean on_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) noexcept;

    gtk::GtkShellWindow& m_window;
    gulong m_handler = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_urls;
};

// Sends the next print jobs of `app`'s windows to `pdf` through GTK's
// "Print to File" printer.
bool print_to_pdf_file(platform::App& app, const std::filesystem::path& pdf);

// The real backend's dialog service of `app`, where a test answers the
// dialogs as a user would.
gtk::GtkDialogs& gtk_dialogs(platform::App& app);

// How a person answers a save panel: its Save button or its Cancel button.
enum class PanelAnswer { Accept, Cancel };

// GTK's own window behind a save panel while it is shown (the private
// session has no file chooser portal), else null. Event-loop thread.
GtkWidget* save_panel_window(GtkNativeDialog* panel);
// Whether a person could answer the panel's window now: it is on screen, its
// chooser has finished loading its folder and names a file. Event-loop thread.
bool save_panel_settled(GtkWidget* window);

// Answers `panel` as a person does, from the event-loop thread (a save panel
// observer, or work posted there); returns at once. Once the panel's window
// has settled, clicks that window's own Save or Cancel button, which hides
// the window and then answers, as GTK's dialog always does. A window that
// never settles (bounded) is cancelled and the failure is printed.
void answer_save_panel(GtkNativeDialog* panel, PanelAnswer answer);

// Every save panel opens in `folder` and is accepted with the name it offers,
// as a person clicking Save would (answer_save_panel). Clear it with
// gtk_dialogs(app).set_save_panel_observer(nullptr).
void accept_save_panels_in(platform::App& app, const std::filesystem::path& folder);

// Writes a screenshot of the whole virtual screen to `path` (ImageMagick).
bool screenshot(const std::filesystem::path& path);

// The desktop test program run with this one argument is the first run of a
// restart test (the other run is the test itself): see
// leave_a_company_offline. Gives the process's exit code.
inline constexpr const char* leave_offline_mode = "--leave-a-company-offline";
int leave_a_company_offline();


} // namespace tovek::desktop
