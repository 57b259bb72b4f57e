#pragma once

#include "platform/app.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tovek::replica {
class Sidecar;
}

// The replica window's navigation and new-window rules. Both are called by the
// web view on the event-loop thread and answer before they return.
namespace tovek::launcher {

using namespace std::chrono_literals;

// The replica window's navigation handler. It holds the sidecar (and so keeps
// its process alive) for as long as the window keeps the handler. A page of
// the sidecar's origin loads only after a live check of the sidecar, which
// runs on a thread of its own and blocks the caller for at most about
// `probe_deadline`; an external URL goes to the system; everything else is
// refused silently.
std::function<bool(const std::string& url)> offline_navigation_policy(platform::App& app, std::shared_ptr<replica::Sidecar> sidecar,
    std::chrono::milliseconds probe_deadline = 3s);

// The replica window's new-window handler: never a window; external URLs,
// the sidecar's own pages included, go to the system.
void offline_new_window_policy(platform::App& app, const std::string& url);

// The live check's thread body: the check's answer, false when it failed.
bool probe_replica_blocking(std::shared_ptr<replica::Sidecar> sidecar, std::chrono::milliseconds probe_deadline = 3s);

} // namespace tovek::launcher
