#include "platform/gtk/gtk_app.h"

#include "platform/gtk/gtk_compat.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_invoke.h"
#include "platform/gtk/gtk_opener.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/secret_keychain.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/xdg_paths.h"

#include "common/boundary.h"
#include "common/log.h"
#include "platform/restart.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

namespace tovek::gtk {
namespace {

// Set by the program's own entry: only there does a restart replace the
// process (a test driving the backend in its own process must not).
std::atomic<bool> g_exec_on_restart{false};

class GtkApp final : public platform::App {
public:
    GtkApp(const platform::ToolkitConfig& config, std::vector<std::string> args, GMainLoop* loop)
        : App(config.shell)
        , m_windows([this] { exit_request_from_outside(); })
        , m_keychain(config.bundle_id + ".Password")
        , m_paths(xdg_paths(config.bundle_id))
        , m_args(std::move(args))
        , m_loop(loop)
    {
        m_windows.set_data_folders(web_data_dir(m_paths), web_cache_dir(config.bundle_id));
        // The frame gate lies beside the shell, as its other files do.
        if (m_paths.resource_dir)
            m_windows.set_web_extensions_dir(*m_paths.resource_dir / "web-extensions");
        use_shell_icon(config.bundle_id);
    }

    platform::Windows& windows() override { return m_windows; }
    platform::Dialogs& dialogs() override { return m_dialogs; }
    platform::Opener& opener() override { return m_opener; }
    platform::Keychain& keychain() override { return m_keychain; }
    const platform::Paths& paths() override { return m_paths; }
    platform::Clock& clock() override { return platform::system_clock(); }
    platform::TaskRunner& tasks() override { return m_tasks; }
    std::vector<std::string> args() override { return m_args; }
    void run_on_main(std::function<void()> work) override { MainThread::post(std::move(work)); }

    void request_exit(int code) override
    {
        // Marked at once, so a restart asked for from any thread holds even
        // when the loop ends for another reason before the request arrives.
        if (code == platform::restart_exit_code)
            m_restart = true;
        MainThread::post([this, code] { handle_exit_request(code); });
    }

    // An exit that the shell did not ask for itself: the last window closed,
    // or the session asked the process to end.
    void exit_request_from_outside() { handle_exit_request(std::nullopt); }

    // A termination signal, on the thread that received it: marked at once
    // for work that holds the loop, then handed to the loop.
    void quit_signalled()
    {
        mark_outside_quit();
        MainThread::post([this] { exit_request_from_outside(); });
    }

    void set_callbacks(const platform::ToolkitCallbacks* callbacks) { m_callbacks = callbacks; }
    // A quit from outside outranks a restart decided before it reached the
    // loop: the process then ends as asked, with 0, on what is installed.
    int exit_code() const { return restart_cancelled() ? 0 : m_exit_code; }
    // Whether the process is to start again once the loop has ended.
    bool restarts() const { return m_restart && !restart_cancelled(); }
    bool restart_cancelled() const { return m_restart && outside_quit().stop_requested(); }
    GtkWindows& gtk_windows() { return m_windows; }
    GtkDialogs& gtk_dialogs() { return m_dialogs; }

private:
    // Every window carries the shell's icon, named after the bundle as the
    // desktop entry is. The icon theme finds it in the icons beside the shell
    // (a build tree and a prefix outside the desktop's data folders have no
    // other); it is read when the first window is shown.
    void use_shell_icon(const std::string& icon_name)
    {
        if (m_paths.resource_dir) {
            auto icons = *m_paths.resource_dir / "icons";
            gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), icons.c_str());
        }
        gtk_window_set_default_icon_name(icon_name.c_str());
    }

    void handle_exit_request(std::optional<int> code)
    {
        platform::ExitRequest request{code};
        if (m_callbacks && m_callbacks->on_exit_request)
            m_callbacks->on_exit_request(*this, request);
        // The restart code cannot be held back.
        if (request.prevented && code != platform::restart_exit_code)
            return;
        m_exit_code = code.value_or(0);
        g_main_loop_quit(m_loop);
    }

    GtkWindows m_windows;
    GtkDialogs m_dialogs;
    GioOpener m_opener;
    SecretKeychain m_keychain;
    platform::Paths m_paths;
    std::vector<std::string> m_args;
    GMainLoop* m_loop;
    const platform::ToolkitCallbacks* m_callbacks = nullptr;
    int m_exit_code = 0;
    std::atomic<bool> m_restart{false};
    // Last: tasks stop before the services they use go away.
    platform::TaskRunner m_tasks;
};

// SIGTERM and SIGINT, heard off the event loop: setup may keep the loop's
// thread busy (its first session refresh), and a quit must reach that work
// at once. The handler only writes a byte into a pipe; a thread of its own
// reads it and tells the application. The previous handlers come back when
// this ends.
class QuitSignals {
public:
    explicit QuitSignals(GtkApp& app)
        : m_app(app)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_read.reset(fds[0]);
        m_write.reset(fds[1]);
        // The reader blocks; only the handler's end stays non-blocking.
        ::fcntl(m_read.get(), F_SETFL, 0);
        s_write_fd.store(m_write.get());
        try {
            m_reader = std::jthread([this] { read_signals(); });
        } catch (const std::system_error&) {
            s_write_fd.store(-1);
            return;
        }
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        m_installed = ::sigaction(SIGTERM, &action, &m_old_term) == 0;
        m_installed = (::sigaction(SIGINT, &action, &m_old_int) == 0) && m_installed;
    }

    ~QuitSignals()
    {
        if (m_installed) {
            ::sigaction(SIGTERM, &m_old_term, nullptr);
            ::sigaction(SIGINT, &m_old_int, nullptr);
        }
        s_write_fd.store(-1);
        if (m_reader.joinable()) {
            char stop = 's';
            while (::write(m_write.get(), &stop, 1) < 0 && errno == EINTR) {
            }
            m_reader.join();
        }
    }

    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    static void on_signal(int)
    {
        int saved = errno;
        int fd = s_write_fd.load();
        char quit = 'q';
        if (fd >= 0)
            (void)!::write(fd, &quit, 1);
        errno = saved;
    }

    void read_signals()
    {
        for (;;) {
            char byte = 0;
            ssize_t got = ::read(m_read.get(), &byte, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || byte == 's')
                return;
            guard_boundary("a termination signal", [&] { m_app.quit_signalled(); });
        }
    }

    static inline std::atomic<int> s_write_fd{-1};
    GtkApp& m_app;
    UniqueFd m_read;
    UniqueFd m_write;
    std::jthread m_reader;
    bool m_installed = false;
    struct sigaction m_old_term {};
    struct sigaction m_old_int {};
};

std::string current_dir()
{
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    return error ? std::string() : cwd.string();
}

} // namespace

int run_app(int argc, char** argv, const platform::ToolkitConfig& config, platform::ToolkitCallbacks callbacks)
{
    std::vector<std::string> args(argv, argv + argc);

    // The guard comes first: a later launch hands over and ends before
    // anything else (logging included) starts in it.
    std::unique_ptr<SingleInstance> guard;
    auto claimed = SingleInstance::claim(runtime_dir(), config.bundle_id, platform::Launch{args, current_dir()}, guard);
    if (!claimed.ok()) {
        std::cerr << config.product_name << ": " << claimed.error() << '\n';
        return 1;
    }
    if (*claimed == SingleInstance::Outcome::HandedOver)
        return 0;

    // The program's name and class (the windows' WM_CLASS) are the bundle
    // identifier, which names the desktop entry: the desktop ties the
    // windows to the entry and its icon by it. GTK's start sets the class
    // from the name, capitalised, so the class is set after it.
    g_set_prgname(config.bundle_id.c_str());
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << config.product_name << ": cannot open the display\n";
        return 1;
    }
    gdk_set_program_class(config.bundle_id.c_str());
    MainThread::adopt_current();

    auto* loop = g_main_loop_new(nullptr, FALSE);
    int exit_code = 0;
    bool restart = false;
    std::optional<std::filesystem::path> executable;
    {
        GtkApp app(config, args, loop);
        app.set_callbacks(&callbacks);
        app.gtk_windows().set_page_calls({&app, &callbacks});

        if (callbacks.initialise)
            callbacks.initialise(app);
        guard->listen([&app, &callbacks](platform::Launch launch) {
            if (callbacks.on_second_instance)
                callbacks.on_second_instance(app, std::move(launch.args), std::move(launch.cwd));
        });

        std::optional<QuitSignals> signals(std::in_place, app);

        bool setup_failed = false;
        MainThread::post([&] {
            if (!callbacks.setup)
                return;
            std::optional<Result<void>> result;
            // A setup that throws has failed as surely as one that says so.
            if (!guard_boundary("setup", [&] { result.emplace(callbacks.setup(app)); }))
                result.emplace(make_error("unexpected exception"));
            if (!result->ok()) {
                std::cerr << config.product_name << ": setup failed: " << result->error() << '\n';
                setup_failed = true;
                g_main_loop_quit(loop);
            }
        });

        g_main_loop_run(loop);
        // A signal from here on meets the default handlers and ends the
        // process, so the restart is decided once none can come in between.
        signals.reset();
        bool restarts = !setup_failed && app.restarts();
        if (!setup_failed && app.restart_cancelled())
            log::info("tovek_shell::platform", "a quit came after the restart was asked for; the shell ends instead of restarting");
        // An entry that does not start the process again still learns that
        // the loop ended for a restart.
        exit_code = setup_failed ? 1 : restarts ? platform::restart_exit_code : app.exit_code();
        restart = restarts && g_exec_on_restart;
        // Read at start, before an update could replace what it names: the
        // path that now holds the new version.
        executable = app.paths().executable;

        // The guard's listener may be in the middle of handing a launch to the
        // shell, which waits for the loop: keep serving while it stops.
        // Work left behind by these refers to this frame; the process then
        // ends at once, without leaving it.
        bool stopped = MainThread::finish_while_serving([&] { guard.reset(); }, std::chrono::seconds(5));
        app.gtk_dialogs().close_all();
        app.gtk_windows().destroy_all();
        if (!stopped || !MainThread::finish_while_serving([&] { app.tasks().stop_all(); }, std::chrono::seconds(5))
            || (callbacks.on_quit && !MainThread::finish_while_serving([&] { callbacks.on_quit(app); }, std::chrono::seconds(5)))) {
            std::cerr << config.product_name << ": background work did not stop; leaving it behind\n";
            std::fflush(nullptr);
            if (restart) {
                auto failed = platform::exec_again(executable.value_or(args.front()), args);
                std::cerr << config.product_name << ": " << failed.text << '\n';
                std::fflush(nullptr);
            }
            std::_Exit(exit_code);
        }
        MainThread::close();
        // Let the last posted work and window teardown run.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    MainThread::release_current();
    g_main_loop_unref(loop);
    if (restart) {
        std::fflush(nullptr);
        auto failed = platform::exec_again(executable.value_or(args.front()), args);
        std::cerr << config.product_name << ": " << failed.text << '\n';
        return 1;
    }
    return exit_code;
}

int run_app_with_restart(int argc, char** argv, const platform::ToolkitConfig& config, platform::ToolkitCallbacks callbacks)
{
    g_exec_on_restart = true;
    return run_app(argc, argv, config, std::move(callbacks));
}

} // namespace tovek::gtk
