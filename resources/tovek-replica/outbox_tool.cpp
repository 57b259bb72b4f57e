#include "outbox_tool.h"

#include "database_files.h"
#include "protocol/lines.h"
#include "protocol/wire.h"
#include "store.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace tovek::replica {
namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "tovek-replica: %s\n", what);
    return 1;
}

Result<std::string> read_request()
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return make_error("cannot read the request");
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 65536)
            return make_error("request too long");
        if (text.find('\n') != std::string::npos)
            break;
    }
    auto end = text.find('\n');
    if (end == std::string::npos && text.empty())
        return make_error("no request");
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

// Removes the temporary export unless it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : m_path(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
            ::unlink((m_path.string() + "-journal").c_str());
        }
    }
    const std::filesystem::path& path() const { return m_path; }
    void keep() { m_path.clear(); }

private:
    std::filesystem::path m_path;
};

bool sync_path(const std::filesystem::path& path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Writes the export next to the destination and renames it into place
// without ever replacing a file that appeared meanwhile.
Result<void> export_to(Store& store, const std::filesystem::path& destination, const std::string& password, std::uint64_t expected)
{
    auto folder = destination.parent_path();
    auto temporary_name = "." + destination.filename().string() + ".tmp-" + random_hex32().substr(0, 16);
    // The database is opened without the right to create files, so the
    // temporary file is made here: new, owner-only, never through a link.
    auto temporary_path = folder / temporary_name;
    int fd = ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return make_error("cannot create the export beside its destination");
    ::close(fd);
    TemporaryFile temporary(temporary_path);
    ASSIGN_OR_RETURN(auto written, store.export_outbox(temporary.path(), password));
    if (written != expected)
        return make_error("the export holds another number of operations");
    if (!sync_path(temporary.path(), O_RDONLY))
        return make_error("cannot flush the export");
    if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
        return make_error("cannot move the export into place");
    temporary.keep();
    sync_path(folder, O_RDONLY | O_DIRECTORY);
    return {};
}

} // namespace

int run_outbox_tool(bool export_mode)
{
    auto text = read_request();
    if (!text.ok())
        return fail(text.error().c_str());
    auto request = parse_outbox_request(*text);
    sodium_memzero(text->data(), text->size());
    if (!request.ok())
        return fail(request.error().c_str());
    if (export_mode != request->destination.has_value())
        return fail(export_mode ? "an export needs a destination" : "an inspection takes no destination");

    if (request->destination) {
        struct stat status {};
        if (::lstat(request->destination->c_str(), &status) == 0)
            return fail("the destination exists");
    }

    // Held until the tool ends, after the store has closed: a sidecar that
    // still runs on the database must not change the outbox under the count.
    auto lock = DatabaseLock::take(request->database_path, database_lock_wait);
    if (!lock.ok()) {
        sodium_memzero(request->database_key.data(), request->database_key.size());
        fail(lock.error().text.c_str());
        return lock.error().kind == LockErrorKind::InUse ? protocol::database_in_use_exit_code : 1;
    }
    auto store = Store::open(request->database_path, request->database_key, StoreMode::Existing);
    sodium_memzero(request->database_key.data(), request->database_key.size());
    if (!store.ok())
        return fail(store.error().c_str());
    auto identity = (*store)->identity();
    if (!identity.ok())
        return fail(identity.error().c_str());
    Identity asked{request->user_id, request->device_id, request->company_id};
    if (*identity && **identity != asked)
        return fail("the database belongs to another company, user or device");
    auto count = (*store)->pending_count();
    if (!count.ok())
        return fail(count.error().c_str());

    // Nothing to recover means nothing to write: a file that holds no
    // operation would only be one more secret to keep.
    if (request->destination && *count > 0) {
        auto exported = export_to(**store, *request->destination, *request->export_password, *count);
        if (!exported.ok())
            return fail(exported.error().c_str());
    }
    std::fputs(protocol::outbox_result_line(*count).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace tovek::replica
