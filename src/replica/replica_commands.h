#pragma once

#include "common/json_record.h"
#include "common/result.h"
#include "platform/app.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

// The bodies of the page commands that look at and steer the offline replica:
// its status, taking a company offline (or pausing it from its own window),
// and dropping one conflicting offline operation. Each runs as a command task;
// a failure is the Slovak text the page sees.
namespace tovek::replica {

// The replica's state for the page: a fixed object while no sidecar runs,
// else the sidecar's own status completed by the shell. Takes no lock. A
// status answer that is neither an object nor null is refused with
// "Neplatná odpoveď lokálneho účtovníctva.".
Result<std::string> replica_status(platform::App& app, std::stop_token stop = {});

// From the running sidecar's own window for its own company: asks it to pause.
// Otherwise, with no sidecar running, the whole opening under the replica
// operation lock: refreshes the device session, checks the device, starts the
// sidecar and opens `company_id` in the replica window at `path`; it answers
// once that window exists and the main window is gone.
Result<std::string> navigate_offline(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::string path,
    std::string company_id, std::stop_token stop = {});

// Drops the conflicting offline operation `seq` of the sidecar behind the
// calling window, under the replica operation lock, with a fresh cloud token.
Result<std::string> replica_discard(platform::App& app, std::shared_ptr<platform::Window> calling_window, std::uint64_t seq,
    std::stop_token stop = {});

// The pure steps behind the commands, exposed for their tests.

// What replica_status adds to the sidecar's "status" answer `status` (an
// object): the shell's view of the sidecar (`port`, `company_id`), the last
// synchronisation (company id, time) and the last connection error.
void complete_replica_status(json::Value& status, std::uint16_t port, std::string_view company_id,
    const std::optional<std::pair<std::string, std::string>>& last_sync, const std::optional<std::string>& last_error);

// The status while no sidecar runs.
json::Value idle_replica_status(const std::optional<std::pair<std::string, std::string>>& last_sync);

// A page below a document ("/documents/42/edit", "/documents/42/",
// "/documents/42/edit?tab=1") gives the document's own page
// ("/documents/42"); any other path gives none.
std::optional<std::string> document_return_path(std::string_view path);

} // namespace tovek::replica
