#pragma once

#include <webkit2/webkit2.h>

#include <cstdio>

// How each program the desktop benchmark starts tells it which page it
// ended on: one line "LOADED <uri>" once the page has loaded. Header only,
// so the minimal floor program links nothing beyond GTK and WebKitGTK.
namespace tovek::bench {

// Prints the line when `event` ends the load; true then.
inline bool print_loaded(WebKitWebView* view, WebKitLoadEvent event)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return false;
    const char* uri = webkit_web_view_get_uri(view);
    std::printf("LOADED %s\n", uri ? uri : "");
    std::fflush(stdout);
    return true;
}

} // namespace tovek::bench
