#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reading the sidecar's standard output for its port announcement (one line
// of it, read by protocol::parse_port_announcement).
namespace tovek::replica {

// Splits the output into lines and reads them. Before the port is found a line
// that is not valid UTF-8 ends the reading, as the start expects; after it such
// lines are skipped, so the sidecar's later writes always find a reader.
// Lines longer than `max_line` bytes are never announcements and are skipped
// without being kept in memory.
class PortAnnouncementReader {
public:
    static constexpr std::size_t default_max_line = 64 * 1024;

    explicit PortAnnouncementReader(std::size_t max_line = default_max_line) : m_max_line(max_line) {}

    enum class Verdict { Continue, Stop };

    // Feeds output bytes. `announced` receives each accepted port (the first
    // and any later one; the caller keeps only the first).
    template<typename OnPort>
    Verdict feed(std::string_view bytes, OnPort&& announced)
    {
        for (char c : bytes) {
            if (c == '\n') {
                if (end_line(announced) == Verdict::Stop)
                    return Verdict::Stop;
                continue;
            }
            push(static_cast<unsigned char>(c));
        }
        return Verdict::Continue;
    }

    // The output ended: a last line without a line feed still counts.
    template<typename OnPort>
    void finish(OnPort&& announced)
    {
        if (m_line_bytes > 0)
            end_line(announced);
    }

    bool port_found() const { return m_port_found; }

private:
    template<typename OnPort>
    Verdict end_line(OnPort& announced)
    {
        auto port = take_line();
        if (!port.valid_utf8) {
            if (!m_port_found)
                return Verdict::Stop;
            return Verdict::Continue;
        }
        if (port.port) {
            m_port_found = true;
            announced(*port.port);
        }
        return Verdict::Continue;
    }

    struct LineOutcome {
        bool valid_utf8 = true;
        std::optional<std::uint16_t> port;
    };

    void push(unsigned char byte);
    LineOutcome take_line();

    std::size_t m_max_line;
    std::string m_line;
    std::size_t m_line_bytes = 0;
    bool m_overflow = false;
    bool m_port_found = false;
    // Streaming UTF-8 check of the current line.
    bool m_utf8_ok = true;
    int m_utf8_pending = 0;
    unsigned char m_utf8_low = 0x80;
    unsigned char m_utf8_high = 0xbf;
};

} // namespace tovek::replica
