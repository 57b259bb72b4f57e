/*
 * Message dialogs, questions and save panels are built on the event loop: each show_* call posts
 * there, builds the widget, puts a heap state holding the callback into m_messages or m_panels and
 * connects "response" with that state as its data. The static response handler takes the state
 * back, removes it from the list, disconnects and destroys the widget, and only then runs the
 * callback. close_all frees whatever is still listed without calling anything. Test observers are
 * read under m_observer_mutex and called outside it.
 */
#include "platform/gtk/gtk_dialogs.h"

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_thread.h"

#include "common/boundary.h"

namespace tovek::gtk {

// A message dialog keeps its callback until it is answered; one destroyed
// without an answer (at shutdown) destroys the callback uncalled.
struct GtkDialogs::MessageState {
    GtkDialogs& owner;
    GtkWidget* dialog = nullptr;
    std::function<void(gint response)> on_response;
};

// The panel keeps its callback until it answers; a panel destroyed without an
// answer (at shutdown) destroys the callback uncalled.
struct GtkDialogs::SaveState {
    GtkDialogs& owner;
    GObjectPtr<GtkFileChooserNative> native;
    std::function<void(std::optional<std::filesystem::path>)> on_chosen;
};

namespace {

// Info, and any value outside the three enumerators, reaches the final return and shows as
// GTK_MESSAGE_INFO.
GtkMessageType message_type(platform::MessageKind kind)
{
    switch (kind) {
    case platform::MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case platform::MessageKind::Error: return GTK_MESSAGE_ERROR;
    case platform::MessageKind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

// Any response other than these six, for example one that comes from closing the dialog's window,
// counts as Closed.
platform::QuestionAnswer question_answer(gint response)
{
    switch (response) {
    case GTK_RESPONSE_OK:
    case GTK_RESPONSE_YES:
    case GTK_RESPONSE_ACCEPT:
        return platform::QuestionAnswer::Ok;
    case GTK_RESPONSE_CANCEL:
    case GTK_RESPONSE_NO:
    case GTK_RESPONSE_REJECT:
        return platform::QuestionAnswer::Cancel;
    default:
        return platform::QuestionAnswer::Closed;
    }
}

} // namespace

// The state leaves the open list before anything else, so a later close_all cannot free it a
// second time.
void GtkDialogs::on_message_response(GtkDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<MessageState> state(static_cast<MessageState*>(data));
    std::erase(state->owner.m_messages, state.get());
    // Disconnecting before the destroy keeps this handler from running again for the same state.
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // The callback is moved out and the state freed before it runs, so a callback that opens
    // another dialog or calls close_all finds the list already consistent.
    auto on_response = std::move(state->on_response);
    state.reset();
    if (on_response)
        guard_boundary("a message dialog's answer", [&] { on_response(response); });
}

void GtkDialogs::show_message_widget(GtkWidget* widget, std::function<void(gint)> on_response)
{
    // The signal connection owns this state until on_message_response or close_all frees it.
    auto* state = new MessageState{*this, widget, std::move(on_response)};
    m_messages.push_back(state);
    g_signal_connect(widget, "response", G_CALLBACK(on_message_response), state);
    gtk_widget_show(widget);
    // The observer is copied under the lock and called after it is released, so an observer that
    // calls set_message_observer does not block on the non-recursive mutex.
    std::function<void(GtkDialog*)> observer;
    {
        std::lock_guard lock(m_observer_mutex);
        observer = m_message_observer;
    }
    if (observer)
        observer(GTK_DIALOG(widget));
}

// Follows the same order as on_message_response: unlist, disconnect, read the answer, destroy,
// then call.
void GtkDialogs::on_save_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<SaveState> state(static_cast<SaveState*>(data));
    std::erase(state->owner.m_panels, state.get());
    g_signal_handlers_disconnect_by_data(dialog, data);
    std::optional<std::filesystem::path> chosen;
    // A path that cannot be read counts as a cancelled panel.
    guard_boundary("a save panel's answer", [&] {
        if (response != GTK_RESPONSE_ACCEPT)
            return;
        auto file = GCharPtr::take(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (file)
            chosen = std::filesystem::path(file.get());
    });
    // The panel is destroyed only after the filename has been read from the chooser.
    gtk_native_dialog_destroy(dialog);
    auto on_chosen = std::move(state->on_chosen);
    state.reset();
    if (on_chosen)
        guard_boundary("a save panel's answer", [&] { on_chosen(std::move(chosen)); });
}

GtkDialogs::~GtkDialogs() = default;

GtkDialogs* as_gtk_dialogs(platform::Dialogs& dialogs) { return dynamic_cast<GtkDialogs*>(&dialogs); }

void configure_save_chooser(GtkFileChooser* chooser, const platform::SavePanel& panel)
{
    // Choosing an existing file makes the chooser ask before it overwrites.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (panel.start_dir)
        gtk_file_chooser_set_current_folder(chooser, panel.start_dir->c_str());
    if (!panel.suggested_name.empty())
        gtk_file_chooser_set_current_name(chooser, panel.suggested_name.c_str());
    if (panel.filter) {
        auto* filter = gtk_file_filter_new(); // floating; the chooser sinks it
        gtk_file_filter_set_name(filter, panel.filter->label.c_str());
        for (const auto& extension : panel.filter->extensions)
            gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Posting to the event loop lets any thread ask for a dialog.
void GtkDialogs::show_message(platform::MessageDialog dialog, std::function<void()> on_closed)
{
    MainThread::post([this, dialog = std::move(dialog), on_closed = std::move(on_closed)]() mutable {
        auto* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(dialog.kind), GTK_BUTTONS_OK, "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        std::function<void(gint)> on_response;
        // on_closed ignores the response, so pressing OK and closing the window both call it; with
        // no on_closed, on_response stays empty and the dialog is only destroyed.
        if (on_closed)
            on_response = [on_closed = std::move(on_closed)](gint) { on_closed(); };
        show_message_widget(widget, std::move(on_response));
    });
}

void GtkDialogs::show_question(platform::QuestionDialog dialog, std::function<void(platform::QuestionAnswer)> on_answer)
{
    MainThread::post([this, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
        auto* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        // Cancel is added before OK, and OK is the default response, so Enter answers Ok.
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
        show_message_widget(widget, [on_answer = std::move(on_answer)](gint response) {
            if (on_answer)
                on_answer(question_answer(response));
        });
    });
}

void GtkDialogs::show_save_panel(platform::SavePanel panel, std::function<void(std::optional<std::filesystem::path>)> on_chosen)
{
    MainThread::post([this, panel = std::move(panel), on_chosen = std::move(on_chosen)]() mutable {
        // GtkFileChooserNative uses the desktop portal where one runs and GTK's
        // own dialog everywhere else.
        auto native = GObjectPtr<GtkFileChooserNative>::take(gtk_file_chooser_native_new(
            panel.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
        if (!native)
            return; // on_chosen goes unanswered: the panel could not be shown
        auto* chooser = GTK_FILE_CHOOSER(native.get());
        configure_save_chooser(chooser, panel);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native.get()), TRUE);
        // The state keeps the panel reachable until it answers or close_all destroys it.
        auto* state = new SaveState{*this, native, std::move(on_chosen)};
        m_panels.push_back(state);
        g_signal_connect(native.get(), "response", G_CALLBACK(on_save_response), state);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native.get()));
        // Copied under the lock and called outside it, as in show_message_widget.
        std::function<void(GtkFileChooser*, GtkNativeDialog*)> observer;
        {
            std::lock_guard lock(m_observer_mutex);
            observer = m_save_observer;
        }
        if (observer)
            observer(chooser, GTK_NATIVE_DIALOG(native.get()));
    });
}

void GtkDialogs::close_all()
{
    // The lists are emptied first, so nothing called during the teardown sees a state that is
    // about to be freed.
    auto messages = std::exchange(m_messages, {});
    for (auto* state : messages) {
        std::unique_ptr<MessageState> owned(state);
        // The handler is disconnected before the widget is destroyed, so on_message_response never
        // runs and the callback is freed uncalled with `owned`.
        g_signal_handlers_disconnect_by_data(state->dialog, state);
        gtk_widget_destroy(state->dialog);
    }
    auto panels = std::exchange(m_panels, {});
    for (auto* state : panels) {
        std::unique_ptr<SaveState> owned(state);
        // As with messages, the panel's answer handler is cut off first, so on_chosen is destroyed
        // without being called.
        g_signal_handlers_disconnect_by_data(state->native.get(), state);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(state->native.get()));
    }
}

void GtkDialogs::set_save_panel_observer(std::function<void(GtkFileChooser*, GtkNativeDialog*)> observer)
{
    // Passing an empty function removes the observer, and later dialogs are then shown without
    // one.
    std::lock_guard lock(m_observer_mutex);
    m_save_observer = std::move(observer);
}

void GtkDialogs::set_message_observer(std::function<void(GtkDialog*)> observer)
{
    std::lock_guard lock(m_observer_mutex);
    m_message_observer = std::move(observer);
}

} // namespace tovek::gtk
