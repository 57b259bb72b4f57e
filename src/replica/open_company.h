#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "common/session_record.h"
#include "platform/app.h"
#include "replica/records.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tovek::replica {

class Sidecar;

inline constexpr std::string_view replica_window_title = "Tovek – lokálne účtovníctvo";

// Turns a freshly started sidecar into the open offline company: asks it to
// "open" the company (or to "prepare" it with `cloud_session`'s token), checks
// who it answered for, marks the checkout offline and puts the replica window
// at `screen_path` in place of the main window. The handle moves here; on
// failure it is released, which kills a sidecar no one else holds. Nothing
// done before a failing step is undone. The same as
// request_local_session followed by show_replica_company.
//
// Any thread, the event-loop thread included: the offline start runs it there
// during setup, where the platform builds the window inline; elsewhere the
// platform carries the window work to the loop and this waits for it. Callers
// may hold the replica operation lock (the loop only ever tries it) but no
// lock the loop may wait for. `stop` cuts the sidecar's request short.
//
// `checkout` says whether the selected checkout still has to be marked
// offline; the offline start has just read it so marked, and a keychain
// write is the slowest step before its window.
enum class SelectedCheckout { MarkOffline, AlreadyOffline };
Result<void> open_replica_company(platform::App& app, std::shared_ptr<Sidecar> sidecar, std::string screen_path,
                                  std::optional<Session> cloud_session, std::stop_token stop = {},
                                  SelectedCheckout checkout = SelectedCheckout::MarkOffline);

// The local session of the sidecar's company: asks the sidecar to "open" the
// company (or to "prepare" it with `cloud_session`'s token) and checks that
// it answered for its owner. Blocking, on any thread but the event loop's;
// `stop` cuts the request short.
Result<Session> request_local_session(Sidecar& sidecar, const std::optional<Session>& cloud_session, std::stop_token stop = {});

// The rest of open_replica_company, once `local` is the session the sidecar
// answered with: the checkout, the grant and the window. The offline start
// asks for the session on its own thread and calls this on the event loop.
Result<void> show_replica_company(platform::App& app, std::shared_ptr<Sidecar> sidecar, const Session& local, std::string screen_path,
                                  SelectedCheckout checkout = SelectedCheckout::MarkOffline);

// The body of the "open" / "prepare" request: "cloudToken" (with a cloud
// session only), "companyId", "deviceId" and "userId", keys in ascending order.
json::Value open_request_body(const Profile& owner, const std::optional<Session>& cloud_session);

} // namespace tovek::replica
