#pragma once

#include "common/result.h"
#include "platform/gtk/gtk_compat.h"

namespace tovek::gtk {

// Settings that replace the print dialog: every print goes straight to them
// (tests print to a PDF file this way). Null restores the dialog. Event-loop
// thread only.
void set_print_settings(GtkPrintSettings* settings);

// Prints the page of `view` and returns when the print job is done, the
// user cancelled the dialog or printing failed. Event-loop thread only; runs
// a nested loop while it waits.
Result<void> print_web_view(WebKitWebView* view, WebKitPrintOperation* operation = nullptr);

} // namespace tovek::gtk
