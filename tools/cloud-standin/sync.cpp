#include "sync.h"

#include <algorithm>

namespace standin {
namespace {

constexpr const char* json_type = "application/json";

void send_json(httplib::Response& res, int status, const Json& body)
{
    res.status = status;
    res.set_content(body.dump(), json_type);
}

// Accepts both the URL-safe and the standard alphabet, stops at the first '=', and returns an
// empty string on any other character, which then fails to parse as JSON. Bits are pushed six at a
// time and a byte is taken once eight are ready: "TQ" gives 19 then 16, buffer 1232 with 12 bits,
// so the byte 77 is emitted and the last 4 zero bits are dropped.
std::string base64url_decode(const std::string& text)
{
    std::string out;
    int bits = 0;
    std::uint32_t buffer = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '-' || c == '+')
            value = 62;
        else if (c == '_' || c == '/')
            value = 63;
        else if (c == '=')
            break;
        else
            return {};
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

// Checks only the shape: 36 characters, hyphens at 8, 13, 18 and 23, and hex digits of either case
// elsewhere; no version digit is required.
bool is_uuid(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Company and device ids are lowercased so that ids differing only in case name the same entry.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// changed is called after each change that saved() holds, always with m_mutex released.
SyncSide::SyncSide(std::function<void()> changed)
    : m_changed(std::move(changed))
    , m_random(std::random_device{}())
{
}

std::vector<Route> SyncSide::routes()
{
    // The bound handlers capture this, so the routes must not outlive this SyncSide.
    auto bind = [this](void (SyncSide::*method)(const httplib::Request&, httplib::Response&)) {
        return [this, method](const httplib::Request& req, httplib::Response& res) { (this->*method)(req, res); };
    };
    return {
        {"GET", "/api/sync/company", bind(&SyncSide::company)},
        {"POST", "/api/sync/push", bind(&SyncSide::push)},
        {"POST", "/api/sync/recovery/authorize", bind(&SyncSide::recovery)},
        {"POST", "/__admin/sync/behaviour", bind(&SyncSide::set_behaviour)},
        {"POST", "/__admin/sync/refuse", bind(&SyncSide::refuse)},
        {"POST", "/__admin/sync/reset", bind(&SyncSide::reset)},
        {"POST", "/__admin/sync/release", bind(&SyncSide::release)},
        {"GET", "/__admin/sync/state", bind(&SyncSide::state)},
    };
}

std::string SyncSide::new_uuid()
{
    return random_uuid(m_random);
}

// The access token is the stand-in's own unsigned JWT; its payload names the
// user ("sub") and the device ("device").
std::optional<SyncSide::Caller> SyncSide::authorise(const httplib::Request& req, httplib::Response& res)
{
    // Any failure along the way, from a missing header to a payload without string sub and device
    // claims, ends in the same 401; no signature is checked.
    auto header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) == 0) {
        // 7 is the length of "Bearer ".
        auto token = header.substr(7);
        auto first = token.find('.');
        auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
        if (second != std::string::npos) {
            auto payload = Json::parse(base64url_decode(token.substr(first + 1, second - first - 1)), nullptr, false);
            if (payload.is_object() && payload.contains("sub") && payload["sub"].is_string() && payload.contains("device")
                && payload["device"].is_string())
                return Caller{payload["sub"].get<std::string>(), payload["device"].get<std::string>()};
        }
    }
    send_json(res, 401, {{"code", "unauthorized"}});
    return std::nullopt;
}

std::optional<std::string> SyncSide::company_header(const httplib::Request& req, httplib::Response& res)
{
    // A missing header yields an empty string, which fails is_uuid and so gets company_missing.
    auto company = req.get_header_value("X-Company-Id");
    if (!is_uuid(company)) {
        send_json(res, 400, {{"code", "company_missing"}});
        return std::nullopt;
    }
    return lower(company);
}

// A company the stand-in has not seen yet gets three documents.
std::vector<Json>& SyncSide::company_documents(const std::string& company_id)
{
    // Called with m_mutex held. try_emplace inserts an empty list only for an unknown company,
    // which is then seeded with three invoices numbered 2026-001 to 2026-003 with totals of 10000,
    // 20000 and 30000 cents; a known company's list, even an empty one, is returned unchanged.
    auto [it, added] = m_documents.try_emplace(company_id);
    if (added) {
        const char* partners[] = {"Alfa s.r.o.", "Beta a.s.", "Gama, v.o.s."};
        for (int i = 0; i < 3; ++i) {
            it->second.push_back({{"id", new_uuid()}, {"kind", "invoice"}, {"number", "2026-00" + std::to_string(i + 1)},
                {"issueDate", "2026-11-0" + std::to_string(i + 1)}, {"partner", partners[i]}, {"totalCents", 10000 * (i + 1)},
                {"currency", "EUR"}, {"note", ""}});
        }
    }
    return it->second;
}

void SyncSide::company(const httplib::Request& req, httplib::Response& res)
{
    auto caller = authorise(req, res);
    if (!caller)
        return;
    auto company_id = company_header(req, res);
    if (!company_id)
        return;
    std::unique_lock lock(m_mutex);
    // Counted even when companyStatus then fails the request, and such a request does not create
    // the company.
    ++m_company_requests;
    if (m_behaviour.company_status) {
        send_json(res, *m_behaviour.company_status, {{"code", "company_unavailable"}});
        return;
    }
    // The documents are read now; a held answer goes out later, as a slow
    // network would deliver it, so tests can overlap other calls with it.
    bool known = m_documents.contains(*company_id);
    Json answer{{"company", {{"id", *company_id}, {"name", "Firma " + company_id->substr(0, 8) + " s.r.o."}}},
        {"documents", company_documents(*company_id)}};
    // The answer is already built, so documents pushed while it is held are not in it; hold_answer
    // gives up the lock while it waits.
    if (m_behaviour.hold_company)
        hold_answer(lock, m_company_held);
    // Unlocked before m_changed, since the callback reaches saved(), which takes m_mutex again.
    lock.unlock();
    // A new company's first documents are kept, so a restart answers the same.
    if (!known)
        m_changed();
    send_json(res, 200, answer);
}

// Waits, counted in `held`, until the next release, at most 30 s.
void SyncSide::hold_answer(std::unique_lock<std::mutex>& lock, int& held)
{
    // Needs lock held on m_mutex; the generation snapshot means only a release after this point,
    // or the 30 s timeout, ends the wait.
    ++held;
    auto generation = m_release_generation;
    m_released.wait_for(lock, std::chrono::seconds(30), [&] { return m_release_generation != generation; });
    --held;
}

void SyncSide::push(const httplib::Request& req, httplib::Response& res)
{
    auto caller = authorise(req, res);
    if (!caller)
        return;
    auto company_id = company_header(req, res);
    if (!company_id)
        return;
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("operations") || !body["operations"].is_array()) {
        send_json(res, 400, {{"code", "operations_missing"}});
        return;
    }
    // apply_push writes the answer itself; this handler only decides afterwards whether to keep
    // the state and whether to delay.
    bool changed = apply_push(*company_id, body["operations"], res);
    // Kept before the answer leaves: a cloud that answered has applied.
    if (changed)
        m_changed();
    // Applied and kept now; the answer goes out later, as a slow network
    // would deliver it.
    std::unique_lock lock(m_mutex);
    // Holding here only delays the return from the handler; the status and body are already set.
    if (m_behaviour.hold_push)
        hold_answer(lock, m_push_held);
}

// Applies the operations and writes the answer; true when anything was kept
// (a new company's documents or an applied operation).
bool SyncSide::apply_push(const std::string& company_id, const Json& operations, httplib::Response& res)
{
    // The whole batch runs under one lock, so two pushes never interleave.
    std::lock_guard lock(m_mutex);
    ++m_pushes;
    if (m_behaviour.push_status) {
        send_json(res, *m_behaviour.push_status, {{"code", "push_unavailable"}});
        return false;
    }
    // A push to an unknown company creates its three seeded documents and so counts as a change,
    // even if every operation is then refused.
    bool changed = !m_documents.contains(company_id);
    auto& documents = company_documents(company_id);
    Json results = Json::array();
    for (const auto& operation : operations) {
        // A malformed operation fails the whole answer with 400, yet operations before it stay
        // applied and the return value reports them.
        if (!operation.is_object() || !operation.contains("id") || !operation["id"].is_string()) {
            send_json(res, 400, {{"code", "operation_invalid"}});
            return changed;
        }
        auto id = operation["id"].get<std::string>();
        // An operation is applied once, however often it arrives.
        if (m_applied_ids.contains(id)) {
            // A duplicate is reported and the batch goes on.
            results.push_back({{"id", id}, {"status", "duplicate"}});
            continue;
        }
        // Only document.create with an object payload.document is understood; anything else is
        // refused.
        const Json* document = nullptr;
        if (operation.value("kind", "") == "document.create" && operation.contains("payload") && operation["payload"].is_object()
            && operation["payload"].contains("document") && operation["payload"]["document"].is_object())
            document = &operation["payload"]["document"];
        if (!document) {
            results.push_back({{"id", id}, {"status", "refused"}, {"reason", "Neznámy druh operácie."}});
            // A refusal ends the batch: later operations are neither applied nor listed, so the
            // results stop at the refused one.
            break;
        }
        // A document without a number is looked up under the empty string.
        auto refused = m_refused_numbers.find(document->value("number", ""));
        if (refused != m_refused_numbers.end()) {
            results.push_back({{"id", id}, {"status", "refused"}, {"reason", refused->second}});
            break;
        }
        // The document is stored as sent; its id goes into the ordered per-company list that is
        // saved and into the set used for duplicate checks.
        documents.push_back(*document);
        m_applied[company_id].push_back(id);
        m_applied_ids.insert(id);
        results.push_back({{"id", id}, {"status", "accepted"}});
        changed = true;
    }
    // Each push uses up one lost answer after applying its batch, so loseAnswers 2 makes two
    // pushes applied yet answered 503, and their retries come back as duplicate.
    if (m_behaviour.lose_answers > 0) {
        --m_behaviour.lose_answers;
        send_json(res, 503, {{"code", "answer_lost"}});
        return changed;
    }
    send_json(res, 200, {{"results", results}});
    return changed;
}

void SyncSide::recovery(const httplib::Request& req, httplib::Response& res)
{
    auto caller = authorise(req, res);
    if (!caller)
        return;
    auto company_id = company_header(req, res);
    if (!company_id)
        return;
    auto body = Json::parse(req.body, nullptr, false);
    std::lock_guard lock(m_mutex);
    // Every request that passes the token and company checks is recorded, including ones whose
    // body is then rejected.
    m_recovery_requests.push_back({{"companyId", *company_id}, {"body", req.body},
        {"contentType", req.get_header_value("Content-Type")}, {"userId", caller->user_id}, {"deviceId", caller->device_id}});
    // Either override answers instead of the real check: a status alone gets the recovery_refused
    // body, a body alone gets status 200.
    if (m_behaviour.recovery_status || m_behaviour.recovery_body) {
        res.status = m_behaviour.recovery_status.value_or(200);
        res.set_content(m_behaviour.recovery_body.value_or(Json{{"code", "recovery_refused"}}.dump()), json_type);
        return;
    }
    if (!body.is_object() || !body.contains("deviceId") || !body["deviceId"].is_string() || !is_uuid(body["deviceId"].get<std::string>())) {
        send_json(res, 400, {{"code", "device_missing"}});
        return;
    }
    // Answers the caller's user from the token and the body's device id lowercased; nothing is
    // stored.
    send_json(res, 200, {{"userId", caller->user_id}, {"deviceId", lower(body["deviceId"].get<std::string>())}, {"companyId", *company_id}});
}

void SyncSide::set_behaviour(const httplib::Request& req, httplib::Response& res)
{
    auto body = Json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (!body.is_object()) {
        send_json(res, 400, {{"error", "expected a JSON object"}});
        return;
    }
    // As with the cloud's behaviour, keys left out go back to defaults, and a wrong type gets 400
    // with the old behaviour kept.
    SyncBehaviour b;
    try {
        if (body.contains("companyStatus"))
            b.company_status = body.at("companyStatus").get<int>();
        if (body.contains("pushStatus"))
            b.push_status = body.at("pushStatus").get<int>();
        if (body.contains("loseAnswers"))
            b.lose_answers = body.at("loseAnswers").get<int>();
        if (body.contains("recoveryStatus"))
            b.recovery_status = body.at("recoveryStatus").get<int>();
        if (body.contains("recoveryBody"))
            b.recovery_body = body.at("recoveryBody").get<std::string>();
        if (body.contains("holdCompany"))
            b.hold_company = body.at("holdCompany").get<bool>();
        if (body.contains("holdPush"))
            b.hold_push = body.at("holdPush").get<bool>();
    } catch (const Json::exception& e) {
        send_json(res, 400, {{"error", e.what()}});
        return;
    }
    std::lock_guard lock(m_mutex);
    m_behaviour = std::move(b);
    send_json(res, 200, Json::object());
}

// {"number": "...", "reason": "..."} refuses every pushed document with that
// number until {"number": "...", "reason": null} or a reset.
void SyncSide::refuse(const httplib::Request& req, httplib::Response& res)
{
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("number") || !body["number"].is_string()) {
        send_json(res, 400, {{"error", "expected {\"number\": …, \"reason\": …}"}});
        return;
    }
    std::lock_guard lock(m_mutex);
    auto number = body["number"].get<std::string>();
    // A reason that is missing or not a string clears the refusal for that number.
    if (body.contains("reason") && body["reason"].is_string())
        m_refused_numbers[number] = body["reason"].get<std::string>();
    else
        m_refused_numbers.erase(number);
    send_json(res, 200, Json::object());
}

void SyncSide::reset(const httplib::Request&, httplib::Response& res)
{
    std::lock_guard lock(m_mutex);
    // Clears overrides and refusals; documents, applied ids and counters stay.
    m_behaviour = SyncBehaviour{};
    m_refused_numbers.clear();
    send_json(res, 200, Json::object());
}

// Sends the company and push answers held so far; later ones are held again
// while "holdCompany" or "holdPush" is set.
void SyncSide::release(const httplib::Request&, httplib::Response& res)
{
    {
        std::lock_guard lock(m_mutex);
        // Only answers whose snapshot predates this increment are released.
        ++m_release_generation;
    }
    m_released.notify_all();
    send_json(res, 200, Json::object());
}

Json SyncSide::saved()
{
    std::lock_guard lock(m_mutex);
    // Only documents and the ordered applied ids are kept; m_applied_ids is rebuilt from them on
    // restore.
    return {{"documents", m_documents}, {"applied", m_applied}};
}

void SyncSide::restore(const Json& saved)
{
    // Both parts are parsed before the lock, so a wrong shape throws with nothing replaced.
    auto documents = saved.at("documents").get<std::map<std::string, std::vector<Json>>>();
    auto applied = saved.at("applied").get<std::map<std::string, std::vector<std::string>>>();
    std::lock_guard lock(m_mutex);
    m_documents = std::move(documents);
    m_applied = std::move(applied);
    // Rebuilding the set from the saved lists keeps duplicate detection across a restart.
    m_applied_ids.clear();
    for (const auto& [company, ids] : m_applied)
        m_applied_ids.insert(ids.begin(), ids.end());
}

void SyncSide::state(const httplib::Request&, httplib::Response& res)
{
    std::lock_guard lock(m_mutex);
    // Documents are copied into an object keyed by company; appliedCount counts the distinct ids
    // over all companies.
    Json documents = Json::object();
    for (const auto& [company, list] : m_documents)
        documents[company] = list;
    send_json(res, 200,
        {{"pushes", m_pushes}, {"companyRequests", m_company_requests}, {"companyHeld", m_company_held}, {"pushHeld", m_push_held},
            {"applied", m_applied},
            {"appliedCount", m_applied_ids.size()}, {"documents", documents}, {"recoveryRequests", m_recovery_requests}});
}

} // namespace standin
