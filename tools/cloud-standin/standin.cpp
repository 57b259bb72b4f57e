/*
 * Serves a test double of a cloud API over cpp-httplib: Cloud builds a route table of its own
 * handlers, the HTML pages and the SyncSide routes, and install() registers it on a server. Device
 * tokens live in m_tokens and are replaced on every exchange, which returns an unsigned JWT whose
 * payload SyncSide::authorise later decodes. Admin handlers under /__admin/ replace m_behaviour,
 * which exchange_token copies under m_mutex and then acts on without the lock. Every change that
 * saved() holds ends in state_changed(), which must be called with m_mutex released, because it
 * takes m_keep_mutex first and saved() then takes m_mutex and the sync side's lock.
 */
#include "standin.h"

#include "sync.h"

#include <ctime>
#include <thread>

namespace standin {
namespace {

constexpr const char* json_type = "application/json";
constexpr const char* html_type = "text/html; charset=utf-8";

// Encodes three bytes at a time into four symbols of the URL-safe alphabet and writes no '='
// padding, so one trailing byte gives two symbols and two trailing bytes give three; for example
// the single byte 0x4D gives n = 0x4D0000, whose top two 6-bit groups are 19 and 16, so the output
// is "TQ".
std::string base64url(const std::string& bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // The condition i + 2 < size keeps every full group in bounds; afterwards i is the first byte
    // not yet encoded.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One leftover byte carries 8 bits and needs two symbols, two leftover bytes carry 16 bits and
    // need three; the unused low bits of the last symbol are zero.
    if (bytes.size() - i == 1) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
    }
    return out;
}

// Formats seconds since the epoch as UTC with a literal Z suffix, e.g. 0 becomes
// 1970-01-01T00:00:00Z; the 32-byte buffer holds the 20 characters of any four-digit year.
std::string rfc3339(std::int64_t unix_seconds)
{
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::int64_t unix_now()
{
    // Wall-clock seconds, used for the iat claim and as the base of the token expiry.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void send_json(httplib::Response& res, int status, const Json& body)
{
    res.status = status;
    res.set_content(body.dump(), json_type);
}

// Reads a request body as a JSON object, or answers 400.
std::optional<Json> json_body(const httplib::Request& req, httplib::Response& res)
{
    // An empty body counts as an empty object; with exceptions off, bad JSON parses to a discarded
    // value, which fails is_object() and gets the same 400 as a non-object.
    Json body = Json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (!body.is_object()) {
        send_json(res, 400, {{"error", "expected a JSON object"}});
        return std::nullopt;
    }
    return body;
}

} // namespace

// The SyncSide gets a callback into state_changed(), so document changes on the sync side reach
// the state writer the same way device changes do; m_random is seeded from random_device, so
// tokens differ between runs.
Cloud::Cloud(std::string token_prefix)
    : m_prefix(std::move(token_prefix))
    , m_random(std::random_device{}())
    , m_sync(std::make_unique<SyncSide>([this] { state_changed(); }))
{
}

Cloud::~Cloud() = default;

std::vector<Route> Cloud::routes()
{
    // bind wraps a member handler in a Route handler that captures this, so the returned routes
    // must not outlive this Cloud.
    auto bind = [this](void (Cloud::*method)(const httplib::Request&, httplib::Response&)) {
        return [this, method](const httplib::Request& req, httplib::Response& res) { (this->*method)(req, res); };
    };
    // page wraps a function that builds HTML into a handler that answers with the default status
    // and the HTML content type.
    auto page = [](std::function<std::string(const httplib::Request&)> make) {
        return [make](const httplib::Request& req, httplib::Response& res) { res.set_content(make(req), html_type); };
    };
    std::vector<Route> table = {
        {"POST", "/api/auth/device/token", bind(&Cloud::exchange_token)},
        {"DELETE", R"(/api/auth/devices/([^/]+))", bind(&Cloud::delete_device)},
        {"GET", "/api/health", bind(&Cloud::health)},
        {"POST", "/api/standin/sign-in", bind(&Cloud::sign_in)},
        {"GET", "/", page([](const httplib::Request&) { return home_page(); })},
        {"GET", "/login", page([](const httplib::Request&) { return login_page(); })},
        {"GET", R"(/documents/([^/]+))", page([](const httplib::Request& req) { return document_page(req.matches[1].str()); })},
        {"GET", R"(/download/([^/]+))", page([](const httplib::Request& req) { return download_page(req.matches[1].str()); })},
        {"POST", "/__admin/behaviour", bind(&Cloud::set_behaviour)},
        {"POST", "/__admin/reset", bind(&Cloud::reset)},
        {"POST", "/__admin/device-token", bind(&Cloud::issue_token)},
        {"GET", "/__admin/state", bind(&Cloud::state)},
        {"POST", "/__admin/release-answers", bind(&Cloud::release_answers)},
    };
    // The sync side's routes are appended after the cloud's own, so one table covers both.
    for (auto& route : m_sync->routes())
        table.push_back(std::move(route));
    return table;
}

void Cloud::install(httplib::Server& server)
{
    auto all = routes();
    for (auto& route : update_routes())
        all.push_back(std::move(route));
    for (auto& route : update_driver_routes())
        all.push_back(std::move(route));
    // A route whose method is not GET, POST or DELETE is skipped without notice.
    for (auto& route : all) {
        if (route.method == "GET")
            server.Get(route.pattern, route.handler);
        else if (route.method == "POST")
            server.Post(route.pattern, route.handler);
        else if (route.method == "DELETE")
            server.Delete(route.pattern, route.handler);
    }
}

std::string Cloud::new_device_token()
{
    // A token is m_prefix followed by 40 symbols drawn uniformly from the 62 letters and digits
    // using the shared m_random; both callers, issue_device and exchange_token, hold m_mutex when
    // calling it.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<int> pick(0, 61);
    std::string token = m_prefix;
    for (int i = 0; i < 40; ++i)
        token += alphabet[pick(m_random)];
    return token;
}

std::string random_uuid(std::mt19937_64& random)
{
    // Draws 32 hex digits with hyphens before digits 8, 12, 16 and 20, giving the 8-4-4-4-12
    // layout of 36 characters; digit 12 is forced to 4 and digit 16 to one of 8, 9, a or b, the
    // version and variant bits of a version-4 UUID.
    std::uniform_int_distribution<int> nibble(0, 15);
    static constexpr char hex[] = "0123456789abcdef";
    std::string uuid;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            uuid += '-';
        int n = nibble(random);
        if (i == 12)
            n = 4;
        if (i == 16)
            n = 8 | (n & 3);
        uuid += hex[n];
    }
    return uuid;
}

std::string Cloud::new_uuid()
{
    // Shares m_random with new_device_token, and like it is called from issue_device while m_mutex
    // is held.
    return random_uuid(m_random);
}

std::string Cloud::access_token_for(const Device& device, std::int64_t expiry_unix)
{
    // An unsigned JWT: the shell reads its claims and never checks a signature.
    Json header{{"alg", "none"}, {"typ", "JWT"}};
    // sub and device are the two claims SyncSide::authorise reads back; exp is the caller's expiry
    // and iat the current time.
    Json payload{{"sub", device.user_id}, {"device", device.device_id}, {"exp", expiry_unix}, {"iat", unix_now()}};
    // Header and payload are base64url-encoded without padding and the signature part is empty, so
    // the token ends with a dot and has the two dots authorise looks for.
    return base64url(header.dump()) + "." + base64url(payload.dump()) + ".";
}

Json Cloud::user_for(const Device& device) const
{
    // id and email come straight from the device record; the name is a fixed prefix followed by
    // the email.
    return {{"id", device.user_id}, {"email", device.email}, {"name", "Používateľ " + device.email}};
}

Json Cloud::issue_device(const std::string& email)
{
    Json issued;
    {
        std::lock_guard lock(m_mutex);
        // operator[] inserts an empty id for an unknown email, which is then filled, so one email
        // keeps one user id; every call still makes a new device id and token, even for a known
        // email.
        auto& user_id = m_users[email];
        if (user_id.empty())
            user_id = new_uuid();
        Device device{user_id, new_uuid(), email};
        auto token = new_device_token();
        m_tokens[token] = device;
        issued = {{"deviceToken", token}, {"userId", device.user_id}, {"deviceId", device.device_id}};
    }
    // Called after the lock is released: state_changed takes m_keep_mutex and saved() then takes
    // m_mutex, and holding m_mutex here would reverse that order.
    state_changed();
    return issued;
}

void Cloud::keep_state_with(std::function<void(const Json&)> write)
{
    // Taken so a writer is never swapped while state_changed is still calling the previous one.
    std::lock_guard lock(m_keep_mutex);
    m_keep = std::move(write);
}

// The state is read and written under one lock, so a later change is never
// overwritten by the write of an earlier one.
void Cloud::state_changed()
{
    std::lock_guard lock(m_keep_mutex);
    // Without a writer, changes stay in memory only.
    if (m_keep)
        m_keep(saved());
}

Json Cloud::saved()
{
    Json devices = Json::array();
    Json users = Json::object();
    Json deleted = Json::array();
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [token, device] : m_tokens)
            devices.push_back({{"deviceToken", token}, {"userId", device.user_id}, {"deviceId", device.device_id}, {"email", device.email}});
        users = m_users;
        deleted = m_deleted_devices;
    }
    // The sync side's part is taken under its own lock after m_mutex is released, so each part is
    // consistent on its own.
    return {{"users", users}, {"devices", devices}, {"deletedDevices", deleted}, {"sync", m_sync->saved()}};
}

void Cloud::restore(const Json& saved)
{
    // Every part is parsed into locals before anything is replaced, and the sync side also parses
    // before it assigns, so a missing key or wrong type throws with the current state untouched.
    auto users = saved.at("users").get<std::map<std::string, std::string>>();
    std::map<std::string, Device> tokens;
    for (const auto& device : saved.at("devices")) {
        tokens[device.at("deviceToken").get<std::string>()] = Device{device.at("userId").get<std::string>(),
            device.at("deviceId").get<std::string>(), device.at("email").get<std::string>()};
    }
    auto deleted = saved.at("deletedDevices").get<std::set<std::string>>();
    m_sync->restore(saved.at("sync"));
    // The lock is taken only for the swap itself.
    std::lock_guard lock(m_mutex);
    m_users = std::move(users);
    m_tokens = std::move(tokens);
    m_deleted_devices = std::move(deleted);
}

void Cloud::exchange_token(const httplib::Request& req, httplib::Response& res)
{
    // Records the request and copies the behaviour under m_mutex, then acts on the copy without
    // the lock, so a stall or a held answer does not block other handlers.
    Behaviour behaviour;
    {
        std::lock_guard lock(m_mutex);
        // Counted and recorded before any check, so /__admin/state also shows malformed requests.
        ++m_exchanges;
        m_last_exchange = {
            {"body", req.body},
            {"contentType", req.get_header_value("Content-Type")},
            {"userAgent", req.get_header_value("User-Agent")},
            {"authorization", req.get_header_value("Authorization")},
        };
        behaviour = m_behaviour;
        // The countdown ends the override: with times = 2 the first exchange leaves 1, the second
        // reaches 0 and restores the defaults while keeping health; that second exchange still
        // used the override, because behaviour was copied before the reset.
        if (m_behaviour.remaining && --*m_behaviour.remaining <= 0) {
            Json health = std::move(m_behaviour.health);
            m_behaviour = Behaviour{};
            m_behaviour.health = std::move(health);
        }
    }
    if (behaviour.stall.count() > 0)
        std::this_thread::sleep_for(behaviour.stall);

    // Overrides are tried in order: redirect, then status (with the given body or a Problem built
    // from code and wipeRequested), then a raw body with the default status; only without any of
    // them is the token really checked.
    if (behaviour.redirect) {
        res.set_redirect(*behaviour.redirect, 302);
        return;
    }
    if (behaviour.status) {
        res.status = *behaviour.status;
        if (behaviour.body) {
            res.set_content(*behaviour.body, json_type);
        } else {
            Json problem = Json::object();
            if (behaviour.code)
                problem["code"] = *behaviour.code;
            if (behaviour.wipe_requested)
                problem["wipeRequested"] = *behaviour.wipe_requested;
            res.set_content(problem.dump(), json_type);
        }
        return;
    }
    if (behaviour.body) {
        res.set_content(*behaviour.body, json_type);
        return;
    }

    Json request = Json::parse(req.body, nullptr, false);
    // A missing, non-string or unparsable deviceToken gets 400, while a well-formed but unknown
    // one gets 401 below.
    if (!request.is_object() || !request.contains("deviceToken") || !request["deviceToken"].is_string()) {
        send_json(res, 400, {{"code", "device_token_invalid"}, {"wipeRequested", false}});
        return;
    }
    Json answer;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_tokens.find(request["deviceToken"].get<std::string>());
        if (it == m_tokens.end()) {
            send_json(res, 401, {{"code", "device_token_invalid"}, {"wipeRequested", false}});
            return;
        }
        // Every exchange replaces the device token.
        Device device = it->second;
        // The same Device is stored under a fresh token and the old one is erased, so replaying a
        // used token gets 401.
        m_tokens.erase(it);
        auto next = new_device_token();
        m_tokens[next] = device;
        // expiresInSeconds moves both the exp claim and the computed expiresAt; an expiresAt
        // override is sent verbatim and may disagree with the token's exp.
        std::int64_t expiry = unix_now() + behaviour.expires_in_seconds.value_or(3600);
        answer = {
            {"accessToken", access_token_for(device, expiry)},
            {"expiresAt", behaviour.expires_at.value_or(rfc3339(expiry))},
            {"deviceToken", next},
            {"user", user_for(device)},
        };
    }
    // The old token is gone for good: a restart must not bring it back.
    state_changed();
    auto text = answer.dump();
    // Pads with trailing spaces, which keeps the JSON valid; a bodyBytes no larger than the answer
    // leaves it as is. E.g. a 300-byte answer with bodyBytes 1024 gains 724 spaces.
    if (behaviour.body_bytes && *behaviour.body_bytes > text.size())
        text.append(*behaviour.body_bytes - text.size(), ' ');
    // The token has already been replaced and kept, so a held answer that never arrives still
    // leaves the client's old token invalid.
    if (behaviour.hold_answer) {
        send_held_answer(res, std::move(text));
        return;
    }
    res.set_content(text, json_type);
}

void Cloud::send_held_answer(httplib::Response& res, std::string text)
{
    // The full length is given up front, so the response head declares the whole size before the
    // second half is written.
    auto length = text.size();
    res.set_content_provider(length, json_type, [this, text = std::move(text)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The whole text is written in the first call; a call at any later offset ends the
        // provider.
        if (offset != 0)
            return false;
        // The first write is the lower half: 101 bytes go out as 50 and then 51.
        const std::size_t half = text.size() / 2;
        if (!sink.write(text.data(), half))
            return false;
        {
            std::unique_lock lock(m_mutex);
            ++m_answers_held;
            const auto seen = m_releases;
            // Waits until a release happens after this snapshot of m_releases, or 30 seconds pass;
            // wait_for gives up m_mutex while waiting, so other handlers run, and a release that
            // came before this point does not count.
            m_released.wait_for(lock, std::chrono::seconds(30), [&] { return m_releases != seen; });
            --m_answers_held;
        }
        // The rest goes out whether the wait ended by a release or by the timeout.
        return sink.write(text.data() + half, text.size() - half);
    });
}

void Cloud::release_answers(const httplib::Request&, httplib::Response& res)
{
    {
        std::lock_guard lock(m_mutex);
        // A counter rather than a flag lets each waiter compare with its own snapshot, so one
        // release frees every answer held at that moment and none held later.
        ++m_releases;
    }
    // Notified after the lock is released.
    m_released.notify_all();
    send_json(res, 200, Json::object());
}

void Cloud::delete_device(const httplib::Request& req, httplib::Response& res)
{
    // Only the Bearer prefix is checked; the token after it is not looked up.
    if (req.get_header_value("Authorization").rfind("Bearer ", 0) != 0) {
        send_json(res, 401, {{"code", "unauthorized"}});
        return;
    }
    std::string device_id = req.matches[1].str();
    {
        std::lock_guard lock(m_mutex);
        // The id is recorded even if no token names it, and every token of that device is dropped,
        // so its next exchange gets 401.
        m_deleted_devices.insert(device_id);
        std::erase_if(m_tokens, [&](const auto& entry) { return entry.second.device_id == device_id; });
    }
    state_changed();
    // Answers 204 with no body.
    res.status = 204;
}

void Cloud::health(const httplib::Request&, httplib::Response& res)
{
    std::lock_guard lock(m_mutex);
    // health outlives the end of a times countdown but is cleared by reset.
    send_json(res, 200, {{"client", m_behaviour.health}});
}

void Cloud::sign_in(const httplib::Request& req, httplib::Response& res)
{
    auto body = json_body(req, res);
    if (!body)
        return;
    // A missing email and an empty one both fall back to the default address.
    std::string email = body->value("email", "");
    if (email.empty())
        email = "uctovnik@example.sk";
    send_json(res, 200, issue_device(email));
}

void Cloud::set_behaviour(const httplib::Request& req, httplib::Response& res)
{
    auto body = json_body(req, res);
    if (!body)
        return;
    // Every field starts at its default, so a POST replaces the whole behaviour: keys left out are
    // switched off, not kept.
    Behaviour b;
    try {
        if (body->contains("status"))
            b.status = body->at("status").get<int>();
        if (body->contains("code"))
            b.code = body->at("code").get<std::string>();
        if (body->contains("wipeRequested"))
            b.wipe_requested = body->at("wipeRequested").get<bool>();
        if (body->contains("body"))
            b.body = body->at("body").get<std::string>();
        if (body->contains("redirect"))
            b.redirect = body->at("redirect").get<std::string>();
        if (body->contains("stallMs"))
            b.stall = std::chrono::milliseconds(body->at("stallMs").get<std::int64_t>());
        if (body->contains("holdAnswer"))
            b.hold_answer = body->at("holdAnswer").get<bool>();
        if (body->contains("expiresInSeconds"))
            b.expires_in_seconds = body->at("expiresInSeconds").get<std::int64_t>();
        if (body->contains("expiresAt"))
            b.expires_at = body->at("expiresAt").get<std::string>();
        if (body->contains("bodyBytes"))
            b.body_bytes = body->at("bodyBytes").get<std::size_t>();
        if (body->contains("times"))
            b.remaining = body->at("times").get<int>();
        if (body->contains("health"))
            b.health = body->at("health");
    } catch (const Json::exception& e) {
        // A value of the wrong type gets 400 with the library's message and leaves the current
        // behaviour in place.
        send_json(res, 400, {{"error", e.what()}});
        return;
    }
    std::lock_guard lock(m_mutex);
    m_behaviour = std::move(b);
    send_json(res, 200, Json::object());
}

void Cloud::reset(const httplib::Request&, httplib::Response& res)
{
    std::lock_guard lock(m_mutex);
    // Clears every override, health included; users, devices and tokens are left as they are.
    m_behaviour = Behaviour{};
    send_json(res, 200, Json::object());
}

void Cloud::issue_token(const httplib::Request& req, httplib::Response& res)
{
    auto body = json_body(req, res);
    if (!body)
        return;
    // Unlike sign_in, an explicit empty email is passed on as is; only a missing key takes the
    // default.
    send_json(res, 200, issue_device(body->value("email", "uctovnik@example.sk")));
}

void Cloud::state(const httplib::Request&, httplib::Response& res)
{
    std::lock_guard lock(m_mutex);
    // validTokens leaves out each device's email; lastExchange is null until the first exchange.
    Json tokens = Json::array();
    for (const auto& [token, device] : m_tokens)
        tokens.push_back({{"deviceToken", token}, {"userId", device.user_id}, {"deviceId", device.device_id}});
    send_json(res, 200,
        {
            {"exchanges", m_exchanges},
            {"answersHeld", m_answers_held},
            {"lastExchange", m_last_exchange},
            {"validTokens", tokens},
            {"deletedDevices", m_deleted_devices},
        });
}

} // namespace standin
