#pragma once

#include "common/result.h"
#include "protocol/proof.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Everything tovek-replica reads from outside, as pure functions: the line on
// standard input, the listen address, request bodies of the shell and of the
// pages, and the outbox tool's request. Error texts name the field or the
// byte position, never the input itself: it may hold a key or a token.
namespace tovek::replica {

using Json = nlohmann::json;
using Key32 = protocol::Key32;
using protocol::to_hex;

inline constexpr std::size_t max_body_bytes = 256 * 1024;
inline constexpr int max_body_depth = 16;
inline constexpr std::size_t max_handshake_bytes = 4096;

// Decodes exactly 64 hexadecimal digits (either case) into 32 bytes.
std::optional<Key32> decode_key_hex(std::string_view text);

// Compares two texts without leaking, through timing, where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// 32 random bytes as 64 lowercase hex digits.
std::string random_hex32();

// The number of characters (code points) of valid UTF-8 text: limits of
// texts that people type are counted as the form counts them, not in bytes.
std::size_t code_points(std::string_view text);

// The longest start of valid UTF-8 `text` that is at most `max_bytes` long
// and ends at a character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t max_bytes);

// Parses a request or record body: at most `max_body_bytes`, nesting at most
// `max_body_depth`, valid UTF-8, no repeated key in any object.
Result<Json> parse_body(std::string_view text, std::size_t max_bytes = max_body_bytes);

struct Handshake {
    Key32 database_key{};
    Key32 secret{};
};

// The one line on standard input: {"databaseKey":"<64 hex>","secret":"<64 hex>"}.
Result<Handshake> parse_handshake(std::string_view line);

// ASPNETCORE_URLS: exactly "http://127.0.0.1:<port>"; port 0 asks for a free one.
Result<std::uint16_t> parse_listen_url(std::string_view urls);

// The "Host" header every request must carry: "127.0.0.1:<port>", compared
// whole (a NUL and anything after it make it another host).
bool host_allowed(std::string_view host, std::uint16_t port);

// The hello's nonce: 64 hexadecimal digits.
bool nonce_valid(std::string_view nonce);

// A request target in origin form ("/path?query"): the path with its percent
// escapes decoded, and the raw query. None for any other form.
struct Target {
    std::string path;
    std::string query;
};
std::optional<Target> split_target(std::string_view target);

// The hello's query: the decoded "nonce" when it is there exactly once, is
// valid, and no parameter name appears twice.
std::optional<std::string> hello_nonce(std::string_view query);

// A UUID in the hyphenated 8-4-4-4-12 form, either case; gives it lowercase.
std::optional<std::string> canonical_uuid(std::string_view text);

struct Identity {
    std::string user_id;
    std::string device_id;
    std::string company_id;
    bool operator==(const Identity&) const = default;
};

// "open": {"companyId","deviceId","userId"}; "prepare" adds "cloudToken".
Result<Identity> read_identity(const Json& body);
// "prepare", "sync", "retry", "discard": the cloud session's access token.
Result<std::string> read_cloud_token(const Json& body);
// "discard": the outbox sequence number.
Result<std::uint64_t> read_seq(const Json& body);

enum class DocumentKind { Invoice, Receipt, Expense };
std::string_view document_kind_name(DocumentKind kind);
// The kind as the user reads it ("Faktúra").
std::string_view document_kind_label(DocumentKind kind);
std::optional<DocumentKind> document_kind_from(std::string_view name);

// A document as the page records it offline.
struct DocumentInput {
    DocumentKind kind = DocumentKind::Invoice;
    std::string number;
    std::string issue_date; // YYYY-MM-DD
    std::string partner;
    std::int64_t total_cents = 0;
    std::string currency; // three upper-case letters
    std::string note;
};

Result<DocumentInput> read_document(const Json& body);

// A list request's query ("limit=100&after=<cursor>"), as the raw text after
// the "?". Every member is optional; unknown or repeated members, and values
// that would need percent-decoding, are refused.
inline constexpr std::size_t default_page_size = 100;
inline constexpr std::size_t max_page_size = 500;
inline constexpr std::size_t max_query_bytes = 2048;

struct ListQuery {
    std::size_t limit = default_page_size;
    std::optional<std::string> after; // the "next" of the page before
};

Result<ListQuery> parse_list_query(std::string_view query);

// Where a page of the document list ends: the last document's sort key
// (issue date, number) and its row, as an opaque text safe in a URL.
struct DocumentCursor {
    std::string issue_date;
    std::string number;
    std::int64_t row = 0;
};

std::string document_cursor_text(const DocumentCursor& cursor);
Result<DocumentCursor> read_document_cursor(std::string_view text);

// The outbox list's cursor is the last operation's sequence number.
Result<std::uint64_t> read_outbox_cursor(std::string_view text);

// The outbox tool's request line.
struct OutboxRequest {
    std::string company_id;
    std::string device_id;
    std::string user_id;
    Key32 database_key{};
    std::string database_path;
    std::optional<std::string> destination;
    std::optional<std::string> export_password;
};

Result<OutboxRequest> parse_outbox_request(std::string_view line);

} // namespace tovek::replica
