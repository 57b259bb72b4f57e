#pragma once

#include <string_view>

// The names the shell and tovek-replica both spell: the sidecar's settings,
// the paths and headers of its shell API, and the members of the lines they
// exchange. A name changed here changes it on both sides at once.
namespace tovek::protocol {

// Environment of the sidecar's server mode.
inline constexpr const char* listen_urls_variable = "ASPNETCORE_URLS";
inline constexpr const char* database_path_variable = "Replica__DatabasePath";
inline constexpr const char* cloud_origin_variable = "Replica__CloudOrigin";
inline constexpr const char* write_enabled_variable = "Replica__WriteEnabled";

// The shell's API: a GET of the hello proves the sidecar holds the shell's
// secret; every action is a POST below the action prefix that carries the
// secret in its header.
inline constexpr std::string_view action_path_prefix = "/api/replica/";
inline constexpr std::string_view hello_path = "/api/replica/hello";
inline constexpr std::string_view hello_nonce_parameter = "nonce";
inline constexpr const char* hello_proof_member = "proof";
inline constexpr const char* shell_secret_header = "X-Tovek-Shell";

// The members of the handshake line on the sidecar's standard input.
inline constexpr const char* handshake_database_key_member = "databaseKey";
inline constexpr const char* handshake_secret_member = "secret";

// The first words of the sidecar's announcement and the outbox tool's result.
inline constexpr std::string_view announcement_prefix = "TOVEK_REPLICA ";
inline constexpr std::string_view outbox_result_prefix = "TOVEK_OUTBOX ";

} // namespace tovek::protocol
