#include "updater/install_blocking.h"

#include "platform/installer.h"

namespace tovek::updater {

Result<void> install_update_blocking(platform::App& app, const platform::UpdateOffer& offer, const DownloadedUpdate& update)
{
    auto installer = app.try_state<platform::Installer>();
    if (!installer)
        return make_error("this build cannot install updates in place");
    if (offer.version != update.offer.version)
        return make_error("the package is not the one offered");
    // The bytes in memory are what gets unpacked, so they are checked again,
    // with the key that vouched for them when they arrived.
    RETURN_IF_ERROR(verify_downloaded_update(update));
    RETURN_IF_ERROR(installer->check_place());
    return installer->install(update.bytes, offer.version);
}

} // namespace tovek::updater
