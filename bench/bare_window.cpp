// The floor of the shell's signed-out cold start: the smallest WebKitGTK
// program that shows a page. A window, a web view and nothing else; it
// links GTK and WebKitGTK only, so it loads no library the shell's start
// could do without, and nothing of the benchmark that starts it.
//
//   tovek_bare_window URL
//
// Prints "LOADED <uri>" once the page has loaded, then ends at once.
#include "loaded_report.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace {

void report_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept
{
    if (tovek::bench::print_loaded(view, event))
        std::_Exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(report_loaded), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}
