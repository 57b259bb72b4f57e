#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "updater/update_facility.h"
#include "updater/updater.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// The update loop: one pass asks the cloud's minimum version and, with a
// signing key, the update endpoint; it follows the roll-out and downloads and
// verifies what is offered. The waits between passes are pure functions.
namespace tovek::updater {

enum class PassOutcome { Normal, Blocked, Postponed, Failure };

// 14,400 s × (0.9 + 0.2 × random / 4,294,967,295), fractions of a second kept.
std::chrono::nanoseconds normal_wait(std::uint32_t random);
// min(5 × 2^k, 60) minutes with k = min(failures − 1, 4); `failures` counts
// this failure too.
std::chrono::nanoseconds failure_wait(std::uint32_t failures);

struct NextWait {
    std::chrono::nanoseconds wait{0};
    std::uint32_t failures = 0;
    // Offer the download page before waiting: passes keep failing while the
    // cloud requires a newer shell.
    bool forced_without_offer = false;
};

NextWait next_wait(PassOutcome outcome, std::uint32_t failures, std::uint32_t random, bool mandatory, bool health_checked);

enum class Revalidation { StillOffered, Withdrawn, Unconfirmed };

// Asks the update endpoint through the facility with `key`, the running
// version in "X-Tovek-Shell-Version", and `timeout`.
Result<std::optional<updater::UpdateOffer>> check_for_update(platform::App& app, const std::string& key, std::chrono::milliseconds timeout);

// Downloads, verifies and stores the offer's package with `key`; the key is
// kept with the package.
std::optional<updater::DownloadFailure> download_update(platform::App& app, const updater::UpdateOffer& offer, const std::string& key,
    std::stop_token stop);

// Whether the endpoint still offers the downloaded version.
Revalidation revalidate_update(platform::App& app);

// One pass of the loop; the outcome chooses the next wait.
PassOutcome run_update_pass(platform::App& app, std::stop_token stop);

// The forced-update steps a pass hands over to when the cloud requires a
// newer shell (updater/forced.h). A stop request ends a question unanswered.
// With a package ready: asks to install it now; without one: offers the
// download page, at most once per run.
PassOutcome forced_update(platform::App& app, std::stop_token stop = {});
void forced_update_without_offer(platform::App& app, std::stop_token stop = {});

} // namespace tovek::updater
