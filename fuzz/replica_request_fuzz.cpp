// What tovek-replica reads from the shell and its pages: the first byte picks
// the reader, the rest is its input. No crash, no hang, no unbounded work.
#include "protocol.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek::replica;
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 7) {
    case 0:
        (void)parse_handshake(text);
        break;
    case 1:
        (void)parse_outbox_request(text);
        break;
    case 2:
        (void)parse_listen_url(text);
        (void)host_allowed(text, 47800);
        (void)nonce_valid(text);
        (void)canonical_uuid(text);
        break;
    case 3: {
        // A list request's query and its cursors; a cursor read back must
        // give the same text.
        auto query = parse_list_query(text);
        if (query.ok() && query->after) {
            auto cursor = read_document_cursor(*query->after);
            if (cursor.ok()) {
                auto again = read_document_cursor(document_cursor_text(*cursor));
                if (!again.ok() || again->issue_date != cursor->issue_date || again->number != cursor->number
                    || again->row != cursor->row)
                    __builtin_trap();
            }
            (void)read_outbox_cursor(*query->after);
        }
        (void)read_document_cursor(text);
        (void)code_points(text);
        (void)cut_at_character(text, 500);
        break;
    }
    default: {
        auto body = parse_body(text);
        if (!body.ok())
            break;
        (void)read_identity(*body);
        (void)read_cloud_token(*body);
        (void)read_seq(*body);
        (void)read_document(*body);
        (void)body->dump();
        break;
    }
    }
    return 0;
}
