/*
 * Implements UpdateFacility with libcurl. check fetches the endpoint's answer into a bounded
 * string and hands it to read_update_answer. download fetches the package, holds it to the offer's
 * length and the shell's limit, then verifies its minisign signature. Each transfer uses a fresh
 * easy handle and a stack-held record that the callbacks fill. A callback reports a problem by
 * storing a reason and returning 0, which makes libcurl end the transfer; the caller then turns
 * that reason into the result.
 */
#include "updater/update_facility.h"

#include "common/ascii.h"
#include "common/boundary.h"
#include "common/log.h"
#include "common/posix_io.h"
#include "net/curl_handles.h"
#include "updater/minisign.h"
#include "updater/update_answer.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>

namespace tovek::updater {
namespace {

constexpr std::string_view target = "tovek_shell::updater";
// Cap on the summed header bytes of one download, counted across every answer of a redirect chain.
constexpr std::size_t max_header_bytes = 64 * 1024;
constexpr long max_redirects = 5;

using net::append_header;
using net::EasyHandle;
using net::HeaderList;

// Header lines keep the order of `headers`. `default_accept` is added only when no header is named
// Accept in any letter case, so a caller's Accept replaces it.
HeaderList header_list(const HttpHeaders& headers, std::string_view default_accept)
{
    HeaderList list;
    bool has_accept = false;
    for (const auto& [name, value] : headers) {
        has_accept = has_accept || ascii_iequals(name, "Accept");
        append_header(list, name + ": " + value);
    }
    if (!has_accept)
        append_header(list, "Accept: " + std::string(default_accept));
    return list;
}

// Options shared by the check and the download. Redirects are followed at most max_redirects times
// and only to http or https, and the whole transfer is bounded by `timeout`. NOSIGNAL keeps
// libcurl from using signals for its time-outs, as libcurl needs when used from several threads.
void common_options(CURL* curl, const std::string& url, std::chrono::milliseconds timeout, curl_slist* headers)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // libcurl keeps this list pointer rather than a copy, so the caller's HeaderList must outlive
    // curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
}

// The check's answer body, bounded.
struct CheckTransfer {
    std::string body;
    bool too_large = false;
};

// The limit test subtracts from the limit instead of adding to the size, which cannot overflow
// since the body never exceeds the limit. Returning 0 makes libcurl fail with a write error, and
// too_large tells check the real reason.
std::size_t on_check_body(char* data, std::size_t size, std::size_t count, void* user)
{
    return guard_boundary_or<std::size_t>("the update check's answer", 0, [&]() -> std::size_t {
        auto& transfer = *static_cast<CheckTransfer*>(user);
        std::size_t bytes = size * count;
        if (bytes > max_update_answer_bytes - transfer.body.size()) {
            transfer.too_large = true;
            return 0;
        }
        transfer.body.append(data, bytes);
        return bytes;
    });
}

// A file without a name in the temporary folder, readable only through the
// descriptor: where a package of unknown length waits until it is whole.
Result<UniqueFd> private_file()
{
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error)
        folder = "/tmp";
    // O_TMPFILE makes a file with no name that vanishes when the descriptor closes. O_EXCL also
    // keeps it from being linked into the folder later, and mode 0600 limits it to the owner.
    UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (!file)
        return make_error("cannot create a private file for the download: " + system_error_text(errno));
    return file;
}

// The `size` bytes of `file`, read into a string of exactly that size.
Result<std::string> read_private_file(int file, std::uint64_t size)
{
    std::string bytes;
    try {
        // The string is sized up front so the file is read straight into it; a failed allocation
        // becomes an error instead of an exception.
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return make_error("the download could not be kept in memory");
    }
    std::uint64_t done = 0;
    while (done < size) {
        // pread reads at explicit offsets, so the file position left by the writes does not
        // matter. Short reads loop. A read of zero bytes before `size` means the file is shorter
        // than written and is reported as EIO.
        auto got = ::pread(file, bytes.data() + done, static_cast<std::size_t>(size - done), static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return make_error("cannot read the download back: " + system_error_text(got < 0 ? errno : EIO));
        done += static_cast<std::uint64_t>(got);
    }
    return bytes;
}

// One download. A package whose length is announced is held in memory
// reserved for it up front; one of unknown length grows in a private file
// instead, since a string that grows by doubling would hold it twice while
// it moves, and is read into memory once it is whole.
struct DownloadTransfer {
    CURL* curl = nullptr;
    const UpdateOffer* offer = nullptr;
    const DownloadProgressFn* on_chunk = nullptr;
    std::uint64_t max_package_bytes = 0;
    std::stop_token stop;
    // Set at the first body chunk. By then the final answer's status and length are known, so the
    // buffer or the private file is set up there.
    bool started = false;
    std::string bytes;
    // Open only for a package of unknown length; while it is open, body chunks go to it instead of
    // `bytes`.
    UniqueFd spill;
    // Body bytes accepted so far; never more than the limit the body callback checks against.
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total; // Content-Length of the final answer
    std::size_t header_bytes = 0;
    // Non-zero only when the final answer's status, read at the first body chunk, was outside 2xx.
    long failed_status = 0;
    // Why a callback stopped the transfer; empty when none did.
    std::string failure;
    // Set when anything in the body callback threw, such as `on_chunk` or an allocation.
    bool callback_threw = false;
};

// A status line clears `total`, so after redirects it holds only the final answer's
// Content-Length, or none when that answer sent none. `header_bytes` is never reset, so its cap
// covers the whole chain.
std::size_t take_download_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<DownloadTransfer*>(user);
    std::size_t bytes = size * count;
    transfer.header_bytes += bytes;
    if (transfer.header_bytes > max_header_bytes) {
        transfer.failure = "the download's headers are too large";
        return 0;
    }
    auto line = net::read_header_line(std::string_view(data, bytes));
    // Each answer of a redirect chain starts anew.
    if (line.kind == net::HeaderLine::Kind::StatusLine)
        transfer.total.reset();
    else if (line.kind == net::HeaderLine::Kind::Field && ascii_iequals(line.name, "Content-Length"))
        transfer.total = plus_decimal(line.value);
    return bytes;
}

std::size_t on_download_header(char* data, std::size_t size, std::size_t count, void* user)
{
    return guard_boundary_or<std::size_t>("the update download's headers", 0, [&]() -> std::size_t { return take_download_header(data, size, count, user); });
}

// Every failure is stored in the record and answered with 0, which makes libcurl abort. The catch
// turns any exception into the same abort, since none may cross back into libcurl.
std::size_t on_download_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<DownloadTransfer*>(user);
    std::size_t length = size * count;
    try {
        auto announced = transfer.offer->size;
        // The offer's announced size takes precedence over the answer's Content-Length as the
        // expected length.
        auto expected = announced ? announced : transfer.total;
        if (!transfer.started) {
            transfer.started = true;
            long status = 0;
            curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200 || status > 299) {
                transfer.failed_status = status;
                return 0;
            }
            // When both lengths are known they must agree exactly; an offer of 1000 bytes served
            // with Content-Length 1001 is refused before any byte is kept.
            if (announced && transfer.total && *transfer.total != *announced) {
                transfer.failure = "the package's length differs from the announced one";
                return 0;
            }
            if (expected && *expected > transfer.max_package_bytes) {
                transfer.failure = "the package is larger than the shell accepts";
                return 0;
            }
            // With a known length the whole package is reserved at once, so appending never
            // reallocates. With none, chunks go to a private file.
            if (expected) {
                transfer.bytes.reserve(static_cast<std::size_t>(*expected));
            } else {
                auto file = private_file();
                if (!file) {
                    transfer.failure = file.error();
                    return 0;
                }
                transfer.spill = std::move(file).value();
            }
        }
        // A chunk may not carry `received` past the expected length, or past max_package_bytes
        // when none is known. Since received never exceeds limit, the subtraction cannot wrap:
        // with limit 1000 and received 900, a 200-byte chunk is refused.
        std::uint64_t limit = expected ? *expected : transfer.max_package_bytes;
        if (length > limit - transfer.received) {
            transfer.failure = expected ? "the package is larger than announced" : "the package is larger than the shell accepts";
            return 0;
        }
        if (transfer.spill) {
            if (auto written = write_all(transfer.spill.get(), std::string_view(data, length)); !written) {
                transfer.failure = "cannot keep the download in a private file: " + written.error();
                return 0;
            }
        } else {
            transfer.bytes.append(data, length);
        }
        transfer.received += length;
        (*transfer.on_chunk)(length, transfer.total);
        return length;
    } catch (...) {
        transfer.callback_threw = true;
        return 0;
    }
}

// A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. libcurl calls this only
// because CURLOPT_NOPROGRESS is cleared.
int on_download_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<DownloadTransfer*>(user);
    return transfer.stop.stop_requested() ? 1 : 0;
}

DownloadFailure signature_failure(std::string text) { return {DownloadFailureKind::Signature, std::move(text)}; }
DownloadFailure transfer_failure(std::string text) { return {DownloadFailureKind::Transfer, std::move(text)}; }

class CurlUpdateFacility final : public UpdateFacility {
public:
    CurlUpdateFacility(std::string endpoint_url, std::string platform_key, std::uint64_t max_package_bytes)
        : m_endpoint_url(std::move(endpoint_url))
        , m_platform_key(std::move(platform_key))
        , m_max_package_bytes(max_package_bytes)
    {
        net::init_curl();
    }

    Result<std::optional<UpdateOffer>> check(const UpdateCheckSettings& settings, const std::string& current_version) override
    {
        EasyHandle handle(curl_easy_init());
        if (!handle)
            return make_error("could not create an HTTP request");
        CURL* curl = handle.get();
        auto headers = header_list(settings.headers, "application/json");
        CheckTransfer transfer;
        common_options(curl, m_endpoint_url, settings.timeout, headers.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_check_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        CURLcode code = curl_easy_perform(curl);
        // too_large is looked at before the libcurl code, because the refused chunk itself makes
        // curl_easy_perform fail with a write error.
        if (transfer.too_large)
            return make_error("the update endpoint's answer is too large");
        if (code != CURLE_OK)
            return make_error(curl_easy_strerror(code));
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Status 204 means no update is offered; any other status outside 2xx is an error.
        if (status == 204)
            return std::optional<UpdateOffer>();
        if (status < 200 || status > 299)
            return make_error(fmt::format("the update endpoint answered with status {}", status));
        ASSIGN_OR_RETURN(auto offer, read_update_answer(transfer.body, current_version, m_platform_key));
        // The check's headers and time-out go into the offer, so the download sends the same
        // headers.
        if (offer) {
            offer->headers = settings.headers;
            offer->timeout = settings.timeout;
        }
        return offer;
    }

    DownloadResult download(const UpdateOffer& offer, const std::string& public_key, std::chrono::milliseconds timeout,
        const DownloadProgressFn& on_chunk, std::stop_token stop) override
    {
        // The key, the signature and its trusted comment are all read before any network traffic.
        // Their failures count as Signature failures, so the caller can still try another key.
        auto key = read_minisign_public_key(public_key);
        if (!key)
            return signature_failure(key.error());
        auto signature = read_minisign_signature(offer.signature);
        if (!signature)
            return signature_failure(signature.error());
        // The trusted comment must name the offered version, so a valid signature of another
        // release cannot vouch for this offer.
        if (!trusted_comment_names_version(signature->trusted_comment, offer.version))
            return signature_failure("the signature was not made for the offered version");
        auto verifier = MinisignVerifier::start(*key, std::move(signature).value());
        if (!verifier)
            return signature_failure(verifier.error());

        if (!offer.download_url.starts_with("https://"))
            log::warn(target, "the update package is downloaded without TLS");

        EasyHandle handle(curl_easy_init());
        if (!handle)
            return transfer_failure("could not create an HTTP request");
        CURL* curl = handle.get();
        auto headers = header_list(offer.headers, "application/octet-stream");
        DownloadTransfer transfer;
        transfer.curl = curl;
        transfer.offer = &offer;
        transfer.on_chunk = &on_chunk;
        transfer.max_package_bytes = m_max_package_bytes;
        transfer.stop = stop;
        common_options(curl, offer.download_url, timeout, headers.get());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_download_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_download_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_download_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        CURLcode code = curl_easy_perform(curl);

        // Reasons stored by the callbacks come before libcurl's code, since a callback that
        // returned 0 leaves libcurl reporting only a generic write error.
        if (transfer.failed_status != 0)
            return transfer_failure(fmt::format("Download request failed with status: {}", transfer.failed_status));
        if (transfer.callback_threw)
            return transfer_failure("the download could not be kept in memory");
        if (!transfer.failure.empty())
            return transfer_failure(transfer.failure);
        if (code == CURLE_ABORTED_BY_CALLBACK)
            return transfer_failure("the download was stopped");
        if (code != CURLE_OK)
            return transfer_failure(curl_easy_strerror(code));
        // The status is read again because an answer with an empty body never reaches the body
        // callback, where the first check is made.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299)
            return transfer_failure(fmt::format("Download request failed with status: {}", status));
        // Excess bytes were already refused chunk by chunk; this catches a package that ended
        // early.
        if (offer.size && transfer.received != *offer.size)
            return transfer_failure("the package is shorter than announced");
        // A spilled package is read back and the file closed before verification, so only one copy
        // is held.
        if (transfer.spill) {
            auto read = read_private_file(transfer.spill.get(), transfer.received);
            if (!read)
                return transfer_failure(read.error());
            transfer.spill.reset();
            transfer.bytes = std::move(read).value();
        }
        // What is verified is what is handed on: the bytes held in memory.
        verifier->update(transfer.bytes);
        if (auto verified = verifier->finish(); !verified)
            return signature_failure(verified.error());
        return std::move(transfer.bytes);
    }

private:
    const std::string m_endpoint_url;
    const std::string m_platform_key;
    const std::uint64_t m_max_package_bytes;
};

} // namespace

std::shared_ptr<UpdateFacility> make_update_facility(std::string endpoint_url, std::string platform_key, std::uint64_t max_package_bytes)
{
    return std::make_shared<CurlUpdateFacility>(std::move(endpoint_url), std::move(platform_key), max_package_bytes);
}

// The key is fixed at compile time by the target architecture. Any other architecture gets
// "linux-unknown", and check then fails unless the endpoint lists that entry.
std::string update_platform_key()
{
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

} // namespace tovek::updater
