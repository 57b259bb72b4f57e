#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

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

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Keeps one easy handle in a multi handle for the life of the object, and
// takes it out before either handle goes.
class MultiMembership {
public:
    MultiMembership(CURLM* multi, CURL* easy)
        : m_multi(multi)
        , m_easy(easy)
        , m_added(curl_multi_add_handle(multi, easy) == CURLM_OK)
    {
    }
    ~MultiMembership()
    {
        if (m_added)
            curl_multi_remove_handle(m_multi, m_easy);
    }
    MultiMembership(const MultiMembership&) = delete;
    MultiMembership& operator=(const MultiMembership&) = delete;
    bool added() const { return m_added; }

private:
    CURLM* m_multi;
    CURL* m_easy;
    bool m_added;
};

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one "Name: value" line; a line libcurl cannot take (out of memory)
// is left out and the list stays as it was.
void append_header(HeaderList& list, const std::string& line);

// One line as a header callback receives it: the status line that starts an
// answer (one after an interim answer or a redirect starts anew), a field
// with its name and value trimmed, or anything else (the empty last line).
struct HeaderLine {
    enum class Kind { StatusLine, Field, Other };
    Kind kind = Kind::Other;
    std::string_view name;
    std::string_view value;
};
HeaderLine read_header_line(std::string_view line);

} // namespace tovek::net
