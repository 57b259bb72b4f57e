// The real shell taking a company offline on the real backend: the real
// sidecar (tovek-replica beside the test program, its pages in the resources
// folder) and the cloud stand-in, in a private desktop session with a real
// keyring.
#include "harness.h"
#include "offline_steps.h"

#include "common/config.h"
#include "common/json_record.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_thread.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "replica/supervisor.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;

// The first run of the restart test says a word after each of its steps; a
// step waits on at most three conditions of its own, each for up to
// wait_bound, so its parent gives each word longer than that.
constexpr auto first_run_step_bound = 4 * wait_bound;

// The page's message line.
constexpr const char* shown_message = "return document.getElementById('message').textContent;";

// Not a blank screen: the page has painted its text (a plain background would
// have no spread of brightness there).
bool screenshot_with_content(const std::filesystem::path& shot)
{
    double spread = 0;
    bool ok = wait_until([&] {
        if (!screenshot(shot))
            return false;
        spread = std::atof(command_output("convert '" + shot.string()
            + "' -crop 1400x850+0+0 -colorspace Gray -format '%[fx:standard_deviation]' info:").c_str());
        return spread > 0.02;
    });
    if (!ok)
        std::fprintf(stderr, "brightness spread %f\n", spread);
    return ok;
}

// A shell on a cloud stand-in of its own, with the company taken offline.
struct OfflineCompany {
    std::unique_ptr<CloudStandIn> cloud;
    std::unique_ptr<Shell> shell;
    std::shared_ptr<gtk::GtkShellWindow> replica;
    std::string failed; // the step that failed, when there is no replica window
};

OfflineCompany take_offline_on_a_cloud_of_its_own()
{
    OfflineCompany made;
    made.cloud = std::make_unique<CloudStandIn>();
    if (made.cloud->port() <= 0) {
        made.failed = "the cloud stand-in did not start";
        return made;
    }
    made.shell = start_shell(with_cloud(made.cloud->origin()));
    made.replica = take_company_offline(*made.shell, made.failed);
    return made;
}

TEST(ReplicaWindowDesktop, ACompanyTakenOfflineIsWorkedOnInTheReplicaWindow)
{
    CloudStandIn cloud;
    ASSERT_GT(cloud.port(), 0);
    auto browser_log = install_recording_browser();
    testing::TempDir out;

    auto started = start_shell(with_cloud(cloud.origin()));
    Shell& shell = *started;
    std::string failed;
    auto replica = take_company_offline(shell, failed);
    ASSERT_TRUE(replica) << failed;
    EXPECT_TRUE(wait_until([&] { return shell.app().windows().find("main") == nullptr; }));

    // The sidecar's own page, at the path the cloud page asked for.
    auto origin = text_of(eval(*replica, "return location.origin;"));
    EXPECT_EQ(origin.rfind("\"http://127.0.0.1:", 0), 0u) << origin;
    EXPECT_EQ(text_of(eval(*replica, "return location.pathname;")), R"("/")");
    EXPECT_EQ(text_of(eval(*replica, "return [document.title, window.__tovek.mode, window.__tovek.commands.length,"
                                     "window.__tovek.commands.includes('get_session'), typeof window.__tovek.session.token];")),
        R"(["Tovek – lokálne účtovníctvo","replica",14,false,"string"])");

    // The replica window's commands, and nothing of the cloud session.
    auto refused = eval(*replica, "try { await window.__TOVEK_INVOKE__('get_session'); return 'allowed'; } catch (e) { return String(e); }");
    EXPECT_NE(text_of(refused).find("Command get_session not allowed by ACL"), std::string::npos) << text_of(refused);
    auto status = eval(*replica, "const s = await window.__TOVEK_INVOKE__('replica_status'); return [s.enabled, s.companyId, s.pending];");
    EXPECT_EQ(text_of(status), std::string(R"([true,")") + company_id + R"(",0])");

    // Work stays offline: the replica window pauses the automatic sending,
    // which would otherwise bring the company back online at once.
    ASSERT_TRUE(pause_sending(*replica)) << page_state(*replica);

    // A person records a document through the form; it waits to be sent.
    ASSERT_TRUE(record_document(*replica)) << page_state(*replica);
    EXPECT_TRUE(wait_value(*replica, "return document.getElementById('pending').textContent;", R"("1")"));

    const char* screenshot_dir = std::getenv("TOVEK_SCREENSHOT_DIR");
    auto shot = (screenshot_dir ? std::filesystem::path(screenshot_dir) : out.path()) / "replica-window.png";
    EXPECT_TRUE(screenshot_with_content(shot));

    // The document's own screen: save, PDF preview and print reach the shell.
    ASSERT_TRUE(eval(*replica, "[...document.querySelectorAll('#documents tr')].find((row) => row.textContent.includes('" + std::string(document_number)
                                   + "')).querySelector('a').click(); return true;")
                    .ok());
    ASSERT_TRUE(wait_value(*replica,
        "return !document.getElementById('detail-view').hidden && document.getElementById('detail-title').textContent.includes('"
            + std::string(document_number) + "');",
        "true"))
        << page_state(*replica);

    accept_save_panels_in(shell.app(), out.path());
    auto saved_pdf = out / (std::string("doklad-") + document_number + ".pdf");
    ASSERT_TRUE(eval(*replica, "document.getElementById('save').click(); return true;").ok());
    EXPECT_TRUE(wait_value(*replica, shown_message,
        nlohmann::json("Uložené: " + saved_pdf.string()).dump()))
        << page_state(*replica);
    EXPECT_EQ(testing::read_file(saved_pdf).rfind("%PDF", 0), 0u);
    gtk_dialogs(shell.app()).set_save_panel_observer(nullptr);

    ASSERT_TRUE(eval(*replica, "document.getElementById('pdf').click(); return true;").ok());
    EXPECT_TRUE(wait_until([&] { return opened(browser_log).find(".pdf") != std::string::npos; })) << page_state(*replica);

    auto printed = out / "printed.pdf";
    ASSERT_TRUE(print_to_pdf_file(shell.app(), printed));
    ASSERT_TRUE(eval(*replica, "document.getElementById('print').click(); return true;").ok());
    EXPECT_TRUE(wait_until([&] {
        return std::filesystem::exists(printed)
            && command_output("pdftotext '" + printed.string() + "' -").find(document_number) != std::string::npos;
    })) << page_state(*replica);

    // Going back online is one of the replica window's commands: the
    // document goes to the cloud and the main window comes back.
    ASSERT_TRUE(eval(*replica, "window.__TOVEK_INVOKE__('navigate_online', { path: '/' }).then(() => { window.__offline = 'online'; },"
                               "(e) => { window.__offline = String(e); }); return true;")
                    .ok());
    auto back = shell.window("main");
    EXPECT_TRUE(back) << page_state(*replica);
}

// While the cloud answers, the supervisor's next cycle sends what was
// recorded and brings the company back online. The replica window's pause
// button stops that until the user goes back online; the cycle runs here by
// hand, as the supervisor runs it, so no wait decides the outcome.
TEST(ReplicaWindowDesktop, ThePauseButtonKeepsTheCompanyOfflineThroughASupervisorCycle)
{
    auto offline = take_offline_on_a_cloud_of_its_own();
    ASSERT_TRUE(offline.replica) << offline.failed;
    Shell& shell = *offline.shell;
    auto& replica = offline.replica;
    auto& replica_state = shell.app().state<replica::ReplicaState>();

    const std::string shown = "return [document.getElementById('state').textContent, document.getElementById('pause-sync').hidden];";
    EXPECT_TRUE(wait_value(*replica, shown, R"(["synchronizácia zapnutá",false])")) << page_state(*replica);
    ASSERT_TRUE(pause_sending(*replica)) << page_state(*replica);
    EXPECT_TRUE(wait_value(*replica, shown, R"(["pozastavené",true])")) << page_state(*replica);

    EXPECT_EQ(replica::ReplicaSupervisor(shell.app()).run_cycle(), replica::CycleOutcome::Good);
    EXPECT_TRUE(replica::current_sidecar(replica_state));
    EXPECT_EQ(shell.app().windows().find("main"), nullptr);
    ASSERT_TRUE(record_document(*replica)) << page_state(*replica);
    EXPECT_EQ(replica::ReplicaSupervisor(shell.app()).run_cycle(), replica::CycleOutcome::Good);
    EXPECT_TRUE(replica::current_sidecar(replica_state));
    EXPECT_TRUE(wait_value(*replica, "return document.getElementById('pending').textContent;", R"("1")")) << page_state(*replica);

    // "Späť online" resumes: the document reaches the cloud and the main
    // window comes back.
    ASSERT_TRUE(eval(*replica, "document.getElementById('go-online').click(); return true;").ok());
    EXPECT_TRUE(shell.window("main")) << page_state(*replica);
    EXPECT_TRUE(wait_until([&] { return replica::current_sidecar(replica_state) == nullptr; }));
    httplib::Client admin("127.0.0.1", offline.cloud->port());
    auto synced = admin.Get("/__admin/sync/state");
    ASSERT_TRUE(synced);
    EXPECT_NE(synced->body.find(document_number), std::string::npos) << synced->body;
}

// Counts the engine's own script dialogs (alert, confirm, prompt) of a window
// while it lives, and answers each as cancelled so that a page waiting for one
// goes on.
class EngineDialogs {
public:
    explicit EngineDialogs(gtk::GtkShellWindow& window)
        : m_window(window)
    {
        (void)gtk::MainThread::call([this] {
            m_handler = g_signal_connect(m_window.web_view(), "script-dialog", G_CALLBACK(on_dialog), this);
        });
    }
    ~EngineDialogs()
    {
        (void)gtk::MainThread::call([this] {
            if (m_handler && m_window.web_view())
                g_signal_handler_disconnect(m_window.web_view(), m_handler);
        });
    }
    EngineDialogs(const EngineDialogs&) = delete;
    EngineDialogs& operator=(const EngineDialogs&) = delete;

    int shown() const { return m_shown.load(); }

private:
    static gboolean on_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) noexcept
    {
        static_cast<EngineDialogs*>(data)->m_shown.fetch_add(1);
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        return TRUE;
    }

    gtk::GtkShellWindow& m_window;
    gulong m_handler = 0;
    std::atomic<int> m_shown{0};
};

// Fills the replica window's form with a document of `number` whose amount is
// typed as `amount`, and sends it, with the message box emptied first.
Result<std::string> submit_document(gtk::GtkShellWindow& replica, const std::string& number, const std::string& amount)
{
    return eval(replica, "document.getElementById('message').textContent = '';"
                         "const f = document.getElementById('record'); f.kind.value = 'invoice'; f.number.value = "
            + nlohmann::json(number).dump() + "; f.issueDate.value = '2026-12-12'; f.partner.value = 'Alfa s.r.o.';"
            + "f.amount.value = " + nlohmann::json(amount).dump() + "; f.currency.value = 'EUR';"
            + "f.querySelector('button[type=submit]').click(); return true;");
}

// The amount field takes the amounts as the document list writes them and
// says what is wrong with the rest.
TEST(ReplicaWindowDesktop, TheAmountFieldTakesWhatTheListShowsAndNamesTheFault)
{
    auto offline = take_offline_on_a_cloud_of_its_own();
    ASSERT_TRUE(offline.replica) << offline.failed;
    auto& replica = offline.replica;

    struct Case {
        std::string typed;
        std::optional<std::int64_t> cents;
        std::string refusal;
    };
    const Case cases[] = {
        {"1 234,50", 123450, ""},
        {"1\u00a0234,50", 123450, ""},
        {"1\u202f234,50", 123450, ""},
        {"1234.50", 123450, ""},
        {"1234,5", 123450, ""},
        {"1 234.50", 123450, ""},
        {" 12 345 678 ", 1234567800, ""},
        {"-1 234,50", -123450, ""},
        {"999 999 999 999,99", 99999999999999, ""},
        {"1 234,505", std::nullopt, "Suma môže mať najviac dve desatinné miesta; tisícky oddeľte medzerou."},
        {"1.234,50", std::nullopt, "Suma môže mať len jednu desatinnú čiarku alebo bodku; tisícky oddeľte medzerou."},
        {"12 34,50", std::nullopt, "Medzery v sume môžu oddeľovať len tisícky (skupiny po troch čísliciach)."},
        {"1234 567", std::nullopt, "Medzery v sume môžu oddeľovať len tisícky (skupiny po troch čísliciach)."},
        {"1 234,50 EUR", std::nullopt, "Suma môže obsahovať len číslice, medzery medzi tisíckami a čiarku alebo bodku pred centami."},
        {"1 000 000 000 000", std::nullopt, "Suma môže mať najviac 12 číslic pred desatinnou čiarkou."},
        {"12,", std::nullopt, "Za desatinnou čiarkou chýbajú centy."},
        {",50", std::nullopt, "Pred desatinnou čiarkou chýba celá časť sumy."},
        {"   ", std::nullopt, "Zadajte sumu."},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto number = "A-" + std::to_string(++index);
        ASSERT_TRUE(submit_document(*replica, number, c.typed).ok());
        if (!c.cents) {
            EXPECT_TRUE(wait_value(*replica, shown_message, nlohmann::json(c.refusal).dump()))
                << page_state(*replica);
            continue;
        }
        ASSERT_TRUE(wait_value(*replica, shown_message,
            nlohmann::json("Doklad " + number + " je zaznamenaný a čaká na odoslanie.").dump()))
            << page_state(*replica);
        EXPECT_EQ(text_of(eval(*replica, "const r = await fetch('/api/local/documents?limit=100', {headers: {Authorization: 'Bearer ' + "
                                         "window.__tovek.session.token}}); return (await r.json()).documents.find((d) => d.number === "
                    + nlohmann::json(number).dump() + ").totalCents;")),
            std::to_string(*c.cents));
    }
}

// A document the cloud refuses is named in the conflict, its refusal is the
// last error as soon as the failure shows, and discarding it asks in the page
// (never in the engine's own dialog); cancelling keeps the document.
TEST(ReplicaWindowDesktop, ARefusedDocumentIsNamedAndDiscardedOnlyThroughTheInPageConfirmation)
{
    auto offline = take_offline_on_a_cloud_of_its_own();
    ASSERT_TRUE(offline.replica) << offline.failed;
    auto& replica = offline.replica;
    ASSERT_TRUE(pause_sending(*replica)) << page_state(*replica);
    httplib::Client admin("127.0.0.1", offline.cloud->port());
    auto refused = admin.Post("/__admin/sync/refuse",
        nlohmann::json{{"number", document_number}, {"reason", "Číslo dokladu už existuje."}}.dump(), "application/json");
    ASSERT_TRUE(refused && refused->status == 200);
    ASSERT_TRUE(record_document(*replica)) << page_state(*replica);
    EngineDialogs engine_dialogs(*replica);

    const std::string refusal = std::string("Server odmietol faktúru ") + document_number + ": Číslo dokladu už existuje.";
    ASSERT_TRUE(eval(*replica, "document.getElementById('go-online').click(); return true;").ok());
    ASSERT_TRUE(wait_value(*replica, shown_message, nlohmann::json(refusal).dump()))
        << page_state(*replica);
    // The status is already the conflict's, not the pause's of a moment ago.
    const std::string shown = "return [document.getElementById('state').textContent, document.getElementById('last-error').textContent,"
                              "document.getElementById('conflict').hidden, document.getElementById('conflict-text').textContent];";
    EXPECT_EQ(text_of(eval(*replica, shown)),
        nlohmann::json::array({"konflikt", refusal, false, std::string("Faktúra ") + document_number + " – Číslo dokladu už existuje."}).dump());

    const std::string listed = "return [...document.querySelectorAll('#documents tr')].some((row) => row.textContent.includes('"
        + std::string(document_number) + "'));";
    const std::string asking = "const d = document.getElementById('confirm-discard'); return [d.open, document.activeElement.id];";
    // Cancelled: the dialog closes and everything stays.
    ASSERT_TRUE(eval(*replica, "document.getElementById('discard').click(); return true;").ok());
    ASSERT_TRUE(wait_value(*replica, asking, R"([true,"confirm-discard-cancel"])")) << page_state(*replica);
    ASSERT_TRUE(eval(*replica, "document.getElementById('confirm-discard-cancel').click(); return true;").ok());
    EXPECT_TRUE(wait_value(*replica, "return [document.getElementById('confirm-discard').open, document.getElementById('discard').disabled];",
        "[false,false]"));
    EXPECT_EQ(text_of(eval(*replica, listed)), "true");
    EXPECT_EQ(text_of(eval(*replica, "const s = await window.__TOVEK_INVOKE__('replica_status'); return [s.pending, typeof s.conflict];")),
        R"([1,"object"])");

    // Confirmed: the refused document is gone and so is the conflict.
    ASSERT_TRUE(eval(*replica, "document.getElementById('discard').click(); return true;").ok());
    ASSERT_TRUE(wait_value(*replica, asking, R"([true,"confirm-discard-cancel"])")) << page_state(*replica);
    ASSERT_TRUE(eval(*replica, "document.getElementById('confirm-discard-ok').click(); return true;").ok());
    EXPECT_TRUE(wait_value(*replica, shown_message, R"("Konfliktná operácia bola zahodená.")"))
        << page_state(*replica);
    EXPECT_TRUE(wait_value(*replica, "return document.getElementById('conflict').hidden;", "true"));
    EXPECT_EQ(text_of(eval(*replica, listed)), "false");
    EXPECT_EQ(engine_dialogs.shown(), 0);
}

TEST(ReplicaWindowDesktop, ACompanyLeftOfflineReopensAtTheNextStartWithoutTheCloud)
{
    // The first run ends, and its cloud stand-in with it, before this one
    // starts: it is this program in its child mode, in the same session.
    auto first = testing::ChildProcess::start({std::filesystem::read_symlink("/proc/self/exe").string(), leave_offline_mode});
    ASSERT_TRUE(first.ok()) << first.error();
    // The shell logs to the same output; the run's own word comes last.
    std::string said, last;
    while (auto line = (*first)->read_line(first_run_step_bound)) {
        said += *line + "\n";
        last = *line;
    }
    ASSERT_EQ(last, "left offline") << said;

    // Nothing listens on the cloud origin now.
    auto started = start_shell(with_cloud("http://127.0.0.1:9"));
    Shell& shell = *started;
    // The offline start opens the company from setup, on the event loop's
    // own thread, and the window shows the page.
    auto replica = replica_window(shell);
    ASSERT_TRUE(replica);
    EXPECT_EQ(shell.app().windows().find("main"), nullptr);
    EXPECT_TRUE(wait_value(*replica,
        "return [...document.querySelectorAll('#documents tr')].some((row) => row.textContent.includes('"
            + std::string(document_number) + "'));",
        "true"))
        << page_state(*replica);
    EXPECT_TRUE(wait_value(*replica, "return document.getElementById('pending').textContent;", R"("1")")) << page_state(*replica);
}

} // namespace

// The first run of the restart test: signs in, takes the company offline,
// records a document and quits. Says a word after each step and "left
// offline" when all went well, else which step failed.
int leave_a_company_offline()
{
    CloudStandIn cloud;
    std::optional<std::filesystem::path> database;
    auto find_database = [&database](platform::App& app) -> std::string {
        auto sidecar = replica::current_sidecar(app.state<replica::ReplicaState>());
        if (!sidecar)
            return "no sidecar runs before the quit";
        auto path = replica::replica_db_path(app, sidecar->owner_profile);
        if (!path.ok())
            return path.error();
        database = *path;
        return {};
    };
    auto failed = cloud.port() > 0 ? leave_company_offline(with_cloud(cloud.origin()), find_database) : "the cloud stand-in did not start";
    // The quit let the sidecar end by itself, which folds its log into the
    // database and removes the log and its index.
    if (failed.empty() && database
        && (std::filesystem::exists(database->string() + "-wal") || std::filesystem::exists(database->string() + "-shm")))
        failed = "the quit left the sidecar's log beside the database";
    say(failed.empty() ? "left offline" : failed);
    return failed.empty() ? 0 : 1;
}

} // namespace tovek::desktop
