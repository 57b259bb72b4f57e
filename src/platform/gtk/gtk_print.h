#pragma once

#include "common/result.h"
#include "platform/gtk/gtk_compat.h"

namespace tovek::gtk {

// Prints the page of `view` and returns when the print job is done, the
// user cancelled the dialog or printing failed. With `settings`, the print
// goes straight to them instead of through the print dialog (tests print to
// a PDF file this way). Event-loop thread only; runs a nested loop while it
// waits.
Result<void> print_web_view(WebKitWebView* view, GtkPrintSettings* settings, WebKitPrintOperation* operation = nullptr);

} // namespace tovek::gtk
