/*
 * Reads the sidecar's status answer leniently: a member of the wrong JSON type is left absent
 * instead of failing the read.
 */
#include "protocol/status.h"

namespace tovek::protocol {
namespace {

std::optional<bool> boolean_member(const nlohmann::json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_boolean())
        return std::nullopt;
    return found->get<bool>();
}

} // namespace

SidecarStatus read_sidecar_status(const nlohmann::json& answer)
{
    SidecarStatus status;
    if (!answer.is_object())
        return status;
    status.prepared = boolean_member(answer, status_prepared_member);
    status.sync_enabled = boolean_member(answer, status_sync_enabled_member);
    // is_number_unsigned is false for negative and fractional numbers, so those leave pending
    // empty.
    if (auto pending = answer.find(status_pending_member); pending != answer.end() && pending->is_number_unsigned())
        status.pending = pending->get<std::uint64_t>();
    if (auto conflict = answer.find(status_conflict_member); conflict != answer.end() && !conflict->is_null())
        status.conflict = conflict->is_object() ? ConflictMember::Conflict : ConflictMember::Malformed;
    return status;
}

} // namespace tovek::protocol
