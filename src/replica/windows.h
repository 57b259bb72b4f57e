#pragma once

#include "calls/acl.h"
#include "common/result.h"
#include "common/session_record.h"
#include "platform/window.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tovek::replica {

// The shell's windows as the offline replica uses them. The replica neither
// builds the main window nor writes page scripts, knows the command lists or
// sets the windows' rules: the application wires this (main/window_wiring.h)
// and registers it as state before setup. Window work runs where the caller
// runs it: on the event-loop thread it happens inline, from any other thread
// the platform carries it to the loop and the caller waits.
class WindowService {
public:
    virtual ~WindowService() = default;

    // Opens the main window on `url` (a cloud URL) with `session` embedded in
    // its bridge script, or, when it exists, loads `url` in it and focuses it.
    virtual Result<void> open_main_window(const std::string& url, const std::optional<Session>& session) = 0;

    // The run-time grants of a replica window: the window labelled
    // `window_label` may call the replica-window commands from pages of
    // `replica_origin`.
    virtual Result<void> grant_replica_window(calls::Acl& acl, std::string_view window_label, std::string_view replica_origin) = 0;

    // The start-up script of the replica window's pages on `replica_origin`,
    // with the local `session` embedded.
    virtual std::string replica_init_script(std::string_view replica_origin, const Session& session) = 0;

    // The replica window's navigation handler for pages of `sidecar_origin`;
    // `live_check` asks whether the program behind the window is still the
    // shell's sidecar, and the handler holds it as long as the window keeps it.
    virtual std::function<void(const std::string& url, platform::NavigationAnswer answer)> replica_navigation_policy(
        std::string sidecar_origin,
        std::function<bool(std::chrono::steady_clock::time_point deadline, std::stop_token stop)> live_check) = 0;

    // The replica window's new-window handler.
    virtual std::function<void(const std::string& url)> replica_new_window_policy() = 0;
};

} // namespace tovek::replica
