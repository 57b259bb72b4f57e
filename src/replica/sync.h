#pragma once

#include "common/result.h"
#include "platform/app.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

// The way back online: the sidecar sends the company's offline operations to
// the cloud, and once it has, the main window returns on the cloud page to
// return to while the replica window and the sidecar go away.
namespace tovek::replica {

class Sidecar;

// Synchronises `sidecar`'s company ("retry" when `retry`, else "sync") with
// the token of a freshly refreshed cloud session and records the time. Every
// step's failure ends it with that step's text and nothing done before is
// undone. The caller holds the replica operation lock.
//
// The return to the main window (open it on `destination` with the company
// set, then forget the sidecar, close its window and kill it) is window work,
// and no thread waits for the event loop while it holds the lock: it is handed
// to the event loop and happens there after this returns. When the main window
// cannot be opened, the company stays open offline with its sidecar, and the
// supervisor's next synchronisation tries again.
Result<void> sync_replica(platform::App& app, std::shared_ptr<Sidecar> sidecar, const std::string& destination, bool retry,
    std::stop_token stop = {});

// The page's way into a synchronisation: waits for the replica operation lock,
// checks that `calling_window` is the running sidecar's window, asks the
// sidecar to "resume", records the page to return to and synchronises. Without
// `path` the page to return to is the calling window's current path.
Result<void> resume_replica(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::optional<std::string> path,
    bool retry, std::stop_token stop = {});

// The path of `url` without query and fragment; "/" when it is empty or the
// URL does not parse.
std::string page_path(const Result<std::string>& url);

} // namespace tovek::replica
