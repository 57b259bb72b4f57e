/*
 * Checks and buffers one line of sidecar output at a time. push runs a streaming UTF-8 check on
 * every byte and keeps the byte only while the line fits in m_max_line. take_line reports the
 * verdict, parses the kept text for a port and resets all per-line state; the header's feed calls
 * push for each non-line-feed byte and take_line at each line feed.
 */
#include "replica/port_reader.h"

#include "protocol/lines.h"

namespace tovek::replica {

void PortAnnouncementReader::push(unsigned char byte)
{
    // Counted even after overflow, so finish still sees a trailing line whose bytes were dropped.
    ++m_line_bytes;
    if (m_utf8_ok) {
        if (m_utf8_pending > 0) {
            // After the first continuation byte the window widens back to 0x80–0xbf; E0 A0 80
            // passes, while E0 80 80 fails on 0x80 < 0xa0.
            if (byte < m_utf8_low || byte > m_utf8_high) {
                m_utf8_ok = false;
            } else {
                --m_utf8_pending;
                m_utf8_low = 0x80;
                m_utf8_high = 0xbf;
            }
        } else if (byte >= 0x80) {
            // Lead bytes and the ranges their first continuation byte may take,
            // which rule out overlong forms, surrogates and values past U+10FFFF.
            if (byte >= 0xc2 && byte <= 0xdf) {
                m_utf8_pending = 1;
            } else if (byte >= 0xe0 && byte <= 0xef) {
                m_utf8_pending = 2;
                if (byte == 0xe0)
                    m_utf8_low = 0xa0;
                else if (byte == 0xed)
                    m_utf8_high = 0x9f;
            } else if (byte >= 0xf0 && byte <= 0xf4) {
                m_utf8_pending = 3;
                if (byte == 0xf0)
                    m_utf8_low = 0x90;
                else if (byte == 0xf4)
                    m_utf8_high = 0x8f;
            } else {
                // Bytes 0x80–0xc1 and 0xf5–0xff start nothing; once false, the rest of the line
                // goes unchecked.
                m_utf8_ok = false;
            }
        }
    }
    if (m_overflow)
        return;
    // With m_max_line 4, the fifth byte sets overflow and frees the buffer, and later bytes return
    // above.
    if (m_line.size() >= m_max_line) {
        m_overflow = true;
        m_line.clear();
        m_line.shrink_to_fit();
        return;
    }
    m_line.push_back(static_cast<char>(byte));
}

PortAnnouncementReader::LineOutcome PortAnnouncementReader::take_line()
{
    LineOutcome outcome;
    // A line ending inside a sequence, with bytes still pending, is invalid.
    outcome.valid_utf8 = m_utf8_ok && m_utf8_pending == 0;
    if (outcome.valid_utf8 && !m_overflow) {
        std::string_view line = m_line;
        // Drops one carriage return so CRLF lines parse.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        outcome.port = protocol::parse_port_announcement(line);
    }
    m_line.clear();
    m_line_bytes = 0;
    m_overflow = false;
    m_utf8_ok = true;
    m_utf8_pending = 0;
    m_utf8_low = 0x80;
    m_utf8_high = 0xbf;
    return outcome;
}

} // namespace tovek::replica
