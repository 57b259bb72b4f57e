/*
 * Opens URLs and local paths with the desktop's default handler through GIO, returning any
 * GError's message as the error.
 */
#include "platform/gtk/gtk_opener.h"

#include "platform/gtk/gobject_ptr.h"

namespace tovek::gtk {

Result<void> GioOpener::open_url(const std::string& url)
{
    GErrorHolder error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out()))
        return make_error(error.message());
    return {};
}

Result<void> GioOpener::open_path(const std::filesystem::path& path)
{
    GErrorHolder error;
    // A file URI needs an absolute path, so a relative one is resolved against the current
    // directory first.
    auto absolute = std::filesystem::absolute(path);
    auto uri = GCharPtr::take(g_filename_to_uri(absolute.c_str(), nullptr, error.out()));
    if (!uri)
        return make_error(error.message());
    return open_url(uri.str());
}

} // namespace tovek::gtk
