// The cloud stand-in's state file: a desktop run stops the stand-in and
// starts it again, and the shell's device and the documents it sent must
// still be known; a file that cannot be read stops the start and stays as it
// was.
#include "cloud_standin.h"

#include "support/temp_dir.h"

#include <functional>

namespace tovek::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every call sends this id as X-Company-Id, and numbers() reads documents under the same key, so
// what a push stores is what the checks list.
constexpr const char* company = "c0ffee00-0000-4000-8000-000000000001";

// The answer of a request to the stand-in on `port`: status and body, or
// status 0 when nothing answered.
std::pair<int, json> call(int port, const std::string& method, const std::string& path, const json& body = nullptr,
    const std::string& bearer = {})
{
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers{{"X-Company-Id", company}};
    // An empty bearer sends no Authorization header at all; the cases below use this when a token
    // exchange failed.
    if (!bearer.empty())
        headers.emplace("Authorization", "Bearer " + bearer);
    // Any method other than GET or DELETE is sent as a POST with `body` dumped as JSON, so the
    // default null body goes out as "null".
    auto res = method == "GET"  ? client.Get(path.c_str(), headers)
        : method == "DELETE"    ? client.Delete(path.c_str(), headers)
                                : client.Post(path.c_str(), headers, body.dump(), "application/json");
    // Status 0 stands for a connection that gave no answer, which no HTTP status can be.
    if (!res)
        return {0, nullptr};
    // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
    // throwing; an empty body becomes null.
    return {res->status, res->body.empty() ? json(nullptr) : json::parse(res->body, nullptr, false)};
}

// The tests rely on a 200 answer carrying a new deviceToken and an accessToken, and on 401 for a
// token already exchanged.
std::pair<int, json> exchange(int port, const std::string& device_token)
{
    return call(port, "POST", "/api/auth/device/token", {{"deviceToken", device_token}});
}

// One document.create operation; sending the same `operation_id` again is what the restart test
// expects to see answered as "duplicate".
json push_of(const std::string& operation_id, const std::string& number)
{
    return {{"operations", json::array({{{"id", operation_id}, {"kind", "document.create"},
        {"payload", {{"document", {{"id", "5e0f6a3c-2b1d-4c7e-9f80-1a2b3c4d5e6f"}, {"kind", "invoice"}, {"number", number},
            {"issueDate", "2026-12-12"}, {"partner", "Alfa s.r.o."}, {"totalCents", 12345}, {"currency", "EUR"}, {"note", ""}}}}}}})}};
}

std::vector<std::string> numbers(CloudStandin& cloud)
{
    std::vector<std::string> found;
    auto state = cloud.admin_get("/__admin/sync/state");
    for (const auto& document : state["documents"][company])
        found.push_back(document["number"]);
    return found;
}

TEST(CloudStandinState, AStandInStartedAgainWithItsStateFileKnowsTheDeviceAndTheDocumentsSent)
{
    TempDir dir;
    const auto file = (dir / "cloud.json").string();
    std::string rotated, current;
    {
        CloudStandin first({"--state", file});
        ASSERT_GT(first.port(), 0);
        // After the exchange below this token counts as rotated, and the answer's deviceToken is
        // the current one.
        rotated = first.issue_device_token();
        auto [status, answer] = exchange(first.port(), rotated);
        ASSERT_EQ(status, 200) << answer;
        current = answer["deviceToken"];
        auto [pushed, results] = call(first.port(), "POST", "/api/sync/push", push_of("op-1", "OFF-1"), answer["accessToken"]);
        ASSERT_EQ(pushed, 200) << results;
        EXPECT_EQ(results["results"][0]["status"], "accepted") << results;
        // Sends SIGTERM and waits for "STATE SAVED"; an end without that line fails the test here.
        ASSERT_TRUE(first.stop_and_save());
    }

    CloudStandin second({"--state", file});
    ASSERT_GT(second.port(), 0);
    // The three 2026-00x documents are already there before any push, so the pushed one makes
    // four.
    EXPECT_EQ(numbers(second), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "OFF-1"}));
    // The rotated token stays refused, the current one is exchanged.
    EXPECT_EQ(exchange(second.port(), rotated).first, 401);
    auto [status, answer] = exchange(second.port(), current);
    ASSERT_EQ(status, 200) << answer;
    // An operation applied before the restart is not applied twice.
    auto [pushed, results] = call(second.port(), "POST", "/api/sync/push", push_of("op-1", "OFF-1"), answer["accessToken"]);
    ASSERT_EQ(pushed, 200) << results;
    EXPECT_EQ(results["results"][0]["status"], "duplicate") << results;
    // Still four: the repeated operation stored no second copy.
    EXPECT_EQ(numbers(second).size(), 4u);
}

// A stand-in that is killed (SIGKILL: no chance to save at its end) still
// knows every change it answered: the state file is written before each
// answer leaves.
TEST(CloudStandinState, AStandInKilledAfterAChangeStartsAgainWithIt)
{
    struct Case {
        const char* name;
        // Makes the change on the first stand-in; gives what the check needs.
        std::function<json(CloudStandin&)> change;
        std::function<void(CloudStandin&, const json&)> check;
    };
    const Case cases[] = {
        {"a device signed in on the login page",
            [](CloudStandin& cloud) {
                // The sign-in answer's deviceToken must still be exchangeable after the restart.
                return call(cloud.port(), "POST", "/api/standin/sign-in", {{"email", "nova@example.sk"}}).second;
            },
            [](CloudStandin& cloud, const json& made) { EXPECT_EQ(exchange(cloud.port(), made["deviceToken"]).first, 200); }},
        {"a device token exchanged",
            [](CloudStandin& cloud) {
                auto issued = cloud.issue_device_token();
                auto [status, answer] = exchange(cloud.port(), issued);
                // The status check keeps a failed exchange away from the deviceToken lookup; a
                // null there fails the is_string assertion in the check instead.
                return json{{"old", issued}, {"rotated", status == 200 ? answer["deviceToken"] : json(nullptr)}};
            },
            [](CloudStandin& cloud, const json& made) {
                ASSERT_TRUE(made["rotated"].is_string());
                EXPECT_EQ(exchange(cloud.port(), made["old"]).first, 401);
                EXPECT_EQ(exchange(cloud.port(), made["rotated"]).first, 200);
            }},
        {"a document pushed",
            [](CloudStandin& cloud) {
                auto [status, answer] = exchange(cloud.port(), cloud.issue_device_token());
                auto [pushed, results] = call(cloud.port(), "POST", "/api/sync/push", push_of("op-9", "OFF-9"),
                    status == 200 ? answer["accessToken"].get<std::string>() : std::string());
                // Only the status is carried over; an empty bearer after a failed exchange shows
                // up here as a status other than 200.
                return json{{"pushed", pushed}};
            },
            [](CloudStandin& cloud, const json& made) {
                ASSERT_EQ(made["pushed"], 200);
                EXPECT_EQ(numbers(cloud), (std::vector<std::string>{"2026-001", "2026-002", "2026-003", "OFF-9"}));
            }},
        {"a device deleted",
            [](CloudStandin& cloud) {
                auto [status, answer] = exchange(cloud.port(), cloud.issue_device_token());
                auto device = cloud.state()["validTokens"][0]["deviceId"].get<std::string>();
                auto deleted = call(cloud.port(), "DELETE", "/api/auth/devices/" + device, nullptr,
                    status == 200 ? answer["accessToken"].get<std::string>() : std::string());
                // The device's current token is kept so the check can see it refused once the
                // device is gone.
                return json{{"deleted", deleted.first}, {"device", device}, {"token", answer["deviceToken"]}};
            },
            [](CloudStandin& cloud, const json& made) {
                ASSERT_EQ(made["deleted"], 204);
                EXPECT_EQ(exchange(cloud.port(), made["token"]).first, 401);
                // Exactly one deleted device, and it is this one.
                EXPECT_EQ(cloud.state()["deletedDevices"], json::array({made["device"]}));
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = (dir / "cloud.json").string();
        json made;
        {
            CloudStandin first({"--state", file});
            ASSERT_GT(first.port(), 0);
            made = c.change(first);
            first.stop();
        }
        CloudStandin second({"--state", file});
        ASSERT_GT(second.port(), 0);
        c.check(second, made);
    }
}

TEST(CloudStandinState, AStateFileThatCannotBeReadStopsTheStartAndIsLeftAsItWas)
{
    // Each content makes the start fail; the later checks confirm the file is not overwritten with
    // a fresh state.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not JSON", "{\"users\": {"},
        {"empty", ""},
        {"a list", "[]"},
        {"a wrong shape", R"({"users": 5, "devices": [], "deletedDevices": [], "sync": {"documents": {}, "applied": {}}})"},
        {"a device without its token", R"({"users": {}, "devices": [{"userId": "u"}], "deletedDevices": [], "sync": {"documents": {}, "applied": {}}})"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto file = dir / "cloud.json";
        write_file(file, content);
        // Started directly, not through CloudStandin, because CloudStandin would record a failure
        // when no port is announced.
        auto started = ChildProcess::start({TOVEK_CLOUD_STANDIN_PATH, "--port", "0", "--state", file.string()});
        ASSERT_TRUE(started.ok()) << started.error();
        // It ends without listening: its output closes with no line.
        EXPECT_EQ((*started)->read_line(10s), std::nullopt);
        // Byte for byte the same, the empty file included.
        EXPECT_EQ(read_file(file), content);
    }

    TempDir dir;
    auto folder = dir / "cloud.json";
    // A folder where the file should be is also a state that cannot be read.
    std::filesystem::create_directory(folder);
    auto started = ChildProcess::start({TOVEK_CLOUD_STANDIN_PATH, "--port", "0", "--state", folder.string()});
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ((*started)->read_line(10s), std::nullopt);
}

} // namespace
} // namespace tovek::testing
