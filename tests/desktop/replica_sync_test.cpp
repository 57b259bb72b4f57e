// Coming back online on the real desktop: the real shell, the real sidecar
// and the cloud stand-in. A company taken offline from a cloud page returns
// online with its documents, stays offline while the cloud is unreachable,
// comes back on the same page after its sidecar is killed, and is locked at
// sign-out. The supervisor's seconds are shortened through the object the
// shell reads them from.
#include "harness.h"

#include "replica/device_binding.h"
#include "replica/loopback.h"
#include "replica/replica.h"
#include "replica/replica_commands.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "replica/supervisor.h"
#include "session/session.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* company = "c0ffee00-1111-4222-8333-444455556666";

class OfflineOnDesktop : public ::testing::Test {
protected:
    // The shell signed in on the cloud's home page, with a supervisor whose
    // cycle takes half a second.
    ::testing::AssertionResult start_signed_in()
    {
        if (m_cloud.port() <= 0)
            return ::testing::AssertionFailure() << "the cloud stand-in did not start";
        m_shell = std::make_unique<Shell>(
            std::vector<std::string>{"tovek-shell"},
            [](platform::App& app) { app.manage(std::make_shared<replica::SupervisorPace>(replica::SupervisorPace{100ms})); },
            testing::config_with_cloud(m_cloud.origin()));
        m_main = m_shell->window("main");
        if (!m_main)
            return ::testing::AssertionFailure() << "the main window did not load";
        if (!wait_value(*m_main, "return location.pathname;", R"("/login")"))
            return ::testing::AssertionFailure() << "the login page did not show";
        if (!eval(*m_main, "document.getElementById('sign-in').click(); return true;").ok())
            return ::testing::AssertionFailure() << "the sign-in button could not be clicked";
        if (!wait_value(*m_main, "return location.pathname === '/' && !!(window.__tovek.session && window.__tovek.session.token);", "true"))
            return ::testing::AssertionFailure() << "signing in did not reach the home page";
        auto user = eval(*m_main, "return window.__tovek.session.user.id;");
        if (!user.ok())
            return ::testing::AssertionFailure() << "no signed-in user: " << user.error();
        m_user = nlohmann::json::parse(*user).get<std::string>();
        return ::testing::AssertionSuccess();
    }

    replica::ReplicaState& replica_state() { return m_shell->app().state<replica::ReplicaState>(); }

    // The company's database is prepared once and paused before the page takes
    // it offline: with synchronisation enabled the supervisor would bring it
    // back online at its next cycle, before the test could record anything.
    ::testing::AssertionResult prepare_paused()
    {
        auto session = session::current_session(m_shell->app().state<session::SessionState>());
        if (!session)
            return ::testing::AssertionFailure() << "no current session";
        auto profile = replica::token_identity(*session, company);
        if (!profile.ok())
            return ::testing::AssertionFailure() << "no identity for the company: " << profile.error();
        // The sidecar goes with its last holder, also when a step fails.
        auto started = replica::start_replica_sidecar(m_shell->app(), *profile);
        if (!started.ok())
            return ::testing::AssertionFailure() << "the sidecar did not start: " << started.error();
        json::Value body{{"cloudToken", session->token}, {"companyId", company}, {"deviceId", profile->device_id}, {"userId", profile->user_id}};
        auto prepared = replica::replica_request(**started, "prepare", body);
        if (!prepared.ok())
            return ::testing::AssertionFailure() << "prepare failed: " << prepared.error();
        auto paused = replica::replica_request(**started, "pause", json::Value::object());
        if (!paused.ok())
            return ::testing::AssertionFailure() << "pause failed: " << paused.error();
        if (!replica::stop_sidecar_blocking(*started, 15s))
            return ::testing::AssertionFailure() << "the sidecar did not stop when asked";
        return ::testing::AssertionSuccess();
    }

    // Takes the company offline from the cloud page `path` and gives the
    // replica window once it shows that page.
    std::shared_ptr<gtk::GtkShellWindow> take_offline(const std::string& path)
    {
        if (auto prepared = prepare_paused(); !prepared) {
            ADD_FAILURE() << prepared.message();
            return nullptr;
        }
        auto asked = eval(*m_main, "window.__TOVEK_INVOKE__('navigate_offline', {path: '" + path + "', companyId: '" + company
                + "'}).catch((e) => { window.__offlineError = String(e); }); return true;");
        EXPECT_TRUE(asked.ok()) << text_of(asked);
        std::shared_ptr<replica::Sidecar> sidecar;
        if (!wait_until([&] { return (sidecar = replica::current_sidecar(replica_state())) != nullptr; }))
            return nullptr;
        auto window = m_shell->window(sidecar->window_label);
        if (window && !wait_value(*window, "return location.pathname;", "\"" + path + "\""))
            return nullptr;
        return window;
    }

    // The page's own call, as its buttons make it: the answer's JSON, or
    // "refused: " and the text of the refusal.
    static std::string invoke(gtk::GtkShellWindow& window, const std::string& command, const std::string& args = "{}")
    {
        auto answer = eval(window, "try { return JSON.stringify(await window.__TOVEK_INVOKE__('" + command + "', " + args
                + ")); } catch (e) { return 'refused: ' + String(e); }");
        if (!answer.ok())
            return "error: " + answer.error();
        auto text = nlohmann::json::parse(*answer, nullptr, false);
        return text.is_string() ? text.get<std::string>() : *answer;
    }

    static void pause(gtk::GtkShellWindow& window, const std::string& path)
    {
        EXPECT_EQ(invoke(window, "navigate_offline", "{path: '" + path + "', companyId: '" + company + "'}"), "{}");
    }

    // Records a document through the sidecar's page interface, as its form does.
    static void record(gtk::GtkShellWindow& window, const std::string& number)
    {
        auto status = eval(window, R"(
            const r = await fetch('/api/local/documents', {method: 'POST',
              headers: {'Authorization': 'Bearer ' + window.__tovek.session.token, 'Content-Type': 'application/json'},
              body: JSON.stringify({kind: 'invoice', number: ')" + number + R"(', issueDate: '2026-12-01',
                partner: 'Štúdio Ďatelina s.r.o.', totalCents: 12345, currency: 'EUR'})});
            return r.status;)");
        EXPECT_EQ(text_of(status), "201");
    }

    static std::string local_numbers(gtk::GtkShellWindow& window)
    {
        return text_of(eval(window, R"(
            const r = await fetch('/api/local/documents', {headers: {'Authorization': 'Bearer ' + window.__tovek.session.token}});
            return (await r.json()).documents.map((d) => d.number).sort().join(',');)"));
    }

    nlohmann::json cloud_admin(const std::string& method, const std::string& path, const nlohmann::json& body = nlohmann::json::object())
    {
        httplib::Client client("127.0.0.1", m_cloud.port());
        auto res = method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body.dump(), "application/json");
        if (!res || res->status != 200)
            return nullptr;
        return nlohmann::json::parse(res->body);
    }

    std::vector<std::string> numbers_at_the_cloud()
    {
        std::vector<std::string> numbers;
        auto state = cloud_admin("GET", "/__admin/sync/state");
        if (state.is_object() && state["documents"].contains(company)) {
            for (const auto& document : state["documents"][company])
                numbers.push_back(document["number"]);
        }
        return numbers;
    }

    CloudStandIn m_cloud;
    std::unique_ptr<Shell> m_shell;
    std::shared_ptr<gtk::GtkShellWindow> m_main;
    std::string m_user;
};

TEST_F(OfflineOnDesktop, DocumentsRecordedOfflineReachTheCloudAndTheMainWindowReturnsWithTheCompany)
{
    ASSERT_TRUE(start_signed_in());
    auto offline = take_offline("/documents/42");
    ASSERT_TRUE(offline);
    pause(*offline, "/documents/42");
    record(*offline, "OFF-1");
    record(*offline, "OFF-2");

    ASSERT_TRUE(eval(*offline, "window.__TOVEK_INVOKE__('navigate_online', {path: '/documents/42'}); return true;").ok());
    ASSERT_TRUE(wait_until([&] { return replica::current_sidecar(replica_state()) == nullptr; }));
    auto main = m_shell->window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(wait_value(*main, "return [location.pathname, window.__tovek.session.companyId];",
        std::string(R"(["/documents/42",")") + company + "\"]"));
    EXPECT_TRUE(wait_until([&] { return m_shell->app().windows().all().size() == 1; }));
    EXPECT_EQ(numbers_at_the_cloud(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "OFF-1", "OFF-2"}));
}

TEST_F(OfflineOnDesktop, AnUnreachableCloudIsShownInTheStatusAndTheReplicaWindowStays)
{
    ASSERT_TRUE(start_signed_in());
    auto offline = take_offline("/documents/7");
    ASSERT_TRUE(offline);
    pause(*offline, "/documents/7");
    record(*offline, "OFF-3");
    ASSERT_TRUE(cloud_admin("POST", "/__admin/behaviour", {{"status", 503}}).is_object());

    EXPECT_EQ(invoke(*offline, "navigate_online", "{path: '/documents/7'}"), "refused: Pripojenie na server zlyhalo (cloud unreachable).");
    auto status = nlohmann::json::parse(invoke(*offline, "replica_status"), nullptr, false);
    EXPECT_EQ(status["lastError"], "Pripojenie na server zlyhalo (cloud unreachable).");
    EXPECT_EQ(status["message"], "Pripojenie na server zlyhalo (cloud unreachable).");
    EXPECT_EQ(status["pending"], 1);
    // The supervisor keeps trying (two more exchanges reach the cloud) and
    // failing; the company stays offline.
    const int exchanges = cloud_admin("GET", "/__admin/state")["exchanges"].get<int>();
    EXPECT_TRUE(wait_until([&] { return cloud_admin("GET", "/__admin/state")["exchanges"].get<int>() >= exchanges + 2; }));
    EXPECT_TRUE(replica::current_sidecar(replica_state()));
    EXPECT_EQ(m_shell->app().windows().find("main"), nullptr);
    EXPECT_TRUE(wait_value(*offline, "return location.pathname;", R"("/documents/7")"));

    // Once the cloud answers again, the supervisor brings the company back online.
    ASSERT_TRUE(cloud_admin("POST", "/__admin/reset").is_object());
    EXPECT_TRUE(wait_until([&] { return replica::current_sidecar(replica_state()) == nullptr; }));
    EXPECT_EQ(numbers_at_the_cloud(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "OFF-3"}));
}

TEST_F(OfflineOnDesktop, AKilledSidecarComesBackWithinACycleOnTheSamePageWithNothingLost)
{
    ASSERT_TRUE(start_signed_in());
    auto offline = take_offline("/documents/1");
    ASSERT_TRUE(offline);
    pause(*offline, "/documents/1");
    record(*offline, "OFF-4");
    ASSERT_TRUE(eval(*offline, "location.href = '/documents/5?tab=2'; return true;").ok());
    ASSERT_TRUE(wait_value(*offline, "return location.pathname + document.readyState;", R"("/documents/5complete")"));

    auto killed = replica::current_sidecar(replica_state());
    ASSERT_TRUE(killed);
    const auto old_label = killed->window_label;
    ASSERT_EQ(::kill(killed->child.pid, SIGKILL), 0);
    killed.reset();

    std::shared_ptr<replica::Sidecar> restarted;
    ASSERT_TRUE(wait_until([&] {
        restarted = replica::current_sidecar(replica_state());
        return restarted && restarted->window_label != old_label;
    }));
    auto window = m_shell->window(restarted->window_label);
    ASSERT_TRUE(window);
    EXPECT_TRUE(wait_value(*window, "return location.pathname;", R"("/documents/5")"));
    EXPECT_EQ(local_numbers(*window), "\"2026-001,2026-002,2026-003,OFF-4\"");
    EXPECT_TRUE(wait_until([&] { return m_shell->app().windows().find(old_label) == nullptr; }));
    EXPECT_EQ(m_shell->app().windows().find("main"), nullptr);
}

// The commands run as the dispatcher runs them, on a thread of their own, and
// answer only once their windows are there: going offline once the replica
// window exists and the main window is gone, going online once the main
// window is back and the replica window and its sidecar are gone.
TEST_F(OfflineOnDesktop, GoingOfflineAndOnlineAnswerOnlyOnceTheirWindowsAreThere)
{
    ASSERT_TRUE(start_signed_in());
    ASSERT_TRUE(prepare_paused());
    auto& app = m_shell->app();

    auto offline = replica::navigate_offline(app, m_main, "/documents/3", company);
    ASSERT_TRUE(offline.ok()) << offline.error();
    auto sidecar = replica::current_sidecar(replica_state());
    ASSERT_TRUE(sidecar);
    EXPECT_TRUE(app.windows().find(sidecar->window_label));
    EXPECT_EQ(app.windows().find("main"), nullptr);
    m_main.reset();

    auto window = m_shell->window(sidecar->window_label);
    ASSERT_TRUE(window);
    pause(*window, "/documents/3");
    record(*window, "OFF-6");

    auto online = replica::navigate_online(app, window, "/documents/3");
    ASSERT_TRUE(online.ok()) << online.error();
    EXPECT_TRUE(app.windows().find("main"));
    EXPECT_EQ(app.windows().find(sidecar->window_label), nullptr);
    EXPECT_EQ(replica::current_sidecar(replica_state()), nullptr);
    EXPECT_FALSE(replica::sidecar_running(*sidecar));
    EXPECT_EQ(numbers_at_the_cloud(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "OFF-6"}));
}

TEST_F(OfflineOnDesktop, SignOutWhileOfflineLocksTheCompanyAndShowsTheLoginPage)
{
    ASSERT_TRUE(start_signed_in());
    auto offline = take_offline("/documents/2");
    ASSERT_TRUE(offline);
    pause(*offline, "/documents/2");
    record(*offline, "OFF-5");

    ASSERT_TRUE(eval(*offline, "window.__TOVEK_INVOKE__('clear_session'); return true;").ok());
    auto main = m_shell->window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(wait_value(*main, "return location.pathname + location.search;", R"("/login?shell=1")"));
    EXPECT_TRUE(wait_until([&] { return m_shell->app().windows().all().size() == 1; }));
    EXPECT_EQ(replica::current_sidecar(replica_state()), nullptr);
    auto locked = command_output("secret-tool lookup service '" + m_shell->app().config().bundle_id + ".replica' account 'locked-" + m_user + "'");
    EXPECT_NE(locked.find(company), std::string::npos) << locked;
    EXPECT_EQ(numbers_at_the_cloud(), (std::vector<std::string>{"2026-001", "2026-002", "2026-003"}));
}

} // namespace
} // namespace tovek::desktop
