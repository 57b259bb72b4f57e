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
// the token of a freshly refreshed cloud session and records the time, then
// brings it back online: the checkout marked online, the main window open on
// `destination` with the company set, and only then the sidecar forgotten,
// its window closed and its process killed. Every step's failure ends it with
// that step's text and nothing done before is undone: a main window that
// cannot open leaves the company open offline (its sidecar, its window and
// the page to return to), although the time of the synchronisation is
// recorded. The sidecar's success closed it to new documents and pauses (so
// nothing recorded after it stays behind while the company is online); a
// return that fails after it asks the sidecar to "reopen".
//
// The caller holds the replica operation lock and no lock the event loop may
// wait for: the window work waits for the loop. `stop` cuts the session
// refresh and the sidecar's request short.
Result<void> sync_replica(platform::App& app, std::shared_ptr<Sidecar> sidecar, const std::string& destination, bool retry,
    std::stop_token stop = {});

// The page's way into a synchronisation: waits for the replica operation lock,
// checks that `calling_window` is the running sidecar's window, asks the
// sidecar to "resume", records the page to return to and synchronises, all
// under the lock. Without `path` the page to return to is the calling window's
// current path.
Result<void> resume_replica(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::optional<std::string> path,
    bool retry, std::stop_token stop = {});

// The path of `url` without query and fragment; "/" when it is empty or the
// URL does not parse.
std::string page_path(const Result<std::string>& url);

} // namespace tovek::replica
