#pragma once

#include "protocol.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The company's encrypted database (SQLCipher, raw 32-byte key). Every change
// is one transaction with synchronous commits (write-ahead log, flushed on
// every commit), so a change that was answered
// survives the process being killed right after. One connection, used by one
// thread at a time.
namespace tovek::replica {

// Why recording a document failed: a failure of the store, a number that
// the company already uses for a document of the kind, or the store closed
// to new documents while the company goes back online.
enum class RecordErrorKind { Failed, DuplicateNumber, Returning };
using RecordError = KindedError<RecordErrorKind>;

// Why synchronisation could not be switched off: a failure of the store, or
// the company already going back online.
enum class PauseErrorKind { Failed, Returning };
using PauseError = KindedError<PauseErrorKind>;

// How a synchronisation ends once it has sent everything it found: the
// company may go back online (the store is now closed to new documents), a
// pause came first, or a document recorded meanwhile waits to be sent too.
enum class SyncEnd { Returning, Paused, MoreToSend };

// ReadWrite creates the database when it is missing; ReadOnly refuses every
// change; Existing writes only into an existing database (the outbox tool).
enum class StoreMode { ReadWrite, ReadOnly, Existing };

struct Document {
    std::string id;
    DocumentKind kind = DocumentKind::Invoice;
    std::string number;
    std::string issue_date;
    std::string partner;
    std::int64_t total_cents = 0;
    std::string currency;
    std::string note;
    bool pending = false; // recorded offline, not yet accepted by the cloud
    std::optional<std::uint64_t> seq;
};

Json document_to_json(const Document& document);
// A document as the cloud sends it for "prepare"; errors name the field.
Result<Document> document_from_cloud(const Json& value);

struct Operation {
    std::uint64_t seq = 0;
    std::string id; // the operation's own id, so the cloud applies it once
    std::string kind;
    Json payload;
    std::string created_at;
};

struct Conflict {
    std::uint64_t seq = 0;
    std::string operation_id;
    std::string reason;
    std::string at;
    // The document the refused operation records, so the user sees which one
    // the cloud refused; none when the operation records no document.
    std::optional<DocumentKind> document_kind;
    std::optional<std::string> document_number;
};

Json conflict_to_json(const Conflict& conflict);

struct SyncState {
    bool prepared = false;
    bool sync_enabled = true;
    std::optional<std::string> last_error;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> company_name;
};

// What "status" reports, read in one transaction.
struct Snapshot {
    SyncState state;
    std::uint64_t pending = 0;
    std::optional<Conflict> conflict;
};

// What one push to the cloud settled: the operations it accepted (in order)
// and the one it refused, which stops the sending.
struct PushOutcome {
    std::vector<std::uint64_t> accepted;
    std::optional<Conflict> refused;
    // The refusal's text, kept as the last error until the conflict is
    // settled; none clears the last error.
    std::optional<std::string> last_error;
};

class Store {
public:
    // Opens (and in ReadWrite mode creates, owner-only) the database at `path`.
    // Only a database that does not exist is new; a wrong key or a damaged
    // file (see database_files.h; an existing file without the company
    // schema) fails here, before anything is written into it.
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& path, const Key32& key, StoreMode mode);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool read_only() const { return m_mode == StoreMode::ReadOnly; }

    Result<std::optional<Identity>> identity();
    // Binds the database to its owner on first use; another owner is refused.
    Result<void> bind_identity(const Identity& identity);

    Result<SyncState> sync_state();
    // What "status" reports as of the last change that ended: read at open,
    // then kept by each change that commits (under the store's lock, with
    // what that change wrote), so no commit is followed by a read. Reading it
    // never waits for the database or for a change in progress, so any
    // thread may call it at any time.
    Result<Snapshot> snapshot() const;
    Result<std::uint64_t> pending_count();
    Result<std::optional<Conflict>> conflict();

    Result<void> set_sync_enabled(bool enabled);
    // Switches synchronisation off, unless the company is already going back
    // online (Returning): then the pause came too late to hold it offline.
    Result<void, PauseError> pause_sync();
    Result<void> set_last_error(const std::optional<std::string>& text);
    Result<void> clear_conflict();

    // Replaces the documents the cloud holds with `documents`, keeps those
    // still waiting in the outbox, and marks the company prepared.
    Result<void> replace_cloud_documents(const std::string& company_name, const std::vector<Document>& documents);

    // Records a document offline: the document and its outbox operation in
    // one transaction. Gives the stored document (with its seq); a document of
    // the same kind and number is refused with DuplicateNumber.
    Result<Document, RecordError> record_document(const DocumentInput& input, const std::string& now);

    // One page of the documents, newest issue date first, after `after` (the
    // previous page's end) when given. Its cost depends on the page, not on
    // the number of documents.
    struct DocumentPage {
        std::vector<Document> documents;
        std::optional<DocumentCursor> next; // none on the last page
    };
    Result<DocumentPage> documents(std::size_t limit, const std::optional<DocumentCursor>& after);
    Result<std::optional<Document>> document(const std::string& id);
    // Up to `limit` operations in sequence order, those after `after_seq`.
    Result<std::vector<Operation>> outbox(std::size_t limit, std::uint64_t after_seq = 0);

    // Applies what the cloud answered to a push, in one transaction.
    Result<void> apply_push(const PushOutcome& outcome, const std::string& now, bool outbox_emptied);

    // Decides how a synchronisation ends, in one step under the store's lock,
    // so that no document and no pause can slip in between the decision and
    // what it stands on. With the outbox empty the synchronisation's time is
    // recorded; when synchronisation is still enabled the store then closes
    // to new documents and to pauses (Returning) until reopen(), so nothing
    // recorded after this point is left behind when the company goes online.
    Result<SyncEnd> finish_sync(const std::string& now);
    // Takes new documents and pauses again after a return online that failed.
    void reopen();

    // Drops the operation `seq` (and the document it recorded); false when no
    // such operation waits.
    Result<bool> discard(std::uint64_t seq);

    // Writes the outbox into a new database at `path`, encrypted with
    // `password`. Gives the number of operations written.
    Result<std::uint64_t> export_outbox(const std::filesystem::path& path, const std::string& password);

private:
    Store(sqlite3* db, StoreMode mode) : m_db(db), m_mode(mode) {}
    Result<void> writable() const;
    Result<std::optional<Identity>> identity_locked();

    Result<std::uint64_t> pending_locked();
    Result<Snapshot> read_snapshot_locked();
    void publish_snapshot_locked() noexcept;
    // After a change committed: applies it to the snapshot (or reads the
    // snapshot whole when it could not be read before). A change that did
    // not commit leaves the database, and so the snapshot, as it was.
    template <typename Change> void update_snapshot_locked(Change change) noexcept;
    // A statement prepared once and kept for the store's life (under its lock).
    sqlite3_stmt* kept_statement(const char* sql);

    std::mutex m_mutex;
    sqlite3* m_db;
    std::map<std::string, sqlite3_stmt*> m_kept_statements;
    StoreMode m_mode;
    // The outbox's size, counted once and then kept with every committed
    // change, so "status" does not count the whole outbox each time. This
    // process is the only writer while it runs.
    std::optional<std::uint64_t> m_pending;
    // Set by the synchronisation that lets the company go back online and
    // kept for the life of the process (the shell stops it once the company
    // is online), unless the shell reopens the store after a failed return.
    bool m_returning = false;
    mutable std::mutex m_snapshot_mutex;
    Result<Snapshot> m_snapshot = make_error("the status has not been read yet");
};

} // namespace tovek::replica
