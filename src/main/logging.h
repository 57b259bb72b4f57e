#pragma once

#include "common/result.h"
#include "common/posix_io.h"

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace tovek::shell {

// The largest the log file may grow; only one file ever exists.
inline constexpr std::uint64_t log_file_limit = 40'000;

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" and a newline, in UTC, the
// level word in upper case ("ERROR", "WARN", "INFO"); the target travels as
// the record's logger name.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Writes each record whole to one file that never grows past `limit` bytes:
// a file already at the limit is deleted when the sink opens it, and before a
// record that would take a non-empty file past the limit the file is deleted
// and started anew. Nothing is archived.
class SizeLimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static Result<std::shared_ptr<SizeLimitedFileSink>> open(std::filesystem::path path, std::uint64_t limit = log_file_limit);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override { }

private:
    SizeLimitedFileSink(std::filesystem::path path, std::uint64_t limit, UniqueFd fd, std::uint64_t size);
    void start_new_file();

    std::filesystem::path m_path;
    std::uint64_t m_limit;
    UniqueFd m_fd;
    std::uint64_t m_size;
};

// Sends the shell's log (information and above) to standard output and to
// "<product_name>.log" in `log_dir`, which is created with its parents.
// Without a usable folder the log goes to standard output only. Call before
// logging starts; replaces any earlier configuration.
void configure_logging(const std::optional<std::filesystem::path>& log_dir, std::string_view product_name);

} // namespace tovek::shell
