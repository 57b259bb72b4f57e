#pragma once

#include "platform/app.h"
#include "platform/window.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

// The replica window's navigation and new-window rules. Both are called by the
// web view on the event-loop thread and never make it wait.
namespace tovek::launcher {

using namespace std::chrono_literals;

// Asks the program behind the replica window whether it is still the shell's
// sidecar, giving up at the deadline or when the stop token is stopped.
using LiveCheck = std::function<bool(std::chrono::steady_clock::time_point deadline, std::stop_token stop)>;

// The replica window's navigation handler for pages of `replica_origin`. It
// holds `check` (which holds the sidecar, and so keeps its process alive) for
// as long as the window keeps the handler. A page of the sidecar's origin
// loads only after a live check, which
// runs as one of the shell's tasks, gives up after `probe_deadline` (or when
// the shell stops) and answers the navigation when it ends; navigations that
// come while a check runs share its answer, so one window runs one check at a
// time. An external URL goes to the system; everything else is refused
// silently. Both answer at once.
std::function<void(const std::string& url, platform::NavigationAnswer answer)> offline_navigation_policy(platform::App& app,
    std::string replica_origin, LiveCheck check, std::chrono::milliseconds probe_deadline = 3s);

// The replica window's new-window handler: never a window; external URLs,
// the sidecar's own pages included, go to the system.
void offline_new_window_policy(platform::App& app, const std::string& url);

} // namespace tovek::launcher
