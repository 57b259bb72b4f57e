#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "platform/app.h"
#include "updater/update_facility.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The cloud's minimum shell version (which makes an update mandatory) and the
// staged roll-out of offered updates.
namespace tovek::updater {

struct ClientHealth {
    std::optional<std::string> min_shell_version;
    std::optional<std::string> latest_shell_version;
    bool operator==(const ClientHealth&) const = default;
};

struct Health {
    ClientHealth client;
    bool operator==(const Health&) const = default;
};

// Object or array form; versions are strings or null, missing means absent;
// the array form of ClientHealth has exactly two elements.
Result<ClientHealth> client_health_from_json(const json::Value& value);
Result<Health> health_from_json(const json::Value& value);
// A whole answer body: exactly one JSON value holding a Health.
Result<Health> health_from_text(std::string_view text);

// Whether `running` is below the announced minimum: the minimum, trimmed of
// white space, must parse as a strict semantic version.
bool below_minimum(const std::optional<std::string>& min_shell_version, std::string_view running);

// Asks the cloud's "/api/health" through the session's client and records
// whether an update is mandatory. Only a readable answer changes anything.
void check_cloud_health(platform::App& app);

// The offer's roll-out percentage from the answer's top-level "rollout":
// none without a limit (absent or null), the value for an unsigned integer up
// to 100, and 0 for anything else.
std::optional<unsigned> rollout_percent(const updater::UpdateOffer& offer);

// Whether an offer waits for this installation.
bool rollout_holds_back(std::optional<unsigned> percent, bool mandatory, bool manual, unsigned place);

// A place 0-99 from random bytes: bytes of 200 or more are drawn again, then
// taken modulo 100; 99 when the source fails.
std::uint8_t draw_rollout_place(const std::function<std::optional<std::uint8_t>()>& next_byte);

// This installation's place, drawn once and kept as rolloutBucket in prefs.json.
std::uint8_t rollout_place(platform::App& app);

} // namespace tovek::updater
