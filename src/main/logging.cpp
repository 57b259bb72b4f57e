/*
 * Sets up the shell's log. Records given to log::configure become spdlog messages and go to a
 * standard-output sink and, when a folder is given, to a SizeLimitedFileSink. Both sinks use
 * make_line_formatter and the information level. The file sink tracks the file's size itself: when
 * a record would push a non-empty file past its limit, it deletes the file and starts an empty
 * one, so the single file holds only recent lines.
 */
#include "main/logging.h"

#include "common/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovek::shell {
namespace {

class UpperCaseLevel final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        std::string_view word = level_word(msg.level);
        dest.append(word.data(), word.data() + word.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperCaseLevel>(); }

private:
    static std::string_view level_word(spdlog::level::level_enum level)
    {
        switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::err: return "ERROR";
        // critical prints as ERROR too, and every other level, off included, prints OFF.
        case spdlog::level::critical: return "ERROR";
        default: return "OFF";
        }
    }
};

spdlog::level::level_enum to_spdlog(log::Level level)
{
    switch (level) {
    case log::Level::Debug: return spdlog::level::debug;
    case log::Level::Info: return spdlog::level::info;
    case log::Level::Warn: return spdlog::level::warn;
    case log::Level::Error: return spdlog::level::err;
    }
    // Reached only for a value outside the four enumerators; such records log at info.
    return spdlog::level::info;
}

UniqueFd open_log_file(const std::filesystem::path& path, int extra_flags)
{
    // O_APPEND puts each write at the file's current end; the process umask narrows the 0666 mode
    // further.
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extra_flags, 0666));
}

} // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter()
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // '*' is bound to UpperCaseLevel, so %* prints the level word; %n is the logger name, which
    // configure_logging fills with the record's target.
    formatter->add_flag<UpperCaseLevel>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%*][%n] %v");
    return formatter;
}

Result<std::shared_ptr<SizeLimitedFileSink>> SizeLimitedFileSink::open(std::filesystem::path path, std::uint64_t limit)
{
    struct stat info {};
    // Example with the default limit: a 40,000-byte file is deleted before opening, while a
    // 39,000-byte one is reopened for appending.
    if (::stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= limit)
        ::unlink(path.c_str());

    UniqueFd fd = open_log_file(path, 0);
    if (!fd)
        return make_error(system_error_text(errno));
    // fstat measures the file actually opened, after any deletion, so m_size starts from its real
    // size.
    if (::fstat(fd.get(), &info) != 0)
        return make_error(system_error_text(errno));
    auto size = static_cast<std::uint64_t>(info.st_size);
    return std::shared_ptr<SizeLimitedFileSink>(new SizeLimitedFileSink(std::move(path), limit, std::move(fd), size));
}

SizeLimitedFileSink::SizeLimitedFileSink(std::filesystem::path path, std::uint64_t limit, UniqueFd fd, std::uint64_t size)
    : m_path(std::move(path))
    , m_limit(limit)
    , m_fd(std::move(fd))
    , m_size(size)
{
}

void SizeLimitedFileSink::start_new_file()
{
    m_fd.reset();
    ::unlink(m_path.c_str());
    m_fd = open_log_file(m_path, O_TRUNC);
    m_size = 0;
}

void SizeLimitedFileSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t line;
    // The line is formatted first so its size is known. With m_size at 39,990 and a 20-byte line,
    // the file restarts; an empty file takes any one line whole, however long.
    formatter_->format(msg, line);
    // A file that could not be started anew is tried again with each line,
    // so a log folder that comes back gets the log again.
    if (!m_fd || (m_size > 0 && m_size + line.size() > m_limit))
        start_new_file();
    if (!m_fd)
        return; // standard output still has the line

    // A failed write leaves m_size unchanged and drops the line from the file only.
    if (write_all(m_fd.get(), std::string_view(line.data(), line.size())).ok())
        m_size += line.size();
}

void configure_logging(const std::optional<std::filesystem::path>& log_dir, std::string_view product_name)
{
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());

    if (log_dir) {
        std::error_code ec;
        // The error is ignored here: a folder that could not be made shows up as the open failure
        // below, reported on standard error.
        std::filesystem::create_directories(*log_dir, ec);
        auto file = *log_dir / (std::string(product_name) + ".log");
        auto sink = SizeLimitedFileSink::open(file);
        if (sink)
            sinks.push_back(std::move(*sink));
        else
            std::fprintf(stderr, "could not open the log file %s: %s\n", file.c_str(), sink.error().c_str());
    }
    for (auto& sink : sinks) {
        sink->set_formatter(make_line_formatter());
        sink->set_level(spdlog::level::info);
    }

    // The closure owns the sinks. Each record becomes a spdlog message, with its target as the
    // logger name, and goes to every sink, each filtering by its own level.
    log::configure({[sinks = std::move(sinks)](const log::Record& record) {
        spdlog::details::log_msg msg(record.target, to_spdlog(record.level), record.message);
        for (auto& sink : sinks)
            sink->log(msg);
    }},
        log::Level::Info);
}

} // namespace tovek::shell
