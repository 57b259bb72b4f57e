#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovek::platform {

enum class MessageKind { Info, Warning, Error };

// A message dialog with a single OK button.
struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
};

// A message dialog with two buttons: the OK button (the yes answer) and the
// cancel button.
struct QuestionDialog {
    std::string title;
    std::string message;
    std::string ok_label;
    std::string cancel_label;
};

// How a question dialog was closed: by its OK (or yes) button, by its cancel
// (or no) button, or otherwise (the window closed, Escape).
enum class QuestionAnswer { Ok, Cancel, Closed };

struct FileFilter {
    std::string label;
    std::vector<std::string> extensions;
};

struct SavePanel {
    std::string title;
    std::string suggested_name;
    std::optional<std::filesystem::path> start_dir;
    std::optional<FileFilter> filter;
};

// Threads: any thread may call it, and no call waits for the user. The
// dialogs are shown on the event-loop thread, and their callbacks run there
// (the GTK backend's) or on a thread of the platform's choosing (a test's
// double), so a callback only hands the answer on and never waits itself.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Shows the dialog and returns at once; `on_closed` (may be empty) runs
    // when the user has closed it.
    virtual void show_message(MessageDialog dialog, std::function<void()> on_closed = {}) = 0;

    // Shows the question and returns at once; `on_answer` runs once the user
    // has closed it. When the dialog
    // cannot be shown, or is torn down unanswered at shutdown, `on_answer` is
    // destroyed without being called.
    virtual void show_question(QuestionDialog dialog, std::function<void(QuestionAnswer)> on_answer) = 0;

    // Shows the save panel; `on_chosen` gets the chosen path, or none when the
    // user cancelled. When the panel cannot be shown at all, `on_chosen` is
    // destroyed without being called.
    virtual void show_save_panel(SavePanel panel, std::function<void(std::optional<std::filesystem::path>)> on_chosen) = 0;
};

} // namespace tovek::platform
