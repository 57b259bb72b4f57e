// The offline start of a large company against the signed-out start: each
// start a fresh process of the real shell, the two alternated in one run.
// The offline company is left by the shell itself (signed in on the cloud
// stand-in, taken offline, a document recorded), and then given 100,000
// synced documents straight in its database.
#include "desktop_bench.h"
#include "offline_steps.h"

#include "common/config.h"
#include "protocol/start_trace.h"
#include "replica/keys.h"
#include "replica/records.h"
#include "replica/replica_keychain.h"
#include "support/temp_dir.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tovek::bench {
namespace {

constexpr int offline_documents = 100000;

struct CompanyFile {
    std::filesystem::path path;
    std::string key_hex;
};

// Where the selected company's database lies and its key, found the way the
// shell's offline start finds them.
Result<CompanyFile> selected_company_file(platform::App& app)
{
    ASSIGN_OR_RETURN(auto checkout, replica::read_selected_checkout(app));
    if (!checkout)
        return make_error("no company is selected");
    const auto& profile = checkout->profile;
    ASSIGN_OR_RETURN(auto path, replica::replica_db_path(app, profile));
    ASSIGN_OR_RETURN(auto stored, replica::replica_keychain_get(app, replica::device_key_account(profile.user_id, profile.device_id)));
    auto device_key = stored ? replica::from_hex(*stored) : std::nullopt;
    if (!device_key)
        return make_error("the device key is missing");
    auto company = replica::uuid_bytes(profile.company_id);
    ASSIGN_OR_RETURN(auto key, replica::hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(device_key->data()), device_key->size()), company));
    return CompanyFile{path, key};
}

// Adds `count` synced documents to the company's database in one
// transaction. Empty when it went well, else what failed.
std::string add_documents(const CompanyFile& file, int count)
{
    sqlite3* db = nullptr;
    struct Close {
        sqlite3*& db;
        ~Close() { sqlite3_close(db); }
    } close{db};
    if (sqlite3_open_v2(file.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return "the company database does not open";
    auto key = "PRAGMA key = \"x'" + file.key_hex + "'\";";
    if (sqlite3_exec(db, key.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK
        || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return "the company database cannot be written";
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO documents (id, kind, number, issue_date, partner, total_cents, currency, note, pending, seq) "
        "VALUES (?, 'invoice', ?, ?, ?, ?, 'EUR', '', 0, NULL)",
        -1, &insert, nullptr);
    for (int i = 0; i < count && insert; ++i) {
        char id[37], date[11];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
        std::snprintf(date, sizeof date, "20%02d-%02d-%02d", 10 + i % 15, 1 + i % 12, 1 + i % 28);
        auto number = "B-" + std::to_string(i);
        auto partner = "Partner " + std::to_string(i % 500) + " s.r.o.";
        sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, number.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, date, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, partner.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 5, 100 * i);
        if (sqlite3_step(insert) != SQLITE_DONE)
            break;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return "the documents were not added";
    return {};
}

struct Start {
    double loaded_ms = -1; // the first window's first page
    double listed_ms = -1; // the offline screen's first rows
    int rows = 0;
    // Each step of the start's timeline (both processes), in ms after the
    // shell began.
    std::map<std::string, double> steps;
};

// The first time of each mark in a timeline, after the shell's beginning.
std::map<std::string, double> read_steps(const std::filesystem::path& trace)
{
    std::map<std::string, double> steps;
    std::ifstream in(trace);
    std::optional<double> begun;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        double ms = 0;
        int pid = 0;
        std::string what;
        fields >> ms >> pid;
        fields.get();
        std::getline(fields, what);
        if (!begun && what == "shell: begin")
            begun = ms;
        if (begun && !steps.contains(what))
            steps[what] = ms - *begun;
    }
    return steps;
}

// Starts `command` (a shell in its benchmark mode) and reads what it reports,
// with the timeline of the start in `trace`.
Start timed_start(const std::string& command, const std::string& url_start, const std::filesystem::path& trace)
{
    Start start;
    std::filesystem::remove(trace);
    auto begun = Clock::now();
    FILE* pipe = ::popen((std::string(protocol::start_trace_variable) + "='" + trace.string() + "' " + command).c_str(), "r");
    if (!pipe)
        return start;
    char line[4096] = {};
    while (std::fgets(line, sizeof(line), pipe)) {
        std::string_view said(line);
        if (said.starts_with("LOADED ")) {
            if (said.substr(7).starts_with(url_start))
                start.loaded_ms = elapsed_ms(begun);
        } else if (said.starts_with("LISTED ")) {
            start.listed_ms = elapsed_ms(begun);
            start.rows = std::atoi(line + 7);
        }
    }
    ::pclose(pipe);
    start.steps = read_steps(trace);
    return start;
}

// The median time of each step over the starts, in the order the steps
// happen.
void print_steps(const char* road, const std::vector<Start>& starts)
{
    std::map<std::string, std::vector<double>> times;
    for (const auto& start : starts) {
        for (const auto& [what, ms] : start.steps)
            times[what].push_back(ms);
    }
    std::vector<std::pair<double, std::string>> steps;
    for (const auto& [what, ms] : times)
        steps.emplace_back(median(ms), what);
    std::sort(steps.begin(), steps.end());
    std::printf("  %s, medians after the shell began:\n", road);
    for (const auto& [ms, what] : steps)
        std::printf("    %7.1f ms  %s\n", ms, what.c_str());
}

// A shell that ends at once leaves its sidecar to close the database: the
// next start waits for that, as a person starting the shell again would not
// notice (the log is folded into the database on close).
void wait_for_closed_database(const std::filesystem::path& database)
{
    auto log = database.string() + "-wal";
    for (int i = 0; i < 1000 && std::filesystem::exists(log); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

int run_leave_offline(const std::string& origin, const std::string& bundle_id, int documents)
{
    auto config = desktop::with_cloud(origin);
    config.bundle_id = bundle_id;
    std::optional<CompanyFile> file;
    auto failed = desktop::leave_company_offline(config, [&](platform::App& app) -> std::string {
        auto found = selected_company_file(app);
        if (!found.ok())
            return found.error();
        file = *found;
        return {};
    });
    if (failed.empty())
        failed = add_documents(*file, documents);
    if (!failed.empty()) {
        std::printf("%s\n", failed.c_str());
        return 1;
    }
    std::printf("database %s\nleft offline\n", file->path.c_str());
    return 0;
}

void offline_start(const std::string& self, desktop::PageServer& server)
{
    const auto bundle = build_time_config().bundle_id;
    const auto offline_bundle = bundle + ".benchoffline";
    const auto signed_out_bundle = bundle + ".benchsignedout";
    std::filesystem::path database;
    // The stand-in stays up: its own login page is the signed-out start a
    // person running the shell against it sees.
    desktop::CloudStandIn cloud;
    {
        FILE* pipe = ::popen((self + " --leave-offline '" + cloud.origin() + "' " + offline_bundle + " "
                                 + std::to_string(offline_documents) + " 2>/dev/null")
                                 .c_str(),
            "r");
        char line[4096] = {};
        std::string last;
        while (pipe && std::fgets(line, sizeof(line), pipe)) {
            last = line;
            if (last.starts_with("database "))
                database = last.substr(9, last.size() - 10);
        }
        if (pipe)
            ::pclose(pipe);
        if (last != "left offline\n" || database.empty()) {
            std::printf("offline start: the company could not be left offline: %s", last.c_str());
            return;
        }
    }
    // Besides the stand-in's own login page, the signed-out start runs on the
    // page server's nearly empty login page and on a login page that weighs
    // what the offline screen does (the same three files), so the figures
    // show the start's own cost apart from the page's.
    desktop::PageServer same_weight;
    auto pages = std::filesystem::path(self).parent_path() / "replica";
    same_weight.page("/login", testing::read_file(pages / "index.html"));
    same_weight.page("/app.js", testing::read_file(pages / "app.js"), "text/javascript");
    same_weight.page("/app.css", testing::read_file(pages / "app.css"), "text/css");
    auto shell_command = [&](const std::string& origin, const std::string& bundle_id) {
        return sibling_program(self, "tovek_bench_shell") + " '" + origin + "' " + bundle_id + " 2>/dev/null";
    };
    struct Road {
        std::string command;
        std::string url_start;
        std::vector<Start> starts;
    };
    std::vector<Road> roads = {
        {shell_command(server.origin(), offline_bundle), "http://127.0.0.1:", {}},
        {shell_command(server.origin(), signed_out_bundle), server.origin() + "/login?shell=1", {}},
        {shell_command(same_weight.origin(), signed_out_bundle + "2"), same_weight.origin() + "/login?shell=1", {}},
        {shell_command(cloud.origin(), signed_out_bundle + "3"), cloud.origin() + "/login?shell=1", {}},
    };
    tovek::testing::TempDir traces;
    auto run = [&](Road& road, bool keep) {
        auto start = timed_start(road.command, road.url_start, traces.path() / "start.trace");
        if (keep)
            road.starts.push_back(start);
        wait_for_closed_database(database);
    };
    // Warms the disk cache and each bundle's web data.
    for (auto& road : roads)
        run(road, false);
    // The roads take turns at going first (see cold_start), each as often in
    // each place; the starts vary by tens of milliseconds, so the medians
    // need that many rounds to settle.
    const std::size_t rounds = 4 * roads.size();
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < roads.size(); ++i)
            run(roads[(round + i) % roads.size()], true);
    }
    const auto& offline = roads[0].starts;
    std::vector<double> loaded, listed, screen, plain, heavier, standin, ratios, heavier_ratios, standin_ratios;
    for (std::size_t round = 0; round < offline.size(); ++round) {
        const auto& o = offline[round];
        const auto& s = roads[1].starts[round];
        const auto& w = roads[2].starts[round];
        const auto& c = roads[3].starts[round];
        if (o.loaded_ms < 0 || o.listed_ms < 0 || o.rows <= 0 || s.loaded_ms < 0 || w.loaded_ms < 0 || c.loaded_ms < 0) {
            std::printf("offline start: a start did not reach its first page (offline %.0f ms, %d rows; signed out %.0f / %.0f / %.0f ms)\n",
                o.loaded_ms, o.rows, s.loaded_ms, w.loaded_ms, c.loaded_ms);
            return;
        }
        loaded.push_back(o.loaded_ms);
        listed.push_back(o.listed_ms);
        screen.push_back(o.listed_ms - o.loaded_ms);
        plain.push_back(s.loaded_ms);
        heavier.push_back(w.loaded_ms);
        standin.push_back(c.loaded_ms);
        ratios.push_back(o.loaded_ms / s.loaded_ms);
        heavier_ratios.push_back(o.loaded_ms / w.loaded_ms);
        standin_ratios.push_back(o.loaded_ms / c.loaded_ms);
    }
    std::printf("offline start at %d documents to the window's first page: %.1f ms; signed-out start on the cloud stand-in's "
                "own login page %.1f ms (ratio %.2f; target <= 1.10; medians of the rounds' ratios)\n",
        offline_documents, median(loaded), median(standin), median(standin_ratios));
    std::printf("  and %.1f ms on a nearly empty login page (ratio %.2f), %.1f ms on a login page of the offline screen's "
                "weight (ratio %.2f)\n",
        median(plain), median(ratios), median(heavier), median(heavier_ratios));
    std::printf("offline screen at %d documents, first rows of the list: %.1f ms after the page loaded, %.1f ms from the start "
                "(target <= 1000 ms)\n",
        offline_documents, median(screen), median(listed));
    std::printf("where the starts' time goes:\n");
    print_steps("offline start", roads[0].starts);
    print_steps("signed-out start on the nearly empty login page", roads[1].starts);
}

} // namespace tovek::bench
