#pragma once

#include "replica/keys.h"
#include "replica/sidecar.h"
#include "support/child_process.h"

#include <unistd.h>

#include <memory>
#include <string>

namespace tovek::testing {

// A sidecar handle whose process is a sleeping child, for servers that run in
// the test itself: the handle's liveness check and its kill stay real.
inline std::shared_ptr<replica::Sidecar> sleeping_sidecar(std::uint16_t port, const replica::Key32& secret, const replica::Profile& owner)
{
    auto pid = spawn_tied_to_test({"/bin/sleep", "600"});
    if (!pid.ok())
        return nullptr;
    replica::Key32 label_bytes{};
    ::getentropy(label_bytes.data(), 12);
    return std::make_shared<replica::Sidecar>("replica-" + replica::to_hex(std::span(label_bytes.data(), 12)),
        replica::SidecarChild{*pid, std::nullopt, {}}, secret, owner, port);
}

} // namespace tovek::testing
