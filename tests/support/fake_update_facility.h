/*
 * Stands in for the update facility in tests. check() hands out queued results in order and
 * returns no offer once the queue is empty. download() looks up a stored result by public key; an
 * unknown key gives a transfer failure. Both methods record their arguments under `mutex`. They
 * also check the expected version and timeout with non-fatal test expectations, and the call goes
 * on either way. The fields are public, so a test fills the queues before the code runs and reads
 * the records afterwards.
 */
#pragma once

#include "updater/update_facility.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tovek::testing {

// Answers checks from a queue (no offer when it is empty) and downloads with
// a result per key; records what it was asked.
class FakeUpdateFacility final : public updater::UpdateFacility {
public:
    Result<std::optional<updater::UpdateOffer>> check(const updater::UpdateCheckSettings& settings, const std::string& current_version) override
    {
        std::lock_guard lock(mutex);
        check_keys.push_back(settings.public_key);
        // Overwritten on each call, so this holds only the last check's headers, unlike the
        // per-call key and timeout lists.
        check_headers = settings.headers;
        check_timeouts.push_back(settings.timeout);
        EXPECT_EQ(current_version, "0.2.1");
        if (checks.empty())
            return std::optional<updater::UpdateOffer>();
        auto answer = std::move(checks.front());
        checks.pop_front();
        return answer;
    }

    updater::DownloadResult download(const updater::UpdateOffer& offer, const std::string& public_key, std::chrono::milliseconds timeout,
        const updater::DownloadProgressFn& on_chunk, std::stop_token) override
    {
        std::lock_guard lock(mutex);
        download_keys.push_back(public_key);
        download_versions.push_back(offer.version);
        EXPECT_EQ(timeout, std::chrono::seconds(1800));
        auto it = downloads.find(public_key);
        if (it == downloads.end())
            return updater::DownloadFailure{updater::DownloadFailureKind::Transfer, "no package"};
        // Only a package held as bytes reports progress, in two steps whose first arguments add up
        // to its size: 7 bytes give on_chunk(3, 7) and then on_chunk(4, 7).
        if (auto* bytes = std::get_if<std::string>(&it->second)) {
            on_chunk(bytes->size() / 2, bytes->size());
            on_chunk(bytes->size() - bytes->size() / 2, bytes->size());
        }
        // Returns a copy of the stored result, so the same key can be downloaded again with the
        // same outcome.
        return it->second;
    }

    std::mutex mutex;
    std::deque<Result<std::optional<updater::UpdateOffer>>> checks;
    std::map<std::string, updater::DownloadResult> downloads;
    std::vector<std::string> check_keys;
    std::vector<std::chrono::milliseconds> check_timeouts;
    updater::HttpHeaders check_headers;
    std::vector<std::string> download_keys;
    std::vector<std::string> download_versions;
};

} // namespace tovek::testing
