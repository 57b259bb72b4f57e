// Any URL text through the URL parser and the navigation rule: no crash, and
// only URLs whose origin is the cloud origin load in the application.
#include "common/config.h"
#include "common/url.h"
#include "launcher/main_window.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek;
    static const std::string cloud_origin = build_time_config().cloud_origin;
    std::string text(reinterpret_cast<const char*>(data), size);
    auto verdict = launcher::classify_navigation(text, cloud_origin);
    auto parsed = url::parse(text);

    if (verdict == launcher::NavigationVerdict::InApp) {
        if (!parsed.ok() || url::origin(*parsed) != cloud_origin || parsed->scheme.rfind("http", 0) != 0)
            std::abort();
    }
    if (parsed.ok()) {
        // A serialised origin parses back to itself.
        auto origin = url::origin(*parsed);
        if (origin != "null" && url::origin_of(origin) != origin)
            std::abort();
    } else if (verdict != launcher::NavigationVerdict::Blocked) {
        std::abort();
    }
    return 0;
}
