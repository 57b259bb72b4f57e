#pragma once

#include "common/result.h"
#include "common/session_record.h"
#include "platform/app.h"

#include <stop_token>
#include <string_view>

// At sign-in, a company that an earlier sign-out of the same user left locked
// on this computer takes its earlier device back: the earlier device's token
// is exchanged, and when the cloud accepts it the shell continues as that
// device with the company open in the replica window and asks the cloud to
// delete the device the sign-in has just made. When the cloud rejects the
// earlier device, its key is secured, the locked record goes, and the new
// device stays signed in.
namespace tovek::replica {

// Runs inside the sign-in command, under the replica operation lock it holds,
// with `new_session` the session that sign-in has just made current. Takes the
// session's refresh lock only while it swaps the device token and the session.
// Nothing, or the Slovak text the sign-in rejects with.
Result<void> restore_locked_company(platform::App& app, const Session& new_session, std::stop_token stop = {});

} // namespace tovek::replica
