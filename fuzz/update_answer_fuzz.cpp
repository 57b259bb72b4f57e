// Any body of the update endpoint's answer through its reader and the
// roll-out rule: no crash, no hang; an offer is always newer than the running
// version, names an http(s) package, and has a roll-out of at most 100.
#include "common/semver.h"
#include "updater/update_answer.h"
#include "updater/health.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek;
    auto read = updater::read_update_answer(std::string_view(reinterpret_cast<const char*>(data), size), "0.2.1", "linux-x86_64");
    if (!read || !read->has_value())
        return 0;
    const auto& offer = **read;
    auto offered = parse_semantic_version(offer.version);
    if (!offered || compare_semantic_versions(*offered, *parse_semantic_version("0.2.1")) <= 0)
        std::abort();
    if (!offer.download_url.starts_with("http://") && !offer.download_url.starts_with("https://"))
        std::abort();
    if (auto percent = updater::rollout_percent(offer); percent && *percent > 100)
        std::abort();
    return 0;
}
