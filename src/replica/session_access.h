#pragma once

#include "common/http.h"
#include "common/result.h"
#include "common/session_record.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tovek::replica {

// A device token the cloud has just exchanged: the session it gives (without
// a company) and the device token to keep in place of the one sent.
struct ExchangedDevice {
    Session session;
    std::string device_token;
};

// Why an exchange gave no session: the plain failure (no answer, a keychain
// error), or the cloud's rejection of the token, with or without its request
// to wipe the device's data.
enum class ExchangeFailure {
    Failed,
    Rejected,
    RejectedWithWipe,
};
using ExchangeError = KindedError<ExchangeFailure>;

// What the offline replica asks of the device session: a fresh cloud session
// before it opens or synchronises a company, the device token that its
// binding is checked against, and at sign-in the exchange and adoption of an
// earlier device. The replica knows the session only through this, which the
// application registers as app state (main/session_replica.h); each member
// is the session's own operation, called synchronously on the caller's
// thread, and each error is the session's display text.
struct SessionAccess {
    // A refresh of the device session under its refresh lock (which it takes
    // itself): the session, or the text of why there is none. A stop request
    // cuts a cloud request that has no answer yet; an answer that came is
    // adopted whatever the stop says.
    std::function<Result<Session>(std::stop_token stop)> refresh;
    // The stored device token, or none. Takes no lock.
    std::function<Result<std::optional<std::string>>()> stored_device_token;
    // Exchanges another device token with the cloud; stores nothing and
    // takes no lock.
    std::function<Result<ExchangedDevice, ExchangeError>(const std::string& device_token)> exchange_device_token;
    // Runs `work` holding the session's refresh lock, which the event loop
    // may wait for: `work` never waits for the loop.
    std::function<Result<void>(const std::function<Result<void>()>& work)> with_refresh_lock;
    // The current session, or none.
    std::function<std::optional<Session>()> current_session;
    // Makes `device_token` this device's token in the keychain.
    std::function<Result<void>(const std::string& device_token)> store_device_token;
    // Makes `session` current and announces it; callers hold the refresh lock.
    std::function<void(Session session)> publish_session;
    // One request to the cloud through the session's client; blocks.
    std::function<HttpResult(const HttpRequest& request)> send_to_cloud;
};

} // namespace tovek::replica
