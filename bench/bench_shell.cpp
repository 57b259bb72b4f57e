// The real shell as the desktop benchmark starts it: the shipped program's
// modules and backend, linked like tovek-shell (nothing of the benchmark or
// its test support is loaded), with a cloud origin and bundle of the
// benchmark's choosing. It ends as soon as its first window has loaded its
// first page, and says which page:
//
//   tovek_bench_shell ORIGIN [BUNDLE]
//
// prints "LOADED <uri>" for the main window, or in an offline start, once the
// replica window's list shows its first rows, "LOADED <uri>" and then
// "LISTED <rows>".
#include "loaded_report.h"

#include "common/config.h"
#include "main/startup.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_window.h"
#include "protocol/start_trace.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

namespace {

using namespace tovek;

// Tells the parent which page a start ended on, once it has; true then.
bool say_loaded(WebKitWebView* view, WebKitLoadEvent event)
{
    static constexpr const char* names[] = {"page: load started", "page: redirected", "page: committed", "page: finished"};
    if (event >= 0 && event < std::size(names))
        protocol::start_mark(names[event]);
    return bench::print_loaded(view, event);
}

// Ends at once when the page has loaded.
void report_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept
{
    if (say_loaded(view, event))
        std::_Exit(0);
}

// Tells the parent when the offline screen shows its first rows of
// documents, then ends at once.
void report_listed(GObject* view, GAsyncResult* result, gpointer) noexcept
{
    gtk::GErrorHolder error;
    auto rows = gtk::GObjectPtr<JSCValue>::take(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
    std::printf("LISTED %d\n", rows ? jsc_value_to_int32(rows.get()) : -1);
    std::fflush(stdout);
    std::_Exit(0);
}

// The offline screen's first page: once the page has loaded, waits in it for
// the first rows of the document list.
void report_loaded_then_listed(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept
{
    if (!say_loaded(view, event))
        return;
    static constexpr std::string_view rows =
        "await new Promise((done) => { const look = () => document.querySelector('#documents tr') ? done() : setTimeout(look, 1); look(); });"
        "return document.querySelectorAll('#documents tr').length;";
    webkit_web_view_call_async_javascript_function(view, rows.data(), static_cast<gssize>(rows.size()), nullptr, nullptr, nullptr,
        nullptr, report_listed, nullptr);
}

// The shell's own toolkit run, watching the first window it opens: the main
// window, or in an offline start the replica window.
int shell_toolkit(int argc, char** argv, const platform::ToolkitConfig& config, platform::ToolkitCallbacks callbacks)
{
    auto setup = callbacks.setup;
    callbacks.setup = [setup](platform::App& app) -> Result<void> {
        protocol::start_mark("shell: setup begins");
        auto result = setup(app);
        protocol::start_mark("shell: setup ended");
        if (auto main = app.windows().find("main")) {
            if (auto* window = gtk::as_gtk_window(*main))
                g_signal_connect(window->web_view(), "load-changed", G_CALLBACK(report_loaded), nullptr);
            return result;
        }
        for (auto& any : app.windows().all()) {
            auto* window = any->label().starts_with("replica-") ? gtk::as_gtk_window(*any) : nullptr;
            if (window)
                g_signal_connect(window->web_view(), "load-changed", G_CALLBACK(report_loaded_then_listed), nullptr);
        }
        return result;
    };
    return gtk::run_app(argc, argv, config, std::move(callbacks));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s ORIGIN [BUNDLE]\n", argv[0]);
        return 2;
    }
    ShellConfig changed = build_time_config();
    changed.cloud_origin = argv[1];
    if (argc == 3)
        changed.bundle_id = argv[2];
    protocol::start_mark("shell: begin");
    char name[] = "tovek-shell";
    char* shell_argv[] = {name, nullptr};
    return shell::app_main(1, shell_argv, shell_toolkit, changed);
}
