#pragma once

#include "common/result.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::platform {

enum class PageLoadKind { Started, Finished };

struct PageLoadEvent {
    PageLoadKind kind;
    std::string url;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
};

class Window;

// The answer to one navigation: true lets the web view load the URL. It may
// be given from any thread, now or later; the first call counts. Dropping
// every copy of it unanswered refuses the navigation.
using NavigationAnswer = std::function<void(bool allowed)>;

// Everything a window is built with. The handlers are called on the event-loop
// thread and must answer before they return.
struct WindowSpec {
    std::string label;
    std::string url;
    // The window's own origin ("scheme://host[:port]"), or empty for a plain
    // web view. With one, frames of that origin load as on_navigation allows;
    // a sub-frame of another origin is dropped without asking; a top-frame
    // navigation to another origin is never sent, and on_navigation hears of
    // it (once the engine has told the frames apart) with its answer unused.
    std::string own_origin;
    std::string title;
    LogicalSize inner_size;
    LogicalSize min_inner_size;
    // Run in the top-level frame of every page, before the page's own scripts.
    std::vector<std::string> init_scripts;
    // True lets the web view load the URL.
    std::function<bool(const std::string& url)> on_navigation;
    // In place of on_navigation, for a handler that answers after work that
    // may take a while: the event loop goes on serving the window meanwhile.
    std::function<void(const std::string& url, NavigationAnswer answer)> on_navigation_later;
    // A page asked for a new window; the window itself is always refused.
    std::function<void(const std::string& url)> on_new_window;
    std::function<void(Window&, const PageLoadEvent&)> on_page_load;
};

// A shell window with its web view. Methods may be called from any thread; the
// work happens on the event-loop thread and callers on other threads wait for
// it. Errors are the platform's own (English) texts.
class Window {
public:
    virtual ~Window() = default;

    virtual std::string label() const = 0;
    virtual Result<std::string> url() = 0;
    virtual Result<void> load_url(const std::string& url) = 0;
    // Starts evaluating a script in the page; its result is not awaited.
    virtual Result<void> eval(const std::string& script) = 0;
    // Prints the page; returns when the platform's print call returns.
    virtual Result<void> print() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> focus() = 0;
    virtual Result<void> close() = 0;
    // Replaces the start-up scripts; pages loaded from now on get the new ones.
    virtual Result<void> set_init_scripts(std::vector<std::string> scripts) = 0;
    // When the window shows its notice in place of a page it could not show
    // (the page did not load, or its web process kept ending), loads the
    // page again; otherwise does nothing.
    virtual Result<void> bring_back_page() = 0;
};

// The open windows. Threads: any thread may call it. `open` builds the
// window on the event-loop thread (callers elsewhere wait for it); the
// handlers of its spec then run there.
class Windows {
public:
    virtual ~Windows() = default;

    virtual Result<std::shared_ptr<Window>> open(WindowSpec spec) = 0;
    virtual std::shared_ptr<Window> find(std::string_view label) = 0;
    // Open windows, oldest first.
    virtual std::vector<std::shared_ptr<Window>> all() = 0;
    // Does, hidden, the work the next window would do first (making its web
    // view, the engine's slow start), so that it overlaps whatever comes
    // before that window. Nothing is shown and no page is loaded; the next
    // window built takes it over. Does nothing where there is nothing to
    // start early.
    virtual void prewarm() {}
};

} // namespace tovek::platform
