/*
 * Checks and decodes everything the replica receives from outside: the standard-input handshake,
 * the listen address, the Host header, request targets and list queries, JSON request bodies, list
 * cursors and the outbox tool's request line. Raw text goes through parse_body first, which checks
 * size, encoding, NUL bytes and depth before parsing and refuses repeated keys. The typed readers
 * (read_identity, read_document, parse_outbox_request and others) then take members from that JSON
 * and return a Result whose error names only the field. A document cursor made by
 * document_cursor_text passes parse_list_query as "after" and is turned back into its fields by
 * read_document_cursor.
 */
#include "protocol.h"

#include "common/ascii.h"
#include "common/hex.h"
#include "common/json_depth.h"
#include "common/utf8.h"
#include "protocol/lines.h"
#include "protocol/wire.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <vector>

namespace tovek::replica {
namespace {

// Empty text passes, so callers that need a fixed size check the length first.
bool all_hex(std::string_view text)
{
    for (char c : text) {
        if (hex_digit_value(c) < 0)
            return false;
    }
    return true;
}

// The message names the field and never its value, since the value may be a key or a token.
Error invalid_field(std::string_view field)
{
    return make_error(fmt::format("Neplatná požiadavka: pole {} chýba alebo má nesprávny tvar.", field));
}

// Nesting depth of a JSON text, counted outside strings, so that the parser
// never recurses deeper than we allow.
Result<void> check_depth(std::string_view text)
{
    // The depth is measured on the raw text before Json::parse runs, so too deep a body is refused
    // before the recursive parser sees it.
    if (auto deep = json::too_deep_at(text, max_body_depth))
        return make_error(fmt::format("Neplatná požiadavka: príliš hlboké vnorenie na pozícii {}.", *deep - 1));
    return {};
}

// A string member that must be present, of bounded length and free of control
// characters (the JSON reader has already checked that it is valid UTF-8).
Result<std::string> text_member(const Json& body, const char* key, std::size_t min_len, std::size_t max_len)
{
    // A missing member and a member of another JSON type both give the same error.
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return invalid_field(key);
    const auto& text = it->get_ref<const std::string&>();
    // Counted in characters, as the form counts them; a character is at
    // most four bytes, so the byte size bounds the work first.
    if (text.size() > 4 * max_len)
        return invalid_field(key);
    auto length = code_points(text);
    if (length < min_len || length > max_len)
        return invalid_field(key);
    // Tabs and newlines are refused too, because they are below 0x20; bytes of 0x80 and above
    // pass, so non-ASCII letters stay allowed.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return invalid_field(key);
    }
    return text;
}

bool valid_date(std::string_view text)
{
    // Only the shape YYYY-MM-DD with hyphens at offsets 4 and 7 gets past this point.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    auto number = [&](std::size_t from, std::size_t len) {
        // Gives -1 on any non-digit, and the range check below then refuses -1 as a year, month or
        // day.
        int value = 0;
        for (std::size_t i = from; i < from + len; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year < 1900 || year > 2999 || month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2024-02-29 is valid (2024 divisible by 4, not by 100); 1900-02-29 is not
    // (divisible by 100 but not by 400); 2000-02-29 is valid (divisible by 400).
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int last = days[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= last;
}

} // namespace

std::optional<Key32> decode_key_hex(std::string_view text)
{
    if (text.size() != 64 || !all_hex(text))
        return std::nullopt;
    Key32 key{};
    // Two digits make one byte, high nibble first: "a0" becomes 0xa0.
    for (std::size_t i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
    return key;
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    // The length of the secret header is public (always 64 digits).
    if (a.size() != b.size())
        return false;
    // Returns before calling sodium_memcmp when there are no bytes to compare.
    if (a.empty())
        return true;
    // sodium_memcmp's running time depends only on the length, not on where the bytes differ.
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_hex32()
{
    Key32 bytes{};
    // The raw bytes are wiped once they exist as text, so only the returned string holds the
    // value.
    randombytes_buf(bytes.data(), bytes.size());
    auto text = to_hex(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

std::size_t code_points(std::string_view text)
{
    std::size_t count = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx): "žena" is 5 bytes but 4 code
    // points. Only valid UTF-8 gives a true character count.
    for (unsigned char c : text)
        count += (c & 0xc0) != 0x80;
    return count;
}

std::string_view cut_at_character(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that
    // would be cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

Result<Json> parse_body(std::string_view text, std::size_t max_bytes)
{
    if (text.size() > max_bytes)
        return make_error("Neplatná požiadavka: telo je príliš veľké.");
    if (!is_valid_utf8(text))
        return make_error("Neplatná požiadavka: telo nie je platné UTF-8.");
    if (text.find('\0') != std::string_view::npos)
        return make_error("Neplatná požiadavka: telo obsahuje znak NUL.");
    RETURN_IF_ERROR(check_depth(text));

    // One set of keys for each object that is still open, innermost last, so the same key in
    // sibling or nested objects is allowed.
    std::vector<std::unordered_set<std::string>> open_objects;
    bool repeated = false;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start)
            open_objects.emplace_back();
        else if (event == Json::parse_event_t::object_end && !open_objects.empty())
            open_objects.pop_back();
        else if (event == Json::parse_event_t::key && !open_objects.empty()
            && !open_objects.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        // Returning true keeps every parsed value; the callback only records keys.
        return true;
    };
    // With exceptions off, malformed JSON gives a discarded value instead of throwing.
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return make_error("Neplatná požiadavka: telo nie je JSON.");
    // Checked after parsing, because the parser keeps only one of the repeated keys.
    if (repeated)
        return make_error("Neplatná požiadavka: opakovaný kľúč.");
    return value;
}

Result<Handshake> parse_handshake(std::string_view line)
{
    if (line.size() > max_handshake_bytes)
        return make_error("handshake line too long");
    // A "\r" left over from a CRLF line end is dropped before parsing.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    auto parsed = parse_body(line);
    if (!parsed.ok())
        return make_error("handshake line is not a JSON object");
    // The hex texts are wiped right after decoding, whether decoding succeeds or not, so the key
    // and the secret do not remain in memory as hex.
    ASSIGN_OR_RETURN(auto texts, protocol::read_handshake_members(*parsed));
    Handshake handshake;
    auto database_key = decode_key_hex(texts.database_key);
    sodium_memzero(texts.database_key.data(), texts.database_key.size());
    if (!database_key)
        return make_error(fmt::format("handshake: {} is not 64 hexadecimal digits", protocol::database_key_member));
    auto shell_secret = decode_key_hex(texts.secret);
    sodium_memzero(texts.secret.data(), texts.secret.size());
    if (!shell_secret)
        return make_error(fmt::format("handshake: {} is not 64 hexadecimal digits", protocol::handshake_secret_member));
    handshake.database_key = *database_key;
    handshake.secret = *shell_secret;
    return handshake;
}

Result<std::uint16_t> parse_listen_url(std::string_view urls)
{
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!urls.starts_with(prefix))
        return make_error("ASPNETCORE_URLS must be http://127.0.0.1:<port>");
    auto digits = urls.substr(prefix.size());
    if (!digits.empty() && digits.back() == '/')
        digits.remove_suffix(1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole remainder must be digits that from_chars consumes: "5000x", an empty port or 70000
    // are refused.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > 65535
        || digits.front() == '+' || digits.front() == '-')
        return make_error("ASPNETCORE_URLS has no valid port");
    return static_cast<std::uint16_t>(value);
}

bool host_allowed(std::string_view host, std::uint16_t port)
{
    return host == fmt::format("127.0.0.1:{}", port);
}

bool nonce_valid(std::string_view nonce)
{
    return nonce.size() == 64 && all_hex(nonce);
}

namespace {

// Percent escapes decoded; a "%" without two hex digits after it stays as it is.
std::string percent_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "a%2Fb" becomes "a/b"; "%4" at the end, or "%zz", stays as it is. Decoded bytes are not
        // checked, so "%00" gives a NUL.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// Only the path is decoded; the query stays raw because its readers split it into pairs first.
// "/x%20y?a=1" gives path "/x y" and query "a=1"; with no "?" the query is empty.
std::optional<Target> split_target(std::string_view target)
{
    if (!target.starts_with('/'))
        return std::nullopt;
    auto mark = target.find('?');
    Target out;
    out.path = percent_decoded(target.substr(0, mark));
    if (mark != std::string_view::npos)
        out.query = std::string(target.substr(mark + 1));
    return out;
}

std::optional<std::string> hello_nonce(std::string_view query)
{
    std::vector<std::string> names;
    std::optional<std::string> nonce;
    while (!query.empty()) {
        auto end = query.find('&');
        auto pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        // Empty pairs, as in "a=1&&b=2", are skipped.
        if (pair.empty())
            continue;
        auto equals = pair.find('=');
        auto name = percent_decoded(pair.substr(0, equals));
        // Names are compared after decoding, so "nonce" and "%6Eonce" count as the same name. A
        // 17th distinct name is refused too, which bounds this linear search.
        if (std::find(names.begin(), names.end(), name) != names.end() || names.size() >= 16)
            return std::nullopt;
        names.push_back(name);
        if (name == protocol::hello_nonce_parameter)
            nonce = percent_decoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    }
    if (!nonce || !nonce_valid(*nonce))
        return std::nullopt;
    return nonce;
}

std::optional<std::string> canonical_uuid(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Offsets 8, 13, 18 and 23 are where the hyphens of 8-4-4-4-12 fall; every other position
        // must be a hex digit.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return std::nullopt;
            out += c;
            continue;
        }
        if (hex_digit_value(c) < 0)
            return std::nullopt;
        // Upper-case hex is lowered so that one UUID always compares equal to itself, for example
        // "ABCDEF12-..." becomes "abcdef12-...".
        out += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

Result<Identity> read_identity(const Json& body)
{
    if (!body.is_object())
        return make_error("Neplatná požiadavka: očakáva sa objekt.");
    Identity identity;
    struct Member {
        const char* key;
        std::string Identity::*field;
    };
    // Pointers to members let one loop fill all three fields; the members are read in this order,
    // and the first bad one is the error reported.
    static constexpr Member members[] = {
        {protocol::company_id_member, &Identity::company_id},
        {protocol::device_id_member, &Identity::device_id},
        {protocol::user_id_member, &Identity::user_id},
    };
    for (const auto& member : members) {
        auto it = body.find(member.key);
        if (it == body.end() || !it->is_string())
            return invalid_field(member.key);
        auto uuid = canonical_uuid(it->get_ref<const std::string&>());
        if (!uuid)
            return invalid_field(member.key);
        identity.*member.field = *uuid;
    }
    return identity;
}

Result<std::string> read_cloud_token(const Json& body)
{
    if (!body.is_object())
        return make_error("Neplatná požiadavka: očakáva sa objekt.");
    // Access tokens go into an Authorization header: visible ASCII only.
    ASSIGN_OR_RETURN(auto token, text_member(body, protocol::cloud_token_member, 1, 16384));
    // text_member has already refused control characters; this also refuses space, DEL and every
    // non-ASCII byte.
    for (unsigned char c : token) {
        if (c <= 0x20 || c >= 0x7f)
            return invalid_field(protocol::cloud_token_member);
    }
    return token;
}

Result<std::uint64_t> read_seq(const Json& body)
{
    if (!body.is_object())
        return make_error("Neplatná požiadavka: očakáva sa objekt.");
    auto it = body.find(protocol::seq_member);
    // The JSON reader stores non-negative integers as unsigned, so 7 is accepted, while -1 and 7.0
    // are refused.
    if (it == body.end() || !it->is_number_unsigned())
        return invalid_field(protocol::seq_member);
    return it->get<std::uint64_t>();
}

std::string_view document_kind_name(DocumentKind kind)
{
    switch (kind) {
    case DocumentKind::Invoice: return "invoice";
    case DocumentKind::Receipt: return "receipt";
    case DocumentKind::Expense: return "expense";
    }
    // Reached only for a value outside the three named kinds.
    return "invoice";
}

std::string_view document_kind_label(DocumentKind kind)
{
    switch (kind) {
    case DocumentKind::Invoice: return "Faktúra";
    case DocumentKind::Receipt: return "Príjmový doklad";
    case DocumentKind::Expense: return "Výdavkový doklad";
    }
    return "Doklad";
}

std::optional<DocumentKind> document_kind_from(std::string_view name)
{
    // The reverse of document_kind_name: "receipt" gives Receipt, and any other text, including
    // "Receipt", gives none.
    for (auto kind : {DocumentKind::Invoice, DocumentKind::Receipt, DocumentKind::Expense}) {
        if (document_kind_name(kind) == name)
            return kind;
    }
    return std::nullopt;
}

Result<DocumentInput> read_document(const Json& body)
{
    if (!body.is_object())
        return make_error("Neplatná požiadavka: očakáva sa objekt.");
    DocumentInput document;
    ASSIGN_OR_RETURN(auto kind_text, text_member(body, "kind", 1, 32));
    auto kind = document_kind_from(kind_text);
    if (!kind)
        return invalid_field("kind");
    document.kind = *kind;
    ASSIGN_OR_RETURN(document.number, text_member(body, "number", 1, 64));
    // text_member checks only that there are ten characters; valid_date checks that they form a
    // real calendar date.
    ASSIGN_OR_RETURN(document.issue_date, text_member(body, "issueDate", 10, 10));
    if (!valid_date(document.issue_date))
        return invalid_field("issueDate");
    ASSIGN_OR_RETURN(document.partner, text_member(body, "partner", 1, 200));
    auto total = body.find("totalCents");
    if (total == body.end() || !total->is_number_integer())
        return invalid_field("totalCents");
    // 10^14 cents, so totals run from -10^14 to +10^14 inclusive.
    constexpr std::int64_t limit = 1'000'000'000'000'00; // a trillion in whole units
    auto cents = total->get<std::int64_t>();
    // A large unsigned value is judged by its own value, because its int64 conversion above could
    // have wrapped into range.
    if (total->is_number_unsigned() && total->get<std::uint64_t>() > static_cast<std::uint64_t>(limit))
        return invalid_field("totalCents");
    if (cents > limit || cents < -limit)
        return invalid_field("totalCents");
    document.total_cents = cents;
    ASSIGN_OR_RETURN(document.currency, text_member(body, "currency", 3, 3));
    for (char c : document.currency) {
        if (c < 'A' || c > 'Z')
            return invalid_field("currency");
    }
    // An absent or null note leaves the note empty; a present note may be empty and at most 2000
    // characters.
    if (body.contains("note") && !body["note"].is_null()) {
        ASSIGN_OR_RETURN(document.note, text_member(body, "note", 0, 2000));
    }
    return document;
}

namespace {

Error invalid_query()
{
    return make_error("Neplatná požiadavka: nesprávne parametre zoznamu.");
}

// A decimal number without sign or leading zero, at most `max_digits` long:
// one text for each value, so a cursor reads back as it was written.
std::optional<std::uint64_t> decimal(std::string_view text, std::size_t max_digits)
{
    // "0" itself is allowed, but "007" is refused, so each number has exactly one text form.
    if (text.size() > 1 && text[0] == '0')
        return std::nullopt;
    return ascii_decimal(text, max_digits);
}

} // namespace

Result<ListQuery> parse_list_query(std::string_view query)
{
    if (query.size() > max_query_bytes)
        return invalid_query();
    ListQuery out;
    bool seen_limit = false;
    while (!query.empty()) {
        auto end = query.find('&');
        auto member = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (member.empty())
            continue;
        auto equals = member.find('=');
        // A member without "=" is refused, unlike in hello_nonce.
        if (equals == std::string_view::npos)
            return invalid_query();
        auto name = member.substr(0, equals);
        auto value = member.substr(equals + 1);
        // A second "limit" or "after" fails its own guard and falls into the last branch, so
        // repeats are refused.
        if (name == "limit" && !seen_limit) {
            auto limit = decimal(value, 3);
            // At most three digits, then checked against 1..max_page_size: "500" passes, "0" and
            // "501" do not.
            if (!limit || *limit < 1 || *limit > max_page_size)
                return invalid_query();
            out.limit = static_cast<std::size_t>(*limit);
            seen_limit = true;
        } else if (name == "after" && !out.after) {
            // Cursors are made of letters, digits and "-" only, so they need
            // no decoding; anything else was not made by us.
            if (value.empty())
                return invalid_query();
            for (char c : value) {
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                    return invalid_query();
            }
            out.after = std::string(value);
        } else {
            return invalid_query();
        }
    }
    return out;
}

std::string document_cursor_text(const DocumentCursor& cursor)
{
    // For issue date "2024-01-05", number "A1" and row 7 the plain text is "2024-01-05\nA1\n7", 15
    // bytes, which becomes 30 hex digits that the "after" check in parse_list_query accepts.
    auto plain = cursor.issue_date + '\n' + cursor.number + '\n' + std::to_string(cursor.row);
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

Result<DocumentCursor> read_document_cursor(std::string_view text)
{
    // Ten bytes of date, at most 64 characters of number, a row number and
    // two separators, each byte as two digits.
    if (text.size() % 2 != 0 || text.size() > 2 * (10 + 64 * 4 + 19 + 2) || !all_hex(text))
        return invalid_query();
    std::string plain;
    for (std::size_t i = 0; i < text.size(); i += 2)
        plain += static_cast<char>(hex_digit_value(text[i]) << 4 | hex_digit_value(text[i + 1]));
    auto first = plain.find('\n');
    // Both newlines must be present; a newline inside the number is refused by the
    // control-character check below, so these two are always the separators.
    auto second = first == std::string::npos ? std::string::npos : plain.find('\n', first + 1);
    if (second == std::string::npos)
        return invalid_query();
    DocumentCursor cursor;
    cursor.issue_date = plain.substr(0, first);
    cursor.number = plain.substr(first + 1, second - first - 1);
    // The row may have at most 18 digits and no leading zero, so it always fits in int64 for the
    // cast below.
    auto row = decimal(std::string_view(plain).substr(second + 1), 18);
    if (!valid_date(cursor.issue_date) || !row || cursor.number.empty() || !is_valid_utf8(cursor.number)
        || code_points(cursor.number) > 64)
        return invalid_query();
    for (unsigned char c : cursor.number) {
        if (c < 0x20 || c == 0x7f)
            return invalid_query();
    }
    cursor.row = static_cast<std::int64_t>(*row);
    return cursor;
}

Result<std::uint64_t> read_outbox_cursor(std::string_view text)
{
    auto seq = decimal(text, 18);
    if (!seq)
        return invalid_query();
    return *seq;
}

Result<OutboxRequest> parse_outbox_request(std::string_view line)
{
    if (line.size() > 65536)
        return make_error("outbox request too long");
    // Any run of trailing "\n" and "\r" is removed, not just one.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    auto parsed = parse_body(line);
    if (!parsed.ok() || !parsed->is_object())
        return make_error("outbox request is not a JSON object");
    const Json& body = *parsed;
    OutboxRequest request;
    // The identity members follow the same rules as in the "open" body.
    ASSIGN_OR_RETURN(auto identity, read_identity(body));
    request.company_id = identity.company_id;
    request.device_id = identity.device_id;
    request.user_id = identity.user_id;

    auto key = body.find(protocol::database_key_member);
    if (key == body.end() || !key->is_string())
        return make_error("outbox request: databaseKey missing");
    auto database_key = decode_key_hex(key->get_ref<const std::string&>());
    if (!database_key)
        return make_error("outbox request: databaseKey is not 64 hexadecimal digits");
    request.database_key = *database_key;

    auto path = body.find(protocol::database_path_member);
    if (path == body.end() || !path->is_string() || path->get_ref<const std::string&>().empty()
        || path->get_ref<const std::string&>().size() > 4096)
        return make_error("outbox request: databasePath missing");
    request.database_path = path->get<std::string>();

    auto destination = body.find(protocol::destination_member);
    // The destination must be present, either as an absolute path or as null.
    if (destination == body.end())
        return make_error("outbox request: destination missing");
    if (destination->is_string()) {
        const auto& text = destination->get_ref<const std::string&>();
        if (text.empty() || text.front() != '/' || text.size() > 4096)
            return make_error("outbox request: destination is not an absolute path");
        request.destination = text;
    } else if (!destination->is_null()) {
        return make_error("outbox request: destination is neither a path nor null");
    }

    auto password = body.find(protocol::export_password_member);
    if (password != body.end() && password->is_string()) {
        const auto& text = password->get_ref<const std::string&>();
        if (text.empty() || text.size() > 1024)
            return make_error("outbox request: exportPassword has a wrong length");
        request.export_password = text;
    } else if (password != body.end() && !password->is_null()) {
        return make_error("outbox request: exportPassword is neither a text nor null");
    }
    // An export destination without a password is refused; a password without a destination is
    // allowed.
    if (request.destination && !request.export_password)
        return make_error("outbox request: an export needs a password");
    for (const auto& text : {request.database_path, request.destination.value_or("")}) {
        if (text.find('\0') != std::string::npos)
            return make_error("outbox request: a path holds a NUL byte");
    }
    return request;
}

} // namespace tovek::replica
