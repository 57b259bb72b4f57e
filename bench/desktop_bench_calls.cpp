// Page calls through the real shell next to bare handlers in the same page
// that do the same work: the small call answers the session the shell holds,
// the 10 MB save decodes, writes, syncs and renames.
#include "desktop_bench.h"

#include "bridge/file_commands.h"
#include "common/posix_io.h"
#include "common/config.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/main_thread.h"
#include "session/session.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tovek::bench {
namespace {

// Rounds of each figure; the median is reported, the machine's other load
// falling on single rounds.
constexpr int k_rounds = 5;
// Each of the 21 rounds of the 10 MB part times six calls in the page; median() of 21 figures
// takes index 10 after sorting, the middle one.
constexpr int k_save_rounds = 21;
// Calls per road in each compare(); it passes blocks of 1000, so each road runs 10 blocks that
// take turns with the other roads' blocks.
constexpr int k_calls = 10000;
// Set as __bench.width before timing: inFlight then starts 100 calls at once and awaits them all,
// so 10,000 calls run as 100 such batches.
constexpr int k_in_flight = 100;

// What the bare handlers work with; touched on the event-loop thread only.
struct Floor {
    // The page checks JSON.stringify of the parsed floor and shell answers for equality, and that
    // text depends on key order, so the keys must stay in the order the shell wrote them.
    nlohmann::ordered_json session; // keeps the shell's key order
    // Folder that answer_save writes into; page_calls gives it the TempDir that the shell's save
    // panels also point at.
    std::filesystem::path out;
    // Post-incremented on every save, including failed ones, so each save gets a new file name.
    int saves = 0;
};

// Makes the reply string in the same JavaScript context as `near` (the incoming message). It
// returns a new reference, which callers take ownership of.
JSCValue* string_value(JSCValue* near, const std::string& text)
{
    return jsc_value_new_string(jsc_value_get_context(near), text.c_str());
}

// Takes the call as the JSON text the page wrote, as any native consumer must
// read it, and answers the session as JSON.
gboolean answer_session(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& floor = *static_cast<Floor*>(data);
    auto text = gtk::GCharPtr::take(jsc_value_to_string(message));
    // Parsing without exceptions turns empty or malformed text into a discarded value, which is
    // not an object and so gets the error reply.
    auto call = nlohmann::json::parse(text ? text.get() : "", nullptr, false);
    if (!call.is_object() || call.value("cmd", "") != "get_session") {
        // Returning TRUE tells WebKit the reply has been answered, here with an error the page's
        // promise rejects with.
        webkit_script_message_reply_return_error_message(reply, "unknown call");
        return TRUE;
    }
    // The session is dumped anew on every call, so the floor pays for serialising its answer each
    // time.
    auto answer = gtk::GObjectPtr<JSCValue>::take(string_value(message, floor.session.dump()));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

// Decodes the page's base64, writes it to a new file beside the target,
// syncs it and renames it into place, then answers the path.
gboolean answer_save(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& floor = *static_cast<Floor*>(data);
    // The page posts an object whose `data` property holds the base64 text.
    auto value = gtk::GObjectPtr<JSCValue>::take(jsc_value_object_get_property(message, "data"));
    auto text = gtk::GCharPtr::take(jsc_value_to_string(value.get()));
    // A missing string goes to the decoder as an empty view rather than as null.
    auto bytes = bridge::decode_file_data(text ? std::string_view(text.get()) : std::string_view());
    // Names run floor-0.bin, floor-1.bin and so on. The counter advances before decoding is
    // checked.
    auto path = floor.out / ("floor-" + std::to_string(floor.saves++) + ".bin");
    // Either failure, bad base64 or a failed write or rename, gets the same "not saved" reply.
    if (!bytes.ok() || !write_new_file_and_rename(path, *bytes).ok()) {
        webkit_script_message_reply_return_error_message(reply, "not saved");
        return TRUE;
    }
    // The reply is JSON text holding the written path, not a JavaScript object.
    auto answer = gtk::GObjectPtr<JSCValue>::take(string_value(message, nlohmann::json{{"path", path.string()}}.dump()));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

// Only reads the page's string and answers its length: the transfer alone.
gboolean answer_length(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    auto value = gtk::GObjectPtr<JSCValue>::take(jsc_value_object_get_property(message, "data"));
    gsize length = 0;
    // The string's bytes come out as GBytes, which g_bytes_unref releases when this scope ends.
    auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(jsc_value_to_string_as_bytes(value.get()), g_bytes_unref);
    // With no bytes the length stays 0. For the 10 MB script's ASCII string it is 10,485,760.
    if (bytes)
        g_bytes_get_data(bytes.get(), &length);
    auto answer = gtk::GObjectPtr<JSCValue>::take(jsc_value_new_number(jsc_value_get_context(message), static_cast<double>(length)));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

// Answers at once without reading anything: the transfer alone.
gboolean answer_unread(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    // Replies 0 without touching `data`: what remains is the cost of carrying the message there
    // and the reply back.
    auto answer = gtk::GObjectPtr<JSCValue>::take(jsc_value_new_number(jsc_value_get_context(message), 0));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

// Registers the four floor handler names on the window's own content manager from the main thread,
// each connected through the detailed reply signal to its guarded handler. The Floor is passed by
// address, so it must outlive the window. The read and unread handlers get no data because they
// use none.
void install_floor(gtk::GtkShellWindow& window, Floor& floor)
{
    (void)gtk::MainThread::call([&] {
        auto* manager = webkit_web_view_get_user_content_manager(window.web_view());
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "benchSession", nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::benchSession", G_CALLBACK(guarded_handler<answer_session>), &floor);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "benchSave", nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::benchSave", G_CALLBACK(guarded_handler<answer_save>), &floor);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "benchUnread", nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::benchUnread", G_CALLBACK(guarded_handler<answer_unread>), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "benchRead", nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::benchRead", G_CALLBACK(guarded_handler<answer_length>), nullptr);
    });
}

// The page's side of both roads, kept in the page between evaluations.
const char* const k_page_helpers = R"(
    const handlers = window.webkit.messageHandlers;
    window.__bench = {
      floor: () => handlers.benchSession.postMessage(JSON.stringify({ cmd: 'get_session', payload: {} })).then(JSON.parse),
      shell: () => window.__TOVEK_INVOKE__('get_session'),
      // Parts of the shell's road, to tell where its time goes: a call the
      // shell refuses by name (the road without the command), and how long
      // each road keeps the page busy before its call has left.
      refused: () => window.__TOVEK_INVOKE__('no_such_cmd').catch(() => 0),
      // A name with a lone surrogate, which the relay refuses itself: the
      // page's and the relay's part of the road, without the shell's.
      relayed: () => window.__TOVEK_INVOKE__('\uD800').catch(() => 0),
      leaving: async (n) => {
        const spent = [0, 0];
        const calls = [];
        for (let i = 0; i < n; i++) {
          [window.__bench.floor, window.__bench.shell].forEach((fn, k) => {
            const t0 = performance.now();
            calls.push(fn());
            spent[k] += performance.now() - t0;
          });
        }
        await Promise.all(calls);
        return spent.map((ms) => ms / n);
      },
      serial: async (fn, n) => {
        for (let i = 0; i < n; i++) await fn();
      },
      width: 1,
      inFlight: async (fn, n) => {
        const width = window.__bench.width;
        for (let b = 0; b < n; b += width) {
          const calls = [];
          for (let i = 0; i < width; i++) calls.push(fn());
          await Promise.all(calls);
        }
      },
      // Milliseconds per call of each of `names`, each making `total` calls
      // through `mode` in blocks of `block`, the blocks taking turns so that
      // the machine's other load falls on all of them alike.
      compare: async (mode, names, total, block) => {
        const spent = names.map(() => 0);
        for (let done = 0; done < total; done += block) {
          for (let k = 0; k < names.length; k++) {
            const t0 = performance.now();
            await window.__bench[mode](window.__bench[names[k]], block);
            spent[k] += performance.now() - t0;
          }
        }
        return spent.map((ms) => ms / total);
      },
    };
    const [f, s] = [await window.__bench.floor(), await window.__bench.shell()];
    return !!s && typeof s.token === 'string' && s.token.length > 0 && JSON.stringify(f) === JSON.stringify(s);)";

// Milliseconds per call of each road in `names` (see __bench.compare), or
// an empty list when the page failed.
std::vector<double> compare(gtk::GtkShellWindow& window, const std::string& mode, const std::string& names)
{
    // `names` is spliced in as a JavaScript array literal. The page returns a JSON array of
    // milliseconds per call, in the order of `names`.
    auto value = window.evaluate("return await __bench.compare('" + mode + "', " + names + ", " + std::to_string(k_calls) + ", 1000);",
        std::chrono::seconds(300));
    // An empty result lets small_calls notice the failure by the size of the result.
    if (!value.ok()) {
        std::printf("  %s calls failed: %s\n", mode.c_str(), value.error().c_str());
        return {};
    }
    return nlohmann::json::parse(*value).get<std::vector<double>>();
}

void small_calls(gtk::GtkShellWindow& window)
{
    // Defines __bench and then compares one floor answer with one shell answer. The text "true"
    // means both matched and the shell's token is a non-empty string.
    auto same = window.evaluate(k_page_helpers, std::chrono::seconds(30));
    if (!same.ok() || *same != "true") {
        std::printf("get_session: the shell and the floor answered differently (%s)\n", desktop::text_of(same).c_str());
        return;
    }
    (void)window.evaluate("__bench.width = " + std::to_string(k_in_flight)
            + "; await __bench.serial(__bench.floor, 1000); await __bench.serial(__bench.shell, 1000); return true;",
        std::chrono::seconds(60));
    // Per round: floor and shell figures and their ratio; the median round is reported.
    std::vector<std::vector<double>> serial, flight;
    for (int round = 0; round < k_rounds; ++round) {
        serial.push_back(compare(window, "serial", "['floor', 'shell', 'refused', 'relayed']"));
        flight.push_back(compare(window, "inFlight", "['floor', 'shell']"));
        // A failed round ends the part without printing any figures.
        if (serial.back().size() != 4 || flight.back().size() != 2)
            return;
    }
    // Rounds are sorted by shell over floor (index 1 over index 0) and the middle one of the 5 is
    // printed whole, so its figures come from one round. For example, ratios of 1.02, 1.05, 1.08,
    // 1.10 and 1.30 report the 1.08 round.
    auto by_ratio = [](const std::vector<double>& a, const std::vector<double>& b) { return a[1] / a[0] < b[1] / b[0]; };
    std::sort(serial.begin(), serial.end(), by_ratio);
    std::sort(flight.begin(), flight.end(), by_ratio);
    const auto& s = serial[serial.size() / 2];
    const auto& f = flight[flight.size() / 2];
    std::printf("get_session with a session, %d calls back to back: shell %.4f ms/call, bare handler %.4f ms/call, ratio %.2f (target <= 1.10)\n",
        k_calls, s[1], s[0], s[1] / s[0]);
    std::printf("get_session with a session, %d calls %d at a time: shell %.4f ms/call, bare handler %.4f ms/call, ratio %.2f (target <= 1.20)\n",
        k_calls, k_in_flight, f[1], f[0], f[1] / f[0]);
    // Times only the synchronous part of each call, until its promise exists: element 0 for the
    // floor, element 1 for the shell.
    auto leaving = window.evaluate("return await __bench.leaving(1000);",
        std::chrono::seconds(60));
    // When that evaluation failed, the two figures print as -1.
    auto parts = leaving.ok() ? nlohmann::json::parse(*leaving) : nlohmann::json();
    std::printf("  where the time goes, back to back: a call refused by name %.4f ms/call; a call the relay refuses itself %.4f ms/call; "
                "the page busy until the call has left: shell %.4f ms, bare handler %.4f ms\n",
        s[2], s[3], parts.is_array() ? parts[1].get<double>() : -1.0, parts.is_array() ? parts[0].get<double>() : -1.0);
}

// Answers each save panel as a person clicking Save would, once it has
// settled; the panel's time is the same for a 3-byte save and is taken out of
// the figure.
void answer_save_panels(gtk::GtkDialogs& dialogs, const std::filesystem::path& folder)
{
    // Static, so shell-N.bin names keep counting across every save panel this process answers.
    static std::atomic<int> saves{0};
    // Runs for each save panel: it points the panel at `folder` under a fresh name and then
    // accepts it.
    dialogs.set_save_panel_observer([folder](GtkFileChooser* chooser, GtkNativeDialog* dialog) {
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        gtk_file_chooser_set_current_name(chooser, ("shell-" + std::to_string(saves++) + ".bin").c_str());
        desktop::answer_save_panel(dialog, desktop::PanelAnswer::Accept);
    });
}

void large_save(platform::App& app, gtk::GtkShellWindow& window, const std::filesystem::path& folder)
{
    auto& dialogs = desktop::gtk_dialogs(app);
    answer_save_panels(dialogs, folder);
    // The payload is 'QUJD' repeated 2,621,440 times, 10,485,760 characters. The first call of
    // each road is untimed, then each round times all six roads in the same order.
    std::string script = R"(
        const data = 'QUJD'.repeat(10 * 1024 * 1024 / 4);
        data.indexOf('!');
        const floor = () => window.webkit.messageHandlers.benchSave.postMessage({ name: 'bench.bin', data });
        const shell = () => window.__TOVEK_INVOKE__('save_file', { name: 'bench.bin', mime: 'application/octet-stream', data });
        const transport = () => window.__TOVEK_INVOKE__('no_such_command', { data }).catch(() => 0);
        const read = () => window.webkit.messageHandlers.benchRead.postMessage({ name: 'bench.bin', data });
        const unread = () => window.webkit.messageHandlers.benchUnread.postMessage({ name: 'bench.bin', data });
        const tiny = () => window.__TOVEK_INVOKE__('save_file', { name: 'tiny.bin', mime: 'application/octet-stream', data: 'QUJD' });
        const time = async (fn) => { const t0 = performance.now(); await fn(); return performance.now() - t0; };
        await time(floor); await time(shell); await time(transport); await time(tiny); await time(read); await time(unread);
        const f = [], s = [], t = [], p = [], r = [], u = [];
        for (let round = 0; round < ROUNDS; round++) {
          f.push(await time(floor)); s.push(await time(shell)); t.push(await time(transport)); p.push(await time(tiny));
          r.push(await time(read)); u.push(await time(unread));
        }
        return [f, s, t, p, r, u];)";
    // Replaces the six-character placeholder ROUNDS with 21.
    script.replace(script.find("ROUNDS"), 6, std::to_string(k_save_rounds));
    auto large = window.evaluate(script, std::chrono::seconds(300));
    // Cleared whether the script succeeded or not, so later panels are left alone.
    dialogs.set_save_panel_observer(nullptr);
    if (!large.ok()) {
        std::printf("10 MB save failed: %s\n", large.error().c_str());
        return;
    }
    // Arrays in the order the script returned them: floor, shell, refused transport, 3-byte save,
    // read, unread.
    auto values = nlohmann::json::parse(*large);
    double floor = median(values[0]), total = median(values[1]), transport = median(values[2]), panel = median(values[3]),
           read = median(values[4]), unread = median(values[5]);
    // The ratio of each round, its own shell, panel and floor figures taken
    // together, so that a slow moment falls on one round's figures alike.
    std::vector<double> ratios;
    // Each round's shell time has that round's 3-byte save subtracted to take out the panel. For
    // example, (120 - 40) / 90 gives 0.89.
    for (std::size_t round = 0; round < values[0].size(); ++round) {
        double shell = values[1][round].get<double>() - values[3][round].get<double>();
        ratios.push_back(shell / values[0][round].get<double>());
    }
    // The payload's share is the difference of two medians, not the median of per-round
    // differences.
    std::printf("save_file of 10 MB: %.1f ms; a 3-byte save_file through the same panel %.1f ms; payload's share %.1f ms; "
                "bare handler decoding, writing, syncing and renaming the same 10 MB %.1f ms; ratio %.2f (target <= 1.00; "
                "median of the rounds' ratios)\n",
        total, panel, total - panel, floor, median(ratios));
    std::printf("  where the time goes: the 10 MB call refused by name %.1f ms; a bare handler only reading the same string %.1f ms, "
                "answering it unread %.1f ms\n",
        transport, read, unread);
}

} // namespace

void page_calls(desktop::CloudStandIn& cloud)
{
    // A session as the shell holds one after signing in on the stand-in.
    auto answer = exchange_device_token(cloud.origin(), issue_device_token(cloud.origin()));
    if (!answer.is_object()) {
        std::printf("page calls: the stand-in gave no session\n");
        return;
    }
    // The same shape as the session the bare signed-in floor hands its page.
    nlohmann::json session_json = {
        {"token", answer["accessToken"]}, {"user", answer["user"]}, {"companyId", nullptr}, {"expiresAt", answer["expiresAt"]}};
    auto session = session::session_from_json(session_json);
    if (!session.ok()) {
        std::printf("page calls: the stand-in's session is unreadable: %s\n", session.error().c_str());
        return;
    }

    ShellConfig changed = build_time_config();
    changed.cloud_origin = cloud.origin();
    testing::TempDir out;
    // The floor answers with the shell's own serialisation of the parsed session, so both roads
    // answer the same value.
    Floor floor{nlohmann::ordered_json::parse(session::session_to_json(*session)), out.path()};

    auto state = std::make_shared<session::SessionState>(nullptr);
    // The session is set before the backend starts, so the shell holds it from the first call.
    session::set_current_session(*state, *session);
    desktop::Backend backend(shell_callbacks(cloud.origin(), state), changed);
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = cloud.origin() + "/";
    auto window = backend.open(spec);
    if (!window) {
        std::printf("page calls: the window did not load\n");
        return;
    }
    // The floor handlers join the shell's in the same page, so both roads share the page, process
    // and load.
    install_floor(*window, floor);
    small_calls(*window);
    large_save(backend.app(), *window, out.path());
    // The window is released before the backend stops. Floor and `out`, declared earlier, outlive
    // both.
    window.reset();
    backend.stop();
}

} // namespace tovek::bench
