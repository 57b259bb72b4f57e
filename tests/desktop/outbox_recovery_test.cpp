// `tovek-shell --recover-outbox` for real: the shell's own start-up and setup
// on the GTK backend, a real keyring, the real tovek-replica beside the shell
// and the cloud stand-in. A device worked offline and was revoked; signed in
// on a new device, the recovery shows its result in the native dialog, and
// closing it ends the shell with the code of the result.
#include "harness.h"

#include "main/session_replica.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/secret_keychain.h"
#include "platform/gtk/xdg_paths.h"
#include "replica/device_binding.h"
#include "replica/loopback.h"
#include "replica/recovery/outbox_tool.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar.h"
#include "session/refresh.h"
#include "support/outbox_export.h"
#include "support/fake_platform.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

namespace tovek::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::exported_numbers;

// Used for the token identity, as the data the database key is derived over, and as the recovery's
// company argument.
constexpr const char* company = "c0ffee00-3333-4444-8555-666677778888";
constexpr const char* email = "obnova@example.sk";

// The shell's own keyring items and folders, used from the test before and
// after the shell runs: the platform double with the real keychain and the
// real per-user folders of this desktop session.
class ShellFilesApp final : public platform::App {
public:
    // The keychain is the real one under the service bundle_id + ".Password" and the paths are the
    // real per-user folders, so what the test writes here is what the shell run later reads; all
    // other services come from the fake.
    explicit ShellFilesApp(const ShellConfig& config)
        : App(config)
        , m_fake(config)
        , m_secrets(config.bundle_id + ".Password")
        , m_paths(gtk::xdg_paths(config.bundle_id))
    {
    }

    platform::Windows& windows() override { return m_fake.windows(); }
    platform::Dialogs& dialogs() override { return m_fake.dialogs(); }
    platform::Opener& opener() override { return m_fake.opener(); }
    platform::Keychain& keychain() override { return m_secrets; }
    const platform::Paths& paths() override { return m_paths; }
    platform::Clock& clock() override { return m_fake.clock(); }
    platform::TaskRunner& tasks() override { return m_fake.tasks(); }
    std::vector<std::string> args() override { return m_fake.args(); }
    void run_on_main(std::function<void()> work) override { m_fake.run_on_main(std::move(work)); }
    void request_exit(int code) override { m_fake.request_exit(code); }

private:
    testing::FakeApp m_fake;
    gtk::SecretKeychain m_secrets;
    platform::Paths m_paths;
};

class RecoverOutboxRun : public ::testing::Test {
protected:
    // m_cloud is declared before m_files, so it is built first and its origin exists when m_files'
    // config is made.
    RecoverOutboxRun()
        : m_files(testing::config_with_cloud(m_cloud.origin()))
    {
        // A session state with a cloud client, a replica state and their link, so
        // refresh_device_session and the sidecar calls below can work on m_files.
        m_files.manage(std::make_shared<session::SessionState>(session::make_http_client(session::cloud_client_options(m_files.config().version))));
        m_files.manage(std::make_shared<replica::ReplicaState>());
        shell::link_session_and_replica(m_files);
    }

    // Any missing response or non-2xx status adds a non-fatal failure and gives an empty object,
    // so callers see absent fields instead of aborting; a 204, for example, gives 204 / 100 = 2
    // and an empty body, hence {}.
    json admin(const std::string& method, const std::string& path, const json& body = json::object(), const std::string& bearer = "")
    {
        httplib::Client client("127.0.0.1", m_cloud.port());
        httplib::Headers headers;
        if (!bearer.empty())
            headers.emplace("Authorization", "Bearer " + bearer);
        auto res = method == "DELETE" ? client.Delete(path.c_str(), headers) : client.Post(path.c_str(), headers, body.dump(), "application/json");
        if (!res || res->status / 100 != 2) {
            ADD_FAILURE() << method << " " << path << " failed";
            return json::object();
        }
        return res->body.empty() ? json::object() : json::parse(res->body);
    }

    ::testing::AssertionResult sign_in_new_device()
    {
        // Stores a fresh token under "device-token", replacing any earlier one; the first test
        // calls this for the old device and again for the new.
        auto answer = admin("POST", "/__admin/device-token", {{"email", email}});
        if (!answer.contains("deviceToken") || !answer["deviceToken"].is_string())
            return ::testing::AssertionFailure() << "the stand-in gave no device token: " << answer.dump();
        auto stored = m_files.keychain().set(m_files.config().bundle_id, "device-token", answer["deviceToken"].get<std::string>());
        if (!stored.ok())
            return ::testing::AssertionFailure() << "storing the device token failed: " << stored.error();
        return ::testing::AssertionSuccess();
    }

    // A device works on the company offline, records `count` documents and is
    // then revoked by the cloud; its next refresh secures its key.
    ::testing::AssertionResult revoked_device_with_unsent_documents(int count)
    {
        if (auto signed_in = sign_in_new_device(); !signed_in)
            return signed_in;
        // The refresh reads the stored token and gives either a Session or a RefreshError.
        auto outcome = session::refresh_device_session(m_files);
        if (!std::holds_alternative<session::Session>(outcome))
            return ::testing::AssertionFailure() << "the device's session was refused";
        const auto& session = std::get<session::Session>(outcome);
        // Kept in m_old, which old_outbox and the recovery's arguments need after this device is
        // gone.
        auto identity = replica::token_identity(session, company);
        if (!identity.ok())
            return ::testing::AssertionFailure() << "no identity for the company: " << identity.error();
        m_old = *identity;

        // The sidecar goes with its last holder, also when a step fails.
        auto started = replica::start_replica_sidecar(m_files, m_old);
        if (!started.ok())
            return ::testing::AssertionFailure() << "the sidecar did not start: " << started.error();
        auto sidecar = *started;
        json::object_t prepare{{"cloudToken", session.token}, {"companyId", m_old.company_id}, {"deviceId", m_old.device_id},
            {"userId", m_old.user_id}};
        // Prepare gives a local token that the loop below sends as the bearer on the sidecar's
        // document API.
        auto local = replica::replica_request(*sidecar, "prepare", json(prepare));
        if (!local.ok())
            return ::testing::AssertionFailure() << "prepare failed: " << local.error();
        httplib::Client client("127.0.0.1", sidecar->port);
        // Documents OFF-1 to OFF-count with totalCents 100 times the index; for count 2 that is
        // 100 and 200, and each must answer 201.
        for (int i = 1; i <= count; ++i) {
            json document{{"kind", "invoice"}, {"number", "OFF-" + std::to_string(i)}, {"issueDate", "2026-12-01"},
                {"partner", "Štúdio Ďatelina s.r.o."}, {"totalCents", 100 * i}, {"currency", "EUR"}};
            auto res = client.Post("/api/local/documents", {{"Authorization", "Bearer " + local->at("token").get<std::string>()}},
                document.dump(), "application/json");
            if (!res || res->status != 201)
                return ::testing::AssertionFailure() << "recording document " << i << " failed: " << (res ? res->status : -1);
        }
        // Stopping the sidecar before revocation leaves the recorded operations unsent in the
        // outbox on disk.
        if (!replica::stop_sidecar_blocking(sidecar, 15s))
            return ::testing::AssertionFailure() << "the sidecar did not stop when asked";

        admin("DELETE", "/api/auth/devices/" + m_old.device_id, json::object(), "admin");
        auto refused = session::refresh_device_session(m_files);
        if (!std::holds_alternative<session::RefreshError>(refused))
            return ::testing::AssertionFailure() << "the revoked device was not refused";
        return ::testing::AssertionSuccess();
    }

    std::optional<std::string> replica_account(const std::string& account)
    {
        auto value = m_files.keychain().get(replica::replica_service(m_files.config().bundle_id), account);
        // Gives nullopt both when the read fails and when the account holds nothing.
        return value.ok() ? *value : std::nullopt;
    }

    // The old device's outbox as the sidecar's inspect mode counts it.
    std::optional<std::uint64_t> old_outbox()
    {
        // The recovery key is hex in the keyring and must decode to exactly 32 bytes; the database
        // key is HMAC-SHA256 keyed with it over the company's UUID bytes. Any failure gives
        // nullopt, which also fails a comparison with 2.
        auto key = replica_account(replica::recovery_account(m_old.user_id, m_old.device_id));
        auto bytes = key ? replica::from_hex(*key) : std::nullopt;
        if (!bytes || bytes->size() != 32)
            return std::nullopt;
        auto database_key = replica::hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), 32), replica::uuid_bytes(company));
        auto path = replica::replica_db_path(m_files, m_old);
        auto count = replica::run_outbox_tool(m_files, m_old, *path, *database_key, std::nullopt, std::nullopt);
        return count.ok() ? std::optional<std::uint64_t>(*count) : std::nullopt;
    }

    // Runs the shell with the recovery arguments, answers its dialog as a
    // user would, and gives the dialog's title, text and the exit code.
    struct Shown {
        std::string title;
        std::string text;
        int exit_code = -1;
    };
    Shown run_recovery(std::vector<std::string> args)
    {
        // Shared pointers because the observer is copied into the shell's dialogs and runs on the
        // GTK side; the mutex keeps the result from being read while the observer writes it.
        auto shown = std::make_shared<Shown>();
        auto mutex = std::make_shared<std::mutex>();
        auto answer_dialogs = [shown, mutex](GtkDialog* dialog) {
            {
                std::lock_guard lock(*mutex);
                shown->title = gtk_window_get_title(GTK_WINDOW(dialog));
                gchar* text = nullptr;
                // g_object_get hands back an allocated copy, which GCharPtr::take now owns; a null
                // text becomes empty.
                g_object_get(dialog, "text", &text, nullptr);
                auto owned = gtk::GCharPtr::take(text);
                shown->text = owned.get() ? owned.get() : "";
            }
            // The answer is posted to run later on the main thread, and the reference keeps the
            // dialog object alive until that task runs.
            gtk::MainThread::post([dialog = gtk::GObjectPtr<GtkDialog>::ref(dialog)] { gtk_dialog_response(dialog.get(), GTK_RESPONSE_OK); });
        };
        // The test gives only the recovery's own arguments; the program name and flag go in front.
        args.insert(args.begin(), {"tovek-shell", "--recover-outbox"});
        // Set before setup, which starts the recovery.
        Shell shell(args, [answer_dialogs](platform::App& app) { gtk_dialogs(app).set_message_observer(answer_dialogs); }, m_files.config());
        // The shell ends itself once the dialog is answered; stop then gives the exit code.
        EXPECT_TRUE(wait_until([&] { return shell.finished(); }));
        int code = shell.stop(99);
        std::lock_guard lock(*mutex);
        Shown result = *shown;
        result.exit_code = code;
        return result;
    }

    CloudStandIn m_cloud;
    ShellFilesApp m_files;
    replica::Profile m_old;
};

TEST_F(RecoverOutboxRun, ExportsTheRevokedDevicesOperationsAndEndsWithZero)
{
    ASSERT_GT(m_cloud.port(), 0);
    ASSERT_TRUE(revoked_device_with_unsent_documents(2));
    ASSERT_EQ(old_outbox(), 2u);
    ASSERT_TRUE(sign_in_new_device());

    testing::TempDir folder;
    auto file = folder.path() / "obnova.db";
    // Arguments are the old device id, the company and a file in a temporary folder.
    auto shown = run_recovery({m_old.device_id, company, file.string()});
    EXPECT_EQ(shown.exit_code, 0) << shown.text;
    EXPECT_EQ(shown.title, "Obnova neodoslaných dokladov");
    std::smatch parts;
    // Group 1 is the written file's path, group 2 the 64 lowercase hex characters of the password
    // that opens it.
    ASSERT_TRUE(std::regex_match(shown.text, parts,
        std::regex("Exportovaných operácií: 2\\.\n\nSúbor: (.*)\n\nFormát: SQLCipher 3 \\(nástroj SQLCipher 4 ho otvorí po PRAGMA key = 'heslo'; PRAGMA cipher_compatibility = 3;\\)\n\nHeslo SQLCipher 3 \\(uložte do svojho správcu hesiel\\):\n([0-9a-f]{64})")))
        << shown.text;
    EXPECT_EQ(parts[1].str(), file.string());
    EXPECT_EQ(exported_numbers(file, parts[2].str()), (std::vector<std::string>{"OFF-1", "OFF-2"}));
    // Nothing left the old device's outbox.
    EXPECT_EQ(old_outbox(), 2u);
}

TEST_F(RecoverOutboxRun, WrongArgumentsEndWithOneAfterTheDialog)
{
    // Only two arguments where three are needed, so the shell shows the usage text and ends with
    // 1.
    auto shown = run_recovery({"66666666-7777-4888-9999-aaaaaaaaaaaa", company});
    EXPECT_EQ(shown.exit_code, 1);
    EXPECT_EQ(shown.title, "Obnova neodoslaných dokladov");
    EXPECT_EQ(shown.text, "Použitie: --recover-outbox ID_PÔVODNÉHO_ZARIADENIA ID_FIRMY NOVÝ_SÚBOR");
}

} // namespace
} // namespace tovek::desktop
