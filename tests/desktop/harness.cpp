#include "harness.h"

#include "launcher/main_window.h"
#include "main/startup.h"
#include "main/window_wiring.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/main_thread.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovek::desktop {
namespace {

// Set by the first LoopThread::start in the process; any later start aborts.
std::atomic<bool> g_used{false};

// Copies args into function-static storage so the char pointers outlive the call, as a toolkit's
// argv must; each call overwrites the previous copy, so an earlier returned array no longer points
// at valid text. The array ends with nullptr, as argv does.
char** static_argv(const std::vector<std::string>& args)
{
    static std::vector<std::string> storage;
    static std::vector<char*> pointers;
    storage = args;
    pointers.clear();
    for (auto& arg : storage)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return pointers.data();
}

void claim_process()
{
    // exchange returns the previous value, so only the first caller sees false and goes on.
    if (g_used.exchange(true)) {
        std::fprintf(stderr, "desktop tests run one event loop per process; run them one at a time (ctest does)\n");
        std::abort();
    }
}

} // namespace

PageServer::PageServer()
{
    // One handler for every path. It records the request, waits while the path is held, then
    // answers with a redirect, a page or a 404, in that order of precedence.
    m_server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(m_mutex);
        m_requests.push_back(request.get_header_value("Host") + request.path);
        // wait_for drops the mutex while waiting, so the test thread can call page, hold or
        // release meanwhile; after 30 seconds the request is served even if still held.
        m_released.wait_for(lock, std::chrono::seconds(30),
            [&] { return std::find(m_held.begin(), m_held.end(), request.path) == m_held.end(); });
        if (auto moved = m_redirects.find(request.path); moved != m_redirects.end()) {
            response.set_redirect(moved->second);
            return;
        }
        auto found = m_pages.find(request.path);
        if (found == m_pages.end()) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        for (const auto& [name, value] : found->second.headers)
            response.set_header(name, value);
        response.set_content(found->second.body, found->second.type.c_str());
    });
    // Binds to a free loopback port chosen by the system; m_port is what tests build their origin
    // from.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // A server that never starts is only reported here; the constructor still returns.
    if (!wait_until([this] { return m_server.is_running(); }))
        std::fprintf(stderr, "the page server did not start listening\n");
}

PageServer::~PageServer()
{
    // Waking held handlers first keeps stop and join from waiting out each held request's 30
    // seconds.
    release();
    m_server.stop();
    m_thread.join();
}

void PageServer::page(const std::string& path, std::string html, std::string type, std::vector<std::pair<std::string, std::string>> headers)
{
    std::lock_guard lock(m_mutex);
    // Replaces any earlier page at the same path.
    m_pages[path] = Page{std::move(html), std::move(type), std::move(headers)};
}

void PageServer::redirect(const std::string& path, std::string location)
{
    std::lock_guard lock(m_mutex);
    m_redirects[path] = std::move(location);
}

void PageServer::stop_redirecting(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_redirects.erase(path);
}

// Counts exact matches of the recorded Host-plus-path strings, so a request to another host name
// for the same path is not counted.
std::size_t PageServer::times_requested(const std::string& host_and_path)
{
    auto all = requests();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), host_and_path));
}

// Requests for a held path wait until release; there is no way to release a single path, and
// holding one twice just adds it twice.
void PageServer::hold(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_held.push_back(path);
}

void PageServer::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_held.clear();
    }
    // Notified after the lock is dropped so woken handlers can take the mutex at once.
    m_released.notify_all();
}

std::vector<std::string> PageServer::requests()
{
    std::lock_guard lock(m_mutex);
    // Returns a copy so callers can search it without holding the lock.
    return m_requests;
}

bool PageServer::requested(const std::string& host_and_path)
{
    auto all = requests();
    return std::find(all.begin(), all.end(), host_and_path) != all.end();
}

// Makes a shell script that appends its first argument to opened.log, a desktop entry that runs it
// for http, https, mailto, tel and PDF, and a mimeapps.list making it the default for each.
// Returns the log's path, so what the app handed to the browser can be read back.
std::filesystem::path install_recording_browser()
{
    std::filesystem::path data = std::getenv("XDG_DATA_HOME");
    std::filesystem::path config_home = std::getenv("XDG_CONFIG_HOME");
    auto log = data / "opened.log";
    std::filesystem::create_directories(data / "applications");
    auto recorder = data / "record-open";
    testing::write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    // owner_all gives the owner read, write and execute, which the desktop entry's Exec needs.
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    testing::write_file(data / "applications" / "tovek-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Recording browser\nNoDisplay=true\nExec=" + recorder.string() + " %u\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;application/pdf;\n");
    testing::write_file(config_home / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/http=tovek-test-browser.desktop\n"
        "x-scheme-handler/https=tovek-test-browser.desktop\nx-scheme-handler/mailto=tovek-test-browser.desktop\n"
        "x-scheme-handler/tel=tovek-test-browser.desktop\n"
        "application/pdf=tovek-test-browser.desktop\n");
    return log;
}

// Empty until the recorder has written its first line.
std::string opened(const std::filesystem::path& log) { return std::filesystem::exists(log) ? testing::read_file(log) : ""; }

CloudStandIn::CloudStandIn(int port)
{
    auto port_text = std::to_string(port);
    int out[2];
    if (::pipe(out) != 0)
        return;
    // If fork fails, m_pid is negative: the child branch is skipped and the destructor sends no
    // signal.
    m_pid = ::fork();
    // Only the child runs this branch; _exit(127) is reached only when execl fails, and its closed
    // pipe then ends the parent's read at once.
    if (m_pid == 0) {
        // Goes with the test, also when the test program dies.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(TOVEK_STANDIN_BINARY, TOVEK_STANDIN_BINARY, "--port", port_text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Its first line names its port; a stand-in that never says it is
    // stopped, and port() stays 0 for the test to fail on.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (line.size() < 64) {
        // The remaining time is recomputed for each byte, so the whole line shares one wait_bound.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd readable{out[0], POLLIN, 0};
        char c;
        // Ends on timeout, a failed or empty poll, end of file (the child exited) or the newline,
        // which is not kept.
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) != 1 || ::read(out[0], &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    ::close(out[0]);
    // rfind at position 0 is a prefix test; "LISTENING 5123" skips the 10 characters of the prefix
    // and atoi gives 5123.
    if (line.rfind("LISTENING ", 0) == 0)
        m_port = std::atoi(line.c_str() + 10);
    else
        std::fprintf(stderr, "the cloud stand-in did not name its port\n");
}

// SIGTERM asks the child to end; waitpid then reaps it so no zombie stays behind.
CloudStandIn::~CloudStandIn()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

namespace {

constexpr const char* login_collection = "/org/freedesktop/secrets/collection/login";
// The password desktop-session gave the login keyring.
constexpr const char* keyring_password = "tovek";

// The X window of the unlock prompt (gcr's prompter), or empty.
std::string unlock_prompt_window()
{
    // xdotool prints one window id per line; only the first is kept. With no match the output is
    // empty and so is the result.
    auto found = command_output("xdotool search --onlyvisible --name 'Unlock.*Keyring' 2>/dev/null");
    return found.substr(0, found.find('\n'));
}

} // namespace

// Asks the Secret Service to lock the login collection, ignoring the call's output, then reads the
// collection's Locked property; true only if the reply contains "true".
bool lock_login_keyring()
{
    (void)command_output(std::string("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                                     "--method org.freedesktop.Secret.Service.Lock \"['") +
        login_collection + "']\" >/dev/null 2>&1");
    auto locked = command_output(std::string("gdbus call --session --dest org.freedesktop.secrets --object-path ") + login_collection +
        " --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null");
    return locked.find("true") != std::string::npos;
}

bool unlock_prompt_shown() { return !unlock_prompt_window().empty(); }

// The deadline is taken before the first wait, so finding the prompt and every answering try share
// one wait_bound. Returns true once the prompt is gone, even if it vanished without an answer.
bool answer_unlock_prompt(UnlockAnswer answer)
{
    const auto deadline = std::chrono::steady_clock::now() + wait_bound;
    std::string window;
    if (!wait_until([&] { return !(window = unlock_prompt_window()).empty(); }))
        return false;
    // Typing goes where the keyboard's focus is, as it does for a person;
    // the prompt holds the focus once it has taken it. A password typed
    // before the prompt was ready is refused and asked for again.
    while (std::chrono::steady_clock::now() < deadline) {
        window = unlock_prompt_window();
        if (window.empty())
            return true;
        (void)command_output("xdotool windowfocus " + window + " 2>/dev/null");
        (void)wait_until([&] { return command_output("xdotool getwindowfocus 2>/dev/null").starts_with(window); }, std::chrono::seconds(2));
        // ctrl+a then BackSpace clears text left by an earlier refused try before the password is
        // typed again.
        if (answer == UnlockAnswer::Unlock)
            (void)command_output(std::string("xdotool key ctrl+a BackSpace 2>/dev/null; xdotool type --delay 20 ") + keyring_password +
                " 2>/dev/null; xdotool key Return 2>/dev/null");
        else
            (void)command_output("xdotool key Escape 2>/dev/null");
        // A prompt still shown after 5 seconds means the answer was refused or not received, so
        // the loop focuses and answers again.
        if (wait_until([&] { return unlock_prompt_window().empty(); }, std::chrono::seconds(5)))
            return true;
    }
    return false;
}

// Ends a loop the test did not stop, using stop's default code.
LoopThread::~LoopThread()
{
    if (m_thread.joinable())
        stop();
}

// Runs run on a new thread and blocks until the loop's setup calls ready or run returns; either
// way m_changed is notified under m_mutex.
void LoopThread::start(std::function<int()> run)
{
    claim_process();
    m_thread = std::thread([this, run = std::move(run)] {
        int code = run();
        std::lock_guard lock(m_mutex);
        m_exit_code = code;
        m_done = true;
        m_changed.notify_all();
    });
    std::unique_lock lock(m_mutex);
    // m_done also ends the wait, so a run that fails before setup does not hold the test for the
    // whole bound.
    if (!m_changed.wait_for(lock, wait_bound, [&] { return m_ready || m_done; })) {
        // Nothing can be asked of a loop that never came up, nor can it be
        // ended: the process ends with the reason.
        std::fprintf(stderr, "the event loop's setup did not run within the bound\n");
        std::abort();
    }
}

// Called on the loop thread from the setup callback; the stored app is what stop later asks to
// exit.
void LoopThread::ready(platform::App& app)
{
    std::lock_guard lock(m_mutex);
    m_app = &app;
    m_ready = true;
    m_changed.notify_all();
}

// Returns the code run returned, which need not be the code asked for; once the loop is already
// done, nothing is requested and the thread is only joined.
int LoopThread::stop(int code)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_done && m_app)
            m_app->request_exit(code);
    }
    if (m_thread.joinable())
        m_thread.join();
    return m_exit_code;
}

bool LoopThread::finished() const
{
    std::lock_guard lock(m_mutex);
    return m_done;
}

// Wraps the caller's setup so ready runs after it, also when it fails; its result is still
// returned to the toolkit.
Backend::Backend(platform::ToolkitCallbacks callbacks, ShellConfig config)
{
    auto original_setup = callbacks.setup;
    callbacks.setup = [this, original_setup](platform::App& app) -> Result<void> {
        Result<void> result;
        if (original_setup)
            result = original_setup(app);
        // Coming after the caller's setup, ready lets start return only once that setup has run.
        ready(app);
        return result;
    };
    start([callbacks = std::move(callbacks), config = std::move(config)]() mutable {
        platform::ToolkitConfig toolkit_config{"Tovek", "sk.tovek.shell.test", "0.2.1", std::move(config)};
        // argc of 1 matches the single program name; static_argv keeps its text alive while the
        // loop runs.
        return gtk::run_app(1, static_argv({"tovek-desktop-test"}), toolkit_config, std::move(callbacks));
    });
}

// Returns null if the window manager refuses the spec, the window is not a GtkShellWindow, or its
// page never finishes loading.
std::shared_ptr<gtk::GtkShellWindow> Backend::open(platform::WindowSpec spec)
{
    auto opened = app().windows().open(std::move(spec));
    if (!opened.ok())
        return nullptr;
    auto window = std::dynamic_pointer_cast<gtk::GtkShellWindow>(*opened);
    if (window && !wait_loaded(*window))
        return nullptr;
    return window;
}

namespace {
// Globals because shell_toolkit is passed as a plain function and cannot capture; Shell sets both
// before starting the loop.
std::function<void(platform::App&)> g_shell_ready;
std::function<void(platform::App&)> g_shell_prepare;

// Toolkit entry for shell::app_main: runs prepare after the shell's own initialise and ready after
// its setup, then hands over to gtk::run_app.
int shell_toolkit(int argc, char** argv, const platform::ToolkitConfig& config, platform::ToolkitCallbacks callbacks)
{
    if (g_shell_prepare) {
        auto original_initialise = callbacks.initialise;
        callbacks.initialise = [original_initialise](platform::App& app) {
            if (original_initialise)
                original_initialise(app);
            g_shell_prepare(app);
        };
    }
    auto original_setup = callbacks.setup;
    callbacks.setup = [original_setup](platform::App& app) -> Result<void> {
        Result<void> result;
        if (original_setup)
            result = original_setup(app);
        // Called whatever setup returned, so Shell::start is released even when the shell's setup
        // fails.
        g_shell_ready(app);
        return result;
    };
    return gtk::run_app(argc, argv, config, std::move(callbacks));
}
} // namespace

// Runs the full shell with args as its command line on the loop thread; prepare, if given, runs
// during initialisation.
Shell::Shell(std::vector<std::string> args, std::function<void(platform::App&)> prepare, ShellConfig config)
{
    g_shell_ready = [this](platform::App& app) { ready(app); };
    g_shell_prepare = std::move(prepare);
    start([args, config = std::move(config)] {
        return shell::app_main(static_cast<int>(args.size()), static_argv(args), shell_toolkit, config);
    });
}

// Polls until a window with this label exists, then waits for its page to load; null if either
// wait runs out.
std::shared_ptr<gtk::GtkShellWindow> Shell::window(const std::string& label)
{
    std::shared_ptr<gtk::GtkShellWindow> found;
    if (!wait_until([&] {
            found = std::dynamic_pointer_cast<gtk::GtkShellWindow>(app().windows().find(label));
            return found != nullptr;
        }))
        return nullptr;
    if (!wait_loaded(*found))
        return nullptr;
    return found;
}

Result<std::string> eval(gtk::GtkShellWindow& window, const std::string& body) { return window.evaluate(body, wait_bound); }

// Uses the same "error: " prefix as wait_value's diagnostic, so both read alike.
std::string text_of(const Result<std::string>& result) { return result.ok() ? *result : "error: " + result.error(); }

bool wait_loaded(gtk::GtkShellWindow& window)
{
    // The about:blank check keeps a new view's initial blank document from counting as loaded.
    return wait_value(window, "return document.readyState === 'complete' && location.href !== 'about:blank';", "true");
}

bool wait_value(gtk::GtkShellWindow& window, const std::string& body, const std::string& expected, std::chrono::milliseconds bound)
{
    std::string last;
    // A script whose document is replaced while it runs never answers: such
    // a try ends early and the next one asks the new document.
    auto one_try = std::min<std::chrono::milliseconds>(bound, std::chrono::seconds(3));
    bool ok = wait_until([&] {
        auto value = window.evaluate(body, one_try);
        last = value.ok() ? *value : "error: " + value.error();
        return value.ok() && *value == expected;
    }, bound);
    // Prints the script, the expected value and the last value or error seen, to show what the
    // page held when the wait gave up.
    if (!ok)
        std::fprintf(stderr, "waited for %s == %s, last %s\n", body.c_str(), expected.c_str(), last.c_str());
    return ok;
}

// Connects to the view's load-failed signal on the main thread; the handler appends under m_mutex,
// so the test thread can read through contains and all.
FailedLoads::FailedLoads(gtk::GtkShellWindow& window)
    : m_window(window)
{
    (void)gtk::MainThread::call([this] {
        m_handler = g_signal_connect(m_window.web_view(), "load-failed", G_CALLBACK(on_failed), this);
    });
}

// Disconnects on the main thread, so no failed load can reach on_failed with this object gone.
FailedLoads::~FailedLoads()
{
    (void)gtk::MainThread::call([this] {
        if (m_handler && m_window.web_view())
            g_signal_handler_disconnect(m_window.web_view(), m_handler);
    });
}

// Exceptions are swallowed because they must not cross the C callback into GLib; returning FALSE
// lets other handlers and WebKit's default handling still run. A null URI is stored as an empty
// string.
gboolean FailedLoads::on_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) noexcept
{
    try {
        auto* self = static_cast<FailedLoads*>(data);
        std::lock_guard lock(self->m_mutex);
        self->m_urls.emplace_back(uri ? uri : "");
    } catch (...) {
    }
    return FALSE;
}

// Substring match, so a path alone matches a failed load of a full URL.
bool FailedLoads::contains(const std::string& part)
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_urls.begin(), m_urls.end(), [&](const std::string& url) { return url.find(part) != std::string::npos; });
}

std::vector<std::string> FailedLoads::all()
{
    std::lock_guard lock(m_mutex);
    return m_urls;
}

// Sets the windows' print settings to the "Print to File" printer writing PDF to the given path as
// a file URI; false if the app is not on the GTK backend or the main-thread call fails.
bool print_to_pdf_file(platform::App& app, const std::filesystem::path& pdf)
{
    auto* windows = gtk::as_gtk_windows(app.windows());
    if (!windows)
        return false;
    return gtk::MainThread::call([&] {
        auto settings = gtk::GObjectPtr<GtkPrintSettings>::take(gtk_print_settings_new());
        gtk_print_settings_set_printer(settings.get(), "Print to File");
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        auto uri = gtk::GCharPtr::take(g_filename_to_uri(pdf.c_str(), nullptr, nullptr));
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
        windows->set_print_settings(settings.get());
    }).ok();
}

// Aborts when the app's dialogs are not GTK ones, since no test using them can go on.
gtk::GtkDialogs& gtk_dialogs(platform::App& app)
{
    auto* dialogs = gtk::as_gtk_dialogs(app.dialogs());
    if (!dialogs) {
        std::fprintf(stderr, "the application does not run on the GTK backend\n");
        std::abort();
    }
    return *dialogs;
}

// Finds the toplevel window of a native dialog: a visible file chooser dialog with the same title.
// The last match wins, and a dialog without a title finds nothing.
GtkWidget* save_panel_window(GtkNativeDialog* panel)
{
    const char* title = gtk_native_dialog_get_title(panel);
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WIDGET(item->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window) && title
            && g_strcmp0(gtk_window_get_title(GTK_WINDOW(window)), title) == 0)
            found = window;
    }
    // Frees only the list; the windows in it are not owned here.
    g_list_free(toplevels);
    return found;
}

namespace {

// The chooser's list of files, once it shows a folder's contents.
GtkTreeView* file_list(GtkWidget* widget)
{
    // Depth-first search returning the first mapped tree view; unmapped lists are skipped.
    if (GTK_IS_TREE_VIEW(widget) && gtk_widget_get_mapped(widget))
        return GTK_TREE_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkTreeView* found = nullptr;
    // Non-capturing lambda so it can serve as a GtkCallback; once a list is found, the remaining
    // children are passed over.
    gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) {
        auto** result = static_cast<GtkTreeView**>(data);
        if (!*result)
            *result = file_list(child);
    }, &found);
    return found;
}

} // namespace

// True once the chooser is mapped, shows no custom cursor, has a list with a model, and reports a
// filename.
bool save_panel_settled(GtkWidget* window)
{
    if (!window || !gtk_widget_get_mapped(window))
        return false;
    // The chooser shows a busy cursor while it loads a folder and sets the
    // loaded folder's model on its list when done.
    GdkWindow* surface = gtk_widget_get_window(window);
    if (!surface || gdk_window_get_cursor(surface) != nullptr)
        return false;
    auto* list = file_list(window);
    if (!list || !gtk_tree_view_get_model(list))
        return false;
    auto file = gtk::GCharPtr::take(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(window)));
    // The filename is null until the chooser has a name in a folder, so settling also waits for
    // that.
    return static_cast<bool>(file);
}

// Polls every 20 ms on the default main context. When the chooser has settled, or patience runs
// out, it clicks the accept or cancel button as a user would. Pending holds a reference on the
// panel and is deleted by the destroy notify when the source is removed.
void answer_save_panel(GtkNativeDialog* panel, PanelAnswer answer)
{
    struct Pending {
        gtk::GObjectPtr<GtkNativeDialog> panel;
        PanelAnswer answer;
        int ticks = 0;
    };
    constexpr int tick_ms = 20;
    // Patience in ticks is wait_bound's count divided by 20; a bound of 10000 milliseconds gives
    // 500 ticks.
    constexpr int patience_ticks = static_cast<int>(wait_bound.count() / tick_ms);
    g_timeout_add_full(G_PRIORITY_DEFAULT, tick_ms, [](gpointer data) noexcept -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        auto* window = save_panel_window(pending->panel.get());
        bool settled = save_panel_settled(window);
        if (!settled && ++pending->ticks < patience_ticks)
            return G_SOURCE_CONTINUE;
        if (!window) {
            std::fprintf(stderr, "the save panel's window never appeared\n");
            return G_SOURCE_REMOVE;
        }
        // Cancel unless the chooser settled and the answer is Accept, so a chooser that never
        // settled is not saved from.
        auto response = GTK_RESPONSE_CANCEL;
        if (!settled)
            std::fprintf(stderr, "the save panel's window never settled; cancelled\n");
        else if (pending->answer == PanelAnswer::Accept)
            response = GTK_RESPONSE_ACCEPT;
        if (auto* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(window), response))
            gtk_button_clicked(GTK_BUTTON(button));
        else
            std::fprintf(stderr, "the save panel's window has no button for %d\n", response);
        return G_SOURCE_REMOVE;
    }, new Pending{gtk::GObjectPtr<GtkNativeDialog>::ref(panel), answer}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

// From now on each save panel opens in folder and is accepted automatically.
void accept_save_panels_in(platform::App& app, const std::filesystem::path& folder)
{
    gtk_dialogs(app).set_save_panel_observer([folder](GtkFileChooser* chooser, GtkNativeDialog* dialog) {
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        answer_save_panel(dialog, PanelAnswer::Accept);
    });
}

// Captures the whole X screen with ImageMagick's import; true only if it exits 0 and the file
// exists.
bool screenshot(const std::filesystem::path& path)
{
    std::string command = "import -window root '" + path.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(path);
}

// Pages are added before the backend starts so the server's origin can go into its cloud config;
// window wiring is registered at initialise. Returns null if the main window fails to open, is not
// a GtkShellWindow or never loads.
std::unique_ptr<WiredMainWindow> open_wired_main_window(const std::function<void(PageServer&)>& pages, const std::string& path)
{
    auto made = std::make_unique<WiredMainWindow>();
    pages(made->server);
    platform::ToolkitCallbacks callbacks;
    callbacks.initialise = [](platform::App& app) { shell::register_window_wiring(app); };
    made->backend = std::make_unique<Backend>(std::move(callbacks), testing::config_with_cloud(made->server.origin()));
    if (!launcher::open_main_window(made->backend->app(), made->server.origin() + path, std::nullopt).ok())
        return nullptr;
    made->window = std::dynamic_pointer_cast<gtk::GtkShellWindow>(made->backend->app().windows().find("main"));
    if (!made->window || !wait_loaded(*made->window))
        return nullptr;
    return made;
}

} // namespace tovek::desktop
