/*
 * Turns the shell's actions and the page API into Answers, each a status and a JSON body. Every
 * method parses its input, calls the Store and, for prepare and synchronisation, the CloudClient,
 * then maps each failure to a status: 400 bad input, 403 read-only, 404 unknown, 409 a state that
 * forbids the step, 500 a store failure, 502 a cloud failure. action() parses the body as an
 * object before dispatching by name. Prepare, sync, retry and discard hold m_operation_mutex, so
 * only one of them settles against the cloud at a time. Synchronisation pushes the outbox in
 * batches until finish_sync reports an end, stopping early on a pause, a refusal or a cloud error.
 */
#include "service.h"

#include "protocol/status.h"
#include "protocol/wire.h"

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace tovek::replica {
namespace {

// How many operations recorded while a synchronisation runs it sends too.
constexpr std::uint64_t late_operations_bound = push_batch_size;

// Every store error becomes a 500 whose detail is the store's text after a fixed Slovak prefix.
Answer failure(const Error& error)
{
    return refusal(500, "Lokálne účtovníctvo zlyhalo: " + error.text);
}

// A write refused because the store is read-only is the caller's problem
// (403), anything else is ours (500).
Answer write_failure(Store& store, const Error& error)
{
    if (store.read_only())
        return refusal(403, error.text);
    return failure(error);
}

// The document an outbox operation records, as its payload names it.
void name_document(Conflict& conflict, const Json& payload)
{
    auto document = payload.find("document");
    if (document == payload.end() || !document->is_object())
        return;
    auto kind = document->find("kind");
    auto number = document->find("number");
    if (kind == document->end() || !kind->is_string() || number == document->end() || !number->is_string())
        return;
    // The number is kept only when the kind is recognised, so a conflict never carries a number
    // without a kind.
    conflict.document_kind = document_kind_from(kind->get<std::string>());
    if (conflict.document_kind)
        conflict.document_number = number->get<std::string>();
}

// The kind of document as the object of a sentence ("Server odmietol
// faktúru F-1").
std::string_view kind_object(DocumentKind kind)
{
    // Each listed kind returns here; the generic word after the switch covers any other value the
    // enum may hold.
    switch (kind) {
    case DocumentKind::Invoice: return "faktúru";
    case DocumentKind::Receipt: return "príjmový doklad";
    case DocumentKind::Expense: return "výdavkový doklad";
    }
    return "doklad";
}

std::string refusal_text(const Conflict& refused)
{
    // The document is named only when both kind and number are known. For example, Invoice "F-1"
    // with reason "r" gives "Server odmietol faktúru F-1: r"; otherwise the text falls back to the
    // operation's seq.
    if (refused.document_kind && refused.document_number)
        return fmt::format("Server odmietol {} {}: {}", kind_object(*refused.document_kind), *refused.document_number, refused.reason);
    return fmt::format("Server odmietol operáciu č. {}: {}", refused.seq, refused.reason);
}

std::string waiting_text(const Conflict& conflict)
{
    // Without both kind and number, the conflict is named by its operation's seq.
    if (conflict.document_kind && conflict.document_number)
        return fmt::format("{} {} čaká na vyriešenie konfliktu.", document_kind_label(*conflict.document_kind), *conflict.document_number);
    return fmt::format("Operácia č. {} čaká na vyriešenie konfliktu.", conflict.seq);
}

std::string expiry_text(std::chrono::system_clock::time_point at)
{
    // to_time_t drops the fractions of a second, and gmtime_r breaks the time down in UTC. The
    // result is a 20-character text such as "2026-12-12T17:00:00Z", which fits the buffer with its
    // terminating NUL.
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

Answer paused_refusal()
{
    return refusal(409, "Synchronizácia je pozastavená.");
}

} // namespace

Answer refusal(int status, std::string detail)
{
    // A refusal body has exactly one member, the detail that the shell shows to the user.
    return Answer{status, Json{{protocol::refusal_detail_member, std::move(detail)}}};
}

std::string rfc3339_now()
{
    return expiry_text(std::chrono::system_clock::now());
}

Replica::Replica(Store& store, CloudClient cloud, std::string local_token, Clock now)
    : m_store(store)
    , m_cloud(std::move(cloud))
    , m_local_token(std::move(local_token))
    , m_now(std::move(now))
{
}

Answer Replica::action(std::string_view name, std::string_view body_text)
{
    // Every action has a JSON object body, "{}" when it has no members.
    auto parsed = parse_body(body_text.empty() ? std::string_view("{}") : body_text);
    if (!parsed.ok())
        return refusal(400, parsed.error());
    if (!parsed->is_object())
        return refusal(400, "Neplatná požiadavka: očakáva sa objekt.");
    const Json& body = *parsed;
    // The name is matched only after the body parsed as an object, so even "status" with a
    // malformed body is refused with 400.
    if (name == protocol::status_action)
        return status();
    if (name == protocol::open_action)
        return open(body, false);
    if (name == protocol::prepare_action)
        return open(body, true);
    if (name == protocol::sync_action)
        return synchronise(body, false);
    if (name == protocol::retry_action)
        return synchronise(body, true);
    if (name == protocol::resume_action)
        return set_sync(true);
    if (name == protocol::pause_action)
        return pause();
    if (name == protocol::reopen_action)
        return reopen();
    if (name == protocol::discard_action)
        return discard(body);
    return refusal(404, "Neznáma akcia lokálneho účtovníctva.");
}

bool Replica::answers_at_once(std::string_view name)
{
    // "status" reads the snapshot the store keeps with every change.
    return name == protocol::status_action;
}

Answer Replica::status()
{
    auto snapshot = m_store.snapshot();
    if (!snapshot.ok())
        return failure(std::move(snapshot).take_error());
    const auto& state = snapshot->state;
    // Absent optional values are sent as JSON null, so every member is present in every answer.
    Json answer{
        {protocol::status_prepared_member, state.prepared},
        {protocol::status_pending_member, snapshot->pending},
        {protocol::status_sync_enabled_member, state.sync_enabled},
        {protocol::status_conflict_member, snapshot->conflict ? conflict_to_json(*snapshot->conflict) : Json(nullptr)},
        {"lastError", state.last_error ? Json(*state.last_error) : Json(nullptr)},
        {"lastSyncAt", state.last_sync_at ? Json(*state.last_sync_at) : Json(nullptr)},
        {"companyName", state.company_name ? Json(*state.company_name) : Json(nullptr)},
        {"readOnly", m_store.read_only()},
    };
    return Answer{200, std::move(answer)};
}

Answer Replica::local_session(const Identity& identity)
{
    // The expiry is measured from the system clock, not from m_now. It lies thirty days ahead, and
    // the token is the same local token for every session.
    auto expires = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    Json session{
        {"token", m_local_token},
        {"user", {{"id", identity.user_id}, {"name", "Lokálny používateľ"}}},
        {"companyId", identity.company_id},
        {"expiresAt", expiry_text(expires)},
    };
    return Answer{200, std::move(session)};
}

Answer Replica::open(const Json& body, bool prepare)
{
    // Bad input is refused with 400 before the store is read or changed; a prepare also needs a
    // cloud token.
    auto identity = read_identity(body);
    if (!identity.ok())
        return refusal(400, identity.error());
    std::string token;
    if (prepare) {
        auto cloud_token = read_cloud_token(body);
        if (!cloud_token.ok())
            return refusal(400, cloud_token.error());
        token = std::move(cloud_token).value();
    }

    auto stored = m_store.identity();
    if (!stored.ok())
        return failure(std::move(stored).take_error());
    // A store that already has an owner refuses any other identity. A writable store without one
    // binds the first identity that opens it.
    if (*stored && **stored != *identity)
        return refusal(409, "Lokálna databáza patrí inej firme, používateľovi alebo zariadeniu.");
    // A read-only store opens for whoever asks only once it knows its owner.
    if (!*stored && !m_store.read_only()) {
        auto bound = m_store.bind_identity(*identity);
        if (!bound.ok())
            return refusal(409, bound.error());
    }

    if (prepare) {
        // The read-only check comes after the identity check, so a read-only store still refuses a
        // foreign identity with 409 first.
        if (m_store.read_only())
            return refusal(403, "Lokálne účtovníctvo je otvorené len na čítanie.");
        std::lock_guard lock(m_operation_mutex);
        Result<void> replaced;
        {
            // The inner block ends before malloc_trim, so the fetched company and its documents
            // are destroyed first. That is why `replaced` is declared outside the block.
            auto company = m_cloud.fetch_company(token, identity->company_id);
            if (!company.ok())
                return refusal(502, "Firmu sa nepodarilo pripraviť na prácu offline: " + company.error());
            replaced = m_store.replace_cloud_documents(company->name, company->documents);
        }
        // The company's answer and its parsed documents can take hundreds of
        // megabytes; give the freed memory back rather than keep it in this
        // worker's arena for the life of the process.
        ::malloc_trim(0);
        // A failed replace is reported only after the memory was trimmed.
        if (!replaced.ok())
            return write_failure(m_store, std::move(replaced).take_error());
    }
    return local_session(*identity);
}

Answer Replica::synchronise(const Json& body, bool retry)
{
    auto token = read_cloud_token(body);
    if (!token.ok())
        return refusal(400, token.error());
    // The checks that need no lock (token, read-only, identity) run before the operation mutex is
    // taken.
    if (m_store.read_only())
        return refusal(403, "Lokálne účtovníctvo je otvorené len na čítanie.");
    auto identity = m_store.identity();
    if (!identity.ok())
        return failure(std::move(identity).take_error());
    if (!*identity)
        return refusal(409, "Lokálne účtovníctvo ešte nebolo otvorené.");
    const auto company_id = (*identity)->company_id;

    std::lock_guard lock(m_operation_mutex);
    // The shell decides to synchronise on a status it read earlier, and a
    // retry follows the user's "resume" only after the shell has refreshed
    // its session; a pause the user asked for since then must still hold, so
    // it is checked here, under the lock every synchronisation takes, and
    // again before every batch and when the outbox is found empty.
    auto paused = sync_paused();
    if (!paused.ok())
        return failure(std::move(paused).take_error());
    if (*paused)
        return paused_refusal();
    if (retry) {
        // A retry sends the refused operation again, first in line.
        auto cleared = m_store.clear_conflict();
        if (!cleared.ok())
            return failure(std::move(cleared).take_error());
    } else {
        auto conflict = m_store.conflict();
        if (!conflict.ok())
            return failure(std::move(conflict).take_error());
        if (*conflict)
            return refusal(409, waiting_text(**conflict));
    }

    // A synchronisation sends what waited when it began and at most
    // late_operations_bound of what is recorded meanwhile: a page that keeps
    // recording would otherwise keep it sending for ever, and with it the
    // operations that wait for it. Recording only appends, and nothing else
    // removes operations while this holds the lock, so the first ones sent
    // are those that waited.
    auto waiting = m_store.pending_count();
    if (!waiting.ok())
        return failure(std::move(waiting).take_error());
    // The allowance is fixed once: the operations waiting now plus late_operations_bound. `sent`
    // counts only accepted operations.
    const std::uint64_t allowance = *waiting + late_operations_bound;
    std::uint64_t sent = 0;
    for (;;) {
        const std::uint64_t room = allowance - sent;
        // When sent has reached the allowance, room is 0, but the clamp still asks for one
        // operation. An empty answer lets finish_sync run, while a non-empty one means more was
        // recorded than allowed and leads to the 409 below.
        auto batch = m_store.outbox(static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 1, push_batch_size)));
        if (!batch.ok())
            return failure(std::move(batch).take_error());
        if (batch->empty()) {
            // Only this step may let the company go back online: it closes
            // the store to new documents and pauses in the same step that
            // finds the outbox empty and synchronisation still enabled.
            auto end = m_store.finish_sync(m_now());
            if (!end.ok())
                return failure(std::move(end).take_error());
            // Any end other than Paused or Returning repeats the loop, so the outbox is read again
            // before the company may go back online.
            if (*end == SyncEnd::Paused)
                return paused_refusal();
            if (*end == SyncEnd::Returning)
                return Answer{200, Json{{"sent", sent}}};
            continue;
        }
        if (room == 0)
            return refusal(409, "Počas synchronizácie pribudli ďalšie doklady. Odošlú sa pri ďalšej synchronizácii.");
        auto paused_now = sync_paused();
        if (!paused_now.ok())
            return failure(std::move(paused_now).take_error());
        if (*paused_now)
            return paused_refusal();
        auto results = m_cloud.push(*token, company_id, *batch);
        // A failed push saves its text as the last error. Operations accepted in earlier batches
        // stay applied.
        if (!results.ok()) {
            auto text = "Synchronizácia zlyhala: " + results.error();
            (void)m_store.set_last_error(text);
            return refusal(502, text);
        }
        PushOutcome outcome;
        // Results pair with the batch by index. Accepted results after a refusal are still
        // collected, and a later refusal replaces an earlier one in the outcome.
        for (std::size_t i = 0; i < results->size(); ++i) {
            const auto& result = (*results)[i];
            if (result.accepted) {
                outcome.accepted.push_back((*batch)[i].seq);
                continue;
            }
            outcome.refused = Conflict{(*batch)[i].seq, result.operation_id, result.reason, m_now(), {}, {}};
            name_document(*outcome.refused, (*batch)[i].payload);
            outcome.last_error = refusal_text(*outcome.refused);
        }
        // Accepted operations and any refusal are written in one call before the answer is chosen,
        // so a refusal is recorded even though the loop stops.
        auto applied = m_store.apply_push(outcome, m_now(), false);
        if (!applied.ok())
            return failure(std::move(applied).take_error());
        sent += outcome.accepted.size();
        if (outcome.refused)
            return refusal(409, *outcome.last_error);
        // A short answer from the cloud is refused only after the answered operations were
        // applied.
        if (results->size() < batch->size()) {
            auto text = std::string("Synchronizácia zlyhala: server nespracoval všetky operácie.");
            (void)m_store.set_last_error(text);
            return refusal(502, text);
        }
    }
}

Answer Replica::set_sync(bool enabled)
{
    // Used only for "resume"; pausing goes through pause_sync, which can refuse.
    auto changed = m_store.set_sync_enabled(enabled);
    if (!changed.ok())
        return write_failure(m_store, std::move(changed).take_error());
    return Answer{200, Json::object()};
}

Answer Replica::pause()
{
    auto paused = m_store.pause_sync();
    if (!paused.ok()) {
        // A refusal because the company is already returning online is a 409 with the store's
        // text; other errors go through write_failure as plain errors.
        if (paused.error().kind == PauseErrorKind::Returning)
            return refusal(409, paused.error().text);
        return write_failure(m_store, std::move(paused).take_error().plain());
    }
    return Answer{200, Json::object()};
}

Answer Replica::reopen()
{
    // Reopening cannot fail here; the answer is always an empty object.
    m_store.reopen();
    return Answer{200, Json::object()};
}

Result<bool> Replica::sync_paused()
{
    ASSIGN_OR_RETURN(auto state, m_store.sync_state());
    // Synchronisation counts as paused exactly when it is not enabled.
    return !state.sync_enabled;
}

Answer Replica::discard(const Json& body)
{
    // A cloud token must be present as well as a seq; only the seq reaches the store.
    auto token = read_cloud_token(body);
    if (!token.ok())
        return refusal(400, token.error());
    auto seq = read_seq(body);
    if (!seq.ok())
        return refusal(400, seq.error());
    // The lock keeps a discard from removing an operation while a push holds it in a batch.
    std::lock_guard lock(m_operation_mutex);
    auto dropped = m_store.discard(*seq);
    if (!dropped.ok())
        return write_failure(m_store, std::move(dropped).take_error());
    // An operation that is no longer waiting, for example one already sent or discarded, yields
    // 404.
    if (!*dropped)
        return refusal(404, fmt::format("Operácia č. {} už nečaká na odoslanie.", *seq));
    return Answer{200, Json::object()};
}

Answer Replica::documents(std::string_view query)
{
    auto asked = parse_list_query(query);
    if (!asked.ok())
        return refusal(400, asked.error());
    std::optional<DocumentCursor> after;
    // Without an "after" cursor the list starts from the beginning.
    if (asked->after) {
        auto cursor = read_document_cursor(*asked->after);
        if (!cursor.ok())
            return refusal(400, cursor.error());
        after = std::move(cursor).value();
    }
    auto page = m_store.documents(asked->limit, after);
    if (!page.ok())
        return failure(std::move(page).take_error());
    // The sync state is read only for the company name; a failure to read it still fails the whole
    // list with 500.
    auto state = m_store.sync_state();
    if (!state.ok())
        return failure(std::move(state).take_error());
    Json documents = Json::array();
    for (const auto& document : page->documents)
        documents.push_back(document_to_json(document));
    return Answer{200, Json{{"documents", std::move(documents)},
                           {"next", page->next ? Json(document_cursor_text(*page->next)) : Json(nullptr)},
                           {"companyName", state->company_name ? Json(*state->company_name) : Json(nullptr)},
                           {"readOnly", m_store.read_only()}}};
}

Result<std::optional<Document>> Replica::find_document(std::string_view id)
{
    // An id that is not a UUID yields no document rather than an error, so the caller answers 404.
    auto uuid = canonical_uuid(id);
    if (!uuid)
        return std::optional<Document>();
    return m_store.document(*uuid);
}

std::string Replica::company_name()
{
    auto state = m_store.sync_state();
    // A store error and a missing name both give an empty string.
    if (!state.ok() || !state->company_name)
        return {};
    return *state->company_name;
}

Answer Replica::document(std::string_view id)
{
    auto found = find_document(id);
    if (!found.ok())
        return failure(std::move(found).take_error());
    if (!*found)
        return refusal(404, "Doklad neexistuje.");
    return Answer{200, document_to_json(**found)};
}

Answer Replica::record(std::string_view body_text)
{
    auto parsed = parse_body(body_text);
    if (!parsed.ok())
        return refusal(400, parsed.error());
    auto input = read_document(*parsed);
    if (!input.ok())
        return refusal(400, input.error());
    // Recording takes no operation mutex, so it never waits for a synchronisation's cloud calls.
    auto recorded = m_store.record_document(*input, m_now());
    if (!recorded.ok()) {
        // A duplicate number, or a company that is returning online, is the caller's conflict
        // (409); other failures go through write_failure.
        if (recorded.error().kind == RecordErrorKind::DuplicateNumber || recorded.error().kind == RecordErrorKind::Returning)
            return refusal(409, recorded.error().text);
        return write_failure(m_store, std::move(recorded).take_error().plain());
    }
    return Answer{201, Json{{"document", document_to_json(*recorded)}}};
}

Answer Replica::outbox(std::string_view query)
{
    auto asked = parse_list_query(query);
    if (!asked.ok())
        return refusal(400, asked.error());
    std::uint64_t after = 0;
    if (asked->after) {
        auto cursor = read_outbox_cursor(*asked->after);
        if (!cursor.ok())
            return refusal(400, cursor.error());
        after = *cursor;
    }
    // One operation more than the limit is asked for, to learn whether another page exists.
    auto operations = m_store.outbox(asked->limit + 1, after);
    if (!operations.ok())
        return failure(std::move(operations).take_error());
    Json next = nullptr;
    // With limit 20 and 21 operations found, the 21st is dropped and "next" becomes the seq of the
    // 20th, where the following page begins.
    if (operations->size() > asked->limit) {
        operations->pop_back();
        next = std::to_string(operations->back().seq);
    }
    Json list = Json::array();
    for (const auto& operation : *operations) {
        Json number = nullptr;
        // The number is null when the payload has no document object, and "" when the document has
        // no number.
        if (operation.payload.contains("document") && operation.payload["document"].is_object())
            number = operation.payload["document"].value("number", "");
        list.push_back({{"seq", operation.seq}, {"kind", operation.kind}, {"number", number}, {"createdAt", operation.created_at}});
    }
    return Answer{200, Json{{"operations", std::move(list)}, {"next", std::move(next)}}};
}

} // namespace tovek::replica
