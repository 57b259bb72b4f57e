// Speed and memory of the real desktop next to floors that do the same work
// with nothing but WebKitGTK, measured in one run under the same conditions.
// Prints figures and ratios; never fails on them. Run it inside a desktop
// session, from an optimised build:
//
//   cmake --build --preset release --target tovek_desktop_bench
//   tests/desktop/desktop-session build/release/bench/tovek_desktop_bench
//
// 1. Cold start to the first page loaded, each start a fresh process,
//    alternated with its floor:
//    - signed out: the real shell on the login page against a bare GtkWindow +
//      WebKitWebView loading the same page, a program of its own
//      (bare_window.cpp) that links GTK and WebKitGTK only;
//    - signed in on the cloud stand-in: the real shell (device token from the
//      keyring, exchange, new token stored, main window with the session)
//      against a bare program doing the same keyring read, exchange, store and
//      session script before loading the same page.
// 2. get_session with a session, 10,000 calls back to back and 100 in flight,
//    against a bare handler in the same page that parses the call and
//    answers the same session as JSON (desktop_bench_calls.cpp).
// 3. save_file of 10 MB against a bare handler in the same page that decodes,
//    writes, syncs and renames the same payload (desktop_bench_calls.cpp).
// 4. The offline start of a company of 100,000 documents against the
//    signed-out start, each start a fresh process, alternated: time to the
//    window's first page, and to the first rows of the offline screen's
//    list (desktop_bench_offline.cpp).
// 5. Peak memory of a 50 MB open_pdf against a minimal WebKitGTK program whose
//    page hands the same payload to native code that decodes and writes it
//    (desktop_bench_memory.cpp).
#include "desktop_bench.h"
#include "loaded_report.h"

#include "common/config.h"
#include "main/dispatcher.h"
#include "main/permissions.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/secret_keychain.h"
#include "prefs/prefs.h"
#include "session/device_token_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace tovek::bench {

const char* const k_page = "<!doctype html><meta charset=utf-8><title>Tovek</title><h1>Tovek</h1><p>Meranie rýchlosti.</p>";

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double elapsed_ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

std::string sibling_program(const std::string& self, const char* name)
{
    return (std::filesystem::path(self).parent_path() / name).string();
}

platform::ToolkitCallbacks shell_callbacks(const std::string& origin, std::shared_ptr<session::SessionState> session)
{
    platform::ToolkitCallbacks callbacks;
    callbacks.initialise = [origin, session](platform::App& app) {
        app.manage(session);
        app.manage(std::make_shared<prefs::PrefsState>());
        shell::register_permission_set(app, *shell::build_permission_set(origin));
    };
    callbacks.on_page_call = [](platform::App& app, platform::PageCall call) { shell::handle_page_call(app, std::move(call)); };
    return callbacks;
}

std::string issue_device_token(const std::string& origin)
{
    httplib::Client admin(origin);
    auto issued = admin.Post("/__admin/device-token", R"({"email":"uctovnik@example.sk"})", "application/json");
    auto device = issued && issued->status == 200 ? nlohmann::json::parse(issued->body, nullptr, false) : nlohmann::json();
    if (!device.is_object() || !device.contains("deviceToken") || !device["deviceToken"].is_string())
        return {};
    return device["deviceToken"].get<std::string>();
}

// The stand-in's answer to a device-token exchange, or null.
nlohmann::json exchange_device_token(const std::string& origin, const std::string& device_token)
{
    httplib::Client client(origin);
    auto answer = client.Post("/api/auth/device/token", nlohmann::json{{"deviceToken", device_token}}.dump(), "application/json");
    if (!answer || answer->status != 200)
        return nullptr;
    auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json(nullptr);
}


namespace {

// The signed-in floor tells the parent which page it ended on, then ends at once.
void report_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept
{
    if (print_loaded(view, event))
        std::_Exit(0);
}

// A window with a web view and nothing else, on `url`, with `script` (when
// not empty) run at the start of every page.
int run_bare_window(const std::string& url, const std::string& script)
{
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    auto* manager = webkit_user_content_manager_new();
    if (!script.empty()) {
        auto user_script = gtk::UserScriptPtr::take(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(manager, user_script.get());
    }
    auto* view = webkit_web_view_new_with_user_content_manager(manager);
    g_object_unref(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(report_loaded), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}

// The keyring item where the shell keeps its device token.
struct DeviceTokenItem {
    gtk::SecretKeychain keychain{build_time_config().bundle_id + ".Password"};
    session::KeychainEntry entry = session::device_token_entry(build_time_config().bundle_id).value();

    std::optional<std::string> get()
    {
        auto stored = keychain.get(entry.service, entry.account);
        return stored.ok() ? *stored : std::nullopt;
    }
    bool set(const std::string& token) { return keychain.set(entry.service, entry.account, token).ok(); }
};

// --bare-signed-in ORIGIN: the floor of the signed-in start. It does what any
// program keeping a device sign-in must: read the device token from the
// keyring, exchange it, store the new one, and hand the session to the page.
int run_bare_signed_in(const std::string& origin)
{
    gtk_init(nullptr, nullptr);
    DeviceTokenItem item;
    auto stored = item.get();
    if (!stored) {
        std::printf("NO TOKEN\n");
        return 1;
    }
    auto answer = exchange_device_token(origin, *stored);
    if (!answer.is_object() || !answer.contains("deviceToken") || !item.set(answer["deviceToken"].get<std::string>())) {
        std::printf("EXCHANGE FAILED\n");
        return 1;
    }
    nlohmann::json session = {
        {"token", answer["accessToken"]}, {"user", answer["user"]}, {"companyId", nullptr}, {"expiresAt", answer["expiresAt"]}};
    return run_bare_window(origin + "/", "window.__tovek = Object.freeze({ session: " + session.dump() + " });");
}

// Milliseconds from starting `command` until it reports `url` loaded; -1 when
// it ended without, or on another page.
double time_to_loaded(const std::string& command, const std::string& url)
{
    auto started = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char line[4096] = {};
    std::string loaded;
    while (loaded.empty() && std::fgets(line, sizeof(line), pipe)) {
        if (std::string_view(line).starts_with("LOADED "))
            loaded = line;
    }
    double elapsed = elapsed_ms(started);
    ::pclose(pipe);
    return loaded == "LOADED " + url + "\n" ? elapsed : -1;
}

void cold_start(const char* road, const std::string& bare_command, const std::string& shell_command, const std::string& url)
{
    time_to_loaded(bare_command, url); // warms the disk cache for both
    std::vector<double> bare, shell;
    // The two take turns at going first: a start right after another one
    // shares the machine with that one's processes as they end.
    for (int round = 0; round < 9; ++round) {
        if (round % 2 == 0) {
            bare.push_back(time_to_loaded(bare_command, url));
            shell.push_back(time_to_loaded(shell_command, url));
        } else {
            shell.push_back(time_to_loaded(shell_command, url));
            bare.push_back(time_to_loaded(bare_command, url));
        }
    }
    if (std::ranges::find(bare, -1.0) != bare.end() || std::ranges::find(shell, -1.0) != shell.end()) {
        std::printf("cold start %s: a start did not reach %s\n", road, url.c_str());
        return;
    }
    // Each round's two starts ran one right after the other: their ratio
    // is taken per round, and the median of those is reported.
    std::vector<double> ratios;
    for (std::size_t round = 0; round < bare.size(); ++round)
        ratios.push_back(shell[round] / bare[round]);
    std::printf("cold start %s to first page: shell %.1f ms, bare WebKitGTK program %.1f ms, ratio %.2f (target <= 1.10; "
                "median of the rounds' ratios)\n",
        road, median(shell), median(bare), median(ratios));
}

// Whether the bench runs in a throwaway desktop session, where it may store
// a device token and register a PDF viewer without touching the user's own.
bool in_desktop_session()
{
    const char* inner = std::getenv("TOVEK_DESKTOP_SESSION");
    return inner && std::string_view(inner) == "inner";
}

void signed_in_cold_start(const std::string& self)
{
    desktop::CloudStandIn cloud;
    auto device_token = issue_device_token(cloud.origin());
    DeviceTokenItem item;
    if (device_token.empty() || !item.set(device_token)) {
        std::printf("cold start signed in: the stand-in's device token could not be stored\n");
        return;
    }
    cold_start("signed in", self + " --bare-signed-in '" + cloud.origin() + "'",
        sibling_program(self, "tovek_bench_shell") + " '" + cloud.origin() + "' 2>/dev/null", cloud.origin() + "/");
}

} // namespace
} // namespace tovek::bench

int main(int argc, char** argv)
{
    using namespace tovek::bench;
    if (argc == 5 && std::string_view(argv[1]) == "--leave-offline")
        return run_leave_offline(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 3) {
        std::string mode = argv[1];
        if (mode == "--bare-signed-in")
            return run_bare_signed_in(argv[2]);
        if (mode == "--pdf-floor")
            return run_pdf_floor(argv[2]);
        if (mode == "--pdf-shell")
            return run_pdf_shell(argv[2]);
    }

    // Parts to run, by name; all of them when none is named.
    std::set<std::string> parts(argv + 1, argv + argc);
    for (const auto& part : parts) {
        if (part != "start" && part != "offline" && part != "calls" && part != "memory") {
            std::fprintf(stderr, "usage: %s [start] [offline] [calls] [memory]\n", argv[0]);
            return 2;
        }
    }
    auto wanted = [&](const char* part) { return parts.empty() || parts.contains(part); };

    tovek::desktop::PageServer server;
    server.page("/", k_page);
    server.page("/login", k_page);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::printf("(figures from a shared machine vary from run to run; compare the ratios of one run)\n");
    if (wanted("start")) {
        // Both sides are programs of their own, each loading only the
        // libraries it links: the floor GTK and WebKitGTK, the shell what
        // tovek-shell links.
        cold_start("signed out", sibling_program(self, "tovek_bare_window") + " '" + server.origin() + "/login?shell=1'",
            sibling_program(self, "tovek_bench_shell") + " '" + server.origin() + "' 2>/dev/null", server.origin() + "/login?shell=1");
    }
    if (!in_desktop_session()) {
        std::printf("the signed-in start, the calls and open_pdf need a throwaway desktop session: "
                    "run this inside tests/desktop/desktop-session\n");
        return 0;
    }
    if (wanted("start"))
        signed_in_cold_start(self);
    if (wanted("offline"))
        offline_start(self, server);
    if (wanted("calls")) {
        tovek::desktop::CloudStandIn cloud;
        page_calls(cloud);
    }
    if (wanted("memory"))
        peak_memory(self, server);
    return 0;
}
