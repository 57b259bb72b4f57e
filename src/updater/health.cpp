/*
 * Reads the cloud's health answer and records whether the running shell is below the announced
 * minimum, which makes an update mandatory. `check_cloud_health` fetches the answer, keeps only a
 * 2xx reply that parses, compares versions with `below_minimum` and records the result as an
 * update event. The roll-out functions work together: `rollout_percent` reads the offer's limit,
 * `rollout_place` gives the installation's stored place 0-99, and `rollout_holds_back` compares
 * the two.
 */
#include "updater/health.h"

#include "common/log.h"
#include "common/semver.h"
#include "updater/neighbours.h"
#include "updater/updater.h"

#include <unistd.h>

#include <array>

namespace tovek::updater {
namespace {

constexpr std::string_view target = "tovek_shell::updater";

// The order fixes the indices that `optional_string(0)` and `(1)` read below.
constexpr std::array<json::Field, 2> client_health_fields{{
    {"minShellVersion", json::Presence::Optional},
    {"latestShellVersion", json::Presence::Optional},
}};

constexpr std::array<json::Field, 1> health_fields{{
    {"client", json::Presence::Optional},
}};

std::string_view trim_space(std::string_view text)
{
    // The same characters `isspace` accepts in the C locale.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Codes missing from the table give the bare number; for example, 418 gives "418" and 503 gives
// "503 Service Unavailable".
std::string status_with_reason(long status)
{
    struct Reason {
        long code;
        const char* text;
    };
    static constexpr Reason reasons[] = {
        {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    };
    for (const auto& reason : reasons) {
        if (reason.code == status)
            return std::to_string(status) + " " + reason.text;
    }
    return std::to_string(status);
}

// A version from the cloud as the log may show it: only text that parses as
// a version (after trimming), so an answer cannot write arbitrary text, line
// breaks included, into the log.
std::string loggable_version(std::string_view text)
{
    auto trimmed = trim_space(text);
    if (!parse_semantic_version(trimmed))
        return "(not a version)";
    return std::string(trimmed);
}

std::optional<std::uint8_t> system_random_byte()
{
    std::uint8_t byte = 0;
    if (getentropy(&byte, 1) != 0)
        return std::nullopt;
    return byte;
}

} // namespace

Result<ClientHealth> client_health_from_json(const json::Value& value)
{
    // Checked before the record is opened, so an array such as ["1.0.0"] fails with "invalid
    // length 1".
    if (value.is_array() && value.size() != 2)
        return make_error(fmt::format("invalid length {}, expected struct ClientHealth with 2 elements", value.size()));
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "ClientHealth", client_health_fields));
    ClientHealth health;
    ASSIGN_OR_RETURN(health.min_shell_version, view.optional_string(0));
    ASSIGN_OR_RETURN(health.latest_shell_version, view.optional_string(1));
    return health;
}

Result<Health> health_from_json(const json::Value& value)
{
    ASSIGN_OR_RETURN(auto view, json::RecordView::open(value, "Health", health_fields));
    Health health;
    // A missing "client" leaves both versions empty, which makes nothing mandatory.
    if (const auto* client = view.get(0)) {
        if (!client->is_object() && !client->is_array())
            return make_error(fmt::format("invalid type: {}, expected struct ClientHealth", json::kind_name(*client)));
        ASSIGN_OR_RETURN(health.client, client_health_from_json(*client));
    }
    return health;
}

Result<Health> health_from_text(std::string_view text)
{
    ASSIGN_OR_RETURN(auto value, json::parse_strict(text));
    return health_from_json(value);
}

bool below_minimum(const std::optional<std::string>& min_shell_version, std::string_view running)
{
    if (!min_shell_version)
        return false;
    auto minimum = parse_semantic_version(trim_space(*min_shell_version));
    auto current = parse_semantic_version(running);
    // An unparseable version on either side gives false, so a malformed answer can never make an
    // update mandatory. For example, minimum " 2.1.0 " and running "2.0.5" compare below, which
    // gives true.
    if (!minimum || !current)
        return false;
    return compare_semantic_versions(*current, *minimum) < 0;
}

void check_cloud_health(platform::App& app)
{
    auto cloud = app.try_state<CloudClient>();
    if (!cloud)
        return;
    auto& state = app.state<UpdaterState>();
    auto asked = cloud->get(app.config().cloud_origin + "/api/health");
    // An empty outer result returns without a log line; an inner error is logged at debug level.
    if (!asked)
        return;
    auto& answer = *asked;
    if (!answer) {
        log::debug(target, "health check skipped: {}", answer.error());
        return;
    }
    if (answer->status < 200 || answer->status > 299) {
        log::debug(target, "health check answered {}", status_with_reason(answer->status));
        return;
    }
    auto health = health_from_text(answer->body);
    if (!health) {
        log::debug(target, "unreadable health answer: {}", health.error());
        return;
    }
    const auto& client = health->client;
    if (client.latest_shell_version)
        log::debug(target, "latest shell version announced by the cloud: {}", loggable_version(*client.latest_shell_version));
    // Recomputed for every readable answer, so a later answer can also lift the mandatory state.
    bool mandatory = below_minimum(client.min_shell_version, app.config().version);
    if (mandatory)
        log::warn(target, "shell {} is below the required minimum {}", app.config().version, loggable_version(*client.min_shell_version));
    // Set only here, after an answer was read and judged.
    state.health_checked.store(true);
    record_update_event(state, events::SetMandatory{mandatory});
}

std::optional<unsigned> rollout_percent(const updater::UpdateOffer& offer)
{
    if (!offer.raw_json.is_object())
        return std::nullopt;
    auto it = offer.raw_json.find("rollout");
    if (it == offer.raw_json.end() || it->is_null())
        return std::nullopt;
    auto percent = json::to_unsigned(*it, 100);
    // A value that does not convert, such as 150 or "50", gives 0, which holds back every offer
    // that is neither mandatory nor asked for by hand.
    return percent ? static_cast<unsigned>(*percent) : 0u;
}

bool rollout_holds_back(std::optional<unsigned> percent, bool mandatory, bool manual, unsigned place)
{
    if (!percent || mandatory)
        return false;
    // For example, with 30% and place 42 an automatic check waits but a manual one proceeds. At 0%
    // even a manual check waits, and a mandatory offer never waits.
    return *percent == 0 || (!manual && place >= *percent);
}

std::uint8_t draw_rollout_place(const std::function<std::optional<std::uint8_t>()>& next_byte)
{
    while (true) {
        auto byte = next_byte();
        if (!byte)
            return 99;
        // 200 is the largest multiple of 100 below 256, so each place has exactly two bytes; byte
        // 137 gives 37, while byte 230 is drawn again.
        if (*byte < 200)
            return static_cast<std::uint8_t>(*byte % 100);
    }
}

std::uint8_t rollout_place(platform::App& app)
{
    auto& prefs = app.state<UpdatePreferences>();
    auto stored = prefs.rollout_bucket();
    // A valid stored place is returned without entering the change.
    if (stored && *stored < 100)
        return *stored;
    std::uint8_t place = 99;
    prefs.change_rollout_bucket([&place](std::optional<std::uint8_t>& bucket) {
        // Checked again inside the change, so a place stored meanwhile by another caller is kept
        // rather than drawn anew.
        if (!bucket || *bucket >= 100)
            bucket = draw_rollout_place(system_random_byte);
        place = *bucket;
    });
    return place;
}

} // namespace tovek::updater
