#pragma once

#include "platform/dialogs.h"
#include "platform/gtk/gtk_compat.h"

#include <functional>

namespace tovek::gtk {

// Message dialogs and the save panel. Both are shown on the event-loop thread
// without blocking it; the callbacks run there when the user has answered.
class GtkDialogs final : public platform::Dialogs {
public:
    void show_message(platform::MessageDialog dialog, std::function<void()> on_closed) override;
    void show_save_panel(platform::SavePanel panel, std::function<void(std::optional<std::filesystem::path>)> on_chosen) override;

    // Event-loop thread, at shutdown: closes open save panels and message
    // dialogs; their callbacks are destroyed uncalled.
    static void close_all();

    // Called on the event-loop thread with every save panel once it is shown,
    // and every message dialog, so a test can answer them as a user would.
    static void set_save_panel_observer(std::function<void(GtkFileChooser*, GtkNativeDialog*)> observer);
    static void set_message_observer(std::function<void(GtkDialog*)> observer);
};

// Applies the panel's settings to a chooser (exposed for tests).
void configure_save_chooser(GtkFileChooser* chooser, const platform::SavePanel& panel);

} // namespace tovek::gtk
