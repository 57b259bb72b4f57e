#include "replica/open_company.h"

#include "replica/sidecar.h"

namespace tovek::replica {

Result<void> open_replica_company(platform::App&, std::shared_ptr<Sidecar>, std::string, std::optional<session::Session>)
{
    return make_error("Táto funkcia ešte nie je dostupná.");
}

} // namespace tovek::replica
