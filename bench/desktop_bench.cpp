// Speed of the real desktop next to WebKitGTK's own floor, measured in one
// run under the same conditions. Prints figures and ratios; never fails on
// speed. Run it inside a desktop session, from an optimised build:
//
//   cmake --build --preset release --target tovek_desktop_bench
//   tests/desktop/desktop-session build/release/bench/tovek_desktop_bench
//
// 1. Cold start to the first page loaded: the real shell (start-up, setup,
//    main window) against a bare GtkWindow + WebKitWebView loading the same
//    page, each a fresh process, alternated.
// 2. Page -> shell -> promise round trip of a small command (get_session)
//    against a bare script-message-with-reply echo in the same page.
// 3. save_file of a 10 MB payload against the page handing the same 10 MB
//    string to a bare handler that reads it.
#include "harness.h"

#include "common/config.h"
#include "launcher/main_window.h"
#include "main/dispatcher.h"
#include "main/permissions.h"
#include "main/startup.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/main_thread.h"
#include "prefs/prefs.h"
#include "session/session.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

using namespace tovek;
using Clock = std::chrono::steady_clock;

namespace {

const char* const k_page = "<!doctype html><meta charset=utf-8><title>Tovek</title><h1>Tovek</h1><p>Meranie rýchlosti.</p>";

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// --bare URL: a window with a web view, nothing else; exits when the page has loaded.
int run_bare(const char* url)
{
    gtk_init(nullptr, nullptr);
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    auto* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
        if (event == WEBKIT_LOAD_FINISHED) {
            std::printf("LOADED\n");
            std::fflush(stdout);
            std::_Exit(0);
        }
    }), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}

// --shell ORIGIN: the real shell on a cloud at ORIGIN; exits when its main
// window has loaded its first page.
int shell_toolkit(int argc, char** argv, const platform::ToolkitConfig& config, platform::ToolkitCallbacks callbacks)
{
    auto setup = callbacks.setup;
    callbacks.setup = [setup](platform::App& app) -> Result<void> {
        auto result = setup(app);
        auto main = app.windows().find("main");
        if (auto* window = main ? gtk::as_gtk_window(*main) : nullptr) {
            g_signal_connect(window->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                if (event == WEBKIT_LOAD_FINISHED) {
                    std::printf("LOADED\n");
                    std::fflush(stdout);
                    std::_Exit(0);
                }
            }), nullptr);
        }
        return result;
    };
    return gtk::run_app(argc, argv, config, std::move(callbacks));
}

int run_shell(const char* origin)
{
    ShellConfig changed = config();
    changed.cloud_origin = origin;
    ScopedConfigOverride cloud(changed);
    char name[] = "tovek-shell";
    char* argv[] = {name, nullptr};
    return shell::app_main(1, argv, shell_toolkit);
}

// Milliseconds from starting `command` until it reports the loaded page.
double time_to_loaded(const std::string& command)
{
    auto started = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[4096] = {};
    bool loaded = false;
    while (pipe && !loaded && std::fgets(line, sizeof(line), pipe))
        loaded = std::string(line) == "LOADED\n";
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (pipe)
        ::pclose(pipe);
    return loaded ? elapsed : -1;
}

void cold_start(const std::string& self, desktop::PageServer& server)
{
    std::vector<double> bare, shell;
    const std::string url = server.origin() + "/login?shell=1";
    time_to_loaded(self + " --bare '" + url + "'"); // warm the disk cache for both
    for (int round = 0; round < 7; ++round) {
        bare.push_back(time_to_loaded(self + " --bare '" + url + "'"));
        shell.push_back(time_to_loaded(self + " --shell '" + server.origin() + "' 2>/dev/null"));
    }
    double b = median(bare), s = median(shell);
    std::printf("cold start to first page: shell %.1f ms, bare WebKitGTK window %.1f ms, ratio %.2f (target <= 1.10)\n", s, b, s / b);
}

void page_calls(desktop::PageServer& server)
{
    ShellConfig changed = config();
    changed.cloud_origin = server.origin();
    ScopedConfigOverride cloud(changed);
    testing::TempDir out;

    platform::ToolkitCallbacks callbacks;
    callbacks.initialise = [origin = server.origin()](platform::App& app) {
        app.manage(std::make_shared<session::SessionState>(nullptr));
        app.manage(std::make_shared<prefs::PrefsState>());
        shell::register_permission_set(app, *shell::build_permission_set(origin));
    };
    callbacks.on_command = shell::dispatch_command;
    desktop::Backend backend(std::move(callbacks));
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = server.origin() + "/";
    auto window = backend.open(spec);
    if (!window) {
        std::printf("the window did not load\n");
        return;
    }

    // The floor: bare handlers in the page's own world, answered at once.
    (void)gtk::MainThread::call([&] {
        auto* manager = webkit_web_view_get_user_content_manager(window->web_view());
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "benchEcho", nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::benchEcho",
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                webkit_script_message_reply_return_value(reply, value);
                return TRUE;
            }), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "benchRead", nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::benchRead",
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                // Reads the string as any consumer must, then answers small.
                auto data = gtk::GObjectPtr<JSCValue>::take(jsc_value_object_get_property(value, "data"));
                auto text = gtk::GCharPtr::take(jsc_value_to_string(data.get()));
                auto answer = gtk::GObjectPtr<JSCValue>::take(jsc_value_new_number(jsc_value_get_context(value), text ? std::strlen(text.get()) : 0));
                webkit_script_message_reply_return_value(reply, answer.get());
                return TRUE;
            }), nullptr);
    });

    auto small = desktop::eval(*window, R"(
        const floor = () => window.webkit.messageHandlers.benchEcho.postMessage({ cmd: 'get_session', payload: {} });
        const shell = () => window.__TOVEK_INVOKE__('get_session');
        const per = async (fn, n) => { const t0 = performance.now(); for (let i = 0; i < n; i++) await fn(); return (performance.now() - t0) / n; };
        await per(floor, 200); await per(shell, 200);
        const f = [], s = [];
        for (let round = 0; round < 7; round++) { f.push(await per(floor, 500)); s.push(await per(shell, 500)); }
        const med = (v) => v.sort((a, b) => a - b)[v.length >> 1];
        return [med(f), med(s)];)");
    if (small.ok()) {
        auto values = nlohmann::json::parse(*small);
        double floor = values[0], shell = values[1];
        std::printf("small command round trip (get_session): shell %.3f ms, bare echo %.3f ms, ratio %.2f (target <= 1.20)\n",
            shell, floor, shell / floor);
    } else {
        std::printf("small command round trip failed: %s\n", small.error().c_str());
    }

    // The save panel is answered as soon as it names the file; its own time
    // (a GTK dialog coming up) is reported apart from the transfer.
    std::mutex mutex;
    std::vector<double> panel_ms;
    std::atomic<int> saves{0};
    gtk::GtkDialogs::set_save_panel_observer([&](GtkFileChooser* chooser, GtkNativeDialog* dialog) {
        gtk_file_chooser_set_current_folder(chooser, out.path().c_str());
        gtk_file_chooser_set_current_name(chooser, ("bench-" + std::to_string(saves++) + ".bin").c_str());
        struct Answer {
            gtk::GObjectPtr<GtkNativeDialog> dialog;
            Clock::time_point shown;
            std::mutex* mutex;
            std::vector<double>* panel_ms;
        };
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
            auto* answer = static_cast<Answer*>(data);
            auto file = gtk::GCharPtr::take(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(answer->dialog.get())));
            if (!file)
                return G_SOURCE_CONTINUE;
            {
                std::lock_guard lock(*answer->mutex);
                answer->panel_ms->push_back(std::chrono::duration<double, std::milli>(Clock::now() - answer->shown).count());
            }
            g_signal_emit_by_name(answer->dialog.get(), "response", GTK_RESPONSE_ACCEPT);
            return G_SOURCE_REMOVE;
        }, new Answer{gtk::GObjectPtr<GtkNativeDialog>::ref(dialog), Clock::now(), &mutex, &panel_ms},
            [](gpointer data) { delete static_cast<Answer*>(data); });
    });
    auto large = desktop::eval(*window, R"(
        const data = 'A'.repeat(10 * 1024 * 1024);
        const floor = () => window.webkit.messageHandlers.benchRead.postMessage({ data });
        let n = 0;
        const shell = () => window.__TOVEK_INVOKE__('save_file', { name: 'bench.bin', mime: 'application/octet-stream', data });
        const time = async (fn) => { const t0 = performance.now(); await fn(); return performance.now() - t0; };
        const transport = () => window.__TOVEK_INVOKE__('no_such_command', { data }).catch(() => 0);
        const tiny = () => window.__TOVEK_INVOKE__('save_file', { name: 'tiny.bin', mime: 'application/octet-stream', data: 'AAAA' });
        await time(floor); await time(shell); await time(transport); await time(tiny);
        const f = [], s = [], t = [], p = [];
        for (let round = 0; round < 7; round++) {
          f.push(await time(floor)); s.push(await time(shell)); t.push(await time(transport)); p.push(await time(tiny));
        }
        return [f, s, t, p];)");
    gtk::GtkDialogs::set_save_panel_observer(nullptr);
    if (large.ok()) {
        auto values = nlohmann::json::parse(*large);
        std::vector<double> floors = values[0], totals = values[1], transports = values[2], tinies = values[3];
        double floor = median(floors), total = median(totals), panel = median(tinies), transport = median(transports);
        // A save of 3 bytes costs the same panel, task and prefs update: what
        // the 10 MB save takes beyond it is the payload's own work.
        std::printf("save_file of 10 MB: %.1f ms; a 3-byte save_file through the same panel %.1f ms; payload's share %.1f ms; "
                    "bare 10 MB string transfer %.1f ms; ratio %.2f (target <= 1.50)\n",
            total, panel, total - panel, floor, (total - panel) / floor);
        std::printf("  of which the page -> shell transport of the 10 MB call (refused unread): %.1f ms, ratio %.2f\n",
            transport, transport / floor);
    } else {
        std::printf("10 MB save failed: %s\n", large.error().c_str());
    }
    backend.stop();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--bare")
        return run_bare(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--shell")
        return run_shell(argv[2]);

    desktop::PageServer server;
    server.page("/", k_page);
    server.page("/login", k_page);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    cold_start(self, server);
    page_calls(server);
    return 0;
}
