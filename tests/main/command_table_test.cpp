/*
 * Checks the shell's command table: its sixteen rows in bridge order with their run mode and
 * allowed windows, the per-window name lists filtered from it, and the name gate that find_command
 * applies. It also dispatches every row to confirm each call settles, and checks that the page
 * authors' document agrees on who may call what. EveryRow sets up a FakeApp with the session,
 * prefs, replica and updater states managed and linked. It then dispatches each command on the
 * loop, and TearDown requires that no bridge operation is still busy.
 */
#include "main/command_table.h"

#include "bridge/bridge_scripts.h"
#include "bridge/file_commands.h"
#include "common/build_config.h"
#include "main/dispatcher.h"
#include "main/session_replica.h"
#include "main/updater_links.h"
#include "prefs/prefs.h"
#include "replica/replica_state.h"
#include "updater/updater.h"
#include "session/session.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

namespace tovek::shell {
namespace {

using namespace std::chrono_literals;

// One expected row: the command name, how the dispatcher runs its handler, and which windows may
// call it.
struct ExpectedRow {
    const char* name;
    CommandRun run;
    CommandWindows windows;
};

// The table written out: the order is the bridge object's.
constexpr ExpectedRow expected_rows[] = {
    {"save_file", CommandRun::Task, CommandWindows::Both},
    {"open_pdf", CommandRun::Task, CommandWindows::Both},
    {"print_page", CommandRun::OnLoop, CommandWindows::Both},
    {"store_session", CommandRun::Task, CommandWindows::Main},
    {"get_session", CommandRun::InPlace, CommandWindows::Main},
    {"refresh_session", CommandRun::Shared, CommandWindows::Both},
    {"clear_session", CommandRun::Task, CommandWindows::Both},
    {"replica_status", CommandRun::Task, CommandWindows::Both},
    {"navigate_offline", CommandRun::Task, CommandWindows::Both},
    {"navigate_online", CommandRun::Task, CommandWindows::Replica},
    {"replica_retry", CommandRun::Task, CommandWindows::Replica},
    {"replica_discard", CommandRun::Task, CommandWindows::Replica},
    {"update_status", CommandRun::Task, CommandWindows::Both},
    {"update_check", CommandRun::Task, CommandWindows::Both},
    {"update_install", CommandRun::Task, CommandWindows::Both},
    {"update_set_prefs", CommandRun::Task, CommandWindows::Both},
};

TEST(CommandTable, HoldsTheSixteenCommands)
{
    auto table = command_table();
    ASSERT_EQ(table.size(), std::size(expected_rows));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(expected_rows[i].name);
        EXPECT_EQ(table[i].name, expected_rows[i].name);
        EXPECT_EQ(table[i].run, expected_rows[i].run);
        EXPECT_EQ(table[i].windows, expected_rows[i].windows);
        EXPECT_NE(table[i].handler, nullptr);
        // find_command must return a pointer into this same table rather than to a copy, so the
        // address of row i is compared.
        EXPECT_EQ(find_command(expected_rows[i].name), &table[i]);
    }
}

TEST(CommandTable, EachWindowsListIsTheTableFiltered)
{
    // The main list leaves out the three replica-only commands and the replica list leaves out
    // store_session and get_session; both keep table order.
    const std::vector<std::string> main{"save_file", "open_pdf", "print_page", "store_session", "get_session", "refresh_session",
        "clear_session", "replica_status", "navigate_offline", "update_status", "update_check", "update_install", "update_set_prefs"};
    const std::vector<std::string> replica{"save_file", "open_pdf", "print_page", "refresh_session", "clear_session",
        "replica_status", "navigate_offline", "navigate_online", "replica_retry", "replica_discard", "update_status",
        "update_check", "update_install", "update_set_prefs"};
    EXPECT_EQ(window_commands(CommandWindows::Main), main);
    EXPECT_EQ(window_commands(CommandWindows::Replica), replica);
    EXPECT_EQ(main_window_commands(), main);
    EXPECT_EQ(replica_window_commands(), replica);
}

TEST(CommandTable, TheNameGateComesBeforeAnyComparison)
{
    // The gate admits names from 8 to 16 bytes long, so 7 and 17 fail.
    EXPECT_FALSE(passes_name_gate("abcdefg"));
    EXPECT_TRUE(passes_name_gate("abcdefgh"));
    EXPECT_TRUE(passes_name_gate("abcdefghijklmnop"));
    EXPECT_FALSE(passes_name_gate("abcdefghijklmnopq"));
    EXPECT_EQ(find_command("get_sessio"), nullptr);
    EXPECT_EQ(find_command("Get_session"), nullptr);
    // Near misses are refused: a truncated name, a capitalised one, and one with a trailing NUL
    // byte, which the explicit length of 12 keeps inside the string.
    EXPECT_EQ(find_command(std::string("get_session\0", 12)), nullptr);
}

// Every row through the dispatcher: each is handled, and each settles its
// call (in place ones before the dispatcher returns).
class EveryRow : public ::testing::TestWithParam<ExpectedRow> {
protected:
    void SetUp() override
    {
        // Only a window labelled main is opened, and every row, replica-only ones included, is
        // dispatched from it.
        for (const char* label : {"main"}) {
            platform::WindowSpec spec;
            spec.label = label;
            ASSERT_TRUE(m_app.windows().open(spec).ok());
        }
        m_app.manage(std::make_shared<session::SessionState>(nullptr));
        m_app.manage(std::make_shared<prefs::PrefsState>());
        m_app.manage(std::make_shared<replica::ReplicaState>());
        // Linking is called only after both the session and replica states it names are managed;
        // the updater link below follows the same order.
        shell::link_session_and_replica(m_app);
        m_app.manage(std::make_shared<updater::UpdaterState>(false));
        shell::link_updater(m_app);
        // A save panel that is opened is cancelled.
        m_app.fake_dialogs().queue_save_answer(std::nullopt);
    }
    // A count above zero means some handler left an operation marked busy after its call settled.
    void TearDown() override { EXPECT_EQ(bridge::busy_operations(m_app).count(), 0u); }

    testing::FakeApp m_app;
};

// Arguments each command reads, so the call reaches its body.
const std::map<std::string, nlohmann::json> arguments{
    {"save_file", {{"name", "a.txt"}, {"mime", "text/plain"}, {"data", "YQ=="}}},
    {"open_pdf", {{"name", "a"}, {"data", "YQ=="}}},
    {"store_session", {{"deviceToken", "not a token"}}},
    {"replica_discard", {{"seq", 0}}},
    {"navigate_online", {{"path", "/"}}},
    {"navigate_offline", {{"path", "/"}, {"companyId", "67e55044-10b1-426f-9247-bb680e5fe0c8"}}},
};

TEST_P(EveryRow, IsDispatchedAndSettles)
{
    const ExpectedRow& row = GetParam();
    // The promise is shared so the success and error callbacks settle the same future;
    // std::promise throws on a second set, so each call must answer exactly once.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    auto found = arguments.find(row.name);
    // Rows with no listed arguments get an empty object, so commands that read nothing still reach
    // their body.
    platform::Invocation call{m_app.windows().find("main"), row.name, found == arguments.end() ? nlohmann::json::object() : found->second,
        "https://app.tovek.sk/", platform::Responder([promise](std::string json) { promise->set_value(json); },
                                     [promise](std::string text) { promise->set_value(text); }), {}};
    // On the loop, as the backend dispatches.
    bool dispatched = false;
    m_app.run_on_loop([&] { dispatched = dispatch_command(m_app, call); });
    ASSERT_TRUE(dispatched);
    // OnLoop handlers answer on a later loop turn, so an empty task is run to let that turn
    // happen; InPlace handlers must already have answered; Task and Shared rows are then waited
    // for up to twenty seconds.
    if (row.run == CommandRun::OnLoop) {
        // Later on the loop, once the handler returned: let the loop run it.
        m_app.run_on_loop([] {});
        EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "answered on the loop's next turn";
    } else if (row.run == CommandRun::InPlace) {
        EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "answered before the dispatcher returned";
    }
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto answer = future.get();
    // Either text would mean the arguments failed to parse and the call never reached its body.
    EXPECT_EQ(answer.find("missing required key"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("invalid args"), std::string::npos) << answer;
    // Stopping every task before TearDown keeps background work from outliving the test and its
    // busy-count check.
    m_app.tasks().stop_all();
}

// Prints only the row's name, so failure output names the command instead of dumping raw bytes.
void PrintTo(const ExpectedRow& row, std::ostream* out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(Table, EveryRow, ::testing::ValuesIn(expected_rows),
    [](const ::testing::TestParamInfo<ExpectedRow>& info) { return std::string(info.param.name); });

// docs/page-commands.md tells page authors who may call what; its table
// must say what the command table says.
TEST(CommandTable, ThePageAuthorsDocumentAgrees)
{
    std::ifstream file(std::string(TOVEK_SOURCE_DIR) + "/docs/page-commands.md");
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    auto document = text.str();
    auto section = document.find("## Who may call what");
    ASSERT_NE(section, std::string::npos);

    std::map<std::string, std::pair<bool, bool>> documented; // name -> main, replica
    std::istringstream lines(document.substr(section));
    std::string line;
    // A matching row holds one or more backticked names separated by commas and ends with two
    // yes/no cells, for main then replica; lines that do not match whole are skipped.
    const std::regex row(R"(^\| (`[a-z_]+`(?:, `[a-z_]+`)*) \|.*\| (yes|no) \| (yes|no) \|$)");
    const std::regex name(R"(`([a-z_]+)`)");
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_match(line, match, row))
            continue;
        auto names = match[1].str();
        // Every name in a multi-name row gets the same pair of answers.
        for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it)
            documented[(*it)[1].str()] = {match[2] == "yes", match[3] == "yes"};
    }
    // The count check catches documented names the table lacks; the loop catches table commands
    // the document lacks or marks wrongly.
    ASSERT_EQ(documented.size(), command_table().size());
    for (const auto& command : command_table()) {
        SCOPED_TRACE(std::string(command.name));
        auto it = documented.find(std::string(command.name));
        ASSERT_NE(it, documented.end());
        EXPECT_EQ(it->second.first, includes(command.windows, CommandWindows::Main));
        EXPECT_EQ(it->second.second, includes(command.windows, CommandWindows::Replica));
    }
}

} // namespace
} // namespace tovek::shell
