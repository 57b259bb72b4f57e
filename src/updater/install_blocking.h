#pragma once

#include "common/result.h"
#include "platform/app.h"
#include "updater/installer.h"
#include "updater/update_facility.h"
#include "updater/updater.h"

// The install of a downloaded package in place of the running installation.
namespace tovek::updater {

// The exit code that asks the application to start again once its event loop
// has ended: the largest signed 32-bit number. An exit request with it is
// never held back.
inline constexpr int restart_exit_code = platform::restart_exit_code;

// Verifies the package again with the key that verified the download and
// installs it in place of the running installation, so that an interruption
// at any moment leaves either the old or the new version runnable. Blocks its
// thread (never the event loop's); gives the platform's error, with its kind.
Result<void, updater::InstallError> install_update_blocking(platform::App& app, const updater::UpdateOffer& offer, const DownloadedUpdate& update);

} // namespace tovek::updater
