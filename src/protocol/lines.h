#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The lines the shell and tovek-replica exchange over the sidecar's standard
// streams: each writer beside its reader.
namespace tovek::protocol {

// The handshake on the sidecar's standard input:
// {"databaseKey":"<64 hex>","secret":"<64 hex>"} and a line feed.
std::string handshake_line(std::string_view database_key_hex, std::string_view secret_hex);

// The two members of a parsed handshake object, as their texts; the caller
// decodes them. Errors name the member, never its value.
struct HandshakeTexts {
    std::string database_key;
    std::string secret;
};
Result<HandshakeTexts> read_handshake_members(const nlohmann::json& object);

// The sidecar's announcement of its port: "TOVEK_REPLICA <port>" and a line
// feed.
std::string announcement_line(std::uint16_t port);

// The port of one announcement line (line feed and a carriage return before
// it already removed): an optional "+", one or more ASCII digits, nothing
// else, 1..65535 (leading zeros allowed). None for any other line.
std::optional<std::uint16_t> parse_port_announcement(std::string_view line);

// The outbox tool's result: "TOVEK_OUTBOX <count>" and a line feed.
std::string outbox_result_line(std::uint64_t count);

// The count of the tool's whole standard output: trimmed of white space, it
// must be "TOVEK_OUTBOX " followed at once by an unsigned 64-bit decimal (one
// optional "+", digits only). None for anything else.
std::optional<std::uint64_t> parse_outbox_result(std::string_view output);

} // namespace tovek::protocol
