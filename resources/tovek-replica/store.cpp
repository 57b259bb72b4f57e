/*
 * Keeps one company's accounting documents, and an outbox of operations waiting to be sent, in an
 * encrypted SQLite database, together with the synchronisation state and at most one open
 * conflict. Store::open first creates or checks the file through its own short-lived connection,
 * then opens the store's connection, applies the key and publishes a status snapshot. Every public
 * method that reads or writes the database holds m_mutex. Each write runs in one immediate
 * transaction and, after it commits, patches the cached snapshot under m_snapshot_mutex, or reads
 * the snapshot again whole if patching fails. Recording a document adds an outbox operation and a
 * pending document row that share the operation's seq; apply_push, discard and
 * replace_cloud_documents later settle, drop or keep those rows, and finish_sync sets m_returning,
 * which refuses recording and pausing until reopen clears it.
 */
#include "store.h"

#include "common/posix_io.h"
#include "protocol/start_trace.h"
#include "database_files.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovek::replica {
namespace {

constexpr int schema_version = 1;
// Returned by writable(), so every write on a ReadOnly store fails with this text before taking
// m_mutex.
constexpr const char* read_only_text = "Lokálne účtovníctvo je otvorené len na čítanie.";
// Returned by record_document while m_returning is set.
constexpr const char* returning_record_text = "Firma sa práve vracia do režimu online. Doklad sa nezapísal; zapíšte ho v hlavnom okne.";
// Returned by pause_sync while m_returning is set.
constexpr const char* returning_pause_text = "Firma sa práve vracia do režimu online; synchronizáciu už nemožno pozastaviť.";

// Run inside a transaction by create_database, and in memory by expected_schema, whose
// sqlite_master rows check_schema compares text for text with an existing file: any edit here
// makes older files fail the check. The CHECK (id = 1) keys keep company, sync_state and conflict
// to one row each, and the sync_state row is made here so it exists from creation. AUTOINCREMENT
// keeps a deleted outbox seq from being given to a later operation, so documents.seq and
// conflict.seq name one operation.
constexpr const char* schema_sql = R"sql(
CREATE TABLE company (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    user_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    company_id TEXT NOT NULL,
    name TEXT
);
CREATE TABLE sync_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    prepared INTEGER NOT NULL DEFAULT 0,
    sync_enabled INTEGER NOT NULL DEFAULT 1,
    last_error TEXT,
    last_sync_at TEXT
);
INSERT INTO sync_state (id) VALUES (1);
CREATE TABLE documents (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    number TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    partner TEXT NOT NULL,
    total_cents INTEGER NOT NULL,
    currency TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    pending INTEGER NOT NULL DEFAULT 0,
    seq INTEGER
);
CREATE INDEX documents_by_date ON documents (issue_date DESC, number DESC);
CREATE INDEX documents_by_number ON documents (kind, number);
CREATE INDEX documents_by_seq ON documents (seq);
CREATE TABLE outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    operation_id TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE conflict (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    seq INTEGER NOT NULL,
    operation_id TEXT NOT NULL,
    reason TEXT NOT NULL,
    at TEXT NOT NULL
);
PRAGMA user_version = 1;
)sql";

// Reads the connection's latest message, so it must be called right after the failing call, before
// another call on db replaces it.
std::string db_error(sqlite3* db, std::string_view what)
{
    return fmt::format("database {} failed: {}", what, sqlite3_errmsg(db));
}

// Wraps one prepared statement. One it prepares itself is finalised on destruction; one borrowed
// from Store::kept_statement is only reset and cleared. A failed prepare is kept in m_status, and
// step() then returns that code instead of stepping.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : m_db(db)
    {
        // The length is passed and SQLite needs the text only during this call, so a temporary
        // string made by fmt::format may be passed.
        m_status = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
    }
    // A statement the store keeps prepared: reset and cleared, not
    // finalised, when done, so it holds no read open between uses.
    Statement(sqlite3* db, sqlite3_stmt* kept) : m_db(db), m_stmt(kept), m_status(kept ? SQLITE_OK : SQLITE_ERROR), m_kept(true) {}
    ~Statement()
    {
        // sqlite3_finalize on a null statement does nothing, so a failed prepare needs no separate
        // case.
        if (!m_kept) {
            sqlite3_finalize(m_stmt);
        } else if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_status == SQLITE_OK; }
    Statement& bind(int index, std::string_view text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text now, so the view may point into a temporary
        // that is gone before step() runs.
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, std::int64_t value)
    {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    Statement& bind_null(int index)
    {
        sqlite3_bind_null(m_stmt, index);
        return *this;
    }
    Statement& bind_optional(int index, const std::optional<std::string>& text)
    {
        // An empty optional stores SQL NULL, not an empty string; set_last_error clears the error
        // this way.
        return text ? bind(index, std::string_view(*text)) : bind_null(index);
    }
    // Ready for the next use with new bindings.
    void reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return ok() ? sqlite3_step(m_stmt) : m_status; }
    // Treats SQLITE_ROW as success too, so a statement that yields rows is only run to its first
    // row; it is used for writes and ATTACH.
    Result<void> run(std::string_view what)
    {
        int status = step();
        if (status != SQLITE_DONE && status != SQLITE_ROW)
            return make_error(db_error(m_db, what));
        return {};
    }
    // A NULL column reads as an empty string; the byte count keeps any embedded zero bytes.
    std::string text(int column) const
    {
        auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }
    std::optional<std::string> optional_text(int column) const
    {
        // Tells NULL apart from empty text, which text() cannot.
        if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL)
            return std::nullopt;
        return text(column);
    }
    // A NULL column reads as 0.
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    bool is_null(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    // The prepare result; SQLITE_ERROR for a kept statement that was never prepared.
    int m_status;
    bool m_kept = false;
};

// sqlite3_exec runs every statement in sql in turn and stops at the first failure; statements
// before it keep their effect unless a transaction surrounds them.
Result<void> exec(sqlite3* db, const char* sql, std::string_view what)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return make_error(db_error(db, what));
    return {};
}

// One write transaction; rolled back unless committed.
class Transaction {
public:
    // IMMEDIATE takes the write lock at once, so a busy database fails here, in begun(), rather
    // than part-way through the writes.
    explicit Transaction(sqlite3* db) : m_db(db)
    {
        m_open = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Nothing is rolled back after a successful commit or a failed begin, since m_open is false
    // then.
    ~Transaction()
    {
        if (m_open)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Result<void> begun() const
    {
        if (!m_open)
            return make_error(db_error(m_db, "begin"));
        return {};
    }
    // A failed COMMIT leaves m_open true, so the destructor still rolls the changes back.
    Result<void> commit()
    {
        if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return make_error(db_error(m_db, "commit"));
        m_open = false;
        return {};
    }

private:
    sqlite3* m_db;
    bool m_open;
};

// A random version-4 UUID: byte 6 gets the version nibble 4 and byte 8 the variant bits 10, then
// the 32 hex digits are grouped 8-4-4-4-12.
std::string new_uuid()
{
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    auto hex = to_hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

// SQLCipher takes a raw key as the blob literal x'<hex>' inside PRAGMA key.
Result<void> apply_key(sqlite3* db, const Key32& key, const char* pragma)
{
    // The statement text holds the key in hex, so it is zeroed right after the call, whether or
    // not the call succeeded.
    std::string sql = fmt::format("PRAGMA {} = \"x'{}'\";", pragma, to_hex(key));
    int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sodium_memzero(sql.data(), sql.size());
    if (status != SQLITE_OK)
        return make_error(db_error(db, "key"));
    return {};
}

// Reads columns in document_columns order; a kind text document_kind_from does not know reads as
// Invoice, and a NULL seq leaves seq empty.
Document read_document_row(const Statement& row)
{
    Document document;
    document.id = row.text(0);
    document.kind = document_kind_from(row.text(1)).value_or(DocumentKind::Invoice);
    document.number = row.text(2);
    document.issue_date = row.text(3);
    document.partner = row.text(4);
    document.total_cents = row.integer(5);
    document.currency = row.text(6);
    document.note = row.text(7);
    document.pending = row.integer(8) != 0;
    if (!row.is_null(9))
        document.seq = static_cast<std::uint64_t>(row.integer(9));
    return document;
}

// read_document_row reads these by position, so the order must stay; documents() appends rowid as
// column 10.
constexpr const char* document_columns = "id, kind, number, issue_date, partner, total_cents, currency, note, pending, seq";

// The open conflict, with the document its operation records while that
// document still waits to be sent.
Result<std::optional<Conflict>> read_conflict(sqlite3* db)
{
    // The LEFT JOIN keeps the conflict row when no pending document has its seq, for example after
    // that document was settled; kind and number then read as NULL and stay empty.
    Statement row(db, "SELECT c.seq, c.operation_id, c.reason, c.at, d.kind, d.number FROM conflict c "
                      "LEFT JOIN documents d ON d.seq = c.seq AND d.pending = 1 WHERE c.id = 1");
    // CHECK (id = 1) allows at most one conflict row, so one step gives the whole answer.
    int status = row.step();
    if (status == SQLITE_DONE)
        return std::optional<Conflict>();
    if (status != SQLITE_ROW)
        return make_error(db_error(db, "read conflict"));
    Conflict conflict{static_cast<std::uint64_t>(row.integer(0)), row.text(1), row.text(2), row.text(3), {}, {}};
    if (auto kind = row.optional_text(4))
        conflict.document_kind = document_kind_from(*kind);
    conflict.document_number = row.optional_text(5);
    return std::optional<Conflict>(std::move(conflict));
}

// The fields sent in an outbox operation; pending and seq are local and document_to_json adds
// them.
Json document_payload(const Document& document)
{
    return {
        {"id", document.id},
        {"kind", document_kind_name(document.kind)},
        {"number", document.number},
        {"issueDate", document.issue_date},
        {"partner", document.partner},
        {"totalCents", document.total_cents},
        {"currency", document.currency},
        {"note", document.note},
    };
}

// OR REPLACE swaps a whole row with the same id, the table's only unique key, so a document
// already present is overwritten.
constexpr const char* insert_document_sql =
    "INSERT OR REPLACE INTO documents (id, kind, number, issue_date, partner, total_cents, currency, note, pending, seq) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Runs `insert` (made from insert_document_sql) for `document`, and leaves
// it ready for the next one.
Result<void> insert_document(Statement& insert, const Document& document)
{
    insert.bind(1, document.id).bind(2, document_kind_name(document.kind)).bind(3, document.number);
    insert.bind(4, document.issue_date).bind(5, document.partner).bind(6, document.total_cents);
    insert.bind(7, document.currency).bind(8, document.note).bind(9, std::int64_t(document.pending ? 1 : 0));
    if (document.seq)
        insert.bind(10, static_cast<std::int64_t>(*document.seq));
    else
        insert.bind_null(10);
    auto inserted = insert.run("insert document");
    // Reset even after a failed run, so a caller's loop or a kept statement starts the next use
    // without stale bindings.
    insert.reset();
    return inserted;
}


// Closes a connection when it goes away.
struct Connection {
    // Set back to nullptr after an explicit close so the destructor does not close it again;
    // sqlite3_close_v2 on null does nothing.
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
};

// Looks into an existing database through a read-only connection before any
// connection that could write opens it: the close of the last writable
// connection copies a write-ahead log left by a killed process into the
// database file, and a process with a wrong key, or one that refuses the
// file, must write nothing into it. A read-only connection never does.
Result<void> check_database(const std::filesystem::path& path, const Key32& key);

// What the schema leaves in sqlite_master, row by row, without root pages.
using SchemaRows = std::vector<std::array<std::string, 4>>;

// Ordered by type and name so two databases compare row by row whatever order their objects were
// made in; rootpage is left out because it differs from file to file.
Result<SchemaRows> schema_rows(sqlite3* db)
{
    Statement rows(db, "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
    SchemaRows out;
    int status;
    while ((status = rows.step()) == SQLITE_ROW)
        out.push_back({rows.text(0), rows.text(1), rows.text(2), rows.text(3)});
    if (status != SQLITE_DONE)
        return make_error(db_error(db, "read schema"));
    return out;
}

// The rows the schema makes, found once by making it in memory.
const SchemaRows& expected_schema()
{
    // Built once per process. If building fails the list stays empty, and check_schema then
    // refuses every database, since it also refuses an empty list of rows.
    static const SchemaRows rows = [] {
        sqlite3* db = nullptr;
        SchemaRows out;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK
            && sqlite3_exec(db, schema_sql, nullptr, nullptr, nullptr) == SQLITE_OK) {
            auto found = schema_rows(db);
            if (found.ok())
                out = std::move(found).value();
        }
        sqlite3_close(db);
        return out;
    }();
    return rows;
}

// An existing database must hold this program's schema, exactly, and its
// single state row: anything else (no schema at all, a schema of another
// program, a newer version) is refused rather than written into.
Result<void> check_schema(sqlite3* db)
{
    Statement version(db, "PRAGMA user_version;");
    if (version.step() != SQLITE_ROW)
        return make_error(db_error(db, "read version"));
    auto found = version.integer(0);
    // For example user_version 2 is refused as newer, while 0, which a file no program gave a
    // schema reads as, is refused as damaged.
    if (found > schema_version)
        return make_error("the database was written by a newer program");
    if (found != schema_version)
        return make_error("the database is damaged: it holds no company schema");
    ASSIGN_OR_RETURN(auto rows, schema_rows(db));
    // The empty test refuses a file with no objects even if expected_schema came out empty as
    // well.
    if (rows.empty() || rows != expected_schema())
        return make_error("the database is damaged: its schema is not the company schema");
    Statement state(db, "SELECT count(*) FROM sync_state WHERE id = 1");
    // The CHECK allows at most one row, so a count other than 1 means the state row was deleted.
    if (state.step() != SQLITE_ROW || state.integer(0) != 1)
        return make_error("the database is damaged: its state is missing");
    return {};
}


Result<void> check_database(const std::filesystem::path& path, const Key32& key)
{
    Connection connection;
    // SQLITE_OPEN_READONLY: this connection never writes, so a leftover write-ahead log is not
    // copied into the file by it.
    if (sqlite3_open_v2(path.c_str(), &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return make_error(db_error(connection.db, "open"));
    RETURN_IF_ERROR(apply_key(connection.db, key, "key"));
    // The first read decrypts the first page: a wrong key or a damaged header
    // fails here. The page's authentication code covers every byte of it.
    if (sqlite3_exec(connection.db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return make_error("the database does not open with this key or is damaged");
    // Runs on the same read-only connection, so a refused file is left as it was.
    return check_schema(connection.db);
}

// Makes a new database whole under a temporary name beside `path` and only
// then gives it its name, so a database file that exists always holds the
// schema: a start killed half-way leaves no file that could later pass for
// an empty company.
Result<void> create_database(const std::filesystem::path& path, const Key32& key)
{
    // The temporary name is the unfinished-database prefix for this path followed by 16 random hex
    // digits, in the same folder so the final rename stays within one file system.
    auto temporary = path.parent_path() / (unfinished_database_prefix(path) + random_hex32().substr(0, 16));
    // Deletes the temporary file and its log, shared-memory and journal files on every early
    // return; clearing the path after the rename keeps the named database.
    struct Remove {
        std::filesystem::path path;
        ~Remove()
        {
            if (path.empty())
                return;
            for (const char* suffix : {"", "-wal", "-shm", "-journal"})
                ::unlink((path.string() + suffix).c_str());
        }
    } remove{temporary};
    {
        Connection connection;
        if (sqlite3_open_v2(temporary.c_str(), &connection.db,
                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            return make_error(db_error(connection.db, "create"));
        // If this fails, Remove deletes what was made and no database is named.
        if (::chmod(temporary.c_str(), 0600) != 0)
            return make_error(fmt::format("cannot make the database owner-only: {}", std::strerror(errno)));
        RETURN_IF_ERROR(apply_key(connection.db, key, "key"));
        // WAL mode is stored in the file, so the renamed database keeps it.
        RETURN_IF_ERROR(exec(connection.db, "PRAGMA journal_mode = WAL;", "journal mode"));
        RETURN_IF_ERROR(exec(connection.db, "PRAGMA synchronous = FULL;", "synchronous mode"));
        // The whole schema, state row and version commit together or not at all.
        Transaction transaction(connection.db);
        RETURN_IF_ERROR(transaction.begun());
        RETURN_IF_ERROR(exec(connection.db, schema_sql, "create schema"));
        RETURN_IF_ERROR(transaction.commit());
        // Closing copies the log into the file and removes the log.
        if (sqlite3_close(connection.db) != SQLITE_OK)
            return make_error(db_error(connection.db, "close the new database"));
        connection.db = nullptr;
    }
    // The contents are flushed before the rename so the final name never points at data still in
    // the cache; O_NOFOLLOW refuses a symbolic link at the temporary name.
    UniqueFd file(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file || ::fsync(file.get()) != 0)
        return make_error(fmt::format("cannot flush the new database: {}", std::strerror(errno)));
    // RENAME_NOREPLACE fails if a file appeared at path in the meantime, leaving that file
    // untouched while Remove deletes the temporary one.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
        return make_error(fmt::format("cannot give the new database its name: {}", std::strerror(errno)));
    remove.path.clear();
    // Flushing the folder makes the rename itself durable; if this fails the database already has
    // its name and an error is still returned.
    UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.get()) != 0)
        return make_error(fmt::format("cannot flush the database folder: {}", std::strerror(errno)));
    return {};
}
} // namespace

// Adds the local fields to the payload; seq is JSON null for a document that is not waiting.
Json document_to_json(const Document& document)
{
    Json json = document_payload(document);
    json["pending"] = document.pending;
    json["seq"] = document.seq ? Json(*document.seq) : Json(nullptr);
    return json;
}

// The id must be a string canonical_uuid accepts and is stored in its canonical form; the other
// fields come from read_document, and pending and seq are left at Document's defaults, which
// replace_cloud_documents resets before storing.
Result<Document> document_from_cloud(const Json& value)
{
    if (!value.is_object())
        return make_error("document is not an object");
    auto id = value.find("id");
    if (id == value.end() || !id->is_string())
        return make_error("document id missing");
    auto uuid = canonical_uuid(id->get_ref<const std::string&>());
    if (!uuid)
        return make_error("document id is not a UUID");
    ASSIGN_OR_RETURN(auto input, read_document(value));
    Document document;
    document.id = *uuid;
    document.kind = input.kind;
    document.number = std::move(input.number);
    document.issue_date = std::move(input.issue_date);
    document.partner = std::move(input.partner);
    document.total_cents = input.total_cents;
    document.currency = std::move(input.currency);
    document.note = std::move(input.note);
    return document;
}

Json conflict_to_json(const Conflict& conflict)
{
    Json document = nullptr;
    // The document key stays null unless both kind and number are known.
    if (conflict.document_kind && conflict.document_number)
        document = {{"kind", document_kind_name(*conflict.document_kind)}, {"number", *conflict.document_number}};
    return {{"seq", conflict.seq}, {"operationId", conflict.operation_id}, {"reason", conflict.reason}, {"at", conflict.at},
        {"document", std::move(document)}};
}

// A missing file is created only in ReadWrite mode; any other state of the files goes straight to
// check_database, which refuses what is not this program's database.
Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path, const Key32& key, StoreMode mode)
{
    ASSIGN_OR_RETURN(auto files, inspect_database_files(path));
    if (files == DatabaseFiles::Missing) {
        if (mode != StoreMode::ReadWrite)
            return make_error("the database does not exist");
        RETURN_IF_ERROR(create_database(path, key));
    }

    // Runs for a database made a moment ago too, so a created file passes the same checks as an
    // old one.
    RETURN_IF_ERROR(check_database(path, key));
    protocol::start_mark("sidecar: database checked");

    // This connection is separate from the checking one, which has already closed when
    // check_database returned.
    int flags = (mode == StoreMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    sqlite3* raw = nullptr;
    int status = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // The store owns the connection from here, so every way out closes it.
    std::unique_ptr<Store> store(new Store(raw, mode));
    if (status != SQLITE_OK)
        return make_error(db_error(raw, "open"));
    RETURN_IF_ERROR(apply_key(raw, key, "key"));
    if (sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return make_error("the database does not open with this key or is damaged");

    // A ReadOnly store sets no journal mode, since changing it writes to the file.
    if (mode == StoreMode::ReadWrite) {
        // A write-ahead log: one flush per committed change.
        RETURN_IF_ERROR(exec(raw, "PRAGMA journal_mode = WAL;", "journal mode"));
        RETURN_IF_ERROR(exec(raw, "PRAGMA synchronous = FULL;", "synchronous mode"));
    }
    RETURN_IF_ERROR(exec(raw, "PRAGMA foreign_keys = ON;", "foreign keys"));
    {
        // publish_snapshot_locked expects m_mutex to be held; a failed read is kept in the
        // snapshot for snapshot() to report, and open still succeeds.
        std::lock_guard lock(store->m_mutex);
        store->publish_snapshot_locked();
    }
    return store;
}

Store::~Store()
{
    // Finalised before the close, otherwise sqlite3_close_v2 would keep the connection alive until
    // they were.
    for (auto& [sql, statement] : m_kept_statements)
        sqlite3_finalize(statement);
    sqlite3_close_v2(m_db);
}

sqlite3_stmt* Store::kept_statement(const char* sql)
{
    // A prepare that fails leaves the entry null, so the next call prepares again, and Statement's
    // kept constructor turns the null into SQLITE_ERROR; callers hold m_mutex.
    auto& statement = m_kept_statements[sql];
    if (!statement)
        sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr);
    return statement;
}

// Called after a commit with m_mutex held. The change is applied to the cached snapshot in place;
// if the cache holds an error, or the change throws, the snapshot is read again from the database
// instead. m_snapshot_mutex is released first because publish_snapshot_locked takes it itself, and
// the reread also replaces anything a throwing change left half done.
template <typename Change> void Store::update_snapshot_locked(Change change) noexcept
{
    {
        std::lock_guard lock(m_snapshot_mutex);
        if (m_snapshot.ok()) {
            try {
                change(*m_snapshot);
                return;
            } catch (...) {
                // Out of memory while copying a text: read it all again.
            }
        }
    }
    publish_snapshot_locked();
}

Result<void> Store::writable() const
{
    if (m_mode == StoreMode::ReadOnly)
        return make_error(read_only_text);
    return {};
}

Result<std::optional<Identity>> Store::identity()
{
    std::lock_guard lock(m_mutex);
    return identity_locked();
}

// No company row yet gives an empty optional, not an error.
Result<std::optional<Identity>> Store::identity_locked()
{
    Statement row(m_db, "SELECT user_id, device_id, company_id FROM company WHERE id = 1");
    int status = row.step();
    if (status == SQLITE_DONE)
        return std::optional<Identity>();
    if (status != SQLITE_ROW)
        return make_error(db_error(m_db, "read company"));
    return std::optional<Identity>(Identity{row.text(0), row.text(1), row.text(2)});
}

// A stored identity equal to the given one succeeds, even on a ReadOnly store; a different one is
// refused; with none stored the row is written, which needs a writable store.
Result<void> Store::bind_identity(const Identity& identity)
{
    // The owner is not part of the status, so the snapshot stays as it is.
    std::lock_guard lock(m_mutex);
    ASSIGN_OR_RETURN(auto stored, identity_locked());
    if (stored) {
        if (*stored != identity)
            return make_error("Lokálna databáza patrí inej firme, používateľovi alebo zariadeniu.");
        return {};
    }
    RETURN_IF_ERROR(writable());
    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    Statement insert(m_db, "INSERT INTO company (id, user_id, device_id, company_id) VALUES (1, ?, ?, ?)");
    insert.bind(1, identity.user_id).bind(2, identity.device_id).bind(3, identity.company_id);
    RETURN_IF_ERROR(insert.run("bind company"));
    return transaction.commit();
}

// Reads the database, not the cached snapshot.
Result<SyncState> Store::sync_state()
{
    std::lock_guard lock(m_mutex);
    // The LEFT JOIN gives a NULL name while no company is bound, so company_name stays empty.
    Statement row(m_db, "SELECT s.prepared, s.sync_enabled, s.last_error, s.last_sync_at, c.name "
                        "FROM sync_state s LEFT JOIN company c ON c.id = 1 WHERE s.id = 1");
    if (row.step() != SQLITE_ROW)
        return make_error(db_error(m_db, "read state"));
    SyncState state;
    state.prepared = row.integer(0) != 0;
    state.sync_enabled = row.integer(1) != 0;
    state.last_error = row.optional_text(2);
    state.last_sync_at = row.optional_text(3);
    state.company_name = row.optional_text(4);
    return state;
}

Result<Snapshot> Store::read_snapshot_locked()
{
    // One read transaction, so the parts agree with one another.
    RETURN_IF_ERROR(exec(m_db, "BEGIN", "begin read"));
    // Ends the read transaction on every return, including the error returns after BEGIN.
    struct End {
        sqlite3* db;
        ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } end{m_db};
    Snapshot snapshot;
    {
        Statement row(m_db, "SELECT s.prepared, s.sync_enabled, s.last_error, s.last_sync_at, c.name "
                            "FROM sync_state s LEFT JOIN company c ON c.id = 1 WHERE s.id = 1");
        if (row.step() != SQLITE_ROW)
            return make_error(db_error(m_db, "read state"));
        snapshot.state.prepared = row.integer(0) != 0;
        snapshot.state.sync_enabled = row.integer(1) != 0;
        snapshot.state.last_error = row.optional_text(2);
        snapshot.state.last_sync_at = row.optional_text(3);
        snapshot.state.company_name = row.optional_text(4);
    }
    // pending_locked reads the outbox only when m_pending is not yet known; otherwise it returns
    // the cached count.
    ASSIGN_OR_RETURN(snapshot.pending, pending_locked());
    ASSIGN_OR_RETURN(snapshot.conflict, read_conflict(m_db));
    return snapshot;
}

void Store::publish_snapshot_locked() noexcept
{
    // Kept as the result if reading throws, so snapshot() then reports this text.
    Result<Snapshot> fresh = make_error("the status cannot be read");
    try {
        fresh = read_snapshot_locked();
    } catch (...) {
        // Out of memory while reading: "status" reports the failure.
    }
    std::lock_guard lock(m_snapshot_mutex);
    // The old snapshot moves into fresh and is destroyed after the lock is released, since the
    // guard is destroyed before fresh.
    std::swap(m_snapshot, fresh);
}

// Returns a copy without touching the database or m_mutex, so it does not wait for a write in
// progress.
Result<Snapshot> Store::snapshot() const
{
    std::lock_guard lock(m_snapshot_mutex);
    return m_snapshot;
}

Result<std::uint64_t> Store::pending_count()
{
    std::lock_guard lock(m_mutex);
    return pending_locked();
}

// m_pending is filled by the first count and afterwards kept in step by record_document,
// apply_push and discard after each commit.
Result<std::uint64_t> Store::pending_locked()
{
    if (!m_pending) {
        Statement row(m_db, "SELECT count(*) FROM outbox");
        if (row.step() != SQLITE_ROW)
            return make_error(db_error(m_db, "count outbox"));
        m_pending = static_cast<std::uint64_t>(row.integer(0));
    }
    return *m_pending;
}

Result<std::optional<Conflict>> Store::conflict()
{
    std::lock_guard lock(m_mutex);
    return read_conflict(m_db);
}

Result<void> Store::set_sync_enabled(bool enabled)
{
    RETURN_IF_ERROR(writable());
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    Statement update(m_db, "UPDATE sync_state SET sync_enabled = ? WHERE id = 1");
    update.bind(1, std::int64_t(enabled ? 1 : 0));
    RETURN_IF_ERROR(update.run("set sync"));
    RETURN_IF_ERROR(transaction.commit());
    update_snapshot_locked([&](Snapshot& snapshot) { snapshot.state.sync_enabled = enabled; });
    return {};
}

Result<void, PauseError> Store::pause_sync()
{
    RETURN_IF_ERROR(writable());
    std::lock_guard lock(m_mutex);
    // Once finish_sync has chosen Returning, pausing is refused until reopen.
    if (m_returning)
        return PauseError(PauseErrorKind::Returning, returning_pause_text);
    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    RETURN_IF_ERROR(exec(m_db, "UPDATE sync_state SET sync_enabled = 0 WHERE id = 1", "pause sync"));
    RETURN_IF_ERROR(transaction.commit());
    update_snapshot_locked([](Snapshot& snapshot) { snapshot.state.sync_enabled = false; });
    return {};
}

Result<void> Store::set_last_error(const std::optional<std::string>& text)
{
    RETURN_IF_ERROR(writable());
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    Statement update(m_db, "UPDATE sync_state SET last_error = ? WHERE id = 1");
    update.bind_optional(1, text);
    RETURN_IF_ERROR(update.run("set last error"));
    RETURN_IF_ERROR(transaction.commit());
    update_snapshot_locked([&](Snapshot& snapshot) { snapshot.state.last_error = text; });
    return {};
}

Result<void> Store::clear_conflict()
{
    RETURN_IF_ERROR(writable());
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    RETURN_IF_ERROR(exec(m_db, "DELETE FROM conflict", "clear conflict"));
    RETURN_IF_ERROR(transaction.commit());
    update_snapshot_locked([](Snapshot& snapshot) { snapshot.conflict.reset(); });
    return {};
}

Result<void> Store::replace_cloud_documents(const std::string& company_name, const std::vector<Document>& documents)
{
    RETURN_IF_ERROR(writable());
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    // Only synced rows are deleted; documents still waiting in the outbox survive.
    RETURN_IF_ERROR(exec(m_db, "DELETE FROM documents WHERE pending = 0", "clear documents"));
    Statement waiting(m_db, "SELECT 1 FROM documents WHERE id = ? AND pending = 1");
    Statement insert(m_db, insert_document_sql);
    for (const auto& document : documents) {
        // A document still waiting in the outbox keeps its offline version.
        waiting.bind(1, document.id);
        // The id is checked against the pending rows that survived the delete above.
        bool kept_offline = waiting.step() == SQLITE_ROW;
        waiting.reset();
        if (kept_offline)
            continue;
        // Stored as settled: not pending and without a seq.
        Document synced = document;
        synced.pending = false;
        synced.seq.reset();
        RETURN_IF_ERROR(insert_document(insert, synced));
    }
    Statement name(m_db, "UPDATE company SET name = ? WHERE id = 1");
    name.bind(1, company_name);
    // With no company row bound yet, this changes nothing and still succeeds.
    RETURN_IF_ERROR(name.run("name company"));
    RETURN_IF_ERROR(exec(m_db, "UPDATE sync_state SET prepared = 1 WHERE id = 1", "mark prepared"));
    RETURN_IF_ERROR(transaction.commit());
    update_snapshot_locked([&](Snapshot& snapshot) {
        snapshot.state.company_name = company_name;
        snapshot.state.prepared = true;
    });
    return {};
}

// The document is built before m_mutex is taken; its id is a fresh UUID and it starts pending.
Result<Document, RecordError> Store::record_document(const DocumentInput& input, const std::string& now)
{
    RETURN_IF_ERROR(writable());
    Document document;
    document.id = new_uuid();
    document.kind = input.kind;
    document.number = input.number;
    document.issue_date = input.issue_date;
    document.partner = input.partner;
    document.total_cents = input.total_cents;
    document.currency = input.currency;
    document.note = input.note;
    document.pending = true;

    std::lock_guard lock(m_mutex);
    if (m_returning)
        return RecordError(RecordErrorKind::Returning, returning_record_text);
    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    // Recording is the page's most frequent write: its statements stay prepared.
    Statement duplicate(m_db, kept_statement("SELECT 1 FROM documents WHERE number = ? AND kind = ?"));
    duplicate.bind(1, document.number).bind(2, document_kind_name(document.kind));
    // A number already used by a document of the same kind, synced or pending, is refused before
    // anything is written; the transaction then rolls back unused.
    if (duplicate.step() == SQLITE_ROW)
        return RecordError(RecordErrorKind::DuplicateNumber, "Doklad s týmto číslom už existuje.");

    Json payload{{"document", document_payload(document)}};
    Statement insert(m_db, kept_statement("INSERT INTO outbox (operation_id, kind, payload, created_at) VALUES (?, 'document.create', ?, ?)"));
    // The operation gets its own UUID, distinct from the document's id.
    insert.bind(1, new_uuid()).bind(2, payload.dump()).bind(3, now);
    RETURN_IF_ERROR(insert.run("insert operation"));
    // The outbox row's seq is its rowid; the pending document keeps it, which is how apply_push
    // and discard find the document again.
    document.seq = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(m_db));
    Statement insert_row(m_db, kept_statement(insert_document_sql));
    RETURN_IF_ERROR(insert_document(insert_row, document));
    RETURN_IF_ERROR(transaction.commit());
    // The count is raised only after the commit, so a failed write leaves it right.
    if (m_pending)
        ++*m_pending;
    update_snapshot_locked([](Snapshot& snapshot) { ++snapshot.pending; });
    return document;
}

Result<Store::DocumentPage> Store::documents(std::size_t limit, const std::optional<DocumentCursor>& after)
{
    std::lock_guard lock(m_mutex);
    // The order is the index's own (issue date and number descending, then
    // the row), so a page is a range of the index read from its start: no
    // sorting and no counting of the rows before it.
    constexpr const char* order = " ORDER BY issue_date DESC, number DESC, rowid ASC LIMIT ?";
    // With a cursor, a row qualifies if its (issue date, number) sorts strictly below the
    // cursor's, or equals it with a larger rowid. For example with limit 2 and documents A, B, C
    // in that order, the first page returns A and B and a cursor at B; the next query starts at C.
    Statement rows(m_db, after ? fmt::format("SELECT {}, rowid FROM documents WHERE (issue_date, number) <= (?1, ?2) "
                                             "AND ((issue_date, number) < (?1, ?2) OR rowid > ?3){}",
                                     document_columns, order)
                               : fmt::format("SELECT {}, rowid FROM documents{}", document_columns, order));
    int limit_index = 1;
    if (after) {
        rows.bind(1, after->issue_date).bind(2, after->number).bind(3, after->row);
        // The limit takes the fourth parameter once ?1 to ?3 hold the cursor.
        limit_index = 4;
    }
    // One row more than asked tells whether another page follows.
    rows.bind(limit_index, static_cast<std::int64_t>(limit + 1));
    DocumentPage page;
    std::int64_t last_row = 0;
    int status;
    while ((status = rows.step()) == SQLITE_ROW) {
        // The extra row is not returned: it only shows that another page follows, and the cursor
        // points at the last row kept.
        if (page.documents.size() == limit) {
            const auto& last = page.documents.back();
            page.next = DocumentCursor{last.issue_date, last.number, last_row};
            break;
        }
        page.documents.push_back(read_document_row(rows));
        // Column 10 is the rowid appended after document_columns.
        last_row = rows.integer(10);
    }
    // A break leaves status at SQLITE_ROW, which is not an error.
    if (status != SQLITE_DONE && status != SQLITE_ROW)
        return make_error(db_error(m_db, "list documents"));
    return page;
}

Result<std::optional<Document>> Store::document(const std::string& id)
{
    std::lock_guard lock(m_mutex);
    Statement row(m_db, fmt::format("SELECT {} FROM documents WHERE id = ?", document_columns));
    row.bind(1, id);
    int status = row.step();
    if (status == SQLITE_DONE)
        return std::optional<Document>();
    if (status != SQLITE_ROW)
        return make_error(db_error(m_db, "read document"));
    return std::optional<Document>(read_document_row(row));
}

// Operations with seq above after_seq, oldest first, at most limit of them.
Result<std::vector<Operation>> Store::outbox(std::size_t limit, std::uint64_t after_seq)
{
    std::lock_guard lock(m_mutex);
    Statement rows(m_db, "SELECT seq, operation_id, kind, payload, created_at FROM outbox WHERE seq > ? ORDER BY seq LIMIT ?");
    rows.bind(1, static_cast<std::int64_t>(after_seq)).bind(2, static_cast<std::int64_t>(limit));
    std::vector<Operation> out;
    int status;
    while ((status = rows.step()) == SQLITE_ROW) {
        Operation operation;
        operation.seq = static_cast<std::uint64_t>(rows.integer(0));
        operation.id = rows.text(1);
        operation.kind = rows.text(2);
        // Parsing without exceptions; one unreadable payload fails the whole list.
        operation.payload = Json::parse(rows.text(3), nullptr, false);
        if (operation.payload.is_discarded())
            return make_error("an outbox operation is unreadable");
        operation.created_at = rows.text(4);
        out.push_back(std::move(operation));
    }
    if (status != SQLITE_DONE)
        return make_error(db_error(m_db, "list outbox"));
    return out;
}

Result<void> Store::apply_push(const PushOutcome& outcome, const std::string& now, bool outbox_emptied)
{
    RETURN_IF_ERROR(writable());
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    std::uint64_t removed = 0;
    // A seq no longer in the outbox deletes nothing and adds nothing to removed, while its settle
    // step changes no row either.
    for (auto seq : outcome.accepted) {
        Statement remove(m_db, "DELETE FROM outbox WHERE seq = ?");
        remove.bind(1, static_cast<std::int64_t>(seq));
        RETURN_IF_ERROR(remove.run("remove operation"));
        removed += static_cast<std::uint64_t>(sqlite3_changes(m_db));
        Statement settle(m_db, "UPDATE documents SET pending = 0, seq = NULL WHERE seq = ?");
        settle.bind(1, static_cast<std::int64_t>(seq));
        RETURN_IF_ERROR(settle.run("settle document"));
    }
    // The earlier conflict is always cleared; a refusal in this outcome replaces it.
    RETURN_IF_ERROR(exec(m_db, "DELETE FROM conflict", "clear conflict"));
    if (outcome.refused) {
        Statement insert(m_db, "INSERT INTO conflict (id, seq, operation_id, reason, at) VALUES (1, ?, ?, ?, ?)");
        insert.bind(1, static_cast<std::int64_t>(outcome.refused->seq)).bind(2, outcome.refused->operation_id);
        insert.bind(3, outcome.refused->reason).bind(4, outcome.refused->at);
        RETURN_IF_ERROR(insert.run("record conflict"));
    }
    // last_sync_at moves only when the caller reports the outbox as emptied; last_error is set
    // either way, to NULL when the outcome carries none.
    Statement state(m_db, outbox_emptied ? "UPDATE sync_state SET last_error = ?, last_sync_at = ? WHERE id = 1"
                                         : "UPDATE sync_state SET last_error = ? WHERE id = 1");
    state.bind_optional(1, outcome.last_error);
    if (outbox_emptied)
        state.bind(2, now);
    RETURN_IF_ERROR(state.run("record synchronisation"));
    RETURN_IF_ERROR(transaction.commit());
    if (m_pending)
        *m_pending -= std::min(*m_pending, removed);
    // The conflict is read back as "status" shows it, with its document;
    // a push is rare beside recording, and the read is one row.
    auto conflict = read_conflict(m_db);
    // The push is already committed, so a failed read only makes the whole snapshot be read again,
    // and the call still succeeds.
    if (!conflict.ok()) {
        publish_snapshot_locked();
        return {};
    }
    update_snapshot_locked([&](Snapshot& snapshot) {
        snapshot.pending -= std::min(snapshot.pending, removed);
        snapshot.conflict = *conflict;
        snapshot.state.last_error = outcome.last_error;
        if (outbox_emptied)
            snapshot.state.last_sync_at = now;
    });
    return {};
}

Result<SyncEnd> Store::finish_sync(const std::string& now)
{
    RETURN_IF_ERROR(writable());
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    bool sync_enabled = false;
    {
        // EXISTS gives 1 while any operation is still in the outbox.
        Statement row(m_db, "SELECT s.sync_enabled, EXISTS (SELECT 1 FROM outbox) FROM sync_state s WHERE s.id = 1");
        if (row.step() != SQLITE_ROW)
            return make_error(db_error(m_db, "read sync state"));
        // With operations left nothing is written, and the transaction rolls back unused.
        if (row.integer(1) != 0)
            return SyncEnd::MoreToSend;
        sync_enabled = row.integer(0) != 0;
    }
    RETURN_IF_ERROR(exec(m_db, "DELETE FROM conflict", "clear conflict"));
    Statement state(m_db, "UPDATE sync_state SET last_error = NULL, last_sync_at = ? WHERE id = 1");
    state.bind(1, now);
    RETURN_IF_ERROR(state.run("record synchronisation"));
    RETURN_IF_ERROR(transaction.commit());
    update_snapshot_locked([&](Snapshot& snapshot) {
        snapshot.conflict.reset();
        snapshot.state.last_error.reset();
        snapshot.state.last_sync_at = now;
    });
    // A paused company finishes without entering the returning state.
    if (!sync_enabled)
        return SyncEnd::Paused;
    // Stays set, refusing record_document and pause_sync, until reopen clears it.
    m_returning = true;
    return SyncEnd::Returning;
}

// Clears m_returning only; nothing in the database changes.
void Store::reopen()
{
    std::lock_guard lock(m_mutex);
    m_returning = false;
}

Result<bool> Store::discard(std::uint64_t seq)
{
    RETURN_IF_ERROR(writable());
    std::lock_guard lock(m_mutex);
    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    Statement remove(m_db, "DELETE FROM outbox WHERE seq = ?");
    remove.bind(1, static_cast<std::int64_t>(seq));
    RETURN_IF_ERROR(remove.run("discard operation"));
    // No operation with this seq: false, with the empty transaction rolled back.
    if (sqlite3_changes(m_db) == 0)
        return false;
    // Only a still pending document with this seq is dropped; a synced document is never touched
    // here.
    Statement drop(m_db, "DELETE FROM documents WHERE seq = ? AND pending = 1");
    drop.bind(1, static_cast<std::int64_t>(seq));
    RETURN_IF_ERROR(drop.run("drop document"));
    Statement settle(m_db, "DELETE FROM conflict WHERE seq = ?");
    settle.bind(1, static_cast<std::int64_t>(seq));
    RETURN_IF_ERROR(settle.run("settle conflict"));
    // The last error told of this refusal, which is settled now.
    bool settled = sqlite3_changes(m_db) > 0;
    if (settled)
        RETURN_IF_ERROR(exec(m_db, "UPDATE sync_state SET last_error = NULL WHERE id = 1", "clear last error"));
    RETURN_IF_ERROR(transaction.commit());
    // The cached counts fall by one only because exactly one outbox row was deleted above.
    if (m_pending && *m_pending > 0)
        --*m_pending;
    update_snapshot_locked([&](Snapshot& snapshot) {
        if (snapshot.pending > 0)
            --snapshot.pending;
        if (settled) {
            snapshot.conflict.reset();
            snapshot.state.last_error.reset();
        }
    });
    return true;
}

// Copies the whole outbox and the company's identity into a new encrypted file at path, keyed by
// password; it does not require a writable store, since the local database is only read. Returns
// how many operations the file holds.
Result<std::uint64_t> Store::export_outbox(const std::filesystem::path& path, const std::string& password)
{
    std::lock_guard lock(m_mutex);
    // ATTACH takes the passphrase as a bound parameter, so it never appears in
    // SQL text.
    Statement attach(m_db, "ATTACH DATABASE ? AS export KEY ?");
    attach.bind(1, path.string()).bind(2, password);
    RETURN_IF_ERROR(attach.run("attach export"));
    // Detaches on every way out after the ATTACH succeeded; the transaction below is declared
    // later, so it is committed or rolled back before the detach runs.
    struct Detach {
        sqlite3* db;
        ~Detach() { sqlite3_exec(db, "DETACH DATABASE export", nullptr, nullptr, nullptr); }
    } detach{m_db};

    Transaction transaction(m_db);
    RETURN_IF_ERROR(transaction.begun());
    // CREATE TABLE fails if the export file already has these tables, so an existing export is not
    // added to.
    RETURN_IF_ERROR(exec(m_db,
        "CREATE TABLE export.outbox (seq INTEGER PRIMARY KEY, operation_id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, "
        "payload TEXT NOT NULL, created_at TEXT NOT NULL);"
        "CREATE TABLE export.origin (user_id TEXT, device_id TEXT, company_id TEXT, exported_at TEXT);"
        "INSERT INTO export.outbox SELECT seq, operation_id, kind, payload, created_at FROM main.outbox ORDER BY seq;"
        "INSERT INTO export.origin SELECT user_id, device_id, company_id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
        "FROM main.company;",
        "export outbox"));
    // Counted inside the transaction, so the number matches exactly what the commit writes.
    Statement count(m_db, "SELECT count(*) FROM export.outbox");
    if (count.step() != SQLITE_ROW)
        return make_error(db_error(m_db, "count export"));
    auto written = static_cast<std::uint64_t>(count.integer(0));
    RETURN_IF_ERROR(transaction.commit());
    return written;
}

} // namespace tovek::replica
