#pragma once

#include "platform/dialogs.h"
#include "platform/gtk/gtk_compat.h"

#include <functional>
#include <mutex>
#include <vector>

namespace tovek::gtk {

// Message dialogs, two-button questions and the save panel. All are shown on the event-loop thread
// without blocking it; the callbacks run there when the user has answered.
// Any thread may ask for one. The application owns one and outlives every
// dialog it shows (close_all ends them at shutdown).
class GtkDialogs final : public platform::Dialogs {
public:
    GtkDialogs() = default;
    ~GtkDialogs() override;
    GtkDialogs(const GtkDialogs&) = delete;
    GtkDialogs& operator=(const GtkDialogs&) = delete;

    void show_message(platform::MessageDialog dialog, std::function<void()> on_closed) override;
    void show_question(platform::QuestionDialog dialog, std::function<void(platform::QuestionAnswer)> on_answer) override;
    void show_save_panel(platform::SavePanel panel, std::function<void(std::optional<std::filesystem::path>)> on_chosen) override;

    // Event-loop thread, at shutdown: closes open save panels and message
    // dialogs; their callbacks are destroyed uncalled.
    void close_all();

    // Called on the event-loop thread with every save panel once it is shown,
    // and every message dialog, so a test can answer them as a user would.
    // Any thread may set them; null removes them.
    void set_save_panel_observer(std::function<void(GtkFileChooser*, GtkNativeDialog*)> observer);
    void set_message_observer(std::function<void(GtkDialog*)> observer);

    struct MessageState;
    struct SaveState;

private:
    static void on_message_response(GtkDialog* dialog, gint response, gpointer data);
    // Event-loop thread: keeps a built message dialog in the open list, shows
    // it and hands it to the test observer.
    void show_message_widget(GtkWidget* widget, std::function<void(gint)> on_response);
    static void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data);

    std::mutex m_observer_mutex;
    std::function<void(GtkFileChooser*, GtkNativeDialog*)> m_save_observer;
    std::function<void(GtkDialog*)> m_message_observer;
    // Open dialogs, event-loop thread only.
    std::vector<MessageState*> m_messages;
    std::vector<SaveState*> m_panels;
};

// The backend's dialog service behind `dialogs`, or null for another kind.
GtkDialogs* as_gtk_dialogs(platform::Dialogs& dialogs);

// Applies the panel's settings to a chooser (exposed for tests).
void configure_save_chooser(GtkFileChooser* chooser, const platform::SavePanel& panel);

} // namespace tovek::gtk
