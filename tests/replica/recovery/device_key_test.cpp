// Securing the device key of a rejected device: every combination of the
// working and the recovery account, the "wiped" mark only for a device whose
// replicas are all clean, and the locked company that goes with it.
#include "outbox_tool_fixture.h"

#include "replica/recovery/device_key.h"

namespace tovek::replica {
namespace {

using namespace testing_support;

// The working account is named user id, hyphen, device id, and the recovery account is the same
// name with a "recovery-" prefix.
const std::string working = std::string(user_id) + "-" + device_id;
const std::string recovery = "recovery-" + working;
// A well-formed 64-hex-digit key used as the value that disagrees with device_key_hex.
const std::string other_key(64, '2');

class SecureDeviceKey : public OutboxToolFixture { };

// nullopt in a "before" field leaves that account absent, nullopt in error means success is
// expected, and the "after" fields are the accounts' expected contents.
struct AccountsCase {
    const char* name;
    std::optional<std::string> working_before;
    std::optional<std::string> recovery_before;
    std::optional<std::string> error;
    std::optional<std::string> working_after;
    std::optional<std::string> recovery_after;
};

// Makes googletest print a parameter by its name rather than its raw bytes.
void PrintTo(const AccountsCase& c, std::ostream* os) { *os << c.name; }

class SecureDeviceKeyAccounts : public SecureDeviceKey, public ::testing::WithParamInterface<AccountsCase> { };

TEST_P(SecureDeviceKeyAccounts, LeavesTheAccountsAsExpected)
{
    const auto& c = GetParam();
    if (c.working_before)
        put(working, *c.working_before);
    if (c.recovery_before)
        put(recovery, *c.recovery_before);
    // Run without wipe, so no outbox tool is started, which is why the request log must stay
    // empty.
    auto secured = secure_device_key(app, user_id, device_id, false);
    if (c.error) {
        ASSERT_FALSE(secured.ok());
        EXPECT_EQ(secured.error(), *c.error);
    } else {
        EXPECT_TRUE(secured.ok()) << secured.error();
    }
    EXPECT_EQ(keychain(working), c.working_after);
    EXPECT_EQ(keychain(recovery), c.recovery_after);
    EXPECT_TRUE(requests().empty());
}

// A key moves from working to recovery, and equal copies just drop the working one. A "wiped" mark
// is left untouched. Disagreeing accounts, including a key beside "wiped", change nothing. The 62
// and 66 hex digits make 31 and 33 bytes. In the rows with a malformed working key, that key is
// expected in both accounts afterwards.
INSTANTIATE_TEST_SUITE_P(Combinations, SecureDeviceKeyAccounts,
    ::testing::Values(
        AccountsCase{"NeitherAccount", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        AccountsCase{"KeyOnlyInWorkingAccountMovesIntoRecovery", device_key_hex, std::nullopt, std::nullopt, std::nullopt, device_key_hex},
        AccountsCase{"UpperCaseHexKeyMovesUnchanged", std::string(64, 'A'), std::nullopt, std::nullopt, std::nullopt, std::string(64, 'A')},
        AccountsCase{"BothEqualDeletesTheWorkingAccount", device_key_hex, device_key_hex, std::nullopt, std::nullopt, device_key_hex},
        AccountsCase{"KeyOnlyInRecovery", std::nullopt, device_key_hex, std::nullopt, std::nullopt, device_key_hex},
        AccountsCase{"WipedRecoveryTouchesNothing", std::nullopt, "wiped", std::nullopt, std::nullopt, "wiped"},
        AccountsCase{"AccountsDisagree", device_key_hex, other_key, "Nezhodné kľúče uzamknutého zariadenia.", device_key_hex, other_key},
        AccountsCase{"WorkingKeyBesideWipedRecoveryDisagrees", device_key_hex, "wiped", "Nezhodné kľúče uzamknutého zariadenia.", device_key_hex, "wiped"},
        AccountsCase{"WorkingKeyNotHex", std::string(64, 'g'), std::nullopt, "Poškodený kľúč zariadenia.", std::string(64, 'g'), std::string(64, 'g')},
        AccountsCase{"WorkingKeyOf31Bytes", std::string(62, '1'), std::nullopt, "Poškodený kľúč zariadenia.", std::string(62, '1'), std::string(62, '1')},
        AccountsCase{"RecoveryKeyOf33Bytes", std::nullopt, std::string(66, '1'), "Poškodený kľúč zariadenia.", std::nullopt, std::string(66, '1')}),
    [](const ::testing::TestParamInfo<AccountsCase>& info) { return info.param.name; });

TEST_F(SecureDeviceKey, AKeychainThatCannotBeReadEndsIt)
{
    put(working, device_key_hex);
    app.fake_keychain().fail_operation("get", "zamknutá");
    auto secured = secure_device_key(app, user_id, device_id, false);
    ASSERT_FALSE(secured.ok());
    // Read failures are reported with a prefix before the keychain's own text.
    EXPECT_EQ(secured.error(), "Kľúčenka nie je dostupná: zamknutá");
    // The failure is cleared so keychain() can read the account back.
    app.fake_keychain().fail_operation("get", std::nullopt);
    EXPECT_EQ(keychain(working), device_key_hex);
}

TEST_F(SecureDeviceKey, AFailedCopyGivesTheKeychainsOwnTextAndKeepsTheWorkingKey)
{
    put(working, device_key_hex);
    app.fake_keychain().fail_operation("set", "plný disk");
    auto secured = secure_device_key(app, user_id, device_id, false);
    ASSERT_FALSE(secured.ok());
    // A write failure returns the keychain's text unprefixed, and the working key stays.
    EXPECT_EQ(secured.error(), "plný disk");
    EXPECT_EQ(keychain(working), device_key_hex);
    EXPECT_EQ(keychain(recovery), std::nullopt);
}

TEST_F(SecureDeviceKey, AFailedDeletionKeepsBothCopies)
{
    put(working, device_key_hex);
    app.fake_keychain().fail_operation("remove", "odmietnuté");
    auto secured = secure_device_key(app, user_id, device_id, false);
    ASSERT_FALSE(secured.ok());
    // The copy into recovery has already happened when removal fails, so both accounts keep the
    // key.
    EXPECT_EQ(secured.error(), "Kľúč sa nepodarilo odstrániť: odmietnuté");
    EXPECT_EQ(keychain(working), device_key_hex);
    EXPECT_EQ(keychain(recovery), device_key_hex);
}

TEST_F(SecureDeviceKey, WipeMarksADeviceWhoseReplicasAreAllClean)
{
    put(working, device_key_hex);
    company_database(company_id, "TOVEK_OUTBOX 0\n");
    company_database(other_company_id, "TOVEK_OUTBOX 0\n");
    // With wipe, both companies report an empty outbox, so the recovery account gets "wiped" in
    // place of the key.
    ASSERT_TRUE(secure_device_key(app, user_id, device_id, true).ok());
    EXPECT_EQ(keychain(working), std::nullopt);
    EXPECT_EQ(keychain(recovery), "wiped");

    // Each company was inspected with its own database key.
    auto asked = requests();
    ASSERT_EQ(asked.size(), 2u);
    // Sorted because the test does not rely on the order in which companies are inspected. After
    // sorting, the other company's request comes first.
    std::sort(asked.begin(), asked.end());
    EXPECT_NE(asked[0].find(std::string("\"companyId\":\"") + other_company_id + "\",\"databaseKey\":\"" + other_company_database_key + "\""),
        std::string::npos)
        << asked[0];
    EXPECT_NE(asked[1].find(std::string("\"companyId\":\"") + company_id + "\",\"databaseKey\":\"" + company_database_key + "\""),
        std::string::npos)
        << asked[1];
    EXPECT_TRUE(asked[0].starts_with("--inspect-outbox "));
}

TEST_F(SecureDeviceKey, WipeOfADeviceFolderWithoutCompaniesMarksIt)
{
    put(working, device_key_hex);
    // An existing device folder with no companies counts as clean.
    std::filesystem::create_directories(device_folder());
    ASSERT_TRUE(secure_device_key(app, user_id, device_id, true).ok());
    EXPECT_EQ(keychain(recovery), "wiped");
}

struct UncleanCase {
    const char* name;
    std::function<void(SecureDeviceKey&)> arrange;
};

void PrintTo(const UncleanCase& c, std::ostream* os) { *os << c.name; }

class WipeKeepsTheKey : public SecureDeviceKey, public ::testing::WithParamInterface<UncleanCase> { };

TEST_P(WipeKeepsTheKey, WhenAReplicaIsNotProvedClean)
{
    put(working, device_key_hex);
    GetParam().arrange(*this);
    // In each case securing still succeeds and the working account is emptied, but recovery keeps
    // the real key instead of "wiped".
    ASSERT_TRUE(secure_device_key(app, user_id, device_id, true).ok());
    EXPECT_EQ(keychain(working), std::nullopt);
    EXPECT_EQ(keychain(recovery), device_key_hex);
}

// A replica counts as unproven when any of these holds: an outbox reports 2 pending, the device
// folder is missing, a plain file or a non-UUID folder sits among the companies, a company folder
// is a symlink, a folder lacks its database, or the tool's reply is not a number.
INSTANTIATE_TEST_SUITE_P(Folders, WipeKeepsTheKey,
    ::testing::Values(
        UncleanCase{"UnsentOperations", [](SecureDeviceKey& t) {
            t.company_database(company_id, "TOVEK_OUTBOX 0\n");
            t.company_database(other_company_id, "TOVEK_OUTBOX 2\n");
        }},
        UncleanCase{"NoDeviceFolder", [](SecureDeviceKey&) {}},
        UncleanCase{"PlainFileBesideTheCompanies", [](SecureDeviceKey& t) {
            t.company_database(company_id, "TOVEK_OUTBOX 0\n");
            testing::write_file(t.device_folder() / "poznamka.txt", "x");
        }},
        UncleanCase{"FolderNotNamedByAUuid", [](SecureDeviceKey& t) {
            t.company_database(company_id, "TOVEK_OUTBOX 0\n");
            std::filesystem::create_directories(t.device_folder() / "firma");
        }},
        UncleanCase{"LinkToACompanyFolder", [](SecureDeviceKey& t) {
            auto real = t.company_database(company_id, "TOVEK_OUTBOX 0\n").parent_path();
            std::filesystem::create_directory_symlink(real, t.device_folder() / other_company_id);
        }},
        UncleanCase{"CompanyFolderWithoutDatabase", [](SecureDeviceKey& t) {
            std::filesystem::create_directories(t.device_folder() / company_id);
        }},
        UncleanCase{"ToolAnswersBadly", [](SecureDeviceKey& t) { t.company_database(company_id, "TOVEK_OUTBOX zero\n"); }}),
    [](const ::testing::TestParamInfo<UncleanCase>& info) { return info.param.name; });

TEST_F(SecureDeviceKey, WipeWithTheRecoveryAlreadyHoldingTheKeyStillMarksACleanDevice)
{
    // The key is only in recovery, and a clean device still replaces it with "wiped".
    put(recovery, device_key_hex);
    company_database(company_id, "TOVEK_OUTBOX 0\n");
    ASSERT_TRUE(secure_device_key(app, user_id, device_id, true).ok());
    EXPECT_EQ(keychain(recovery), "wiped");
}

TEST_F(SecureDeviceKey, ACompanyFolderNamedInUpperCaseIsInspectedAsItsCompany)
{
    put(working, device_key_hex);
    // The upper-case folder is inspected once, using the database key of the lower-case company
    // id.
    company_database("BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF", "TOVEK_OUTBOX 0\n");
    ASSERT_TRUE(secure_device_key(app, user_id, device_id, true).ok());
    EXPECT_EQ(keychain(recovery), "wiped");
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_NE(requests()[0].find(std::string("\"databaseKey\":\"") + company_database_key + "\""), std::string::npos);
}

class WipeLockedCompany : public OutboxToolFixture { };

TEST_F(WipeLockedCompany, SecuresTheKeyThenDeletesTheLockedRecord)
{
    put(working, device_key_hex);
    put(std::string("locked-") + user_id, "{}");
    // Without wipe, the key moves to recovery and the locked-<user id> record is deleted.
    ASSERT_TRUE(wipe_locked_company(app, Profile{user_id, device_id, company_id}, false).ok());
    EXPECT_EQ(keychain(working), std::nullopt);
    EXPECT_EQ(keychain(recovery), device_key_hex);
    EXPECT_EQ(keychain(std::string("locked-") + user_id), std::nullopt);
}

TEST_F(WipeLockedCompany, WithWipeMarksACleanDevice)
{
    put(working, device_key_hex);
    company_database(company_id, "TOVEK_OUTBOX 0\n");
    ASSERT_TRUE(wipe_locked_company(app, Profile{user_id, device_id, company_id}, true).ok());
    EXPECT_EQ(keychain(recovery), "wiped");
}

TEST_F(WipeLockedCompany, AFailedSecuringLeavesTheLockedRecord)
{
    put(working, device_key_hex);
    // The disagreeing recovery key makes securing fail, and the locked record must then stay
    // unchanged.
    put(recovery, other_key);
    put(std::string("locked-") + user_id, "{}");
    auto wiped = wipe_locked_company(app, Profile{user_id, device_id, company_id}, true);
    ASSERT_FALSE(wiped.ok());
    EXPECT_EQ(wiped.error(), "Nezhodné kľúče uzamknutého zariadenia.");
    EXPECT_EQ(keychain(std::string("locked-") + user_id), "{}");
}

} // namespace
} // namespace tovek::replica
