#pragma once

#include "common/json_record.h"
#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The self-update facility: asks the update endpoint for a newer release,
// downloads its package and checks the package's minisign signature. The
// shell registers one only when the build carries a signing key. The answer
// format of the endpoint is described in docs/update-endpoint.md.
namespace tovek::updater {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One release that the endpoint offers and that is newer than the running
// version, together with the settings of the check that found it.
struct UpdateOffer {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::chrono::system_clock::time_point> pub_date;
    std::string download_url;
    std::string signature; // the text of the package's .minisig file
    std::optional<std::uint64_t> size; // the package's announced length
    json::Value raw_json;              // the endpoint's whole answer
    HttpHeaders headers;               // sent again with the download
    std::chrono::milliseconds timeout{20'000};
};

struct UpdateCheckSettings {
    std::string public_key; // minisign public key text
    HttpHeaders headers;
    std::chrono::milliseconds timeout{20'000};
};

enum class DownloadFailureKind {
    // The package arrived but its signature does not verify with the key (or
    // the signature or the key cannot be read); another key may still do.
    Signature,
    // Anything else: the request, the status, the length, a stop.
    Transfer,
};

struct DownloadFailure {
    DownloadFailureKind kind = DownloadFailureKind::Transfer;
    std::string text;
};

// The verified package bytes, or why there are none.
using DownloadResult = std::variant<std::string, DownloadFailure>;

// Called once per received chunk with its length and the total the server
// announced (none when it did not).
using DownloadProgressFn = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total)>;

// Blocking; callable from any thread but the event loop's.
class UpdateFacility {
public:
    virtual ~UpdateFacility() = default;

    // An offer when the endpoint names a release newer than `current_version`,
    // none when it names no newer one, or the error text.
    virtual Result<std::optional<UpdateOffer>> check(const UpdateCheckSettings& settings, const std::string& current_version) = 0;

    // Downloads the offer's package within `timeout` and verifies it against
    // `public_key`; the package is held once, in the returned string (one of
    // unknown length waits in a private file until it is whole, so memory
    // never holds it twice).
    virtual DownloadResult download(const UpdateOffer& offer, const std::string& public_key, std::chrono::milliseconds timeout,
        const DownloadProgressFn& on_chunk, std::stop_token stop)
        = 0;
};

// The largest package the shell downloads, announced or not.
inline constexpr std::uint64_t max_update_package_bytes = 1024ull * 1024 * 1024;

// The libcurl facility against `endpoint_url` (the download host followed by
// "/shell-latest/latest.json"), reading the entry of `platform_key`. A
// package longer than `max_package_bytes` is refused as soon as that shows:
// from its announced length, or once that many bytes have arrived.
std::shared_ptr<UpdateFacility> make_update_facility(
    std::string endpoint_url, std::string platform_key, std::uint64_t max_package_bytes = max_update_package_bytes);

// This build's entry in the endpoint's "platforms" ("linux-x86_64").
std::string update_platform_key();

} // namespace tovek::updater
