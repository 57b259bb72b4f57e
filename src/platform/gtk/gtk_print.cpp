/*
 * Prints a web view and blocks the event-loop thread until the job ends: signal handlers fill a
 * PrintWait kept on the stack, and a nested main loop runs until "finished" quits it. A message
 * recorded by "failed" becomes the error result, while a cancelled dialog returns success without
 * waiting.
 */
#include "platform/gtk/gtk_print.h"

#include "platform/gtk/gobject_ptr.h"

#include "common/boundary.h"

#include <optional>
#include <string>

namespace tovek::gtk {
namespace {

// Both handlers reach this by pointer; the signal connections are declared after it in
// print_web_view, so they are released before it goes.
struct PrintWait {
    GMainLoop* loop = nullptr;
    bool done = false;
    std::optional<std::string> failure;
};

void on_finished(WebKitPrintOperation*, gpointer data)
{
    auto* wait = static_cast<PrintWait*>(data);
    wait->done = true;
    g_main_loop_quit(wait->loop);
}

void on_failed(WebKitPrintOperation*, GError* error, gpointer data)
{
    auto* wait = static_cast<PrintWait*>(data);
    guard_boundary("a print failure", [&] {
        // Only the first failure's message is kept; an error without one gets a fixed text.
        if (!wait->failure)
            wait->failure = error && error->message ? error->message : "printing failed";
    });
}

} // namespace

Result<void> print_web_view(WebKitWebView* view, GtkPrintSettings* settings, WebKitPrintOperation* given)
{
    // A given operation is referenced rather than taken, so the caller keeps its own reference;
    // otherwise a new one is made for the view.
    auto operation = given ? GObjectPtr<WebKitPrintOperation>::ref(given)
                           : GObjectPtr<WebKitPrintOperation>::take(webkit_print_operation_new(view));

    auto* loop = g_main_loop_new(nullptr, FALSE);
    PrintWait wait;
    wait.loop = loop;
    // "failed" comes before "finished", which is emitted on every way out.
    SignalConnection finished(operation.get(), "finished", G_CALLBACK(on_finished), &wait);
    SignalConnection failed(operation.get(), "failed", G_CALLBACK(on_failed), &wait);

    if (settings) {
        webkit_print_operation_set_print_settings(operation.get(), settings);
        webkit_print_operation_print(operation.get());
    } else {
        auto* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
        auto response = webkit_print_operation_run_dialog(operation.get(), GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr);
        if (response != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT)
            wait.done = true; // the user cancelled: nothing to wait for
    }
    // The operation may have finished already, so the loop is skipped rather than run with nothing
    // left to quit it.
    if (!wait.done)
        g_main_loop_run(loop);
    g_main_loop_unref(loop);

    if (wait.failure)
        return make_error(*wait.failure);
    return {};
}

} // namespace tovek::gtk
