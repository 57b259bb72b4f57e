#include "session/refresh.h"

#include "common/log.h"
#include "session/device_token_exchange.h"
#include "session/device_token_store.h"
#include "session/replica_access.h"
#include "session/session_events.h"

#include <algorithm>
#include <cstdint>

namespace tovek::session {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "tovek_shell::session";
constexpr auto refresh_margin = 1800s;
constexpr auto shortest_wait = 60s;
constexpr auto longest_wait = 21600s;
constexpr auto wait_without_expiry = 300s;

std::optional<std::chrono::nanoseconds> remaining_lifetime(const std::optional<Session>& session, std::chrono::system_clock::time_point now)
{
    if (!session)
        return std::nullopt;
    auto expires = parse_rfc3339(session->expires_at);
    if (!expires)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*expires - now);
}

// Everything that belonged to the signed-in device goes; each step runs even
// when an earlier one failed.
void clear_rejected_device(platform::App& app, SessionState& state, const std::string& device_token, const RefreshError::Rejected& rejected)
{
    log::warn(log_target, "device session rejected by the cloud: {} (wipeRequested: {})", rejected.code, rejected.wipe_requested);
    publish_session(state, std::nullopt);
    if (state.events)
        state.events->user_signed_out();
    if (auto left = app.state<ReplicaAccess>().leave(device_token, rejected.wipe_requested); !left.ok())
        log::warn(log_target, "could not detach rejected checkout: {}", left.error());
    if (auto deleted = delete_device_token(app); !deleted.ok())
        log::warn(log_target, "could not clear the keychain: {}", refresh_error_text(deleted.error()));
}

// A successful exchange: the new token first, so a keychain that refuses it
// leaves the previous session, binding and previews in place.
RefreshOutcome adopt_exchange(platform::App& app, SessionState& state, const DeviceTokenResponse& response)
{
    if (auto stored = store_device_token(app, response.device_token); !stored.ok())
        return stored.error();

    auto previous = current_session(state);
    Session next{response.access_token, response.user, previous ? previous->company_id : std::nullopt, response.expires_at};

    if (auto bound = app.state<ReplicaAccess>().bind_device(next, response.device_token); !bound.ok())
        log::warn(log_target, "offline boot binding unavailable: {}", bound.error());

    publish_session(state, next);
    log::info(log_target, "device session refreshed, JWT valid until {}", next.expires_at);
    return next;
}

void run_scheduled_refresh(platform::App& app, SessionState& state, std::stop_token stop)
{
    auto outcome = refresh_device_session(app, std::move(stop));
    if (auto* session = std::get_if<Session>(&outcome)) {
        if (state.events)
            state.events->session_refreshed(*session);
        return;
    }
    const auto& error = std::get<RefreshError>(outcome);
    if (std::holds_alternative<RefreshError::NoToken>(error.kind)) {
        log::debug(log_target, "scheduled refresh: no device token yet");
        return;
    }
    if (auto* rejected = std::get_if<RefreshError::Rejected>(&error.kind); rejected && rejected->wipe_requested) {
        if (state.events)
            state.events->sign_in_needed();
        return;
    }
    log::warn(log_target, "scheduled refresh failed: {}", refresh_error_text(error));
}

} // namespace

void publish_session(SessionState& state, std::optional<Session> session)
{
    // Another session from now on: the last exchange answers nobody.
    state.last_exchange.reset();
    set_current_session(state, session);
    if (state.events)
        state.events->session_changed(session);
}

RefreshOutcome refresh_device_session(platform::App& app, std::stop_token stop, std::optional<std::uint64_t> shared_since)
{
    auto& state = app.state<SessionState>();
    std::lock_guard refresh_lock(state.refresh_lock);
    if (shared_since && state.finished_exchanges.load() > *shared_since && state.last_exchange)
        return *state.last_exchange;

    auto loaded = load_device_token(app);
    if (!loaded.ok())
        return loaded.error();
    if (!loaded.value())
        return RefreshError{RefreshError::NoToken{}};
    const std::string device_token = *loaded.value();

    auto exchanged = request_device_token(app, device_token, stop);
    RefreshOutcome outcome = RefreshError{RefreshError::Unreachable{}};
    if (auto* response = std::get_if<DeviceTokenResponse>(&exchanged)) {
        // Adopted whatever a stop says meanwhile: the cloud has already
        // replaced the token it was sent, so the answer's token is the only
        // one that still works.
        outcome = adopt_exchange(app, state, *response);
    } else {
        auto error = std::get<RefreshError>(std::move(exchanged));
        // A request the stop cut short decided nothing that a later refresh
        // could share.
        if (stop.stop_requested() && std::holds_alternative<RefreshError::Unreachable>(error.kind))
            return error;
        if (auto* rejected = std::get_if<RefreshError::Rejected>(&error.kind))
            clear_rejected_device(app, state, device_token, *rejected);
        outcome = std::move(error);
    }
    state.last_exchange = outcome;
    state.finished_exchanges.fetch_add(1);
    return outcome;
}

Result<std::optional<std::string>> stored_device_token(platform::App& app)
{
    auto loaded = load_device_token(app);
    if (!loaded.ok())
        return make_error(refresh_error_text(loaded.error()));
    return std::move(loaded).value();
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text)
{
    using namespace std::chrono;
    // Read by hand: the text comes from the cloud, and date's parser negates
    // an unset offset (undefined behaviour) when a zone does not read.
    auto number = [&](std::size_t pos, std::size_t count) -> std::optional<int> {
        if (pos + count > text.size())
            return std::nullopt;
        int value = 0;
        for (std::size_t i = pos; i < pos + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto is = [&](std::size_t pos, std::string_view chars) { return pos < text.size() && chars.find(text[pos]) != std::string_view::npos; };

    // "YYYY-MM-DDTHH:MM:SS"; the separator may be lower case.
    auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2), sec = number(17, 2);
    if (!y || !mo || !d || !h || !mi || !sec || !is(4, "-") || !is(7, "-") || !is(10, "Tt") || !is(13, ":") || !is(16, ":"))
        return std::nullopt;
    year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    // A second of 60 is a leap second.
    if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60)
        return std::nullopt;
    std::size_t pos = 19;

    // A fraction of any length; digits past nanoseconds are dropped.
    nanoseconds fraction{0};
    if (is(pos, ".")) {
        std::size_t digits = 0;
        std::int64_t value = 0;
        while (is(pos + 1 + digits, "0123456789")) {
            if (digits < 9)
                value = value * 10 + (text[pos + 1 + digits] - '0');
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        for (std::size_t i = digits; i < 9; ++i)
            value *= 10;
        fraction = nanoseconds(value);
        pos += 1 + digits;
    }

    // "Z" or an offset "+hh:mm" / "-hh:mm", then nothing.
    minutes offset{0};
    if (is(pos, "Zz")) {
        pos += 1;
    } else if (is(pos, "+-")) {
        auto oh = number(pos + 1, 2), om = number(pos + 4, 2);
        if (!oh || !om || !is(pos + 3, ":") || *oh > 23 || *om > 59)
            return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        if (text[pos] == '-')
            offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    seconds since_epoch = sys_days(date).time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*sec) - offset;
    // The system clock's range (1678-2261) is far narrower than four-digit
    // years. A date beyond it only has to stay far away, and half the range
    // keeps "expiry - now" from overflowing.
    constexpr auto limit = duration_cast<seconds>(system_clock::duration::max() / 2);
    since_epoch = std::clamp(since_epoch, -limit, limit);
    return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch) + duration_cast<system_clock::duration>(fraction));
}

std::chrono::seconds next_refresh_wait(const std::optional<Session>& session, std::chrono::system_clock::time_point now)
{
    auto remaining = remaining_lifetime(session, now);
    if (!remaining)
        return wait_without_expiry;
    // Whole seconds, truncated towards zero.
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(*remaining - refresh_margin);
    if (wait < shortest_wait)
        return shortest_wait;
    return std::min<std::chrono::seconds>(wait, longest_wait);
}

bool should_refresh(const std::optional<Session>& session, std::chrono::system_clock::time_point now)
{
    auto remaining = remaining_lifetime(session, now);
    return !remaining || *remaining <= refresh_margin;
}

void schedule_session_refresh(platform::App& app, std::stop_token stop)
{
    auto& state = app.state<SessionState>();
    while (!stop.stop_requested()) {
        auto wait = next_refresh_wait(current_session(state), app.clock().now());
        if (!app.clock().sleep_for(wait, stop))
            return;
        if (!should_refresh(current_session(state), app.clock().now()))
            continue;
        // Never during a replica operation, a session command or an install.
        auto replica_ops = app.state<ReplicaAccess>().lock_operations();
        run_scheduled_refresh(app, state, stop);
    }
}

} // namespace tovek::session
