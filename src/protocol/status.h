#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

// The sidecar's answer to the "status" action, as every reader in the shell
// sees it. A member of another JSON type than its own counts as absent: a
// count is an unsigned integer only (never negative, never fractional), a
// switch a boolean only.
namespace tovek::protocol {

inline constexpr const char* status_action = "status";

// The members the sidecar writes and the shell reads.
inline constexpr const char* status_prepared_member = "prepared";
inline constexpr const char* status_pending_member = "pending";
inline constexpr const char* status_sync_enabled_member = "syncEnabled";
inline constexpr const char* status_conflict_member = "conflict";

// What the "conflict" member says: none (absent or null), a conflict (an
// object), or something else that is neither.
enum class ConflictMember { None, Conflict, Malformed };

struct SidecarStatus {
    std::optional<bool> prepared;
    std::optional<std::uint64_t> pending;
    std::optional<bool> sync_enabled;
    ConflictMember conflict = ConflictMember::None;
    bool operator==(const SidecarStatus&) const = default;
};

// Reads any answer; one that is not an object has no members.
SidecarStatus read_sidecar_status(const nlohmann::json& answer);

} // namespace tovek::protocol
