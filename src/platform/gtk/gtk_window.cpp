#include "platform/gtk/gtk_window.h"

#include "platform/gtk/gtk_compat.h"
#include "platform/gtk/gtk_invoke.h"
#include "platform/gtk/gtk_print.h"
#include "platform/gtk/main_thread.h"

#include "platform/frame_rules.h"
#include "platform/window_size.h"

#include "common/boundary.h"
#include "common/log.h"
#include "common/url.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>

namespace tovek::gtk {
namespace {

const char* const k_window_closed = "the window is closed";
constexpr std::string_view log_target = "tovek_shell::platform";

const char* termination_text(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the shell";
    }
    return "ended";
}

// Pages write files only through save_file and open_pdf, which ask the user
// where. Anything the engine would download on its own (an attachment, a type
// it cannot show, a link with a download attribute) is dropped, so nothing
// lands in the Downloads folder unasked or replaces a file there.
void drop_download(const char* how)
{
    log::info(log_target, "dropped a download ({}); pages save files through the save panel", how);
}

// A response the web view would hand to a download rather than show.
bool is_download(WebKitResponsePolicyDecision* decision)
{
    if (!webkit_response_policy_decision_is_mime_type_supported(decision))
        return true;
    auto* response = webkit_response_policy_decision_get_response(decision);
    auto* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (!headers)
        return false;
    char* disposition = nullptr;
    bool attachment = soup_message_headers_get_content_disposition(headers, &disposition, nullptr) && disposition
        && g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

std::string request_uri(WebKitNavigationAction* action)
{
    auto* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

GtkShellWindow* self_of(gpointer data) { return static_cast<GtkShellWindow*>(data); }

namespace frames = platform::frames;

// A frame of another origin never loads, nor anything of a plain-http origin
// elsewhere. Only its origin is logged: the rest of the URL may carry a token.
void log_dropped_frame(std::string_view url)
{
    log::debug(log_target, "dropped a load of another origin ({})", url::origin_of(url));
}

// A page asked the engine for something of this computer's own (a file).
// Only the scheme is logged, never what was asked for.
void log_refused_local(std::string_view scheme)
{
    // The web process's word is checked again: the log holds a scheme or nothing.
    log::info(log_target, "refused a request of a local scheme ({})", frames::scheme_of(std::string(scheme) + ":"));
}

// Answers a held top-frame navigation locally, so nothing leaves the shell;
// the window then refuses the answer.
void answer_held_navigation(WebKitURISchemeRequest* request, gpointer)
{
    guard_boundary("a held navigation", [&] {
        auto stream = GObjectPtr<GInputStream>::take(g_memory_input_stream_new());
        webkit_uri_scheme_request_finish(request, stream.get(), 0, "text/plain");
    });
}

// What the frame gate cannot see, because it never passes the page's request
// signal: a WebSocket's handshake, and the requests of workers that run apart
// from the page. A page's WebSocket may go to its own origin, to a secure
// one, or to this computer, as its other requests may (the gate drops every
// request to a plain-http origin elsewhere); shared and service workers are
// off, since no page of the shell's uses them. The policy adds to any the
// page sets itself.
constexpr const char* connect_policy =
    "connect-src 'self' https: wss: blob: data: http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*";

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* manager)
{
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
        "default-content-security-policy", connect_policy, nullptr));
    auto* settings = webkit_web_view_get_settings(view);
    for (const char* feature : {"ServiceWorkers", "SharedWorker"}) {
        if (!compat::disable_feature(settings, feature))
            log::warn(log_target, "the engine has no feature {} to switch off", feature);
    }
    return view;
}

// How many refused redirects a window remembers while it waits to hear
// whose they were.
constexpr std::size_t refused_redirects_kept = 8;

// One navigation's policy decision, kept until its handler answers. The
// engine takes a decision let go of unanswered as "use", so one dropped here
// unanswered is refused. Any thread may answer or drop it; the engine hears
// of it on the event-loop thread.
class HeldDecision {
public:
    explicit HeldDecision(WebKitPolicyDecision* decision)
        : m_decision(static_cast<WebKitPolicyDecision*>(g_object_ref(decision)))
    {
    }
    HeldDecision(const HeldDecision&) = delete;
    HeldDecision& operator=(const HeldDecision&) = delete;
    ~HeldDecision() { answer(false); }

    // The first answer counts; later ones do nothing.
    void answer(bool allowed) noexcept
    {
        auto* decision = m_decision.exchange(nullptr);
        if (!decision)
            return;
        // The reference moves into the work; should the loop have ended
        // before it runs, it is left to the end of the process.
        auto settle = [decision, allowed] {
            if (allowed)
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            g_object_unref(decision);
        };
        guard_boundary("a navigation answer", [&] {
            if (MainThread::is_current())
                settle();
            else
                MainThread::post(settle);
        });
    }

private:
    std::atomic<WebKitPolicyDecision*> m_decision;
};

platform::NavigationAnswer answer_for(WebKitPolicyDecision* decision)
{
    return [held = std::make_shared<HeldDecision>(decision)](bool allowed) { held->answer(allowed); };
}

std::string request_method(WebKitNavigationAction* action)
{
    auto* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
    return method ? method : "";
}

// The work area (the monitor less the desktop's panels) of the monitor a new
// window opens on: the primary one, or the first where none is marked so.
std::optional<platform::LogicalSize> work_area(GtkWindow* window)
{
    auto* display = gtk_widget_get_display(GTK_WIDGET(window));
    auto* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return platform::LogicalSize{static_cast<double>(area.width), static_cast<double>(area.height)};
}

// How a failed top-frame load counts. Loads stopped on purpose (a newer
// load took the old one's place, the window refused a navigation or a
// response) are no failure of the page; a connection that could not be made
// is worth trying again; anything else the engine refused.
platform::LoadFailure load_failure_of(const GError* error)
{
    if (!error)
        return platform::LoadFailure::Refused;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
        || g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return platform::LoadFailure::Stopped;
    if (error->domain == G_RESOLVER_ERROR)
        return platform::LoadFailure::Unreachable;
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_HOST_NOT_FOUND:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_CONNECTION_CLOSED: // also a broken pipe
        case G_IO_ERROR_PROXY_FAILED:
            return platform::LoadFailure::Unreachable;
        default:
            break;
        }
    }
    return platform::LoadFailure::Refused;
}

} // namespace

GtkShellWindow::GtkShellWindow(GtkWindows& owner, platform::WindowSpec spec)
    : m_owner(owner)
    , m_label(spec.label)
    , m_spec(std::move(spec))
    , m_init_scripts(m_spec.init_scripts)
{
}

GtkShellWindow::~GtkShellWindow() = default;

Result<void> GtkShellWindow::on_main(std::function<Result<void>()> work)
{
    std::optional<Result<void>> result;
    auto ran = MainThread::call([&] {
        result.emplace(m_closed ? Result<void>(make_error(k_window_closed)) : work());
    });
    if (!ran.ok())
        return ran;
    return std::move(*result);
}

void GtkShellWindow::build()
{
    // A view made ahead of this window (see GtkWindows::prewarm) becomes its
    // view, with the content manager it was made with: the engine's slow
    // first start is then behind it, and no second page is made.
    auto prewarmed = m_owner.take_prewarmed();
    m_content_manager = prewarmed.view
        ? GObjectPtr<WebKitUserContentManager>::ref(webkit_web_view_get_user_content_manager(prewarmed.view.get()))
        : GObjectPtr<WebKitUserContentManager>::take(webkit_user_content_manager_new());
    m_gate_ready = prewarmed.gate_ready;
    invoke::register_handler(m_content_manager.get());
    m_connections.emplace_back(m_content_manager.get(),
        (std::string("script-message-with-reply-received::") + invoke::k_handler_name).c_str(),
        G_CALLBACK(on_script_message), this);
    install_scripts();

    // The window's container holds the view from here on.
    m_web_view = WEBKIT_WEB_VIEW(prewarmed.view
            ? GTK_WIDGET(prewarmed.view.get())
            : GTK_WIDGET(new_web_view(m_owner.web_context(), m_content_manager.get())));
    auto* settings = webkit_web_view_get_settings(m_web_view);
    // Without this WebKit drops window.open() silently instead of asking us.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(m_window, m_spec.title.c_str());
    auto sizes = platform::fit_window_sizes(m_spec.inner_size, m_spec.min_inner_size, work_area(m_window));
    if (sizes.size.width > 0 && sizes.size.height > 0)
        gtk_window_set_default_size(m_window, static_cast<int>(sizes.size.width), static_cast<int>(sizes.size.height));
    if (sizes.minimum.width > 0 && sizes.minimum.height > 0) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(sizes.minimum.width);
        hints.min_height = static_cast<int>(sizes.minimum.height);
        gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_web_view));

    m_connections.emplace_back(m_web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    m_connections.emplace_back(m_web_view, "create", G_CALLBACK(on_create), this);
    m_connections.emplace_back(m_web_view, "load-changed", G_CALLBACK(on_load_changed), this);
    m_connections.emplace_back(m_web_view, "print", G_CALLBACK(on_print_request), this);
    m_connections.emplace_back(m_web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    m_connections.emplace_back(m_web_view, "load-failed", G_CALLBACK(on_load_failed), this);
    m_connections.emplace_back(m_web_view, "user-message-received", G_CALLBACK(on_user_message), this);
    m_connections.emplace_back(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
    m_connections.emplace_back(m_window, "destroy", G_CALLBACK(on_destroy), this);

    // The frame gate learns the page's origin before the page's first request.
    m_origin = frames::window_origin(m_spec.own_origin).value_or("");
    m_page_id = webkit_web_view_get_page_id(m_web_view);
    if (!m_origin.empty())
        m_owner.set_page_origin(m_page_id, m_origin);

    if (!m_spec.url.empty())
        webkit_web_view_load_uri(m_web_view, m_spec.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(m_window));
}

void GtkShellWindow::install_scripts()
{
    auto* manager = m_content_manager.get();
    webkit_user_content_manager_remove_all_scripts(manager);
    auto add = [&](const std::string& source, const char* world) {
        auto script = world
            ? UserScriptPtr::take(webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr))
            : UserScriptPtr::take(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(manager, script.get());
    };
    add(invoke::relay_script(), invoke::k_world_name);
    add(invoke::page_script(), nullptr);
    for (const auto& script : m_init_scripts)
        add(script, nullptr);
}

void GtkShellWindow::on_destroyed()
{
    auto keep_alive = shared_from_this();
    m_closed = true;
    cancel_retry();
    m_connections.clear();
    if (!m_origin.empty())
        m_owner.set_page_origin(m_page_id, std::nullopt);
    m_window = nullptr;
    m_web_view = nullptr;
    m_content_manager.reset();
    m_owner.forget(this);
}

Result<std::string> GtkShellWindow::url()
{
    std::string current;
    RETURN_IF_ERROR(on_main([&]() -> Result<void> {
        const char* uri = webkit_web_view_get_uri(m_web_view);
        current = uri ? uri : "about:blank";
        return {};
    }));
    return current;
}

Result<void> GtkShellWindow::load_url(const std::string& url)
{
    return on_main([&]() -> Result<void> {
        webkit_web_view_load_uri(m_web_view, url.c_str());
        return {};
    });
}

Result<void> GtkShellWindow::eval(const std::string& script)
{
    return on_main([&]() -> Result<void> {
        webkit_web_view_evaluate_javascript(m_web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
        return {};
    });
}

Result<void> GtkShellWindow::print()
{
    return on_main([&]() -> Result<void> { return print_web_view(m_web_view, m_owner.print_settings()); });
}

Result<bool> GtkShellWindow::is_minimized()
{
    bool minimized = false;
    RETURN_IF_ERROR(on_main([&]() -> Result<void> {
        minimized = m_minimized;
        return {};
    }));
    return minimized;
}

Result<void> GtkShellWindow::unminimize()
{
    return on_main([&]() -> Result<void> {
        gtk_window_deiconify(m_window);
        return {};
    });
}

Result<void> GtkShellWindow::show()
{
    return on_main([&]() -> Result<void> {
        gtk_widget_show(GTK_WIDGET(m_window));
        return {};
    });
}

Result<void> GtkShellWindow::focus()
{
    return on_main([&]() -> Result<void> {
        gtk_window_present_with_time(m_window, GDK_CURRENT_TIME);
        return {};
    });
}

Result<void> GtkShellWindow::close()
{
    return on_main([&]() -> Result<void> {
        gtk_widget_destroy(GTK_WIDGET(m_window));
        return {};
    });
}

Result<void> GtkShellWindow::set_init_scripts(std::vector<std::string> scripts)
{
    return on_main([&]() -> Result<void> {
        m_init_scripts = std::move(scripts);
        install_scripts();
        return {};
    });
}

Result<std::string> GtkShellWindow::evaluate(const std::string& script, std::chrono::milliseconds timeout)
{
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<std::string>> result;
    };
    auto pending = std::make_shared<Pending>();
    auto settle = [](const std::shared_ptr<Pending>& state, Result<std::string> result) {
        std::lock_guard lock(state->mutex);
        if (!state->result)
            state->result.emplace(std::move(result));
        state->done.notify_all();
    };

    RETURN_IF_ERROR(on_main([&]() -> Result<void> {
        auto* holder = new std::shared_ptr<Pending>(pending);
        webkit_web_view_call_async_javascript_function(m_web_view, script.c_str(), static_cast<gssize>(script.size()),
            nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* async_result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Pending>> state(static_cast<std::shared_ptr<Pending>*>(data));
                GErrorHolder error;
                auto value = GObjectPtr<JSCValue>::take(
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async_result, error.out()));
                std::lock_guard lock((*state)->mutex);
                if (!value) {
                    (*state)->result.emplace(make_error(error.message()));
                } else if (jsc_value_is_undefined(value.get())) {
                    (*state)->result.emplace(std::string("null"));
                } else {
                    auto json = GCharPtr::take(jsc_value_to_json(value.get(), 0));
                    (*state)->result.emplace(json ? json.str() : std::string("null"));
                }
                (*state)->done.notify_all();
            },
            holder);
        return {};
    }));

    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, timeout, [&] { return pending->result.has_value(); })) {
        lock.unlock();
        settle(pending, make_error("timed out waiting for the script"));
        lock.lock();
    }
    return std::move(*pending->result);
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* self = self_of(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        return self->decide_navigation(decision,
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // The window itself is always refused; the handler decides what else happens.
        webkit_policy_decision_ignore(decision);
        guard_boundary("a new-window request", [&] {
            auto keep_alive = self->shared_from_this();
            if (auto handler = self->m_spec.on_new_window)
                handler(request_uri(action));
        });
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return self->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    default:
        return FALSE;
    }
}

gboolean GtkShellWindow::decide_navigation(WebKitPolicyDecision* decision, WebKitNavigationAction* action)
{
    auto answer = answer_for(decision);
    // A rule that fails refuses the navigation (the first answer counts).
    if (!guard_boundary("a navigation decision", [&] { decide_navigation(request_uri(action), request_method(action),
                                                          webkit_navigation_action_is_redirect(action), answer); }))
        answer(false);
    return TRUE;
}

void GtkShellWindow::decide_navigation(const std::string& url, const std::string& method, bool redirect,
    const platform::NavigationAnswer& answer)
{
    auto keep_alive = shared_from_this();
    // The window's own notice loads once, when the window put it up.
    if (m_notice_pending && url == platform::page_notice_url) {
        m_notice_pending = false;
        answer(true);
        return;
    }
    if (!redirect)
        m_last_requested = url;
    switch (frames::navigation_step(m_origin, {url, method, redirect}, m_gate_ready)) {
    case frames::NavigationStep::LetThroughToGate:
        answer(true);
        return;
    case frames::NavigationStep::RefuseRedirect:
        if (m_refused_redirects.size() >= refused_redirects_kept)
            m_refused_redirects.erase(m_refused_redirects.begin());
        m_refused_redirects.push_back(url);
        log::debug(log_target, "refused a redirect to another origin ({})", url::origin_of(url));
        answer(false);
        return;
    case frames::NavigationStep::RefuseUnsent:
        log::info(log_target, "refused a form sent to another origin ({})", url::origin_of(url));
        answer(false);
        return;
    case frames::NavigationStep::AskHandler:
        break;
    }
    if (!m_gate_ready && !m_warned_without_gate
        && frames::navigation_step(m_origin, {url, method, redirect}, true) == frames::NavigationStep::LetThroughToGate) {
        m_warned_without_gate = true;
        log::warn(log_target, "the frame gate did not start for window {}; frames of other origins go to its navigation handler",
            m_label);
    }
    ask_handler(url, answer);
}

void GtkShellWindow::ask_handler(const std::string& url, platform::NavigationAnswer answer)
{
    if (auto later = m_spec.on_navigation_later) {
        later(url, std::move(answer));
        return;
    }
    auto handler = m_spec.on_navigation;
    answer(!handler || handler(url));
}

gboolean GtkShellWindow::decide_response(WebKitResponsePolicyDecision* decision)
{
    bool top_frame = webkit_response_policy_decision_is_main_frame_main_resource(decision);
    std::string url;
    // A rule that fails refuses the response.
    auto step = guard_boundary_or("a response decision", frames::ResponseStep::RefuseOtherOrigin, [&] {
        auto* request = webkit_response_policy_decision_get_request(decision);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        url = uri ? uri : "";
        return frames::response_step(m_origin, url);
    });
    switch (step) {
    case frames::ResponseStep::RefuseHeld:
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        if (top_frame) {
            guard_boundary("a held navigation", [&] {
                if (auto target = frames::held_target(url))
                    top_navigation_elsewhere(*target);
            });
        }
        return TRUE;
    case frames::ResponseStep::RefuseOtherOrigin:
        // The gate stops these before they are sent; this is the window's own
        // check should a request have gone out all the same.
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        guard_boundary("a response of another origin", [&] {
            if (top_frame)
                top_navigation_elsewhere(url);
            else
                log_dropped_frame(url);
        });
        return TRUE;
    case frames::ResponseStep::Usual:
        break;
    }
    if (!is_download(decision))
        return FALSE;
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    guard_boundary("a download", [] { drop_download("a response the window does not show"); });
    return TRUE;
}

void GtkShellWindow::top_navigation_elsewhere(const std::string& url)
{
    auto keep_alive = shared_from_this();
    ask_handler(url, [](bool) {});
}

gboolean GtkShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data)
{
    auto* self = self_of(data);
    // True keeps the engine's own (English) error page off the window; a
    // load stopped on purpose gets none, and others may hear of it too.
    return guard_boundary_or("a failed load", gboolean(FALSE), [&] {
        auto keep_alive = self->shared_from_this();
        std::string url = failing_uri ? failing_uri : "";
        auto refused = std::find(self->m_refused_redirects.begin(), self->m_refused_redirects.end(), url);
        if (refused != self->m_refused_redirects.end()) {
            // Only the top frame's load fails on the view: the redirect was its.
            self->m_refused_redirects.erase(refused);
            self->top_navigation_elsewhere(url);
            return gboolean(FALSE);
        }
        if (error)
            log::debug(log_target, "a load of window {} failed ({} {})", self->m_label, g_quark_to_string(error->domain), error->code);
        return gboolean(self->page_not_loaded(load_failure_of(error), url));
    });
}

bool GtkShellWindow::page_not_loaded(platform::LoadFailure failure, const std::string& failing_url)
{
    if (failing_url == platform::page_notice_url)
        return false;
    auto now = std::chrono::steady_clock::now();
    auto step = m_load_retries.failed(failure, now);
    if (!step.notice)
        return false;
    // The page as asked for: after a redirect the failing address is the
    // redirect's target, which is not the page to load again.
    std::string page = m_loading_page.empty() ? failing_url : m_loading_page;
    if (step.retry_at) {
        // One line per spell: a window that keeps trying for hours must not
        // fill the log.
        if (m_load_retries.unreachable_in_a_row() == 1)
            log::warn(log_target, "the page of window {} did not load: its server cannot be reached; trying again by itself", m_label);
        plan_retry(*step.retry_at - now);
    } else {
        cancel_retry();
        log::warn(log_target, "the page of window {} did not load; the window shows its notice", m_label);
    }
    show_notice(*step.notice, page);
    return true;
}

void GtkShellWindow::plan_retry(std::chrono::steady_clock::duration wait)
{
    cancel_retry();
    auto milliseconds = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    m_retry_source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(milliseconds), on_retry_due,
        new std::weak_ptr<GtkShellWindow>(weak_from_this()),
        [](gpointer weak_self) { delete static_cast<std::weak_ptr<GtkShellWindow>*>(weak_self); });
}

void GtkShellWindow::cancel_retry()
{
    if (m_retry_source != 0)
        g_source_remove(std::exchange(m_retry_source, 0));
}

gboolean GtkShellWindow::on_retry_due(gpointer weak_self)
{
    guard_boundary("a planned reload", [&] {
        auto self = static_cast<std::weak_ptr<GtkShellWindow>*>(weak_self)->lock();
        if (!self || self->m_closed)
            return;
        self->m_retry_source = 0;
        auto now = std::chrono::steady_clock::now();
        if (!self->m_load_retries.take_due_retry(now)) {
            if (auto planned = self->m_load_retries.planned_retry())
                self->plan_retry(*planned - now);
            return;
        }
        const char* uri = webkit_web_view_get_uri(self->m_web_view);
        if (!uri || uri != platform::page_notice_url || self->m_given_up_page.empty())
            return;
        log::debug(log_target, "loading the page of window {} again by itself", self->m_label);
        webkit_web_view_load_uri(self->m_web_view, self->m_given_up_page.c_str());
    });
    return G_SOURCE_REMOVE;
}

gboolean GtkShellWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data)
{
    auto* self = self_of(data);
    std::string_view name = webkit_user_message_get_name(message);
    if (name == frames::gate_ready_message) {
        self->m_gate_ready = true;
        return TRUE;
    }
    // The gate's reports carry one string; anything else is passed over.
    auto report = [message](const char* what, void (*log_it)(std::string_view)) {
        guard_boundary(what, [&] {
            auto* parameters = webkit_user_message_get_parameters(message);
            if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
                log_it(g_variant_get_string(parameters, nullptr));
        });
        return TRUE;
    };
    if (name == frames::frame_dropped_message)
        return report("a dropped frame", log_dropped_frame);
    if (name == frames::local_refused_message)
        return report("a refused local request", log_refused_local);
    return FALSE;
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    guard_boundary("the end of a web process", [&] {
        auto* self = self_of(data);
        auto keep_alive = self->shared_from_this();
        const char* uri = webkit_web_view_get_uri(view);
        std::string page = uri ? uri : "";
        // The notice's own process ending leaves the page it stands for as it was.
        if (page == platform::page_notice_url)
            page = self->m_given_up_page;
        // A page that ends its web process each time it loads would otherwise
        // be reloaded without end; once the reloads are used up the window
        // says so rather than stay blank.
        if (page.empty() || !self->m_crash_reloads.decide(std::chrono::steady_clock::now())) {
            log::warn(log_target, "the web process of window {} {}; its page is not reloaded again within a minute", self->m_label,
                termination_text(reason));
            self->show_notice(platform::NoticeReason::WebProcessEnded, page);
            return;
        }
        log::warn(log_target, "the web process of window {} {}; reloading its page", self->m_label, termination_text(reason));
        // Loaded anew rather than reloaded, so a page that was the answer to a
        // form is not sent again.
        webkit_web_view_load_uri(view, page.c_str());
    });
}

void GtkShellWindow::show_notice(platform::NoticeReason reason, const std::string& page)
{
    m_given_up_page = page;
    m_notice_pending = true;
    auto notice = platform::page_notice(reason, page);
    webkit_web_view_load_html(m_web_view, notice.c_str(), std::string(platform::page_notice_url).c_str());
}

Result<void> GtkShellWindow::bring_back_page()
{
    return on_main([&]() -> Result<void> {
        const char* uri = webkit_web_view_get_uri(m_web_view);
        if (!uri || uri != platform::page_notice_url || m_given_up_page.empty())
            return {};
        log::info(log_target, "loading the page of window {} again", m_label);
        webkit_web_view_load_uri(m_web_view, m_given_up_page.c_str());
        return {};
    });
}

void GtkShellWindow::note_load(WebKitLoadEvent event)
{
    const char* uri = webkit_web_view_get_uri(m_web_view);
    std::string current = uri ? uri : "";
    if (current == platform::page_notice_url)
        return;
    if (event == WEBKIT_LOAD_STARTED) {
        // The view still names the page it shows when a page starts a
        // navigation; the navigation asked for last is the one starting.
        m_loading_page = m_last_requested.empty() ? std::move(current) : m_last_requested;
        return;
    }
    cancel_retry();
    if (m_load_retries.loaded())
        log::info(log_target, "the page of window {} loaded again", m_label);
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    auto* self = self_of(data);
    guard_boundary("a new-window request", [&] {
        auto keep_alive = self->shared_from_this();
        if (auto handler = self->m_spec.on_new_window)
            handler(request_uri(action));
    });
    return nullptr;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* self = self_of(data);
    if (event == WEBKIT_LOAD_FINISHED)
        self->m_refused_redirects.clear();
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)
        guard_boundary("a page-load event", [&] { self->note_load(event); });
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED)
        return;
    guard_boundary("a page-load event", [&] {
        auto keep_alive = self->shared_from_this();
        auto handler = self->m_spec.on_page_load;
        if (!handler)
            return;
        const char* uri = webkit_web_view_get_uri(view);
        platform::PageLoadEvent load{event == WEBKIT_LOAD_STARTED ? platform::PageLoadKind::Started : platform::PageLoadKind::Finished,
            uri ? uri : ""};
        handler(*self, load);
    });
}

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* self = self_of(data);
    guard_boundary("a page call", [&] { invoke::handle_message(self->m_owner.page_calls(), self->shared_from_this(), message, reply); });
    return TRUE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    self_of(data)->m_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data)
{
    guard_boundary("a window's destruction", [&] { self_of(data)->on_destroyed(); });
}

gboolean GtkShellWindow::on_print_request(WebKitWebView* view, WebKitPrintOperation* operation, gpointer data)
{
    // The page's own print request takes the same road as print_page.
    guard_boundary("a page's print request", [&] { (void)print_web_view(view, self_of(data)->m_owner.print_settings(), operation); });
    return TRUE;
}

GtkWindows::GtkWindows(std::function<void()> on_last_window_closed)
    : m_on_last_window_closed(std::move(on_last_window_closed))
{
}

void GtkWindows::set_data_folders(std::filesystem::path data_dir, std::filesystem::path cache_dir)
{
    m_data_dir = std::move(data_dir);
    m_cache_dir = std::move(cache_dir);
}

void GtkWindows::set_web_extensions_dir(std::filesystem::path dir) { m_web_extensions_dir = std::move(dir); }

void GtkWindows::set_page_origin(guint64 page_id, std::optional<std::string> origin)
{
    if (origin)
        m_page_origins[page_id] = std::move(*origin);
    else
        m_page_origins.erase(page_id);
    // Web processes already running hear of it before the page's first
    // request, which the same connection carries after this message.
    if (m_context) {
        webkit_web_context_send_message_to_all_extensions(m_context.get(),
            webkit_user_message_new(std::string(platform::frames::origins_message).c_str(), page_origins_record()));
    }
}

GVariant* GtkWindows::page_origins_record() const
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ts}"));
    for (const auto& [page, origin] : m_page_origins)
        g_variant_builder_add(&builder, "{ts}", page, origin.c_str());
    return g_variant_builder_end(&builder);
}

void GtkWindows::on_initialize_web_extensions(WebKitWebContext* context, gpointer data)
{
    guard_boundary("a web process start", [&] {
        auto* self = static_cast<GtkWindows*>(data);
        webkit_web_context_set_web_extensions_initialization_user_data(context, self->page_origins_record());
    });
}

WebKitWebContext* GtkWindows::web_context()
{
    if (!m_context) {
        if (m_data_dir.empty()) {
            m_context = GObjectPtr<WebKitWebContext>::ref(webkit_web_context_get_default());
        } else {
            auto manager = GObjectPtr<WebKitWebsiteDataManager>::take(webkit_website_data_manager_new(
                "base-data-directory", m_data_dir.c_str(), "base-cache-directory", m_cache_dir.c_str(), nullptr));
            m_context = GObjectPtr<WebKitWebContext>::take(webkit_web_context_new_with_website_data_manager(manager.get()));
        }
        m_download_started = SignalConnection(m_context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
        // Every web process of the windows loads the frame gate and learns
        // at its start which page belongs to which origin.
        if (!m_web_extensions_dir.empty())
            webkit_web_context_set_web_extensions_directory(m_context.get(), m_web_extensions_dir.c_str());
        m_initialize_web_extensions = SignalConnection(m_context.get(), "initialize-web-extensions",
            G_CALLBACK(on_initialize_web_extensions), this);
        webkit_web_context_register_uri_scheme(m_context.get(), std::string(platform::frames::held_scheme).c_str(),
            answer_held_navigation, nullptr, nullptr);
    }
    return m_context.get();
}

Result<std::shared_ptr<platform::Window>> GtkWindows::open(platform::WindowSpec spec)
{
    return MainThread::call_for<std::shared_ptr<platform::Window>>([&]() -> Result<std::shared_ptr<platform::Window>> {
        // A task still running at shutdown must not bring up a window (and a
        // fresh web context) that nothing would tear down.
        if (m_shut_down)
            return make_error("the shell is shutting down");
        if (find(spec.label))
            return make_error("a window labelled " + spec.label + " already exists");
        auto window = std::make_shared<GtkShellWindow>(*this, std::move(spec));
        {
            std::lock_guard lock(m_mutex);
            m_windows.push_back(window);
        }
        window->build();
        return std::shared_ptr<platform::Window>(window);
    });
}

std::shared_ptr<platform::Window> GtkWindows::find(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    for (auto& window : m_windows) {
        if (window->label() == label)
            return window;
    }
    return nullptr;
}

std::vector<std::shared_ptr<platform::Window>> GtkWindows::all()
{
    std::lock_guard lock(m_mutex);
    return {m_windows.begin(), m_windows.end()};
}

void GtkWindows::prewarm()
{
    (void)MainThread::call([this] {
        if (m_shut_down || m_prewarmed || !all().empty())
            return;
        // Never shown and never loaded: the next window's own view, made
        // now because the engine's first view is its slow start. It loads
        // nothing, so no page event can reach it before a window takes it
        // over; only its frame gate may report ready, which is kept for the
        // window.
        auto manager = GObjectPtr<WebKitUserContentManager>::take(webkit_user_content_manager_new());
        m_prewarmed = GObjectPtr<WebKitWebView>::ref_sink(new_web_view(web_context(), manager.get()));
        m_prewarmed_gate_ready = false;
        m_prewarmed_messages = SignalConnection(m_prewarmed.get(), "user-message-received", G_CALLBACK(on_prewarmed_message), this);
    });
}

gboolean GtkWindows::on_prewarmed_message(WebKitWebView*, WebKitUserMessage* message, gpointer data)
{
    return guard_boundary_or("a prewarmed view's message", gboolean(FALSE), [&] {
        if (platform::frames::gate_ready_message != webkit_user_message_get_name(message))
            return gboolean(FALSE);
        static_cast<GtkWindows*>(data)->m_prewarmed_gate_ready = true;
        return gboolean(TRUE);
    });
}

GtkWindows::PrewarmedView GtkWindows::take_prewarmed()
{
    m_prewarmed_messages = SignalConnection();
    return {std::move(m_prewarmed), std::exchange(m_prewarmed_gate_ready, false)};
}

void GtkWindows::forget(GtkShellWindow* window)
{
    bool last = false;
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_windows, [&](const auto& entry) { return entry.get() == window; });
        last = m_windows.empty();
    }
    if (last && m_on_last_window_closed)
        m_on_last_window_closed();
}

void GtkWindows::destroy_all()
{
    m_shut_down = true;
    m_on_last_window_closed = nullptr;
    for (auto& window : all()) {
        if (auto* gtk_window = as_gtk_window(*window); gtk_window && !gtk_window->is_closed())
            (void)window->close();
    }
    m_prewarmed_messages = SignalConnection();
    m_prewarmed.reset();
    m_context.reset();
}

void GtkWindows::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    // Refuses a destination as well, should the engine ask for one before
    // the cancel has taken hold.
    g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* started, char*, gpointer) -> gboolean {
        webkit_download_cancel(started);
        return TRUE;
    }), nullptr);
    webkit_download_cancel(download);
    guard_boundary("a download", [] { drop_download("a download the page started"); });
}

GtkShellWindow* as_gtk_window(platform::Window& window) { return dynamic_cast<GtkShellWindow*>(&window); }

GtkWindows* as_gtk_windows(platform::Windows& windows) { return dynamic_cast<GtkWindows*>(&windows); }

} // namespace tovek::gtk
