/*
 * Builds and parses the handshake, port-announcement and outbox-result lines exchanged with the
 * sidecar, using the member names and prefixes shared in protocol/wire.h. Writers end each line
 * with a line feed; readers accept only the strict forms and give none or an error for anything
 * else.
 */
#include "protocol/lines.h"

#include "protocol/wire.h"

#include "common/ascii.h"

namespace tovek::protocol {
namespace {

bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

Result<std::string> string_member(const nlohmann::json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return make_error(std::string("handshake: ") + name + " missing or not a string");
    return found->get<std::string>();
}

} // namespace

// The values are pasted in without JSON escaping, which hex text never needs.
std::string handshake_line(std::string_view database_key_hex, std::string_view secret_hex)
{
    std::string line = "{\"";
    line += database_key_member;
    line += "\":\"";
    line += database_key_hex;
    line += "\",\"";
    line += handshake_secret_member;
    line += "\":\"";
    line += secret_hex;
    line += "\"}\n";
    return line;
}

Result<HandshakeTexts> read_handshake_members(const nlohmann::json& object)
{
    if (!object.is_object())
        return make_error("handshake line is not a JSON object");
    ASSIGN_OR_RETURN(auto database_key, string_member(object, database_key_member));
    ASSIGN_OR_RETURN(auto secret, string_member(object, handshake_secret_member));
    return HandshakeTexts{std::move(database_key), std::move(secret)};
}

std::string announcement_line(std::uint16_t port)
{
    return std::string(announcement_prefix) + std::to_string(port) + "\n";
}

std::optional<std::uint16_t> parse_port_announcement(std::string_view line)
{
    if (!line.starts_with(announcement_prefix))
        return std::nullopt;
    // Zero and values above 65535 are refused here, so "TOVEK_REPLICA 0" and "TOVEK_REPLICA 70000"
    // both give none.
    auto value = plus_decimal(line.substr(announcement_prefix.size()));
    if (!value || *value == 0 || *value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::string outbox_result_line(std::uint64_t count)
{
    return std::string(outbox_result_prefix) + std::to_string(count) + "\n";
}

std::optional<std::uint64_t> parse_outbox_result(std::string_view output)
{
    // Trimming both ends lets a trailing line feed or CRLF pass. An extra space after the prefix
    // still fails, because the prefix ends in exactly one space and plus_decimal takes digits
    // only.
    while (!output.empty() && is_white_space(output.front()))
        output.remove_prefix(1);
    while (!output.empty() && is_white_space(output.back()))
        output.remove_suffix(1);
    if (!output.starts_with(outbox_result_prefix))
        return std::nullopt;
    return plus_decimal(output.substr(outbox_result_prefix.size()));
}

} // namespace tovek::protocol
