/*
 * Tests the replica commands that the shell's windows call: the status query and its completion,
 * the document page to return to, discarding a conflicting operation, and offline navigation,
 * which either pauses the running sidecar or opens a company. ScriptedSidecar is an in-process
 * loopback server that answers the proof GET with an HMAC of the nonce made with secret(), and
 * answers each POST action from a fixed map. run_sidecar registers a sleeping sidecar for that
 * port as current and opens its window at a chosen path. cloud_signs_in seeds a device token and
 * queues one cloud answer. Tests check each command's answer, the actions the sidecar received,
 * the cloud requests, and the pending destination and last error held in ReplicaState. The tests
 * about locking run their command through bounded, so a command that waits on a lock fails instead
 * of hanging.
 */
#include "replica/replica_commands.h"

#include "main/session_replica.h"
#include "replica/device_binding.h"
#include "replica/keys.h"
#include "replica/replica_keychain.h"
#include "replica/replica_state.h"
#include "replica/sidecar_fixture.h"
#include "session/session_fixture.h"
#include "support/loopback_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <future>
#include <map>

namespace tovek::replica {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::ServedRequest;

constexpr const char* user = "11111111-2222-4333-8444-555555555555";
constexpr const char* device = "66666666-7777-4888-9999-aaaaaaaaaaaa";
constexpr const char* company = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
// Differs from company only in its first group, so a case-insensitive comparison still tells the
// two apart.
constexpr const char* other_company = "cccccccc-cccc-4ddd-8eee-ffffffffffff";
// Differs from user only in its first group. It is used for a sidecar owned by someone else and
// for an access token naming the wrong user.
constexpr const char* other_user = "99999999-2222-4333-8444-555555555555";
// The profile run_sidecar gives the sleeping sidecar unless a test passes another.
const Profile owner{user, device, company};

// Every byte is 0x5a. The same key goes to sleeping_sidecar and into ScriptedSidecar's proof, so
// the proof the server returns is computed with the key the registered sidecar holds.
Key32 secret()
{
    Key32 key{};
    key.fill(0x5a);
    return key;
}

std::string base64url(std::string_view bytes)
{
    // sodium_base64_encoded_len includes the terminating NUL, so the buffer has one byte more than
    // the encoded text.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // Cuts the buffer at the NUL. Example: 3 input bytes give 4 characters without padding, and
    // the buffer of 5 shrinks to 4.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// An access token naming `sub` and `device_id`.
std::string access_token(std::string_view sub, std::string_view device_id = device)
{
    // The first and last parts are fixed; only the middle, the base64url of the JSON with sub and
    // device, changes between calls.
    return "eyJhbGciOiJub25lIn0." + base64url(fmt::format(R"({{"sub":"{}","device":"{}"}})", sub, device_id)) + ".c2ln";
}

// A sidecar in this process: it proves itself with secret() and answers each
// action from `answers` (404 for the others).
class ScriptedSidecar {
public:
    // The map is moved into the handler lambda, which outlives the constructor call.
    explicit ScriptedSidecar(std::map<std::string, std::string> answers)
        : m_server([answers = std::move(answers)](const ServedRequest& request) {
            if (request.method == "GET") {
                // The nonce is everything after "nonce=" up to the end of the target. Example:
                // "...?nonce=ab12" gives "ab12".
                auto nonce = request.target.substr(request.target.find("nonce=") + 6);
                auto key = secret();
                auto proof = protocol::hmac_sha256_hex(key, std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
                return LoopbackServer::answer(200, R"({"proof":")" + proof + "\"}");
            }
            // The action is the target with "/api/replica/" removed. Example:
            // "/api/replica/discard" gives "discard". Map values are complete responses built with
            // LoopbackServer::answer and are sent as they are.
            auto found = answers.find(request.target.substr(std::strlen("/api/replica/")));
            return found == answers.end() ? LoopbackServer::answer(404, R"({"detail":"unknown"})") : found->second;
        })
    {
    }

    std::uint16_t port() const { return m_server.port(); }

    // The actions asked for, with their bodies, in order.
    std::vector<std::pair<std::string, std::string>> actions() const
    {
        // Only POSTs are kept, so the proof GETs never appear, and tests can compare the whole
        // list exactly.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& request : m_server.requests())
            if (request.method == "POST")
                out.emplace_back(request.target.substr(std::strlen("/api/replica/")), request.body);
        return out;
    }

private:
    LoopbackServer m_server;
};

class ReplicaCommandsTest : public session::SessionFixture {
protected:
    ReplicaState& replica_state() { return app.state<ReplicaState>(); }

    // Makes a sidecar on `port` the running one and opens its window on `path`.
    std::shared_ptr<testing::FakeWindow> run_sidecar(std::uint16_t port, const std::string& path = "/", const Profile& profile = owner)
    {
        // The sidecar's window_label is also the label of the window opened below; the commands
        // appear to match the calling window against it, and a window with any other label is
        // refused.
        auto sidecar = testing::sleeping_sidecar(port, secret(), profile);
        set_current_sidecar(replica_state(), sidecar);
        platform::WindowSpec spec;
        spec.label = sidecar->window_label;
        spec.url = fmt::format("http://127.0.0.1:{}{}", port, path);
        EXPECT_TRUE(app.windows().open(spec).ok());
        auto window = app.fake_windows().fake(sidecar->window_label);
        // The fake window reports this address when a command asks for its current URL;
        // replica_discard uses it to find the document page.
        window->set_current_url(spec.url);
        return window;
    }

    // A device token in the keychain and a cloud that exchanges it for a
    // session of `sub` on this device.
    void cloud_signs_in(std::string_view sub = user)
    {
        // old_token becomes the device token that the refresh exchanges.
        put_token(old_token);
        // The user id is always user, so passing other_user makes the access token's sub disagree
        // with the session's user.
        http->queue(200, fmt::format(R"({{"accessToken":"{}","expiresAt":"2099-01-01T00:00:00Z","deviceToken":"{}","user":{{"id":"{}"}}}})",
                             access_token(sub), new_token, user));
    }

    std::optional<std::string> pending_destination()
    {
        // copy() reads the value without holding on to it, so the test never keeps state a command
        // might wait for.
        return replica_state().pending_destination.copy();
    }
    void set_pending_destination(std::optional<std::string> path)
    {
        replica_state().pending_destination.set(std::move(path));
    }
    std::optional<std::string> last_error()
    {
        return replica_state().last_error.copy();
    }
    void set_last_error(std::optional<std::string> text)
    {
        replica_state().last_error.set(std::move(text));
    }
    void set_last_sync(std::string company_id, std::string time)
    {
        replica_state().last_sync.set(std::pair(std::move(company_id), std::move(time)));
    }

    // Runs `body` on a thread of its own and waits for it, at most 20 s.
    template<typename Body>
    Result<std::string> bounded(Body body)
    {
        // A future from std::async waits in its destructor for the thread to finish, so a stuck
        // command could not be abandoned by returning; terminating is the only way out.
        auto answer = std::async(std::launch::async, std::move(body));
        if (answer.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the command did not finish";
            std::terminate(); // a command stuck on a lock cannot be unwound
        }
        return answer.get();
    }
};

// replica_status

TEST_F(ReplicaCommandsTest, StatusWithoutASidecarOrSynchronisationIsTheFixedObject)
{
    // With no sidecar the answer is a fixed object: idle, enabled false, nothing pending, every
    // optional field null.
    auto answer = replica_status(app);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer,
        R"({"companyId":null,"conflict":null,"enabled":false,"lastError":null,"lastSyncAt":null,"message":null,"pending":0,)"
        R"("port":null,"prepared":false,"state":"idle","syncEnabled":true})");
}

TEST_F(ReplicaCommandsTest, StatusWithoutASidecarNamesTheLastSynchronisation)
{
    // The last sync time is reported, but lastError stays null: without a sidecar the shell's own
    // error is not passed on.
    set_last_sync(company, "2026-12-12T10:00:00Z");
    set_last_error("Pripojenie na server zlyhalo (cloud unreachable).");
    auto answer = replica_status(app);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer,
        R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","conflict":null,"enabled":false,"lastError":null,)"
        R"("lastSyncAt":"2026-12-12T10:00:00Z","message":null,"pending":0,"port":null,"prepared":false,"state":"idle","syncEnabled":true})");
}

struct CompletionCase {
    std::string name;
    std::string sidecar_answer;
    std::optional<std::pair<std::string, std::string>> last_sync;
    std::optional<std::string> last_error;
    // The expected text is the dump of the completed object, with its keys in sorted order.
    std::string expected; // with the port 4100
};

class StatusCompletionTest : public ::testing::TestWithParam<CompletionCase> {};

// The shell's own fields always overwrite the sidecar's: companyId becomes the lower-case company,
// enabled becomes true and port becomes the given port. A state the sidecar gives that is not null
// stays. Otherwise an object conflict gives "error", and after that a syncEnabled of exactly true
// gives "syncing"; anything else, a missing or non-boolean value included, gives "paused".
// Example: syncEnabled 1 with state null gives "paused".
TEST_P(StatusCompletionTest, CompletesTheSidecarsAnswer)
{
    auto status = json::Value::parse(GetParam().sidecar_answer);
    complete_replica_status(status, 4100, company, GetParam().last_sync, GetParam().last_error);
    EXPECT_EQ(status.dump(), GetParam().expected);
}

// lastSyncAt is taken from last_sync only when its company matches the status company, and the
// sidecar's own value wins whenever it is not null.
const auto synced_here = std::pair<std::string, std::string>(company, "2026-12-12T10:00:00Z");
// Same company in upper case; it still matches, so the comparison ignores letter case.
const auto synced_here_upper_case = std::pair<std::string, std::string>("BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF", "2026-12-12T10:00:00Z");
const auto synced_elsewhere = std::pair<std::string, std::string>(other_company, "2026-12-12T10:00:00Z");

// Only when syncEnabled is true does the shell's last_error fill a missing or null lastError, and
// it becomes null when there is none. If the sidecar's message is missing or null, message becomes
// the resulting lastError, or null. Example: paused with the shell error set gives message null
// and no lastError, but a sidecar lastError becomes the message even when paused. A sidecar's own
// message such as "Hotovo." stays even when lastError is added.
INSTANTIATE_TEST_SUITE_P(Cases, StatusCompletionTest,
    ::testing::Values(
        CompletionCase{"SyncingTakesTheLastError", R"({"syncEnabled":true,"conflict":null})", std::nullopt, "Pripojenie na server zlyhalo (cloud unreachable).",
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","conflict":null,"enabled":true,"lastError":"Pripojenie na server zlyhalo (cloud unreachable).",)"
            R"("lastSyncAt":null,"message":"Pripojenie na server zlyhalo (cloud unreachable).","port":4100,"state":"syncing","syncEnabled":true})"},
        CompletionCase{"SyncingWithoutAnErrorGivesNull", R"({"syncEnabled":true,"conflict":null})", std::nullopt, std::nullopt,
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","conflict":null,"enabled":true,"lastError":null,"lastSyncAt":null,)"
            R"("message":null,"port":4100,"state":"syncing","syncEnabled":true})"},
        CompletionCase{"AConflictIsAnError", R"({"syncEnabled":true,"conflict":{"seq":7}})", std::nullopt, std::nullopt,
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","conflict":{"seq":7},"enabled":true,"lastError":null,"lastSyncAt":null,)"
            R"("message":null,"port":4100,"state":"error","syncEnabled":true})"},
        // Paused: the connection error is not the page's concern, so no
        // "lastError" is added.
        CompletionCase{"SyncDisabledIsPaused", R"({"syncEnabled":false})", std::nullopt, "Pripojenie na server zlyhalo (cloud unreachable).",
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastSyncAt":null,"message":null,"port":4100,)"
            R"("state":"paused","syncEnabled":false})"},
        CompletionCase{"ANonBooleanSyncEnabledIsPaused", R"({"syncEnabled":1,"state":null})", std::nullopt, "x",
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastSyncAt":null,"message":null,"port":4100,)"
            R"("state":"paused","syncEnabled":1})"},
        CompletionCase{"TheSidecarsLastErrorBecomesTheMessage", R"({"syncEnabled":true,"lastError":"Databáza je zamknutá."})", std::nullopt, "ignored",
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastError":"Databáza je zamknutá.","lastSyncAt":null,)"
            R"("message":"Databáza je zamknutá.","port":4100,"state":"syncing","syncEnabled":true})"},
        CompletionCase{"TheSidecarsOwnValuesStay",
            R"({"syncEnabled":true,"state":"idle","message":"Hotovo.","lastSyncAt":"2026-01-01T00:00:00Z","pending":0.0,"extra":[1,"a"]})",
            synced_here, "ignored",
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"extra":[1,"a"],"lastError":"ignored",)"
            R"("lastSyncAt":"2026-01-01T00:00:00Z","message":"Hotovo.","pending":0.0,"port":4100,"state":"idle","syncEnabled":true})"},
        CompletionCase{"TheShellsViewReplacesTheSidecars", R"({"enabled":false,"port":"x","companyId":"someone","syncEnabled":false})",
            std::nullopt, std::nullopt,
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastSyncAt":null,"message":null,"port":4100,)"
            R"("state":"paused","syncEnabled":false})"},
        CompletionCase{"ASynchronisationOfThisCompanyGivesItsTime", R"({"syncEnabled":false,"lastSyncAt":null})", synced_here_upper_case,
            std::nullopt,
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastSyncAt":"2026-12-12T10:00:00Z","message":null,)"
            R"("port":4100,"state":"paused","syncEnabled":false})"},
        CompletionCase{"ASynchronisationOfAnotherCompanyGivesNull", R"({"syncEnabled":false})", synced_elsewhere, std::nullopt,
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastSyncAt":null,"message":null,"port":4100,)"
            R"("state":"paused","syncEnabled":false})"},
        CompletionCase{"ANullStateWithAConflictIsAnError", R"({"state":null,"syncEnabled":false,"conflict":{"seq":2}})", std::nullopt,
            std::nullopt,
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","conflict":{"seq":2},"enabled":true,"lastSyncAt":null,"message":null,)"
            R"("port":4100,"state":"error","syncEnabled":false})"},
        CompletionCase{"AConflictThatIsNoObjectIsNoError", R"({"syncEnabled":true,"conflict":[7]})", std::nullopt, std::nullopt,
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","conflict":[7],"enabled":true,"lastError":null,"lastSyncAt":null,)"
            R"("message":null,"port":4100,"state":"syncing","syncEnabled":true})"},
        CompletionCase{"ANullLastErrorTakesTheShellsOwn", R"({"syncEnabled":true,"lastError":null,"message":null})", std::nullopt,
            "Pripojenie na server zlyhalo (cloud unreachable).",
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastError":"Pripojenie na server zlyhalo (cloud unreachable).",)"
            R"("lastSyncAt":null,"message":"Pripojenie na server zlyhalo (cloud unreachable).","port":4100,"state":"syncing","syncEnabled":true})"},
        // Paused, the sidecar's own "lastError" still becomes the message.
        CompletionCase{"APausedSidecarsLastErrorIsTheMessage", R"({"syncEnabled":false,"lastError":"Databáza je zamknutá."})", std::nullopt,
            "ignored",
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastError":"Databáza je zamknutá.","lastSyncAt":null,)"
            R"("message":"Databáza je zamknutá.","port":4100,"state":"paused","syncEnabled":false})"},
        CompletionCase{"ANullLastSyncAtStaysNullWithoutASynchronisationHere", R"({"syncEnabled":false,"lastSyncAt":null})", synced_elsewhere,
            std::nullopt,
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastSyncAt":null,"message":null,"port":4100,)"
            R"("state":"paused","syncEnabled":false})"},
        CompletionCase{"AnEmptyAnswer", R"({})", std::nullopt, std::nullopt,
            R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastSyncAt":null,"message":null,"port":4100,)"
            R"("state":"paused"})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReplicaCommandsTest, StatusWithASidecarIsItsAnswerCompleted)
{
    // The sidecar's prepared and pending values come through unchanged, while companyId and port
    // come from the shell.
    ScriptedSidecar sidecar({{"status", LoopbackServer::answer(200, R"({"prepared":true,"pending":3,"syncEnabled":true,"conflict":null})")}});
    run_sidecar(sidecar.port());
    // Same company as the owner profile, so the time appears as lastSyncAt.
    set_last_sync(company, "2026-12-12T10:00:00Z");

    auto answer = replica_status(app);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer,
        fmt::format(R"({{"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","conflict":null,"enabled":true,"lastError":null,)"
                    R"("lastSyncAt":"2026-12-12T10:00:00Z","message":null,"pending":3,"port":{},"prepared":true,"state":"syncing","syncEnabled":true}})",
            sidecar.port()));
    // Status is sent as a POST "status" with an empty object for its body.
    EXPECT_EQ(sidecar.actions(), (std::vector<std::pair<std::string, std::string>>{{"status", "{}"}}));
}

TEST_F(ReplicaCommandsTest, StatusAnswerOfNullCountsAsAnEmptyObject)
{
    // A literal null is completed as if it were {}: the result matches the empty-answer case, with
    // this sidecar's port.
    ScriptedSidecar sidecar({{"status", LoopbackServer::answer(200, "null")}});
    run_sidecar(sidecar.port());
    auto answer = replica_status(app);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer,
        fmt::format(R"({{"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","enabled":true,"lastSyncAt":null,"message":null,"port":{},"state":"paused"}})",
            sidecar.port()));
}

struct RefusedStatusCase {
    std::string name;
    std::string answer;
    std::string text;
};

class StatusRefusedTest : public ReplicaCommandsTest, public ::testing::WithParamInterface<RefusedStatusCase> {};

TEST_P(StatusRefusedTest, RejectsTheCommand)
{
    ScriptedSidecar sidecar({{"status", GetParam().answer}});
    run_sidecar(sidecar.port());
    auto answer = replica_status(app);
    ASSERT_FALSE(answer.ok()) << *answer;
    // Non-object JSON, unreadable JSON and a non-2xx answer each map to their own text; for the
    // refusal it is the sidecar's "detail".
    EXPECT_EQ(answer.error(), GetParam().text);
}

// An answer that is neither an object nor null cannot be completed into a
// status; the page is told the sidecar answered wrongly.
INSTANTIATE_TEST_SUITE_P(Cases, StatusRefusedTest,
    ::testing::Values(RefusedStatusCase{"AnArray", LoopbackServer::answer(200, "[1,2]"), "Neplatná odpoveď lokálneho účtovníctva."},
        RefusedStatusCase{"AText", LoopbackServer::answer(200, "\"idle\""), "Neplatná odpoveď lokálneho účtovníctva."},
        RefusedStatusCase{"ANumber", LoopbackServer::answer(200, "7"), "Neplatná odpoveď lokálneho účtovníctva."},
        RefusedStatusCase{"ABoolean", LoopbackServer::answer(200, "true"), "Neplatná odpoveď lokálneho účtovníctva."},
        RefusedStatusCase{"NotJson", LoopbackServer::answer(200, "{\"state\":"), "Nečitateľná odpoveď lokálneho účtovníctva."},
        RefusedStatusCase{"ARefusal", LoopbackServer::answer(409, R"({"detail":"Databáza je zamknutá."})"), "Databáza je zamknutá."}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReplicaCommandsTest, StatusTakesNoLock)
{
    ScriptedSidecar sidecar({{"status", LoopbackServer::answer(200, "{}")}});
    run_sidecar(sidecar.port());
    // Both the replica operations lock and the session refresh lock are held, so if status took
    // either one, bounded would run out of time and terminate.
    auto held = lock_replica_ops(app);
    std::lock_guard refresh(state->refresh_lock);
    EXPECT_TRUE(bounded([&] { return replica_status(app); }).ok());
}

// The document page to return to

struct ReturnPathCase {
    std::string name;
    std::string path;
    std::optional<std::string> expected;
};

class DocumentReturnPathTest : public ::testing::TestWithParam<ReturnPathCase> {};

TEST_P(DocumentReturnPathTest, Decides)
{
    // The path must be documents, an id, then exactly one more segment, which may be empty. A
    // query is cut first and leading slashes are collapsed or added. Example:
    // "///documents/42/edit?next=/a/b" gives "/documents/42". Anything else, "/Documents/..."
    // included, gives nullopt.
    EXPECT_EQ(document_return_path(GetParam().path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DocumentReturnPathTest,
    ::testing::Values(ReturnPathCase{"BelowADocument", "/documents/42/edit", "/documents/42"},
        ReturnPathCase{"TrailingSlash", "/documents/42/", "/documents/42"},
        ReturnPathCase{"QueryCut", "/documents/42/edit?tab=1", "/documents/42"},
        ReturnPathCase{"QueryWithSlashes", "/documents/42/edit?next=/a/b/c", "/documents/42"},
        ReturnPathCase{"LeadingSlashesRemoved", "///documents/42/edit", "/documents/42"},
        ReturnPathCase{"NoLeadingSlash", "documents/42/edit", "/documents/42"},
        ReturnPathCase{"TheDocumentItself", "/documents/42", std::nullopt},
        ReturnPathCase{"TooDeep", "/documents/42/edit/x", std::nullopt},
        ReturnPathCase{"AnotherScreen", "/invoices/7/edit", std::nullopt},
        ReturnPathCase{"CaseMatters", "/Documents/42/edit", std::nullopt},
        ReturnPathCase{"Root", "/", std::nullopt},
        ReturnPathCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// replica_discard

TEST_F(ReplicaCommandsTest, DiscardSendsTheCloudTokenAndTheSequenceNumberAndRemembersTheDocument)
{
    ScriptedSidecar sidecar({{"discard", LoopbackServer::answer(200, R"({"ignored":true})")}});
    auto window = run_sidecar(sidecar.port(), "/documents/42/edit?tab=1");
    // The session is refreshed during the discard, so the cloud answer must already be queued.
    cloud_signs_in();

    // The largest seq shows the body carries the full unsigned 64-bit value as a JSON integer.
    auto answer = replica_discard(app, window, UINT64_MAX);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The sidecar's own body is ignored; the command always answers "{}" on success.
    EXPECT_EQ(*answer, "{}");
    EXPECT_EQ(sidecar.actions(),
        (std::vector<std::pair<std::string, std::string>>{
            {"discard", R"({"cloudToken":")" + access_token(user) + R"(","seq":18446744073709551615})"}}));
    EXPECT_EQ(pending_destination(), "/documents/42");
}

struct PendingCase {
    std::string name;
    std::optional<std::string> pending_before;
    std::string window_path;
    std::optional<std::string> pending_after;
};

class DiscardReturnTest : public ReplicaCommandsTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(DiscardReturnTest, RecordsTheDocumentPage)
{
    // An empty 200 body is still a success.
    ScriptedSidecar sidecar({{"discard", LoopbackServer::answer(200, "")}});
    auto window = run_sidecar(sidecar.port(), GetParam().window_path);
    set_pending_destination(GetParam().pending_before);
    cloud_signs_in();
    auto answer = replica_discard(app, window, 5);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // An existing pending destination is kept; if it points below a document it is cut down to
    // that document. The window's address is used only when nothing is pending. A fragment is cut
    // like a query.
    EXPECT_EQ(pending_destination(), GetParam().pending_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscardReturnTest,
    ::testing::Values(PendingCase{"WindowBelowADocument", std::nullopt, "/documents/42/edit", "/documents/42"},
        PendingCase{"WindowTrailingSlash", std::nullopt, "/documents/42/", "/documents/42"},
        PendingCase{"WindowWithQuery", std::nullopt, "/documents/42/edit?tab=1", "/documents/42"},
        PendingCase{"WindowWithFragment", std::nullopt, "/documents/42/edit#lines", "/documents/42"},
        PendingCase{"WindowOnTheDocument", std::nullopt, "/documents/42", std::nullopt},
        PendingCase{"WindowTooDeep", std::nullopt, "/documents/42/edit/x", std::nullopt},
        PendingCase{"WindowElsewhere", std::nullopt, "/invoices/7/edit", std::nullopt},
        PendingCase{"PendingBelowADocumentWins", "/documents/7/edit", "/documents/42/edit", "/documents/7"},
        PendingCase{"PendingElsewhereStays", "/invoices/7/edit", "/documents/42/edit", "/invoices/7/edit"},
        PendingCase{"PendingDocumentStays", "/documents/7", "/documents/42/edit", "/documents/7"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReplicaCommandsTest, DiscardRecordsNothingWhenTheWindowsAddressCannotBeRead)
{
    ScriptedSidecar sidecar({{"discard", LoopbackServer::answer(200, "{}")}});
    auto window = run_sidecar(sidecar.port(), "/documents/42/edit");
    // When the window's URL cannot be read, the discard still succeeds; only the return page is
    // left unrecorded.
    window->fail_url("the web view is gone");
    cloud_signs_in();
    ASSERT_TRUE(replica_discard(app, window, 5).ok());
    EXPECT_EQ(pending_destination(), std::nullopt);
}

TEST_F(ReplicaCommandsTest, DiscardWithoutTheCallersSidecarIsRefusedBeforeAnyRequest)
{
    put_token(old_token);
    // The main window is not the sidecar's window, so the discard is refused whether or not a
    // sidecar is running.
    auto main = open_main();
    EXPECT_EQ(replica_discard(app, main, 1).error(), "Lokálne účtovníctvo nie je otvorené.");

    ScriptedSidecar sidecar(std::map<std::string, std::string>{});
    run_sidecar(sidecar.port());
    EXPECT_EQ(replica_discard(app, main, 1).error(), "Lokálne účtovníctvo nie je otvorené.");
    EXPECT_EQ(replica_discard(app, nullptr, 1).error(), "Lokálne účtovníctvo nie je otvorené.");
    // These refusals come before any refresh, so the cloud sees no request even though a device
    // token is stored.
    EXPECT_TRUE(http->requests().empty());
    EXPECT_TRUE(sidecar.actions().empty());
}

TEST_F(ReplicaCommandsTest, DiscardNeedsTheCloudWhateverTheRefreshFailure)
{
    ScriptedSidecar sidecar({{"discard", LoopbackServer::answer(200, "{}")}});
    auto window = run_sidecar(sidecar.port(), "/documents/42/edit");
    // No device token.
    EXPECT_EQ(replica_discard(app, window, 1).error(), "Na vyriešenie konfliktu treba pripojenie k serveru.");
    // The cloud unreachable.
    put_token(old_token);
    // A missing token and an unreachable cloud give the same text, and in both cases the sidecar
    // is never asked to discard.
    EXPECT_EQ(replica_discard(app, window, 1).error(), "Na vyriešenie konfliktu treba pripojenie k serveru.");
    EXPECT_TRUE(sidecar.actions().empty());
    EXPECT_EQ(pending_destination(), std::nullopt);
}

TEST_F(ReplicaCommandsTest, DiscardBySomeoneElseIsRefused)
{
    ScriptedSidecar sidecar({{"discard", LoopbackServer::answer(200, "{}")}});
    // The sidecar belongs to another user of this device.
    auto window = run_sidecar(sidecar.port(), "/", Profile{other_user, device, company});
    cloud_signs_in();
    // The sidecar's profile names another user, so the discard is refused after the refresh and
    // before any action is sent to the sidecar.
    EXPECT_EQ(replica_discard(app, window, 1).error(), "Prihlásené je iné zariadenie alebo používateľ.");
    EXPECT_TRUE(sidecar.actions().empty());
}

TEST_F(ReplicaCommandsTest, DiscardPassesOnTheIdentityError)
{
    ScriptedSidecar sidecar({{"discard", LoopbackServer::answer(200, "{}")}});
    auto window = run_sidecar(sidecar.port());
    // The access token names another user than the session's user.
    cloud_signs_in(other_user);
    // The mismatch between the token's sub and the session's user is passed on as it is, and no
    // action is sent.
    EXPECT_EQ(replica_discard(app, window, 1).error(), "Nezhodná identita používateľa.");
    EXPECT_TRUE(sidecar.actions().empty());
}

TEST_F(ReplicaCommandsTest, ARefusedDiscardGivesTheSidecarsTextAndRecordsNothing)
{
    ScriptedSidecar sidecar({{"discard", LoopbackServer::answer(409, R"({"detail":"Operácia už nie je v konflikte."})")}});
    auto window = run_sidecar(sidecar.port(), "/documents/42/edit");
    cloud_signs_in();
    // A 409 gives the sidecar's detail as the error, and no return page is recorded.
    EXPECT_EQ(replica_discard(app, window, 3).error(), "Operácia už nie je v konflikte.");
    EXPECT_EQ(pending_destination(), std::nullopt);
}

TEST_F(ReplicaCommandsTest, DiscardHoldsTheReplicaLockAcrossTheRefresh)
{
    ScriptedSidecar sidecar({{"discard", LoopbackServer::answer(200, "{}")}});
    auto window = run_sidecar(sidecar.port());
    cloud_signs_in();
    std::optional<bool> free_during_refresh;
    // The callback runs while the refresh's request is in flight; if try_lock succeeds at that
    // point, the lock was not held.
    http->on_send([&] { free_during_refresh = try_lock_replica_ops(app).has_value(); });
    ASSERT_TRUE(replica_discard(app, window, 1).ok());
    EXPECT_EQ(free_during_refresh, false);
    // A second try after the command shows the lock has been released again.
    EXPECT_TRUE(try_lock_replica_ops(app).has_value()); // released at the end
}

// navigate_offline: the pause branch

TEST_F(ReplicaCommandsTest, OfflineFromTheReplicaWindowForItsCompanyPauses)
{
    ScriptedSidecar sidecar({{"pause", LoopbackServer::answer(200, R"({"state":"paused"})")}});
    auto window = run_sidecar(sidecar.port(), "/documents/42");
    set_pending_destination("/documents/42");
    set_last_error("Pripojenie na server zlyhalo (cloud unreachable).");
    // Letter case does not matter; no lock is taken on this branch.
    auto held = lock_replica_ops(app);
    // The company is given in upper case and still matches. The lock is already held, so this
    // branch would hang, and bounded would terminate, if it tried to take it.
    auto answer = bounded([&] { return navigate_offline(app, window, "/documents/42", "BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF"); });
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "{}");
    EXPECT_EQ(sidecar.actions(), (std::vector<std::pair<std::string, std::string>>{{"pause", "{}"}}));
    // A successful pause clears both the pending destination and the last error, and the cloud is
    // never asked.
    EXPECT_EQ(pending_destination(), std::nullopt);
    EXPECT_EQ(last_error(), std::nullopt);
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(ReplicaCommandsTest, AFailedPauseGivesItsTextAndChangesNothing)
{
    ScriptedSidecar sidecar({{"pause", LoopbackServer::answer(500, "")}});
    auto window = run_sidecar(sidecar.port());
    set_pending_destination("/documents/42");
    set_last_error("Pripojenie na server zlyhalo (cloud unreachable).");
    auto answer = navigate_offline(app, window, "/", company);
    // A 500 with an empty body gives the generic refusal text, and neither the pending destination
    // nor the last error is cleared.
    EXPECT_EQ(answer.error(), "Lokálne účtovníctvo požiadavku odmietlo.");
    EXPECT_EQ(pending_destination(), "/documents/42");
    EXPECT_EQ(last_error(), "Pripojenie na server zlyhalo (cloud unreachable).");
}

TEST_F(ReplicaCommandsTest, OfflineWhileAnotherCompanyOrWindowHasTheSidecarIsRefused)
{
    ScriptedSidecar sidecar({{"pause", LoopbackServer::answer(200, "{}")}});
    auto window = run_sidecar(sidecar.port());
    auto main = open_main();
    // Another company, the main window and no window at all are each refused with the same text
    // while this sidecar is running.
    EXPECT_EQ(navigate_offline(app, window, "/", other_company).error(), "Iná firma už má otvorené lokálne účtovníctvo.");
    EXPECT_EQ(navigate_offline(app, main, "/", company).error(), "Iná firma už má otvorené lokálne účtovníctvo.");
    EXPECT_EQ(navigate_offline(app, nullptr, "/", company).error(), "Iná firma už má otvorené lokálne účtovníctvo.");
    EXPECT_TRUE(sidecar.actions().empty());
}

// navigate_offline: the opening branch

TEST_F(ReplicaCommandsTest, ABadPathIsRefusedBeforeAnyLockOrRequest)
{
    ScriptedSidecar sidecar({{"pause", LoopbackServer::answer(200, "{}")}});
    auto window = run_sidecar(sidecar.port());
    put_token(old_token);
    auto held = lock_replica_ops(app);
    // Each path is refused: a leading double slash, an empty path, no leading slash, a backslash,
    // a newline. The lock is held, so the check must come before any attempt to take it.
    for (const char* path : {"//x", "", "documents", "/a\\b", "/a\nb"}) {
        auto answer = bounded([&] { return navigate_offline(app, window, path, company); });
        EXPECT_EQ(answer.error(), "Neplatná cesta obrazovky.") << path;
    }
    EXPECT_TRUE(sidecar.actions().empty());
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(ReplicaCommandsTest, OpeningWithoutTheCloudNamesTheReasonAndStartsNoSidecar)
{
    auto main = open_main();
    put_token(old_token); // the cloud client answers as an unreachable host
    // The reason from the failed refresh is appended in parentheses. Exactly one request is made
    // and no sidecar is left registered.
    EXPECT_EQ(navigate_offline(app, main, "/documents/42", company).error(),
        "Pre prvé otvorenie firmy treba pripojenie k serveru (cloud unreachable).");
    EXPECT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(current_sidecar(replica_state()), nullptr);
}

TEST_F(ReplicaCommandsTest, OpeningWithoutADeviceTokenNamesTheReason)
{
    auto main = open_main();
    EXPECT_EQ(navigate_offline(app, main, "/", company).error(),
        "Pre prvé otvorenie firmy treba pripojenie k serveru (no device token in the keychain).");
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(ReplicaCommandsTest, OpeningPassesOnTheIdentityError)
{
    auto main = open_main();
    cloud_signs_in(other_user);
    EXPECT_EQ(navigate_offline(app, main, "/", company).error(), "Nezhodná identita používateľa.");
}

TEST_F(ReplicaCommandsTest, OpeningPassesOnAKeychainThatCannotBeReadAfterTheRefresh)
{
    auto main = open_main();
    cloud_signs_in();
    // The refresh has read the token by the time the cloud is asked.
    http->on_send([&] { app.fake_keychain().fail_operation("get", "keyring locked"); });
    // The keychain failure after the refresh is passed on with a "keychain: " prefix.
    EXPECT_EQ(navigate_offline(app, main, "/", company).error(), "keychain: keyring locked");
}

TEST_F(ReplicaCommandsTest, OpeningRefusesADeviceWhoseBindingDoesNotMatch)
{
    auto main = open_main();
    cloud_signs_in();
    // The binding still names the previous device token: the keychain refused
    // the new one.
    ASSERT_TRUE(store_device_binding(app, binding_for(user, device, old_token)).ok());
    app.fake_keychain().fail_writes_to(std::string(verified_device_account), "write refused");
    EXPECT_EQ(navigate_offline(app, main, "/", company).error(), "Zariadenie sa nepodarilo overiť v kľúčenke.");
    // A device that fails verification never gets a sidecar.
    EXPECT_EQ(current_sidecar(replica_state()), nullptr);
}

TEST_F(ReplicaCommandsTest, OpeningHoldsTheReplicaLockAcrossTheRefresh)
{
    auto main = open_main();
    put_token(old_token);
    std::optional<bool> free_during_refresh;
    http->on_send([&] { free_during_refresh = try_lock_replica_ops(app).has_value(); });
    // No answer is queued, so the refresh fails, but the lock must be held while it runs and free
    // after it.
    EXPECT_FALSE(navigate_offline(app, main, "/", company).ok());
    EXPECT_EQ(free_during_refresh, false);
    EXPECT_TRUE(try_lock_replica_ops(app).has_value());
}

// The opening up to the sidecar's start, with the stand-in sidecar program.
class OpeningStartTest : public testing_support::SidecarFixture {
protected:
    // The base SetUp comes first. Then the states are registered and linked, and one cloud answer
    // is queued for user on device with a rotated token, so exactly one refresh can succeed.
    void SetUp() override
    {
        SidecarFixture::SetUp();
        app.manage(std::make_shared<ReplicaState>());
        app.manage(std::make_shared<session::SessionState>(http));
        shell::link_session_and_replica(app);
        app.fake_keychain().put(app.config().bundle_id, "device-token", "tvd_0000000000000000000000000000000000000000");
        http->queue(200,
            fmt::format(R"({{"accessToken":"{}","expiresAt":"2099-01-01T00:00:00Z","deviceToken":"tvd_1111111111111111111111111111111111111111","user":{{"id":"{}"}}}})",
                access_token(user), user));
    }

    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
};

TEST_F(OpeningStartTest, StartsTheSidecarForTheSignedInDeviceAndTheCompanyAskedFor)
{
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = app.config().cloud_origin + "/";
    auto main = app.windows().open(spec).value();

    // The company is asked for in upper case, while the expected database path below uses it in
    // lower case, so the opening lower-cases the id.
    auto answer = navigate_offline(app, main, "/documents/42", "BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF");
    (void)answer; // what the opening answers is its own concern
    auto record = recorded();
    EXPECT_NE(record, "") << (answer.ok() ? *answer : answer.error());
    // The sidecar program records how it was started, so finding
    // replicas/<user>-<device>/<company>/replica.db there shows it was started for the signed-in
    // device and the requested company.
    EXPECT_NE(record.find(fmt::format("replicas/{}-{}/{}/replica.db", user, device, company)), std::string::npos) << record;
}

} // namespace
} // namespace tovek::replica
