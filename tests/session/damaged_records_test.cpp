// A "selected-checkout" or "locked-{user}" record that cannot be read must
// never jam the steps that read it: each step treats it as absent, deletes it
// and logs a warning that names the record, never its value. Every step
// against every kind of damage.
#include "replica/device_binding.h"
#include "replica/recovery/restore_locked.h"
#include "replica/replica.h"
#include "replica/replica_keychain.h"
#include "session/session_commands.h"
#include "session_fixture.h"
#include "support/temp_dir.h"

#include <functional>

namespace tovek::session {
namespace {

constexpr const char* user = "11111111-2222-4333-8444-555555555555";
// A token whose payload names `user` and device 66666666-7777-4888-9999-aaaaaaaaaaaa.
constexpr const char* new_device_jwt =
    "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxMTExMTExMS0yMjIyLTQzMzMtODQ0NC01NTU1NTU1NTU1NTUiLCJkZXZpY2UiOiI2NjY2NjY2Ni03Nzc3LTQ4ODgtOTk5OS1hYWFhYWFhYWFhYWEifQ.";
constexpr const char* device = "66666666-7777-4888-9999-aaaaaaaaaaaa";
constexpr const char* device_token = "tvd_0000000000000000000000000000000000000000";

enum class Record { Selected, Locked };

struct Step {
    std::string name;
    Record damaged;
    std::function<Result<void>(platform::App&, SessionState&)> run;
};

Result<void> as_void(Result<std::string> answer)
{
    if (!answer.ok())
        return std::move(answer).take_error();
    return {};
}

const Step steps[] = {
    {"OfflineStart", Record::Selected,
        [](platform::App& app, SessionState&) -> Result<void> {
            auto offline = replica::start_replica(app);
            if (!offline.ok())
                return std::move(offline).take_error();
            verify(!*offline);
            return {};
        }},
    {"SignOutLock", Record::Selected,
        [](platform::App& app, SessionState&) { return replica::lock_checkout_on_sign_out(app, std::string(device_token), std::nullopt); }},
    {"SignOut", Record::Selected, [](platform::App& app, SessionState& state) { return as_void(clear_session(app, state)); }},
    {"ForgetBindingOfSelected", Record::Selected,
        [](platform::App& app, SessionState&) { return replica::forget_device_binding(app, std::string(device_token), false); }},
    {"ForgetBindingOfLocked", Record::Locked,
        [](platform::App& app, SessionState&) { return replica::forget_device_binding(app, std::string(device_token), false); }},
    {"RestoreAtSignIn", Record::Locked,
        [](platform::App& app, SessionState&) {
            return replica::restore_locked_company(app, Session{new_device_jwt, json::Value{{"id", user}}, std::nullopt, "2099-01-01T00:00:00Z"});
        }},
};

struct Damage {
    std::string name;
    std::string value;
};

void PrintTo(const Step& step, std::ostream* out) { *out << step.name; }
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

const Damage damages[] = {
    {"Empty", ""},
    {"NotJson", "garbage"},
    {"Truncated", R"({"profile":{"userId":")"},
    {"EmptyArray", "[]"},
    {"WrongShape", R"({"profile":1})"},
    {"RepeatedKey", R"({"offline":true,"offline":false})"},
    {"NotUtf8", "\xff\xfe"},
};

class DamagedRecords : public SessionFixture, public ::testing::WithParamInterface<std::tuple<Step, Damage>> {
protected:
    std::string service() const { return app.config().bundle_id + ".replica"; }
    std::string account(Record record) const { return record == Record::Selected ? "selected-checkout" : std::string("locked-") + user; }
};

TEST_P(DamagedRecords, CountAsAbsentAreDeletedAndLogged)
{
    const auto& [step, damage] = GetParam();
    // A company of this device was taken offline here once.
    auto company = *app.paths().app_data_dir / "replicas" / replica::device_key_account(user, device) / "c0ffee00-0000-4000-8000-000000000000";
    std::filesystem::create_directories(company);
    testing::write_file(company / "replica.db", "");
    put_token(device_token);
    ASSERT_TRUE(replica::store_device_binding(app, replica::binding_for(user, device, device_token)).ok());
    app.fake_keychain().put(service(), account(step.damaged), damage.value);

    auto ran = step.run(app, *state);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_FALSE(app.fake_keychain().peek(service(), account(step.damaged)).has_value());
    // One warning that names the record; the damaged value never reaches the log.
    std::size_t warnings = 0;
    for (const auto& line : logs.lines()) {
        if (line.starts_with("WARN tovek_shell::replica unreadable ") && line.ends_with(" record deleted"))
            ++warnings;
        if (!damage.value.empty()) {
            EXPECT_EQ(line.find(damage.value), std::string::npos) << line;
        }
    }
    EXPECT_EQ(warnings, 1u);
    // And the next time, the step finds nothing to complain about.
    EXPECT_TRUE(step.run(app, *state).ok());
}

INSTANTIATE_TEST_SUITE_P(EveryStep, DamagedRecords, ::testing::Combine(::testing::ValuesIn(steps), ::testing::ValuesIn(damages)),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

// A keychain that cannot be read is no damaged record: the step still fails
// and nothing is deleted.
TEST_F(SessionFixture, AnUnreadableKeychainIsNoDamagedRecord)
{
    app.fake_keychain().put(app.config().bundle_id + ".replica", "selected-checkout", "garbage");
    app.fake_keychain().fail_operation("get", "locked keyring");
    auto read = replica::read_selected_checkout(app);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "Kľúčenka nie je dostupná: locked keyring");
    EXPECT_TRUE(app.fake_keychain().peek(app.config().bundle_id + ".replica", "selected-checkout").has_value());
}

} // namespace
} // namespace tovek::session
