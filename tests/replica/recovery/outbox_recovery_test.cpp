// The command-line outbox recovery on the platform double: the argument and
// path rules, the session and identity of the new device, the cloud's
// authorisation, the export through the outbox-tool stand-in and the result
// dialog that ends the process.
#include "outbox_tool_fixture.h"

#include "main/session_replica.h"
#include "replica/recovery/outbox_recovery.h"
#include "replica/replica_state.h"
#include "session/session.h"
#include "support/fake_http.h"

#include <fmt/format.h>

#include <unistd.h>

namespace tovek::replica {
namespace {

using namespace testing_support;

constexpr const char* new_device_id = "99999999-8888-4777-a666-555555555555";
// Access tokens of the user on the new device and on the old one.
constexpr const char* new_device_jwt =
    "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMTExMTExMS0yMjIyLTQzMzMtODQ0NC01NTU1NTU1NTU1NTUiLCJkZXZpY2UiOiI5OTk5OTk5OS04ODg4LTQ3NzctYTY2Ni01NTU1NTU1NTU1NTUifQ.";
constexpr const char* old_device_jwt =
    "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMTExMTExMS0yMjIyLTQzMzMtODQ0NC01NTU1NTU1NTU1NTUiLCJkZXZpY2UiOiI2NjY2NjY2Ni03Nzc3LTQ4ODgtOTk5OS1hYWFhYWFhYWFhYWEifQ.";
// The device token in the keychain before the refresh; the fake refresh answer returns
// `next_device_token`, and the export test expects that token to replace this one.
constexpr const char* device_token = "tvd_0000000000000000000000000000000000000000";
constexpr const char* next_device_token = "tvd_1111111111111111111111111111111111111111";
// Expected texts, compared whole against `RecoveryOutcome::text`. `usage` is expected for every
// argument count other than three.
constexpr const char* usage = "Použitie: --recover-outbox ID_PÔVODNÉHO_ZARIADENIA ID_FIRMY NOVÝ_SÚBOR";
constexpr const char* sign_in_first =
    "Prihláste sa online do desktopovej aplikácie pod pôvodným účtom s novou reláciou zariadenia a aplikáciu ukončite.";
constexpr const char* refused = "Server nepovolil obnovu tejto firmy a pôvodného zariadenia.";
constexpr const char* key_not_found = "Kľúč nebol nájdený. Overte pôvodný počítač a používateľský účet.";

// Adds a session state over the fake HTTP client and a replica state, linked the way the shell
// links them, so a recovery can refresh the session and reach the replica.
class OutboxRecovery : public OutboxToolFixture {
public:
    OutboxRecovery()
    {
        // `http` has a default member initializer, so it is already built when the constructor
        // body hands it to the session.
        app.manage(std::make_shared<session::SessionState>(http));
        app.manage(std::make_shared<ReplicaState>());
        shell::link_session_and_replica(app);
    }

    // Puts a device token in the keychain and queues the refresh answer. The refresh is the first
    // request a recovery sends, so this must be queued before `authorised`. The token in that
    // answer decides which device the run counts as signed in.
    void signed_in(const char* jwt = new_device_jwt)
    {
        app.fake_keychain().put(app.config().bundle_id, "device-token", device_token);
        http->queue(200, fmt::format(R"({{"accessToken":"{}","expiresAt":"2099-01-01T00:00:00Z","deviceToken":"{}","user":{{"id":"{}"}}}})",
                             jwt, next_device_token, user_id));
    }

    // Queues the answer to the second request, the authorisation. The default body repeats the
    // user, the old device and the company, which the export tests show is accepted; other status
    // and body values drive the refusal cases.
    void authorised(long status = 200, std::optional<std::string> body = std::nullopt)
    {
        http->queue(status, body.value_or(fmt::format(R"({{"userId":"{}","deviceId":"{}","companyId":"{}"}})", user_id, device_id, company_id)));
    }

    // A path under the test root that nothing creates, so by default the destination rule passes.
    std::string new_file() { return (app.root() / "obnova.db").string(); }

    RecoveryOutcome recover(std::vector<std::string> args) { return run_outbox_recovery(app, args); }
    // The default run passes exactly the three arguments in the order the usage text asks for: old
    // device, company, new file.
    RecoveryOutcome recover() { return recover({device_id, company_id, new_file()}); }

    std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
};

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    const char* text;
};

// Gives gtest the case's name to print for the parameter, instead of a byte dump of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class RecoveryArguments : public OutboxRecovery, public ::testing::WithParamInterface<ArgumentCase> { };

// A refresh answer is queued, yet the list of requests must stay empty: every argument and path
// rule is checked before the session is touched.
TEST_P(RecoveryArguments, AreRefusedBeforeAnythingElse)
{
    signed_in();
    std::filesystem::create_directories(app.root() / "folder");
    testing::write_file(app.root() / "existing.db", "x");
    auto args = GetParam().args;
    for (auto& arg : args) {
        // `ROOT/` is five characters, so `substr(5)` keeps the rest, and
        // `"ROOT/folder/../existing.db"` becomes `<root>/folder/../existing.db`, which names the
        // existing file through the folder.
        if (arg.starts_with("ROOT/"))
            arg = (app.root() / arg.substr(5)).string();
    }
    EXPECT_EQ(recover(args), (RecoveryOutcome{GetParam().text, 1}));
    EXPECT_TRUE(http->requests().empty());
}

// The company id in `CompanyNotAUuid` ends in eleven digits, one short. `EmptyPath` gets the text
// of `absolute_export_path`. A folder at the destination counts as existing just as a file does.
INSTANTIATE_TEST_SUITE_P(Rules, RecoveryArguments,
    ::testing::Values(ArgumentCase{"None", {}, usage},
        ArgumentCase{"Two", {device_id, company_id}, usage},
        ArgumentCase{"Four", {device_id, company_id, "/tmp/a.db", "x"}, usage},
        ArgumentCase{"DeviceNotAUuid", {"zariadenie", company_id, "/tmp/a.db"}, "Neplatný identifikátor."},
        ArgumentCase{"CompanyNotAUuid", {device_id, "66666666-7777-4888-9999-aaaaaaaaaaa", "/tmp/a.db"}, "Neplatný identifikátor."},
        ArgumentCase{"EmptyPath", {device_id, company_id, ""}, "cannot make an empty path absolute"},
        ArgumentCase{"ExistingFile", {device_id, company_id, "ROOT/existing.db"}, "Vyberte novú cestu. Cieľový súbor už existuje."},
        ArgumentCase{"ExistingFolder", {device_id, company_id, "ROOT/folder"}, "Vyberte novú cestu. Cieľový súbor už existuje."},
        ArgumentCase{"ExistingFileThroughDotDot", {device_id, company_id, "ROOT/folder/../existing.db"},
            "Vyberte novú cestu. Cieľový súbor už existuje."},
        ArgumentCase{"PathNotUtf8", {device_id, company_id, "/tmp/\xff.db"}, "Cesta k novému súboru nie je platný text UTF-8."}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

struct IdFormCase {
    const char* name;
    const char* device;
    const char* company;
};

void PrintTo(const IdFormCase& c, std::ostream* os) { *os << c.name; }

class RecoveryIdForms : public OutboxRecovery, public ::testing::WithParamInterface<IdFormCase> { };

// A 403 answer ends each run at the refusal, after the authorisation request is sent. Its body and
// its second header must carry the canonical lower-case hyphenated ids, whichever spelling was
// given.
TEST_P(RecoveryIdForms, AreAcceptedAndSentCanonical)
{
    signed_in();
    authorised(403, "{}");
    EXPECT_EQ(recover({GetParam().device, GetParam().company, new_file()}), (RecoveryOutcome{refused, 1}));
    auto requests = http->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, fmt::format(R"({{"deviceId":"{}"}})", device_id));
    EXPECT_EQ(requests[1].headers[1], (std::pair<std::string, std::string>{"X-Company-Id", company_id}));
}

INSTANTIATE_TEST_SUITE_P(Forms, RecoveryIdForms,
    ::testing::Values(IdFormCase{"UpperCase", "66666666-7777-4888-9999-AAAAAAAAAAAA", "BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF"},
        IdFormCase{"WithoutHyphens", "66666666777748889999aaaaaaaaaaaa", "bbbbbbbbcccc4ddd8eeeffffffffffff"},
        IdFormCase{"Braced", "{66666666-7777-4888-9999-aaaaaaaaaaaa}", "{bbbbbbbb-cccc-4ddd-8eee-ffffffffffff}"},
        IdFormCase{"Urn", "urn:uuid:66666666-7777-4888-9999-aaaaaaaaaaaa", "urn:uuid:bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"}),
    [](const ::testing::TestParamInfo<IdFormCase>& info) { return info.param.name; });

// The link points at a file that does not exist. The expected text belongs to the session step,
// which shows the path rule let the link through.
TEST_F(OutboxRecovery, ADanglingLinkCountsAsANewFile)
{
    std::filesystem::create_symlink(app.root() / "nowhere.db", app.root() / "link.db");
    // No device token: the recovery goes past the path and stops at the session.
    EXPECT_EQ(recover({device_id, company_id, (app.root() / "link.db").string()}), (RecoveryOutcome{sign_in_first, 1}));
}

// With no device token in the keychain there is nothing to refresh with, so no request is sent at
// all.
TEST_F(OutboxRecovery, WithoutADeviceSessionAsksForASignIn)
{
    EXPECT_EQ(recover(), (RecoveryOutcome{sign_in_first, 1}));
    EXPECT_TRUE(http->requests().empty());
}

// The refresh itself is answered 401, so the run stops there with the sign-in text.
TEST_F(OutboxRecovery, ARejectedRefreshAsksForASignIn)
{
    app.fake_keychain().put(app.config().bundle_id, "device-token", device_token);
    http->queue(401, R"({"code":"device_revoked","wipeRequested":false})");
    EXPECT_EQ(recover(), (RecoveryOutcome{sign_in_first, 1}));
}

// Exactly one request, the refresh: the device named in the refreshed token is checked before the
// authorisation request would be sent.
TEST_F(OutboxRecovery, SignedInAsTheOldDeviceAsksForTheNewOneWithoutAskingTheCloud)
{
    signed_in(old_device_jwt);
    EXPECT_EQ(recover(), (RecoveryOutcome{"Prihláste sa cez nové zariadenie.", 1}));
    EXPECT_EQ(http->requests().size(), 1u);
}

// A token with no dots gives the recovery no identity to read, and this is the expected text.
TEST_F(OutboxRecovery, AnAccessTokenWithoutIdentityGivesItsText)
{
    signed_in("no-dots");
    EXPECT_EQ(recover(), (RecoveryOutcome{"Chýba relácia zariadenia.", 1}));
}

TEST_F(OutboxRecovery, TheAuthorisationRequestNamesTheCompanyAndTheOldDevice)
{
    signed_in();
    // A 500 answer only ends the run; the test looks at the request that was sent.
    authorised(500, "{}");
    recover();
    auto requests = http->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& request = requests[1];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, app.config().cloud_origin + "/api/sync/recovery/authorize");
    // The whole header list is compared, so its order matters: the bearer token is the one from
    // the refresh answer, followed by the company and then the content type.
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Authorization", std::string("Bearer ") + new_device_jwt},
                                   {"X-Company-Id", company_id},
                                   {"Content-Type", "application/json"},
                               }));
    // The body names the old device from the arguments, not the device the session belongs to.
    EXPECT_EQ(request.body, R"({"deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa"})");
}

struct AuthorisationCase {
    const char* name;
    // With no status the fake client fails the request instead of answering it.
    std::optional<long> status; // none: no answer at all
    std::string body;
    const char* text;
    bool unreadable = false; // the status came, the body could not be read whole
};

void PrintTo(const AuthorisationCase& c, std::ostream* os) { *os << c.name; }

class RecoveryAuthorisation : public OutboxRecovery, public ::testing::WithParamInterface<AuthorisationCase> { };

// The key and the company database are in place, so only the authorisation can stop the run. An
// empty record shows the tool never started, and the key still under `<user>-<device>` shows it
// was not moved before a grant.
TEST_P(RecoveryAuthorisation, RefusalsStopBeforeTheExport)
{
    put(std::string(user_id) + "-" + device_id, device_key_hex);
    company_database(company_id, "TOVEK_OUTBOX 3\n");
    signed_in();
    if (GetParam().status && GetParam().unreadable)
        http->queue_unreadable(*GetParam().status);
    else if (GetParam().status)
        authorised(*GetParam().status, GetParam().body);
    else
        http->queue_failure("connection refused");
    EXPECT_EQ(recover(), (RecoveryOutcome{GetParam().text, 1}));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(keychain(std::string(user_id) + "-" + device_id), device_key_hex);
}

// Only a lost request gives the unavailable text; every answer that is not a 200 with exactly the
// expected profile is refused. `Forbidden` carries a matching body but a 403 status; `RepeatedKey`
// names the same user twice with equal values and is refused all the same.
INSTANTIATE_TEST_SUITE_P(Answers, RecoveryAuthorisation,
    ::testing::Values(AuthorisationCase{"NoAnswer", std::nullopt, "", "Server obnovy nie je dostupný."},
        AuthorisationCase{"GrantCutShort", 200, "", refused, true},
        AuthorisationCase{"RefusalCutShort", 403, "", refused, true},
        AuthorisationCase{"Forbidden", 403, R"({"userId":"11111111-2222-4333-8444-555555555555","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"})", refused},
        AuthorisationCase{"Redirect", 302, "", refused},
        AuthorisationCase{"NotJson", 200, "ok", refused},
        AuthorisationCase{"NotAProfile", 200, R"({"userId":"11111111-2222-4333-8444-555555555555"})", refused},
        AuthorisationCase{"AnotherUser", 200, R"({"userId":"21111111-2222-4333-8444-555555555555","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"})", refused},
        AuthorisationCase{"AnotherDevice", 200, R"({"userId":"11111111-2222-4333-8444-555555555555","deviceId":"99999999-8888-4777-a666-555555555555","companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"})", refused},
        AuthorisationCase{"AnotherCompany", 200, R"({"userId":"11111111-2222-4333-8444-555555555555","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","companyId":"01234567-89ab-4cde-8f01-23456789abcd"})", refused},
        AuthorisationCase{"RepeatedKey", 200, R"({"userId":"11111111-2222-4333-8444-555555555555","userId":"11111111-2222-4333-8444-555555555555","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"})", refused}),
    [](const ::testing::TestParamInfo<AuthorisationCase>& info) { return info.param.name; });

TEST_F(OutboxRecovery, ExportsTheOutboxAndShowsThePasswordOnce)
{
    put(std::string(user_id) + "-" + device_id, device_key_hex);
    company_database(company_id, "TOVEK_OUTBOX 3\n");
    signed_in();
    // Company ids compare as values: another letter case is the same company.
    authorised(200, fmt::format(R"({{"userId":"{}","deviceId":"{}","companyId":"BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF"}})", user_id, device_id));
    auto outcome = recover();
    EXPECT_EQ(outcome.exit_code, 0);

    // The stand-in wrote the password it was given into the new file.
    auto written = testing::read_file(new_file());
    ASSERT_EQ(written.size(), 66u) << written;
    auto password = written.substr(1, 64);
    EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(outcome.text, "Exportovaných operácií: 3.\n\nSúbor: " + new_file() + "\n\nFormát: SQLCipher 3 (nástroj SQLCipher 4 ho otvorí po PRAGMA key = 'heslo'; PRAGMA cipher_compatibility = 3;)"
            "\n\nHeslo SQLCipher 3 (uložte do svojho správcu hesiel):\n" + password);

    // The key was secured on the way, and the tool opened the company's database with its key.
    EXPECT_EQ(keychain(std::string(user_id) + "-" + device_id), std::nullopt);
    EXPECT_EQ(keychain(std::string("recovery-") + user_id + "-" + device_id), device_key_hex);
    ASSERT_EQ(requests().size(), 1u);
    // The tool is given the database under the device folder and the derived key, with the request
    // keys in ascending order.
    auto database = device_folder() / company_id / "replica.db";
    EXPECT_EQ(requests()[0],
        fmt::format(R"(--export-outbox {{"companyId":"{}","databaseKey":"{}","databasePath":"{}","destination":"{}","deviceId":"{}","exportPassword":"{}","userId":"{}"}})",
            company_id, company_database_key, database.string(), new_file(), device_id, password, user_id));
    // The new device's token replaced the old one, as after every refresh.
    EXPECT_EQ(app.fake_keychain().peek(app.config().bundle_id, "device-token"), next_device_token);
}

// Two exports must show two different passwords, read as the last 64 characters of each text.
TEST_F(OutboxRecovery, ANewPasswordForEveryExport)
{
    put(std::string(user_id) + "-" + device_id, device_key_hex);
    company_database(company_id, "TOVEK_OUTBOX 1\n");
    signed_in();
    authorised();
    auto first = recover({device_id, company_id, (app.root() / "a.db").string()});
    // The first run left `next_device_token` in the keychain; putting `device_token` back lets
    // `signed_in` queue a second refresh against the same starting state.
    app.fake_keychain().put(app.config().bundle_id, "device-token", device_token);
    signed_in();
    authorised();
    auto second = recover({device_id, company_id, (app.root() / "b.db").string()});
    ASSERT_EQ(first.exit_code, 0);
    ASSERT_EQ(second.exit_code, 0);
    EXPECT_NE(first.text.substr(first.text.size() - 64), second.text.substr(second.text.size() - 64));
}

TEST_F(OutboxRecovery, AnEmptyOutboxEndsWellWithoutAFile)
{
    // The key sits only under the `recovery-` account, as a previous run would have left it, and
    // that is enough for the run to go on.
    put(std::string("recovery-") + user_id + "-" + device_id, device_key_hex);
    company_database(company_id, "TOVEK_OUTBOX 0\n");
    signed_in();
    authorised();
    // A count of 0 is a success, with exit code 0 and a text of its own.
    EXPECT_EQ(recover(), (RecoveryOutcome{"Firma nemá žiadne lokálne nepotvrdené operácie.", 0}));
}

struct KeyCase {
    const char* name;
    std::optional<std::string> recovery;
    const char* text;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class RecoveryKey : public OutboxRecovery, public ::testing::WithParamInterface<KeyCase> { };

// Nothing is stored under the plain `<user>-<device>` account, so the only key is the case's value
// under the recovery account. A key that is absent or cannot be used stops the run before the tool
// starts and before any file is made.
TEST_P(RecoveryKey, ThatCannotOpenTheDatabaseEndsTheExport)
{
    if (GetParam().recovery)
        put(std::string("recovery-") + user_id + "-" + device_id, *GetParam().recovery);
    company_database(company_id, "TOVEK_OUTBOX 3\n");
    signed_in();
    authorised();
    EXPECT_EQ(recover(), (RecoveryOutcome{GetParam().text, 1}));
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(std::filesystem::exists(new_file()));
}

// `"wiped"` gets the same text as no key at all. 64 `z` characters are not hex, and 62 `1`
// characters are hex but two short of the 64 in `device_key_hex`; both are reported as a damaged
// key.
INSTANTIATE_TEST_SUITE_P(Accounts, RecoveryKey,
    ::testing::Values(KeyCase{"Absent", std::nullopt, key_not_found},
        KeyCase{"Wiped", "wiped", key_not_found},
        KeyCase{"NotHex", std::string(64, 'z'), "Poškodený kľúč zariadenia."},
        KeyCase{"ShortKey", std::string(62, '1'), "Poškodený kľúč zariadenia."}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

TEST_F(OutboxRecovery, AToolThatFailsGivesItsText)
{
    put(std::string(user_id) + "-" + device_id, device_key_hex);
    signed_in();
    authorised();
    // No database for the company: the tool cannot open it.
    EXPECT_EQ(recover(), (RecoveryOutcome{"Obnova nemohla overiť databázu alebo vytvoriť nový súbor.", 1}));
}

TEST_F(OutboxRecovery, TheTaskShowsTheResultAndEndsTheProcessWhenItIsClosed)
{
    // Two arguments make the usage outcome, with exit code 1. The task shows that text in a dialog
    // and asks for the exit only after the dialog is closed and the tasks have ended, passing the
    // outcome's code.
    recover_outbox_task(app, {device_id, company_id});
    ASSERT_TRUE(app.fake_dialogs().wait_for_messages(1));
    auto shown = app.fake_dialogs().messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Obnova neodoslaných dokladov");
    EXPECT_EQ(shown[0].message, usage);
    EXPECT_EQ(shown[0].kind, platform::MessageKind::Info);
    EXPECT_TRUE(app.exit_requests().empty());
    app.fake_dialogs().close_messages();
    app.tasks().stop_all();
    EXPECT_EQ(app.exit_requests(), std::vector<int>{1});
}

TEST_F(OutboxRecovery, TheTaskEndsWithZeroAfterAnExport)
{
    // An empty outbox ends in success, so the exit code asked for after the dialog is 0.
    put(std::string("recovery-") + user_id + "-" + device_id, device_key_hex);
    company_database(company_id, "TOVEK_OUTBOX 0\n");
    signed_in();
    authorised();
    recover_outbox_task(app, {device_id, company_id, new_file()});
    ASSERT_TRUE(app.fake_dialogs().wait_for_messages(1));
    app.fake_dialogs().close_messages();
    app.tasks().stop_all();
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

// Tasks stopped while the dialog is still open end the task with no exit request.
TEST_F(OutboxRecovery, StoppingTheShellWhileTheDialogIsOpenAsksForNoExit)
{
    recover_outbox_task(app, {});
    ASSERT_TRUE(app.fake_dialogs().wait_for_messages(1));
    app.tasks().stop_all();
    EXPECT_TRUE(app.exit_requests().empty());
}

struct PathCase {
    const char* name;
    const char* path;
    const char* cwd;
    const char* absolute;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class AbsoluteExportPath : public ::testing::TestWithParam<PathCase> { };

// The working folder comes from the lambda, so these cases never touch the disk; `NoLinkResolved`
// keeps `..` after a name that could be a link.
TEST_P(AbsoluteExportPath, IsMadeWithoutTheFileSystem)
{
    std::string cwd = GetParam().cwd;
    auto made = absolute_export_path(GetParam().path, [&]() -> Result<std::string> { return cwd; });
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, GetParam().absolute);
}

// `.` parts are dropped, `..` parts are kept, and repeated slashes become one. A trailing slash is
// kept. Exactly two leading slashes are kept as they are, while three or more become one.
INSTANTIATE_TEST_SUITE_P(Paths, AbsoluteExportPath,
    ::testing::Values(PathCase{"RelativeJoinsTheWorkingFolder", "obnova.db", "/home/ucto", "/home/ucto/obnova.db"},
        PathCase{"RelativeBelowRoot", "a/b", "/", "/a/b"},
        PathCase{"DotsDropped", "./a/./b/.", "/w", "/w/a/b"},
        PathCase{"DotDotKept", "../a/../b", "/w", "/w/../a/../b"},
        PathCase{"RepeatedSlashesCollapse", "/x//y///z", "/w", "/x/y/z"},
        PathCase{"TrailingSlashKept", "/x/y/", "/w", "/x/y/"},
        PathCase{"RelativeTrailingSlashKept", "./", "/w", "/w/"},
        PathCase{"DotAlone", ".", "/w", "/w"},
        PathCase{"TwoLeadingSlashesKept", "//server/x", "/w", "//server/x"},
        PathCase{"ThreeLeadingSlashesAreOne", "///x", "/w", "/x"},
        PathCase{"RootAlone", "/", "/w", "/"},
        PathCase{"NoLinkResolved", "/tmp/link/../x", "/w", "/tmp/link/../x"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// The getter always fails, so each case shows whether it is asked: an empty path fails before
// asking, a relative path passes the getter's error on unchanged, and an absolute path never asks.
TEST(AbsoluteExportPathErrors, EmptyAndAMissingWorkingFolderGiveTheirTexts)
{
    auto never = []() -> Result<std::string> { return make_error("No such file or directory"); };
    auto empty = absolute_export_path("", never);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "cannot make an empty path absolute");
    auto relative = absolute_export_path("a", never);
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), "No such file or directory");
    EXPECT_TRUE(absolute_export_path("/a", never).ok());
}

} // namespace
} // namespace tovek::replica
