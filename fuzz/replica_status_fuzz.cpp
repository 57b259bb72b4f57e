// Any body of the sidecar's "status" answer, read as replica_status reads it
// and completed for the page: no crash, and a completed status is always an
// object with the shell's fixed keys, what the sidecar said kept where the
// shell has nothing to add, and a text that reads back as the same object.
//
// The first byte chooses what the shell knows (bit 0: a last synchronisation,
// bit 1: of the sidecar's company, bit 2: a last error), the next two the
// port; the rest is the body.
#include "common/json_record.h"
#include "replica/loopback.h"
#include "replica/replica_commands.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace {

using tovek::json::Value;

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "replica status: %s\n", what);
        std::abort();
    }
}

bool absent_or_null(const Value& object, const char* key)
{
    auto found = object.find(key);
    return found == object.end() || found->is_null();
}

constexpr const char* company = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek;
    if (size < 3)
        return 0;
    const std::uint8_t flags = data[0];
    const auto port = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);

    std::optional<std::pair<std::string, std::string>> last_sync;
    if (flags & 1)
        last_sync.emplace(flags & 2 ? "BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF" : "01234567-89ab-4cde-8f01-23456789abcd", "2026-12-12T10:00:00Z");
    std::optional<std::string> last_error;
    if (flags & 4)
        last_error = "cloud unreachable";

    auto answer = replica::read_action_answer(200, body);
    if (!answer.ok())
        return 0;
    Value status = std::move(answer).value();
    if (status.is_null())
        status = Value::object();
    if (!status.is_object())
        return 0;
    const Value given = status;

    replica::complete_replica_status(status, port, company, last_sync, last_error);

    require(status.is_object(), "not an object");
    require(status.value("enabled", Value()) == Value(true), "enabled is not true");
    require(status.value("port", Value()) == Value(port), "port is not the sidecar's");
    require(status.value("companyId", Value()) == Value(company), "companyId is not the sidecar's");
    for (const char* key : {"state", "lastSyncAt", "message"})
        require(status.contains(key), "a fixed key is missing");
    require(!status["state"].is_null(), "state is null");

    // What the shell fills in only where the sidecar said nothing.
    const bool sync_enabled = given.contains("syncEnabled") && given["syncEnabled"] == Value(true);
    if (absent_or_null(given, "state")) {
        auto conflict = given.find("conflict");
        const char* expected = conflict != given.end() && conflict->is_object() ? "error" : sync_enabled ? "syncing" : "paused";
        require(status["state"] == Value(expected), "state does not follow conflict and syncEnabled");
    }
    if (absent_or_null(given, "lastSyncAt")) {
        Value expected = flags & 1 && flags & 2 ? Value("2026-12-12T10:00:00Z") : Value(nullptr);
        require(status["lastSyncAt"] == expected, "lastSyncAt is not the sidecar's company's last synchronisation");
    }
    if (absent_or_null(given, "lastError") && sync_enabled)
        require(status["lastError"] == (last_error ? Value(*last_error) : Value(nullptr)), "lastError is not the shell's");
    if (absent_or_null(given, "message"))
        require(status["message"] == status.value("lastError", Value()), "message is not a copy of lastError");

    // Everything else the sidecar said goes out unchanged, and so does
    // what it gave for a key the shell fills in only when it is missing.
    const std::set<std::string> set_by_shell{"enabled", "port", "companyId"};
    const std::set<std::string> filled_by_shell{"state", "lastSyncAt", "lastError", "message"};
    for (auto& [key, value] : given.items()) {
        if (set_by_shell.contains(key) || (filled_by_shell.contains(key) && value.is_null()))
            continue;
        require(status.contains(key) && status[key] == value, "a value the sidecar gave was changed");
    }

    // The page's text reads back, strictly, as the same object.
    auto text = status.dump(-1, ' ', false, Value::error_handler_t::replace);
    auto read_back = json::parse_strict(text);
    require(read_back.ok() && *read_back == status, "the answer does not read back as itself");
    return 0;
}
