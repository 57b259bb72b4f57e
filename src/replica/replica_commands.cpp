#include "replica/replica_commands.h"

#include "common/url.h"
#include "calls/args.h"
#include "protocol/status.h"
#include "protocol/wire.h"
#include "replica/device_binding.h"
#include "replica/loopback.h"
#include "replica/open_company.h"
#include "replica/replica_state.h"
#include "replica/session_access.h"
#include "replica/sidecar.h"

#include <mutex>
#include <vector>

namespace tovek::replica {
namespace {

constexpr const char* empty_answer = "{}";
constexpr const char* other_company_open = "Iná firma už má otvorené lokálne účtovníctvo.";
constexpr const char* already_open = "Lokálne účtovníctvo už je otvorené.";
constexpr const char* not_open = "Lokálne účtovníctvo nie je otvorené.";
constexpr const char* no_device_token = "Chýba token zariadenia.";
constexpr const char* binding_mismatch = "Zariadenie sa nepodarilo overiť v kľúčenke.";
constexpr const char* discard_needs_cloud = "Na vyriešenie konfliktu treba pripojenie k serveru.";
constexpr const char* other_identity = "Prihlásené je iné zariadenie alebo používateľ.";
// A "status" answer that is neither an object nor null cannot be completed;
// passing it on would show the page a state the sidecar never reported.
constexpr const char* invalid_status = "Neplatná odpoveď lokálneho účtovníctva.";

using LastSync = std::optional<std::pair<std::string, std::string>>;

bool same_uuid(std::string_view a, std::string_view b)
{
    auto left = calls::parse_uuid(a);
    auto right = calls::parse_uuid(b);
    return left && right && *left == *right;
}

bool absent_or_null(const json::Value& object, const char* key)
{
    auto found = object.find(key);
    return found == object.end() || found->is_null();
}

std::string to_answer(const json::Value& value)
{
    // Every text in the object is valid UTF-8 (the sidecar's answer was read
    // strictly); replacing is only the last guard against a throw.
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// The path of the window's current URL, without query or fragment; none when
// the URL cannot be read.
std::optional<std::string> current_path(platform::Window* window)
{
    if (!window)
        return std::nullopt;
    auto address = window->url();
    if (!address.ok())
        return std::nullopt;
    auto parsed = url::parse(*address);
    if (!parsed.ok())
        return std::nullopt;
    const auto& rest = parsed->rest;
    return rest.substr(0, rest.find_first_of("?#"));
}

// After a discard, a return to a page below a document becomes a return to
// the document's own page. The calling window's address is asked only when
// no page to return to is recorded.
void record_document_return(ReplicaState& state, platform::Window* calling_window)
{
    auto source = state.pending_destination.copy();
    if (!source)
        source = current_path(calling_window);
    if (!source)
        return;
    if (auto document = document_return_path(*source))
        state.pending_destination.set(std::move(*document));
}

Result<std::string> pause_replica(ReplicaState& state, Sidecar& sidecar, std::stop_token stop)
{
    auto paused = replica_request(sidecar, protocol::pause_action, json::Value::object(), std::move(stop));
    if (!paused.ok())
        return std::move(paused).take_error();
    state.pending_destination.set(std::nullopt);
    state.last_error.set(std::nullopt);
    return std::string(empty_answer);
}

// A started sidecar and the session it prepares its company with.
struct Opening {
    std::shared_ptr<Sidecar> sidecar;
    Session cloud_session;
};

// The checks before a company opens offline for the first time on this
// device, then the sidecar's start; called with the replica operation lock
// held and no sidecar running.
Result<Opening> start_company_offline(platform::App& app, const std::string& company_id, std::stop_token stop)
{
    auto& session = app.state<SessionAccess>();
    auto refreshed = session.refresh(stop);
    if (!refreshed.ok())
        return make_error("Pre prvé otvorenie firmy treba pripojenie k serveru (" + refreshed.error() + ").");
    auto& cloud_session = refreshed.value();

    ASSIGN_OR_RETURN(auto profile, token_identity(cloud_session, company_id));
    ASSIGN_OR_RETURN(auto device_token, session.stored_device_token());
    if (!device_token)
        return make_error(no_device_token);
    ASSIGN_OR_RETURN(bool bound, check_offline_boot(app, profile.user_id, profile.device_id, *device_token));
    if (!bound)
        return make_error(binding_mismatch);

    ASSIGN_OR_RETURN(auto sidecar, start_replica_sidecar(app, profile, {}, std::move(stop)));
    return Opening{std::move(sidecar), std::move(cloud_session)};
}

} // namespace

json::Value idle_replica_status(const LastSync& last_sync)
{
    json::Value status = json::Value::object();
    status["companyId"] = last_sync ? json::Value(last_sync->first) : json::Value(nullptr);
    status["conflict"] = nullptr;
    status["enabled"] = false;
    status["lastError"] = nullptr;
    status["lastSyncAt"] = last_sync ? json::Value(last_sync->second) : json::Value(nullptr);
    status["message"] = nullptr;
    status["pending"] = 0;
    status["port"] = nullptr;
    status["prepared"] = false;
    status["state"] = "idle";
    status["syncEnabled"] = true;
    return status;
}

void complete_replica_status(json::Value& status, std::uint16_t port, std::string_view company_id, const LastSync& last_sync,
    const std::optional<std::string>& last_error)
{
    verify(status.is_object());
    status["enabled"] = true;
    status["port"] = port;
    status["companyId"] = std::string(company_id);

    if (absent_or_null(status, "lastSyncAt") && last_sync && same_uuid(last_sync->first, company_id))
        status["lastSyncAt"] = last_sync->second;

    auto read = protocol::read_sidecar_status(status);
    bool sync_enabled = read.sync_enabled == true;
    if (absent_or_null(status, "state")) {
        if (read.conflict == protocol::ConflictMember::Conflict)
            status["state"] = "error";
        else
            status["state"] = sync_enabled ? "syncing" : "paused";
    }

    if (absent_or_null(status, "lastError") && sync_enabled)
        status["lastError"] = last_error ? json::Value(*last_error) : json::Value(nullptr);

    if (!status.contains("lastSyncAt"))
        status["lastSyncAt"] = nullptr;

    if (absent_or_null(status, "message")) {
        auto last = status.find("lastError");
        status["message"] = last == status.end() ? json::Value(nullptr) : *last;
    }
}

std::optional<std::string> document_return_path(std::string_view path)
{
    path = path.substr(0, path.find('?'));
    while (path.starts_with('/'))
        path.remove_prefix(1);
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        auto next = path.find('/', at);
        parts.push_back(path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos || parts.size() > 3)
            break;
        at = next + 1;
    }
    if (parts.size() != 3 || parts[0] != "documents")
        return std::nullopt;
    return "/documents/" + std::string(parts[1]);
}

Result<std::string> replica_status(platform::App& app, std::stop_token stop)
{
    auto& state = app.state<ReplicaState>();
    auto last_sync = state.last_sync.copy();

    auto sidecar = current_sidecar(state);
    if (!sidecar)
        return to_answer(idle_replica_status(last_sync));

    ASSIGN_OR_RETURN(auto status, replica_request(*sidecar, protocol::status_action, json::Value::object(), std::move(stop)));
    if (status.is_null())
        status = json::Value::object();
    if (!status.is_object())
        return make_error(invalid_status);

    auto last_error = state.last_error.copy();
    complete_replica_status(status, sidecar->port, sidecar->owner_profile.company_id, last_sync, last_error);
    return to_answer(status);
}

Result<std::string> navigate_offline(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::string path,
    std::string company_id, std::stop_token stop)
{
    RETURN_IF_ERROR(screen_url(app.config().cloud_origin, path));
    // The argument reader has checked the UUID; the company's folder and
    // records use its lowercase hyphenated form.
    auto canonical_company = calls::parse_uuid(company_id);
    verify(canonical_company.has_value());
    company_id = std::move(*canonical_company);
    auto& state = app.state<ReplicaState>();

    if (auto sidecar = current_sidecar(state)) {
        bool own_window = calling_window && calling_window->label() == sidecar->window_label;
        if (!own_window || !same_uuid(sidecar->owner_profile.company_id, company_id))
            return make_error(other_company_open);
        return pause_replica(state, *sidecar, std::move(stop));
    }

    // The whole opening holds the lock: the loop only ever tries it, so the
    // window work inside may wait for the loop, and no other replica
    // operation can come between the sidecar's start and its window.
    auto replica_ops = lock_replica_ops(app);
    if (current_sidecar(state))
        return make_error(already_open);
    ASSIGN_OR_RETURN(auto opening, start_company_offline(app, company_id, stop));
    RETURN_IF_ERROR(open_replica_company(app, std::move(opening.sidecar), std::move(path), std::move(opening.cloud_session), std::move(stop)));
    return std::string(empty_answer);
}

Result<std::string> replica_discard(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::uint64_t seq,
    std::stop_token stop)
{
    auto replica_ops = lock_replica_ops(app);
    auto& state = app.state<ReplicaState>();

    auto sidecar = current_sidecar(state);
    if (!sidecar || !calling_window || calling_window->label() != sidecar->window_label)
        return make_error(not_open);

    auto refreshed = app.state<SessionAccess>().refresh(stop);
    if (!refreshed.ok())
        return make_error(discard_needs_cloud);
    auto* cloud_session = &refreshed.value();

    ASSIGN_OR_RETURN(auto profile, token_identity(*cloud_session, sidecar->owner_profile.company_id));
    if (profile != sidecar->owner_profile)
        return make_error(other_identity);

    json::Value body = json::Value::object();
    body[protocol::cloud_token_member] = cloud_session->token;
    body[protocol::seq_member] = seq;
    auto discarded = replica_request(*sidecar, protocol::discard_action, body, std::move(stop));
    if (!discarded.ok())
        return std::move(discarded).take_error();

    record_document_return(state, calling_window.get());
    return std::string(empty_answer);
}

} // namespace tovek::replica
