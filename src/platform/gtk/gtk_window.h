#pragma once

#include "platform/crash_reloads.h"
#include "platform/load_retries.h"
#include "platform/page_notice.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_invoke.h"
#include "platform/window.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <vector>

namespace tovek::gtk {

class GtkWindows;

// One shell window: a GtkWindow holding a WebKitWebView. The widgets are
// touched on the event-loop thread only; calls from other threads are carried
// there and awaited.
class GtkShellWindow final : public platform::Window, public std::enable_shared_from_this<GtkShellWindow> {
public:
    GtkShellWindow(GtkWindows& owner, platform::WindowSpec spec);
    ~GtkShellWindow() override;

    std::string label() const override { return m_label; }
    Result<std::string> url() override;
    Result<void> load_url(const std::string& url) override;
    Result<void> eval(const std::string& script) override;
    Result<void> print() override;
    Result<bool> is_minimized() override;
    Result<void> unminimize() override;
    Result<void> show() override;
    Result<void> focus() override;
    Result<void> close() override;
    Result<void> set_init_scripts(std::vector<std::string> scripts) override;
    Result<void> bring_back_page() override;

    // Evaluates `script` as the body of an async function and waits (at most
    // `timeout`) for its value as JSON text. For tests and tools; never call
    // it on the event-loop thread.
    Result<std::string> evaluate(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Event-loop thread only.
    void build();
    WebKitWebView* web_view() const { return m_web_view; }
    GtkWindow* gtk_window() const { return m_window; }
    bool is_closed() const { return m_closed; }

private:
    Result<void> on_main(std::function<Result<void>()> work);
    void install_scripts();
    void on_destroyed();

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_print_request(WebKitWebView*, WebKitPrintOperation*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer self);
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);

    gboolean decide_navigation(WebKitPolicyDecision* decision, WebKitNavigationAction* action);
    void decide_navigation(const std::string& url, const std::string& method, bool redirect, const platform::NavigationAnswer& answer);
    // The spec's handler decides; a later one answers when it is done.
    void ask_handler(const std::string& url, platform::NavigationAnswer answer);
    // Shows the notice in place of `page`, saying why.
    void show_notice(platform::NoticeReason reason, const std::string& page);
    // The engine gave up loading the top frame's page (`failing_url`, which
    // after a redirect is the redirect's target); true when the window shows
    // its notice in its place.
    bool page_not_loaded(platform::LoadFailure failure, const std::string& failing_url);
    // Loads the notice's page again by itself after `wait`, replacing any
    // retry planned before.
    void plan_retry(std::chrono::steady_clock::duration wait);
    void cancel_retry();
    static gboolean on_retry_due(gpointer weak_self);
    // Keeps track of the page being loaded and of pages that came back.
    void note_load(WebKitLoadEvent event);
    gboolean decide_response(WebKitResponsePolicyDecision* decision);
    // A top-frame navigation to another origin, held or refused: the handler
    // hears of it, and it stays refused whatever the handler answers.
    void top_navigation_elsewhere(const std::string& url);

    GtkWindows& m_owner;
    const std::string m_label;
    platform::WindowSpec m_spec;
    std::vector<std::string> m_init_scripts;

    // Event-loop thread state.
    GtkWindow* m_window = nullptr; // owned by GTK as a toplevel; valid until destroyed
    WebKitWebView* m_web_view = nullptr;
    GObjectPtr<WebKitUserContentManager> m_content_manager;
    std::vector<SignalConnection> m_connections;
    bool m_minimized = false;
    platform::CrashReloads m_crash_reloads;
    platform::LoadRetries m_load_retries;
    // The page the top frame is loading (as asked for, before any redirect),
    // and the last navigation (not a redirect) the window was asked about.
    std::string m_loading_page;
    std::string m_last_requested;
    // The source of the planned retry, or 0.
    guint m_retry_source = 0;
    // The page the notice stands for, and whether the window is loading the
    // notice now (its one navigation the handler does not decide).
    std::string m_given_up_page;
    bool m_notice_pending = false;
    // The window's own origin, normalised; empty when the spec names none
    // (or no http(s) one), and then no frame rules apply.
    std::string m_origin;
    guint64 m_page_id = 0;
    // The frame gate announced itself in the page's web process.
    bool m_gate_ready = false;
    bool m_warned_without_gate = false;
    // Redirects to another origin refused before the engine said whose they
    // were; one that fails the top frame's load goes to the handler.
    std::vector<std::string> m_refused_redirects;
    std::atomic<bool> m_closed{false};
};

// The open windows, oldest first. Owns each window until GTK destroys it.
class GtkWindows final : public platform::Windows {
public:
    // Runs on the event-loop thread when the last window has gone.
    explicit GtkWindows(std::function<void()> on_last_window_closed);

    Result<std::shared_ptr<platform::Window>> open(platform::WindowSpec spec) override;
    std::shared_ptr<platform::Window> find(std::string_view label) override;
    std::vector<std::shared_ptr<platform::Window>> all() override;
    void prewarm() override;
    // Event-loop thread only: the view the next window will take over, if
    // one was prewarmed and no window has taken it yet.
    WebKitWebView* prewarmed_view() const { return m_prewarmed.get(); }

    // The web context every window shares (cookies, storage, cache), created
    // on first use with its data in `data_dir` and its cache in `cache_dir`.
    void set_data_folders(std::filesystem::path data_dir, std::filesystem::path cache_dir);
    // The folder of the web-process extensions (the frame gate); set before
    // the first window. Without it frames cannot be told from the top page.
    void set_web_extensions_dir(std::filesystem::path dir);
    WebKitWebContext* web_context();

    // Where the windows' page calls go; set once, before the first window
    // opens, and kept while windows live.
    void set_page_calls(invoke::Context context) { m_page_calls = context; }
    const invoke::Context& page_calls() const { return m_page_calls; }

    // Settings that replace the print dialog for every window's prints (tests
    // print to a PDF file this way); null restores the dialog. Event-loop
    // thread only.
    void set_print_settings(GtkPrintSettings* settings) { m_print_settings = GObjectPtr<GtkPrintSettings>::ref(settings); }
    GtkPrintSettings* print_settings() const { return m_print_settings.get(); }

    // Event-loop thread only: destroys every window (at shutdown); windows
    // asked for from now on are refused.
    void destroy_all();

private:
    friend class GtkShellWindow;
    void forget(GtkShellWindow* window);
    // Event-loop thread only: the prewarmed view, handed over to the window
    // being built (null when there is none), and whether its frame gate has
    // reported ready.
    struct PrewarmedView {
        GObjectPtr<WebKitWebView> view;
        bool gate_ready = false;
    };
    PrewarmedView take_prewarmed();
    static gboolean on_prewarmed_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
    // Event-loop thread only: which page belongs to a window of which origin,
    // told to every web process now and to each one that starts later.
    void set_page_origin(guint64 page_id, std::optional<std::string> origin);
    GVariant* page_origins_record() const;
    static void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer);
    static void on_initialize_web_extensions(WebKitWebContext*, gpointer self);

    std::function<void()> m_on_last_window_closed;
    bool m_shut_down = false; // event-loop thread only
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<GtkShellWindow>> m_windows;
    std::filesystem::path m_data_dir, m_cache_dir, m_web_extensions_dir;
    std::map<guint64, std::string> m_page_origins; // event-loop thread only
    GObjectPtr<WebKitWebContext> m_context;
    SignalConnection m_download_started;
    invoke::Context m_page_calls;
    GObjectPtr<GtkPrintSettings> m_print_settings; // event-loop thread only
    SignalConnection m_initialize_web_extensions;
    // Event-loop thread only: the view made ahead of the next window.
    GObjectPtr<WebKitWebView> m_prewarmed;
    bool m_prewarmed_gate_ready = false;
    SignalConnection m_prewarmed_messages;
};

// The backend's window behind a platform window, or null for another kind.
GtkShellWindow* as_gtk_window(platform::Window& window);
// The backend's window list behind `windows`, or null for another kind.
GtkWindows* as_gtk_windows(platform::Windows& windows);

} // namespace tovek::gtk
