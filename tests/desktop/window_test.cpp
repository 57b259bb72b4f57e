// What the web view reports and what the window does, on the real backend.
#include "harness.h"

#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_print.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/single_instance.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;

struct Recorded {
    std::mutex mutex;
    std::vector<std::string> navigations, new_windows, loads;

    std::vector<std::string> get(std::vector<std::string> Recorded::*list)
    {
        std::lock_guard lock(mutex);
        return this->*list;
    }
    bool has(std::vector<std::string> Recorded::*list, const std::string& entry)
    {
        auto entries = get(list);
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    }
};

platform::WindowSpec recording_spec(Recorded& recorded, const std::string& url, const std::string& refused_prefix)
{
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = url;
    spec.title = "Navigation";
    spec.inner_size = {800, 600};
    spec.on_navigation = [&recorded, refused_prefix](const std::string& target) {
        std::lock_guard lock(recorded.mutex);
        recorded.navigations.push_back(target);
        return target.rfind(refused_prefix, 0) != 0;
    };
    spec.on_new_window = [&recorded](const std::string& target) {
        std::lock_guard lock(recorded.mutex);
        recorded.new_windows.push_back(target);
    };
    spec.on_page_load = [&recorded](platform::Window&, const platform::PageLoadEvent& event) {
        std::lock_guard lock(recorded.mutex);
        recorded.loads.push_back((event.kind == platform::PageLoadKind::Started ? "started " : "finished ") + event.url);
    };
    return spec;
}

TEST(DesktopWindow, NavigationAndNewWindowRequestsReachTheHandlers)
{
    PageServer server;
    server.page("/a", "<!doctype html><title>a</title><a id=blank target=_blank href='/popup'>p</a>");
    server.page("/b", "<!doctype html><title>b</title>");
    server.page("/refused", "<!doctype html><title>refused</title>");
    Recorded recorded;
    Backend backend;
    auto window = backend.open(recording_spec(recorded, server.origin() + "/a", server.origin() + "/refused"));
    ASSERT_TRUE(window);
    EXPECT_TRUE(recorded.has(&Recorded::navigations, server.origin() + "/a"));
    EXPECT_TRUE(wait_until([&] { return recorded.has(&Recorded::loads, "finished " + server.origin() + "/a"); }));
    EXPECT_TRUE(recorded.has(&Recorded::loads, "started " + server.origin() + "/a"));

    // A refused navigation leaves the page where it is.
    ASSERT_TRUE(eval(*window, "location.href = '/refused'; return true;").ok());
    ASSERT_TRUE(wait_until([&] { return recorded.has(&Recorded::navigations, server.origin() + "/refused"); }));

    // window.open() and target=_blank links never make a window; the handler hears of them.
    ASSERT_TRUE(eval(*window, "return window.open('/b') === null;").ok());
    ASSERT_TRUE(wait_until([&] { return recorded.has(&Recorded::new_windows, server.origin() + "/b"); }));
    // The page asked for that window after the refused navigation, and it
    // still answers from where it was: the refused page never started.
    EXPECT_EQ(eval(*window, "return location.pathname;").value(), R"("/a")");
    EXPECT_EQ(window->url().value(), server.origin() + "/a");
    EXPECT_FALSE(recorded.has(&Recorded::loads, "started " + server.origin() + "/refused"));
    ASSERT_TRUE(eval(*window, "document.getElementById('blank').click(); return true;").ok());
    ASSERT_TRUE(wait_until([&] { return recorded.has(&Recorded::new_windows, server.origin() + "/popup"); }));
    EXPECT_EQ(backend.app().windows().all().size(), 1u);
    EXPECT_EQ(recorded.get(&Recorded::new_windows).size(), 2u);

    // An allowed navigation loads.
    ASSERT_TRUE(window->load_url(server.origin() + "/b").ok());
    ASSERT_TRUE(wait_value(*window, "return location.pathname + document.readyState;", R"("/bcomplete")"));
}

TEST(DesktopWindow, StartUpScriptsRunFirstInTheTopFrameOnlyAndCanBeReplaced)
{
    PageServer server;
    server.page("/top", "<!doctype html><script>window.__sawEarly = window.__early;</script><iframe id=f src='/frame'></iframe>");
    server.page("/frame", "<!doctype html><script>window.__sawEarly = window.__early;</script>");
    Backend backend;
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = server.origin() + "/top";
    spec.init_scripts = {"window.__early = 'first';"};
    auto window = backend.open(spec);
    ASSERT_TRUE(window);
    EXPECT_EQ(eval(*window, "return window.__sawEarly;").value(), R"("first")");
    ASSERT_TRUE(wait_value(*window, "return document.getElementById('f').contentDocument.readyState;", R"("complete")"));
    EXPECT_EQ(eval(*window, "return document.getElementById('f').contentWindow.__sawEarly === undefined;").value(), "true");

    ASSERT_TRUE(window->set_init_scripts({"window.__early = 'second';"}).ok());
    EXPECT_EQ(eval(*window, "return window.__sawEarly;").value(), R"("first")"); // the loaded page keeps its run
    ASSERT_TRUE(window->load_url(server.origin() + "/top").ok());
    ASSERT_TRUE(wait_value(*window, "return window.__sawEarly;", R"("second")"));
    // Page calls still work after the replacement.
    EXPECT_EQ(eval(*window, "return typeof window.__TOVEK_INVOKE__;").value(), R"("function")");
}

TEST(DesktopWindow, PrintsThePageToAPdfFile)
{
    PageServer server;
    server.page("/doc", "<!doctype html><title>doc</title><h1>Faktura 2026-001</h1><p>Spolu na uhradu 123,45 EUR</p>");
    Backend backend;
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = server.origin() + "/doc";
    auto window = backend.open(spec);
    ASSERT_TRUE(window);

    testing::TempDir out;
    auto pdf = out / "print.pdf";
    ASSERT_TRUE(print_to_pdf_file(backend.app(), pdf));

    // print() returns once the job is done: the file is complete right away.
    auto printed = window->print();
    ASSERT_TRUE(printed.ok()) << printed.error();
    ASSERT_TRUE(std::filesystem::exists(pdf));
    auto text = command_output("pdftotext '" + pdf.string() + "' -");
    EXPECT_NE(text.find("Faktura 2026-001"), std::string::npos) << text;
    EXPECT_NE(text.find("123,45 EUR"), std::string::npos) << text;

    // The page's own print request takes the same road.
    std::filesystem::remove(pdf);
    ASSERT_TRUE(eval(*window, "window.print(); return true;").ok());
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(pdf) && std::filesystem::file_size(pdf) > 0; }));
}

// Closing a window while its page is being printed ends the print call: the
// loop waiting for the job must not wait forever for a view that has gone.
TEST(DesktopWindow, ClosingTheWindowDuringPrintEndsThePrintCall)
{
    PageServer server;
    server.page("/doc", "<!doctype html><title>doc</title><h1>Faktura</h1>");
    platform::ToolkitCallbacks callbacks;
    callbacks.on_exit_request = [](platform::App&, platform::ExitRequest& request) {
        if (!request.code)
            request.prevent(); // keep the loop when the window goes
    };
    Backend backend(callbacks);
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = server.origin() + "/doc";
    auto window = backend.open(spec);
    ASSERT_TRUE(window);

    testing::TempDir out;
    auto pdf = out / "print.pdf";
    ASSERT_TRUE(print_to_pdf_file(backend.app(), pdf));

    // The close is queued as the print starts, so it runs inside the loop that
    // waits for the print job.
    auto printed = std::async(std::launch::async, [window] {
        return gtk::MainThread::call([window] {
            gtk::MainThread::post([window] { (void)window->close(); });
            (void)window->print();
        });
    });
    ASSERT_EQ(printed.wait_for(wait_bound), std::future_status::ready);
    EXPECT_TRUE(printed.get().ok());
    EXPECT_TRUE(window->is_closed());
    EXPECT_EQ(backend.stop(0), 0);
}

// The page's web process ending while its page prints ends the print call.
TEST(DesktopWindow, WebProcessEndingDuringPrintEndsThePrintCall)
{
    PageServer server;
    server.page("/doc", "<!doctype html><title>doc</title><h1>Faktura</h1>");
    Backend backend;
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = server.origin() + "/doc";
    auto window = backend.open(spec);
    ASSERT_TRUE(window);

    testing::TempDir out;
    auto pdf = out / "print.pdf";
    ASSERT_TRUE(print_to_pdf_file(backend.app(), pdf));

    auto printed = std::async(std::launch::async, [window] {
        return gtk::MainThread::call([window] {
            gtk::MainThread::post([window] { webkit_web_view_terminate_web_process(window->web_view()); });
            (void)window->print();
        });
    });
    ASSERT_EQ(printed.wait_for(wait_bound), std::future_status::ready);
    EXPECT_TRUE(printed.get().ok());
    EXPECT_EQ(backend.stop(0), 0);
}

TEST(DesktopWindow, SavePanelAnswersWithTheFolderAndNameTheUserChose)
{
    Backend backend;
    testing::TempDir folder;
    std::mutex mutex;
    std::vector<std::string> shown_names;
    gtk_dialogs(backend.app()).set_save_panel_observer([&](GtkFileChooser* chooser, GtkNativeDialog* dialog) {
        auto name = gtk::GCharPtr::take(gtk_file_chooser_get_current_name(chooser));
        {
            std::lock_guard lock(mutex);
            shown_names.push_back(name.str());
        }
        // The user picks another folder and name, then accepts; the second panel is cancelled.
        gtk_file_chooser_set_current_folder(chooser, folder.path().c_str());
        gtk_file_chooser_set_current_name(chooser, "vybrane.csv");
        answer_save_panel(dialog, shown_names.size() == 1 ? PanelAnswer::Accept : PanelAnswer::Cancel);
    });

    auto ask = [&](platform::SavePanel panel) {
        std::promise<std::optional<std::filesystem::path>> chosen;
        auto answer = chosen.get_future();
        backend.app().dialogs().show_save_panel(std::move(panel), [&chosen](std::optional<std::filesystem::path> path) { chosen.set_value(path); });
        EXPECT_EQ(answer.wait_for(wait_bound), std::future_status::ready);
        return answer.get();
    };
    platform::SavePanel panel{"Uložiť súbor", "export.csv", folder.path(), platform::FileFilter{"CSV", {"csv"}}};
    EXPECT_EQ(ask(panel), std::optional<std::filesystem::path>(folder / "vybrane.csv"));
    EXPECT_EQ(ask(panel), std::nullopt);
    std::lock_guard lock(mutex);
    EXPECT_EQ(shown_names, (std::vector<std::string>{"export.csv", "export.csv"}));
    gtk_dialogs(backend.app()).set_save_panel_observer(nullptr);
}

TEST(DesktopWindow, MessageDialogReportsItsClosing)
{
    Backend backend;
    std::string title;
    gtk_dialogs(backend.app()).set_message_observer([&](GtkDialog* dialog) {
        title = gtk_window_get_title(GTK_WINDOW(dialog));
        gtk::MainThread::post([dialog = gtk::GObjectPtr<GtkDialog>::ref(dialog)] { gtk_dialog_response(dialog.get(), GTK_RESPONSE_OK); });
    });
    std::promise<void> closed;
    backend.app().dialogs().show_message({"Obnova neodoslaných dokladov", "Správa", platform::MessageKind::Info}, [&] { closed.set_value(); });
    EXPECT_EQ(closed.get_future().wait_for(wait_bound), std::future_status::ready);
    EXPECT_EQ(title, "Obnova neodoslaných dokladov");
    gtk_dialogs(backend.app()).set_message_observer(nullptr);
}

TEST(DesktopWindow, ClosingTheLastWindowAsksToExitAndMayBeHeldBack)
{
    std::atomic<int> requests{0};
    std::atomic<bool> hold{true};
    platform::ToolkitCallbacks callbacks;
    callbacks.on_exit_request = [&](platform::App&, platform::ExitRequest& request) {
        if (!request.code) {
            ++requests;
            if (hold)
                request.prevent();
        }
    };
    Backend backend(callbacks);
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    auto opened = backend.app().windows().open(spec);
    ASSERT_TRUE(opened.ok());
    auto window = *opened;
    ASSERT_TRUE(window->close().ok());
    ASSERT_TRUE(wait_until([&] { return requests == 1; }));
    EXPECT_EQ(backend.app().windows().find("main"), nullptr);
    EXPECT_FALSE(window->url().ok()); // a closed window answers with an error
    EXPECT_FALSE(backend.finished());

    // Let the next one go: the loop ends with code 0.
    hold = false;
    spec.label = "second";
    ASSERT_TRUE(backend.app().windows().open(spec).ok());
    ASSERT_TRUE(backend.app().windows().find("second")->close().ok());
    ASSERT_TRUE(wait_until([&] { return backend.finished(); }));
    EXPECT_EQ(backend.stop(), 0);
}

TEST(DesktopWindow, ExitRequestsCarryTheShellsCodeAndRestartsCannotBeHeldBack)
{
    std::mutex mutex;
    std::vector<std::optional<int>> seen;
    platform::ToolkitCallbacks callbacks;
    callbacks.on_exit_request = [&](platform::App&, platform::ExitRequest& request) {
        std::lock_guard lock(mutex);
        seen.push_back(request.code);
        request.prevent();
    };
    Backend backend(callbacks);
    // Every request is held back here, except the restart code.
    backend.app().request_exit(7);
    ASSERT_TRUE(wait_until([&] { std::lock_guard lock(mutex); return seen.size() == 1; }));
    EXPECT_FALSE(backend.finished());
    EXPECT_EQ(backend.stop(std::numeric_limits<int>::max()), std::numeric_limits<int>::max());
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::optional<int>>{7, std::numeric_limits<int>::max()}));
}

// Once the loop has ended, calls from other threads fail at once instead of
// waiting for a loop that will never run them, and posted work is dropped.
TEST(DesktopWindow, CallsAfterTheLoopEndedFailFast)
{
    Backend backend;
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    auto opened = backend.app().windows().open(spec);
    ASSERT_TRUE(opened.ok());
    auto window = *opened;
    EXPECT_EQ(backend.stop(0), 0);

    auto url = std::async(std::launch::async, [window] { return window->url(); });
    ASSERT_EQ(url.wait_for(wait_bound), std::future_status::ready);
    EXPECT_FALSE(url.get().ok());
    auto call = std::async(std::launch::async, [] { return gtk::MainThread::call([] {}); });
    ASSERT_EQ(call.wait_for(wait_bound), std::future_status::ready);
    EXPECT_FALSE(call.get().ok());
    auto dropped = std::make_shared<int>(0);
    gtk::MainThread::post([dropped] { ++*dropped; });
    EXPECT_EQ(dropped.use_count(), 1); // destroyed unrun
}

// A task that is still running when the loop ends cannot open a window that
// nothing would close.
TEST(DesktopWindow, TasksCannotOpenWindowsOnceTheShellIsShuttingDown)
{
    std::promise<Result<std::shared_ptr<platform::Window>>> late;
    platform::ToolkitCallbacks callbacks;
    callbacks.setup = [&late](platform::App& app) -> Result<void> {
        app.tasks().spawn([&app, &late](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any stopped;
            std::unique_lock lock(mutex);
            stopped.wait(lock, stop, [] { return false; });
            platform::WindowSpec spec;
            spec.label = "late";
            spec.url = "about:blank";
            late.set_value(app.windows().open(spec));
        });
        return {};
    };
    Backend backend(callbacks);
    EXPECT_EQ(backend.stop(0), 0);
    auto opened = late.get_future();
    ASSERT_EQ(opened.wait_for(wait_bound), std::future_status::ready);
    auto result = opened.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the shell is shutting down");
}

// A message dialog still open when the shell ends is closed with it; its
// callback is let go uncalled.
TEST(DesktopWindow, MessageDialogOpenAtShutdownIsClosedWithItsCallbackUncalled)
{
    std::atomic<bool> shown{false};
    Backend backend;
    gtk_dialogs(backend.app()).set_message_observer([&](GtkDialog*) { shown = true; });
    auto token = std::make_shared<int>(0);
    std::atomic<bool> called{false};
    backend.app().dialogs().show_message({"Tovek", "Sprava", platform::MessageKind::Info}, [token, &called] { called = true; });
    ASSERT_TRUE(wait_until([&] { return shown.load(); }));
    EXPECT_EQ(backend.stop(0), 0);
    EXPECT_FALSE(called);
    EXPECT_EQ(token.use_count(), 1);
}

// A later launch that the shell is still handling when the loop ends asks a
// window for something; ending the shell must not wait on it forever, and the
// work still runs on the event-loop thread.
TEST(DesktopWindow, LaunchHandedOverWhileTheLoopEndsDoesNotHangShutdown)
{
    std::atomic<bool> loop_left{false};
    std::atomic<bool> handling{false};
    std::atomic<bool> answered{false};
    std::atomic<bool> ran_on_main{false};
    platform::ToolkitCallbacks callbacks;
    // The exit request is handled within one turn of the loop, which then
    // ends: work queued from here runs on the first turn after it, while the
    // backend tears down.
    callbacks.on_exit_request = [&](platform::App&, platform::ExitRequest&) {
        gtk::MainThread::post([&] { loop_left = true; });
    };
    callbacks.on_second_instance = [&](platform::App& app, std::vector<std::string>, std::string) {
        handling = true;
        if (!wait_until([&] { return loop_left.load(); }))
            return;
        for (auto& window : app.windows().all())
            (void)window->url();
        (void)gtk::MainThread::call([&] { ran_on_main = gtk::MainThread::is_current(); });
        answered = true;
    };
    Backend backend(callbacks);
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    ASSERT_TRUE(backend.app().windows().open(spec).ok());

    std::unique_ptr<gtk::SingleInstance> later;
    auto outcome = gtk::SingleInstance::claim(gtk::runtime_dir(), "sk.tovek.shell.test", {{"tovek-shell", "--later"}, "/"}, later);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_EQ(*outcome, gtk::SingleInstance::Outcome::HandedOver);
    ASSERT_TRUE(wait_until([&] { return handling.load(); }));

    EXPECT_EQ(backend.stop(3), 3);
    EXPECT_TRUE(answered);
    // Work carried to the loop runs there, also while the loop is ending.
    EXPECT_TRUE(ran_on_main);
}

} // namespace
} // namespace tovek::desktop

namespace tovek::desktop {
namespace {

TEST(DesktopWindow, FoldersFollowXdgAndWebKitKeepsItsDataInTheDataFolder)
{
    PageServer server;
    server.page("/", "<!doctype html><title>data</title>");
    Backend backend;
    const auto& paths = backend.app().paths();
    std::filesystem::path data = std::getenv("XDG_DATA_HOME");
    std::filesystem::path home = std::getenv("HOME");
    EXPECT_EQ(paths.app_data_dir, data / "sk.tovek.shell.test");
    EXPECT_EQ(paths.config_dir, std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "sk.tovek.shell.test");
    EXPECT_EQ(paths.log_dir, std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "sk.tovek.shell.test");
    EXPECT_EQ(paths.temp_dir, std::filesystem::path(std::getenv("TMPDIR")));
    EXPECT_EQ(paths.downloads_dir, home / "Downloads");
    EXPECT_EQ(paths.home_dir, home);
    ASSERT_TRUE(paths.executable);
    EXPECT_EQ(paths.resource_dir, paths.executable->parent_path());

    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = server.origin() + "/";
    auto window = backend.open(spec);
    ASSERT_TRUE(window);
    ASSERT_TRUE(eval(*window, "localStorage.setItem('tovek.token', 'kept'); return true;").ok());
    // WebKit writes local storage under the shell's own data folder, nowhere else.
    EXPECT_TRUE(wait_until([&] {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(data / "sk.tovek.shell.test" / "webkit", error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->path().string().find("localstorage") != std::string::npos || it->path().string().find("LocalStorage") != std::string::npos)
                return true;
        }
        return false;
    }));
    EXPECT_FALSE(std::filesystem::exists(data / "webkitgtk"));
}

} // namespace
} // namespace tovek::desktop

namespace tovek::desktop {
namespace {

// The engine's web content processes that this test started.
int web_processes()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (std::getline(stat, text)) {
            // pid (comm) state ppid ...; comm may hold spaces, so read after its ')'.
            auto close = text.rfind(')');
            auto open = text.find('(');
            if (open == std::string::npos || close == std::string::npos)
                continue;
            std::istringstream rest(text.substr(close + 1));
            std::string state;
            int parent = 0;
            rest >> state >> parent;
            if (parent == ::getpid() && text.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
                ++count;
        }
    }
    return count;
}

int shown_toplevels()
{
    int shown = 0;
    EXPECT_TRUE(gtk::MainThread::call([&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next)
            shown += gtk_widget_get_visible(GTK_WIDGET(item->data)) ? 1 : 0;
        g_list_free(toplevels);
    }).ok());
    return shown;
}

// A prewarmed view shows nothing and loads nothing, and the next window
// takes it over as its own view, with its own scripts, instead of making
// another.
TEST(DesktopWindow, ThePrewarmedViewShowsNothingAndBecomesTheNextWindowsView)
{
    PageServer server;
    server.page("/", "<!doctype html><title>warm</title><script>window.__sawEarly = window.__early;</script>");
    Backend backend;
    auto* windows = gtk::as_gtk_windows(backend.app().windows());
    ASSERT_NE(windows, nullptr);
    backend.app().windows().prewarm();
    WebKitWebView* warm = nullptr;
    ASSERT_TRUE(gtk::MainThread::call([&] { warm = windows->prewarmed_view(); }).ok());
    ASSERT_NE(warm, nullptr);
    EXPECT_TRUE(backend.app().windows().all().empty());
    EXPECT_EQ(shown_toplevels(), 0);
    EXPECT_EQ(web_processes(), 0);

    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = server.origin() + "/";
    spec.own_origin = server.origin();
    spec.init_scripts = {"window.__early = 'first';"};
    auto window = backend.open(spec);
    ASSERT_TRUE(window);
    WebKitWebView* shown = nullptr;
    WebKitWebView* left = warm;
    ASSERT_TRUE(gtk::MainThread::call([&] {
        shown = gtk::as_gtk_window(*window)->web_view();
        left = windows->prewarmed_view();
    }).ok());
    EXPECT_EQ(shown, warm);
    EXPECT_EQ(left, nullptr);
    EXPECT_EQ(eval(*window, "return window.__sawEarly;").value(), R"("first")");
    EXPECT_EQ(eval(*window, "return typeof window.__TOVEK_INVOKE__;").value(), R"("function")");
    EXPECT_EQ(web_processes(), 1);
    EXPECT_EQ(shown_toplevels(), 1);
}

} // namespace
} // namespace tovek::desktop
