// Peak memory of a 50 MB open_pdf: the shell against a minimal WebKitGTK
// program whose page hands the same payload to native code that decodes it
// and writes it. Each side runs in fresh processes; a run reports the resting
// and peak resident memory of its UI process and of its web process.
#include "desktop_bench.h"

#include "bridge/file_commands.h"
#include "common/posix_io.h"
#include "common/config.h"
#include "platform/gtk/gobject_ptr.h"
#include "session/session.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace tovek::bench {
namespace {

constexpr int k_runs = 3;

// 16,666,667 quartets: 66,666,668 characters of base64 that decode to 50 MB.
const char* const k_make_payload = R"(
    window.__payload = 'QUJD'.repeat(16666667);
    // One flat string before anything is measured.
    return window.__payload.indexOf('!') === -1 && window.__payload.length;)";

struct Resident {
    long rest_kb = 0;
    long peak_kb = 0;
};

// VmRSS and VmHWM of `pid` in kB; zeros when it cannot be read.
Resident read_resident(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Resident resident;
    std::string key;
    long value = 0;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> value))
            continue;
        if (key == "VmRSS:")
            resident.rest_kb = value;
        else if (key == "VmHWM:")
            resident.peak_kb = value;
    }
    return resident;
}

// Starts the peak of `pid` afresh at its current size, so the peak read later
// is the call's and not the start-up's.
void reset_peak(pid_t pid)
{
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
}

// The web content processes started under `root` (directly or through a
// sandbox launcher).
std::vector<pid_t> web_processes(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size())
            continue;
        name[pid] = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, comm] : name) {
        if (!comm.starts_with("WebKitWebProces"))
            continue;
        for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// Runs one measured call: `evaluate` runs an async function body in the page
// and gives its JSON value. Prints "MEMORY <ui rest> <ui peak> <web rest> <web peak> <answer>".
int measure_call(const std::function<Result<std::string>(const std::string&)>& evaluate, const std::string& call)
{
    auto made = evaluate(k_make_payload);
    if (!made.ok() || *made != "66666668") {
        std::printf("FAILED the payload was not made: %s\n", desktop::text_of(made).c_str());
        return 1;
    }
    pid_t self = ::getpid();
    auto webs = web_processes(self);
    reset_peak(self);
    for (pid_t web : webs)
        reset_peak(web);
    Resident ui = read_resident(self), web;
    for (pid_t pid : webs) {
        auto one = read_resident(pid);
        web.rest_kb += one.rest_kb;
    }

    auto answer = evaluate(call);

    ui.peak_kb = read_resident(self).peak_kb;
    for (pid_t pid : webs)
        web.peak_kb += read_resident(pid).peak_kb;
    std::printf("MEMORY %ld %ld %ld %ld %zu %s\n", ui.rest_kb, ui.peak_kb, web.rest_kb, web.peak_kb, webs.size(),
        desktop::text_of(answer).c_str());
    std::fflush(stdout);
    return answer.ok() ? 0 : 1;
}

// The floor's native side: reads the page's string, decodes it and writes
// the file, as open_pdf does before it hands the file to the viewer.
gboolean write_pdf(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    const auto& path = *static_cast<std::filesystem::path*>(data);
    auto value = gtk::GObjectPtr<JSCValue>::take(jsc_value_object_get_property(message, "data"));
    auto text = gtk::GCharPtr::take(jsc_value_to_string(value.get()));
    auto bytes = bridge::decode_file_data(text ? std::string_view(text.get()) : std::string_view());
    text = gtk::GCharPtr::take(nullptr);
    if (!bytes.ok() || !write_whole_file(path, *bytes, FollowLinks::No).ok()) {
        webkit_script_message_reply_return_error_message(reply, "not written");
        return TRUE;
    }
    auto answer = gtk::GObjectPtr<JSCValue>::take(jsc_value_new_string(jsc_value_get_context(message), R"({"opened":true})"));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

// Runs `body` in the page and waits for its value on this (the event-loop) thread.
Result<std::string> run_in_page(WebKitWebView* view, const std::string& body)
{
    struct Pending {
        bool done = false;
        Result<std::string> value = make_error("no answer");
    } pending;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            auto& pending = *static_cast<Pending*>(data);
            guard_boundary("bench script answer", [&] {
                gtk::GErrorHolder error;
                auto value = gtk::GObjectPtr<JSCValue>::take(
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
                if (value)
                    pending.value = gtk::GCharPtr::take(jsc_value_to_json(value.get(), 0)).str();
                else
                    pending.value = make_error(error.message());
            });
            pending.done = true;
        },
        &pending);
    while (!pending.done)
        g_main_context_iteration(nullptr, TRUE);
    return std::move(pending.value);
}

// Runs `command` and gives its MEMORY figures (ui rest, ui peak, web rest, web peak), or none.
std::optional<std::array<double, 4>> run_measured(const std::string& command)
{
    auto output = desktop::command_output(command);
    auto at = output.find("MEMORY ");
    if (at == std::string::npos) {
        std::printf("  %s: %s\n", command.c_str(), output.substr(0, 300).c_str());
        return std::nullopt;
    }
    std::istringstream fields(output.substr(at + 7));
    std::array<double, 4> figures{};
    std::size_t webs = 0;
    std::string answer;
    fields >> figures[0] >> figures[1] >> figures[2] >> figures[3] >> webs >> answer;
    if (webs == 0 || answer.find("opened") == std::string::npos) {
        std::printf("  %s: %s\n", command.c_str(), output.substr(at, 300).c_str());
        return std::nullopt;
    }
    return figures;
}

// A viewer that opens nothing, as the default for PDF files in the
// throwaway session, so open_pdf's last step succeeds without a window.
void register_silent_pdf_viewer()
{
    std::filesystem::path data = std::getenv("XDG_DATA_HOME");
    std::filesystem::path config_home = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config_home);
    std::ofstream(data / "applications" / "tovek-bench-viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Bench viewer\nNoDisplay=true\nExec=true %f\nMimeType=application/pdf;\n";
    std::ofstream(config_home / "mimeapps.list", std::ios::app) << "[Default Applications]\napplication/pdf=tovek-bench-viewer.desktop\n";
}

} // namespace

int run_pdf_floor(const std::string& url)
{
    gtk_init(nullptr, nullptr);
    auto folder = std::filesystem::temp_directory_path() / "tovek-bench-floor";
    std::filesystem::create_directories(folder);
    auto path = folder / "bench.pdf";

    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    auto* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "benchPdf", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::benchPdf", G_CALLBACK(guarded_handler<write_pdf>), &path);
    auto* view = webkit_web_view_new_with_user_content_manager(manager);
    g_object_unref(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
        if (event == WEBKIT_LOAD_FINISHED)
            *static_cast<bool*>(data) = true;
    }), &loaded);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    while (!loaded)
        g_main_context_iteration(nullptr, TRUE);

    int code = measure_call([view](const std::string& body) { return run_in_page(WEBKIT_WEB_VIEW(view), body); },
        "return await window.webkit.messageHandlers.benchPdf.postMessage({ name: 'bench.pdf', data: window.__payload });");
    std::filesystem::remove(path);
    std::_Exit(code);
}

int run_pdf_shell(const std::string& origin)
{
    ShellConfig changed = build_time_config();
    changed.cloud_origin = origin;
    desktop::Backend backend(shell_callbacks(origin, std::make_shared<session::SessionState>(nullptr)), changed);
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = origin + "/";
    auto window = backend.open(spec);
    if (!window) {
        std::printf("FAILED the window did not load\n");
        std::_Exit(1);
    }
    int code = measure_call([&](const std::string& body) { return window->evaluate(body, std::chrono::seconds(120)); },
        "return await window.__TOVEK_INVOKE__('open_pdf', { name: 'bench.pdf', data: window.__payload });");
    std::filesystem::remove(bridge::preview_dir(backend.app()) / "bench.pdf");
    std::_Exit(code);
}

void peak_memory(const std::string& self, desktop::PageServer& server)
{
    register_silent_pdf_viewer();
    std::vector<double> floor_total, shell_total, floor_ui, shell_ui, floor_web, shell_web;
    for (int run = 0; run < k_runs; ++run) {
        auto floor = run_measured(self + " --pdf-floor '" + server.origin() + "/' 2>/dev/null");
        auto shell = run_measured(self + " --pdf-shell '" + server.origin() + "' 2>/dev/null");
        if (!floor || !shell) {
            std::printf("open_pdf of 50 MB: a run failed\n");
            return;
        }
        floor_total.push_back(((*floor)[1] + (*floor)[3]) / 1024);
        shell_total.push_back(((*shell)[1] + (*shell)[3]) / 1024);
        floor_ui.push_back(((*floor)[1] - (*floor)[0]) / 1024);
        shell_ui.push_back(((*shell)[1] - (*shell)[0]) / 1024);
        floor_web.push_back(((*floor)[3] - (*floor)[2]) / 1024);
        shell_web.push_back(((*shell)[3] - (*shell)[2]) / 1024);
    }
    double f = median(floor_total), s = median(shell_total);
    std::printf("open_pdf of 50 MB, peak memory of UI + web process: shell %.0f MiB, minimal WebKitGTK program %.0f MiB, "
                "ratio %.2f (target <= 1.10)\n", s, f, s / f);
    std::printf("  growth during the call: UI process shell %.0f MiB, floor %.0f MiB; web process shell %.0f MiB, floor %.0f MiB\n",
        median(shell_ui), median(floor_ui), median(shell_web), median(floor_web));
}

} // namespace tovek::bench
