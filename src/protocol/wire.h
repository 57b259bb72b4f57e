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

// The actions (the status action is in protocol/status.h).
inline constexpr const char* open_action = "open";
inline constexpr const char* prepare_action = "prepare";
inline constexpr const char* sync_action = "sync";
inline constexpr const char* retry_action = "retry";
inline constexpr const char* resume_action = "resume";
inline constexpr const char* pause_action = "pause";
inline constexpr const char* discard_action = "discard";
// A synchronisation that lets the company go back online closes the sidecar
// to new documents and pauses; when the shell's return then fails, this
// opens it again.
inline constexpr const char* reopen_action = "reopen";

// Members of the actions' bodies: the owner ("open", "prepare" and the
// outbox tool's request), the cloud session's token and an outbox operation.
inline constexpr const char* company_id_member = "companyId";
inline constexpr const char* device_id_member = "deviceId";
inline constexpr const char* user_id_member = "userId";
inline constexpr const char* cloud_token_member = "cloudToken";
inline constexpr const char* seq_member = "seq";
// The text of a refused action.
inline constexpr const char* refusal_detail_member = "detail";

// The database key, in the handshake line on the sidecar's standard input and
// in the outbox tool's request.
inline constexpr const char* database_key_member = "databaseKey";
// The handshake's other member.
inline constexpr const char* handshake_secret_member = "secret";

// The rest of the outbox tool's request.
inline constexpr const char* database_path_member = "databasePath";
inline constexpr const char* destination_member = "destination";
inline constexpr const char* export_password_member = "exportPassword";

// The exit code of either mode when another process holds the company's
// database, so the shell can tell "in use" from a database that does not open
// (exit code 1).
inline constexpr int database_in_use_exit_code = 3;
// What is appended to the company database's path to name the file whose
// lock a process holds while it uses the database.
inline constexpr std::string_view database_lock_suffix = ".lock";

// The first words of the sidecar's announcement and the outbox tool's result.
inline constexpr std::string_view announcement_prefix = "TOVEK_REPLICA ";
inline constexpr std::string_view outbox_result_prefix = "TOVEK_OUTBOX ";

} // namespace tovek::protocol
