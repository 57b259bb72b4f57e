#include "net/curl_handles.h"

#include <mutex>

namespace tovek::net {

void init_curl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void append_header(HeaderList& list, const std::string& line)
{
    if (curl_slist* extended = curl_slist_append(list.get(), line.c_str())) {
        (void)list.release();
        list.reset(extended);
    }
}

} // namespace tovek::net
