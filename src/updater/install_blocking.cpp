#include "updater/install_blocking.h"

namespace tovek::updater {

// The install in place is not part of this build yet: an install fails
// cleanly and the running version stays.
Result<void> install_update_blocking(platform::App&, const platform::UpdateOffer&, const DownloadedUpdate&)
{
    return make_error("installing in place is not available in this build");
}

} // namespace tovek::updater
