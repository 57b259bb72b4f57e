#pragma once

#include <string>
#include <string_view>

// The notice a window shows in place of a page it cannot show: what happened
// and a button that loads the page again. One notice serves every reason; only
// its sentence about what happened differs.
namespace tovek::platform {

enum class NoticeReason {
    // The page's web process kept ending and the window stopped reloading it.
    WebProcessEnded,
    // The page's server could not be reached; the window tries again by itself.
    Unreachable,
    // The load failed for another reason (the server's answer cannot be shown,
    // e.g. a redirect to an address the engine refuses).
    LoadFailed,
};

// The address the notice is shown at; nothing is ever fetched from it.
inline constexpr std::string_view page_notice_url = "tovek-notice:page";

// The notice as a whole HTML document: what happened and, when `page_url` is
// an http(s) URL, a link (id "load-again") that loads it again. It runs no
// script and loads nothing.
std::string page_notice(NoticeReason reason, std::string_view page_url);

} // namespace tovek::platform
