/*
 * Small libcurl helpers: a once-only global init, appending to an owned header list, and splitting
 * a header-callback line into its kind, name and value.
 */
#include "net/curl_handles.h"

#include "common/ascii.h"

#include <mutex>

namespace tovek::net {

void init_curl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void append_header(HeaderList& list, const std::string& line)
{
    // The returned head also holds the old nodes. So the old pointer is released, not freed,
    // before the new head is stored. On a null return the list is left as it was.
    if (curl_slist* extended = curl_slist_append(list.get(), line.c_str())) {
        (void)list.release();
        list.reset(extended);
    }
}

HeaderLine read_header_line(std::string_view line)
{
    if (line.starts_with("HTTP/"))
        return {HeaderLine::Kind::StatusLine, {}, {}};
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return {};
    return {HeaderLine::Kind::Field, trim_header_text(line.substr(0, colon), LineEnd::Present),
        trim_header_text(line.substr(colon + 1), LineEnd::Present)};
}

} // namespace tovek::net
