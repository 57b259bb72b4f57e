#pragma once

#include "cloud.h"
#include "store.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// What tovek-replica does for the shell's actions and for its own pages,
// independent of HTTP. Every answer is a status and a JSON body; a refusal
// carries a Slovak "detail" that the shell shows to the user.
namespace tovek::replica {

struct Answer {
    int status = 200;
    Json body = Json::object();
};

Answer refusal(int status, std::string detail);

// The current UTC time as RFC 3339 text ("2026-12-12T17:00:00Z").
std::string rfc3339_now();

class Replica {
public:
    using Clock = std::function<std::string()>;

    Replica(Store& store, CloudClient cloud, std::string local_token, Clock now = rfc3339_now);

    // One of the shell's actions ("status", "open", ...) with its raw body.
    Answer action(std::string_view name, std::string_view body);
    // Whether the action answers from memory, never waiting for the store,
    // the cloud or another operation, so it may be answered on the thread
    // that reads the request.
    static bool answers_at_once(std::string_view name);

    // The page API; callers have checked the local session token. The lists
    // take the request's raw query string (percent-encoded, without "?").
    Answer documents(std::string_view query);
    Answer document(std::string_view id);
    Answer record(std::string_view body);
    Answer outbox(std::string_view query);

    // The document for its printable or PDF form; none when unknown.
    Result<std::optional<Document>> find_document(std::string_view id);

    std::string company_name();
    const std::string& local_token() const { return m_local_token; }

private:
    Answer status();
    Answer open(const Json& body, bool prepare);
    Answer synchronise(const Json& body, bool retry);
    Answer set_sync(bool enabled);
    Answer pause();
    Answer reopen();
    Result<bool> sync_paused();
    Answer discard(const Json& body);
    Answer local_session(const Identity& identity);

    Store& m_store;
    CloudClient m_cloud;
    std::string m_local_token;
    Clock m_now;
    // The operations that settle the company against the cloud (prepare,
    // sync, retry, discard) run one at a time, across their cloud calls: a
    // prepare replaces the synced documents with the list it fetched, so a
    // push settled between its fetch and its replace would vanish locally,
    // and two pushes of the same outbox would race for the same operations.
    // Recording stays outside: it is one transaction that only adds a
    // pending document, which no replace or push drops, and the page must
    // not wait for a slow cloud to record.
    std::mutex m_operation_mutex;
};

} // namespace tovek::replica
