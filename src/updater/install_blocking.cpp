#include "updater/install_blocking.h"

#include "updater/installer.h"

namespace tovek::updater {

namespace {

updater::InstallError refused(std::string text) { return {updater::InstallFailure::Refused, std::move(text)}; }

} // namespace

Result<void, updater::InstallError> install_update_blocking(platform::App& app, const updater::UpdateOffer& offer, const DownloadedUpdate& update)
{
    auto installer = app.try_state<updater::Installer>();
    if (!installer)
        return refused("this build cannot install updates in place");
    if (offer.version != update.offer.version)
        return refused("the package is not the one offered");
    // The bytes in memory are what gets unpacked, so they are checked again,
    // with the key that vouched for them when they arrived.
    if (auto verified = verify_downloaded_update(update); !verified)
        return refused(verified.error());
    if (auto place = installer->check_place(); !place)
        return refused(place.error());
    auto state = app.try_state<UpdaterState>();
    return installer->install(update.bytes, offer.version, state ? state->install_quit.get_token() : std::stop_token());
}

} // namespace tovek::updater
