#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

// What every libcurl client of the shell shares: the library's one global
// start and the owners of its handles. Each client states its own limits
// (time, header and body sizes, redirects) where it is made.
namespace tovek::net {

// Starts libcurl once for the process; never undone, since clients live as
// long as the process. Safe to call from any thread, any number of times.
void init_curl();

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one "Name: value" line; a line libcurl cannot take (out of memory)
// is left out and the list stays as it was.
void append_header(HeaderList& list, const std::string& line);

} // namespace tovek::net
