#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "session/session.h"

#include <memory>
#include <optional>
#include <string>

namespace tovek::replica {

class Sidecar;

// Turns a freshly started sidecar into the open offline company: asks it to
// "open" the company (or to "prepare" it with `cloud_session`'s token), checks
// who it answered for, marks the checkout offline and puts the replica window
// at `screen_path` in place of the main window. The handle moves here; on
// failure it is released, which kills a sidecar no one else holds.
Result<void> open_replica_company(platform::App& app, std::shared_ptr<Sidecar> sidecar, std::string screen_path,
                                  std::optional<session::Session> cloud_session);

} // namespace tovek::replica
