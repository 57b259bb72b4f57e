#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

// A small stand-in for the Tovek cloud: the device-token endpoint, the pages the
// shell opens, and an admin interface under /__admin/ through which tests make
// it misbehave. Everything lives in memory; a run started with a state file
// (main.cpp) takes its users, devices and documents from the last run's.
namespace standin {

using Json = nlohmann::json;

// A random version-4 UUID in lowercase hyphenated form.
std::string random_uuid(std::mt19937_64& random);

// How the token endpoint answers; set through POST /__admin/behaviour.
struct Behaviour {
    std::optional<int> status;           // answer with this status instead of issuing
    std::optional<std::string> code;     // the Problem's "code" with `status`
    std::optional<bool> wipe_requested;  // the Problem's "wipeRequested" with `status`
    std::optional<std::string> body;     // a raw body instead of the usual one
    std::optional<std::string> redirect; // answer 302 with this Location
    std::chrono::milliseconds stall{0};  // wait before answering
    // With a new token: the head and half the body go at once, the rest
    // only once POST /__admin/release-answers comes (or after 30 s).
    bool hold_answer = false;
    std::optional<std::int64_t> expires_in_seconds;
    std::optional<std::string> expires_at; // sent as is
    std::optional<std::size_t> body_bytes; // pad a successful answer to this size
    std::optional<int> remaining;          // exchanges left before the normal behaviour returns
    Json health = Json::object();          // the "client" object of /api/health
};

struct Device {
    std::string user_id;
    std::string device_id;
    std::string email;
};

struct Route {
    std::string method; // "GET", "POST", "DELETE"
    std::string pattern; // a cpp-httplib path pattern (regular expression)
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
};

class SyncSide;

class Cloud {
public:
    explicit Cloud(std::string token_prefix);
    ~Cloud();

    // Every route of the stand-in; add new endpoints here.
    std::vector<Route> routes();
    void install(httplib::Server& server);

    // A fresh device of the user with `email` (a new user on first use) and
    // its first device token.
    Json issue_device(const std::string& email);

    // The users, the valid device tokens, the deleted devices and the sync
    // side's documents, for a later run; restore() takes them back and throws
    // Json::exception on a wrong shape. How the endpoints misbehave is not kept.
    Json saved();
    void restore(const Json& saved);

    // From now on `write` gets the whole of saved() after every change that
    // saved() holds, before the request that made it is answered; the calls
    // come one at a time and in the order of the changes.
    void keep_state_with(std::function<void(const Json&)> write);

private:
    void state_changed();

    // Cloud interface.
    void exchange_token(const httplib::Request& req, httplib::Response& res);
    void delete_device(const httplib::Request& req, httplib::Response& res);
    void health(const httplib::Request& req, httplib::Response& res);
    void sign_in(const httplib::Request& req, httplib::Response& res);
    // Admin interface.
    void set_behaviour(const httplib::Request& req, httplib::Response& res);
    void reset(const httplib::Request& req, httplib::Response& res);
    void issue_token(const httplib::Request& req, httplib::Response& res);
    void state(const httplib::Request& req, httplib::Response& res);
    void release_answers(const httplib::Request& req, httplib::Response& res);

    // Sends `text` in two parts with the hold of hold_answer between them.
    void send_held_answer(httplib::Response& res, std::string text);

    std::string new_device_token();
    std::string new_uuid();
    std::string access_token_for(const Device& device, std::int64_t expiry_unix);
    Json user_for(const Device& device) const;

    const std::string m_prefix;
    std::mutex m_mutex;
    std::mt19937_64 m_random;
    Behaviour m_behaviour;
    std::map<std::string, Device> m_tokens;           // valid device token -> device
    std::map<std::string, std::string> m_users;       // email -> user id
    std::set<std::string> m_deleted_devices;
    int m_exchanges = 0;
    int m_answers_held = 0;           // answers sent in part, waiting for their release
    std::uint64_t m_releases = 0;     // releases so far
    std::condition_variable m_released;
    Json m_last_exchange = nullptr;
    std::unique_ptr<SyncSide> m_sync;
    // Taken before m_mutex (and the sync side's), never after.
    std::mutex m_keep_mutex;
    std::function<void(const Json&)> m_keep;
};

// The update endpoint of the download host and its admin routes (updates.cpp).
std::vector<Route> update_routes();

// The script that works the shell's update commands from every page while a
// test has switched it on, else empty; and its admin routes (update_driver.cpp).
std::string update_driver_script();
std::vector<Route> update_driver_routes();

// The HTML pages.
std::string login_page();
std::string home_page();
std::string document_page(const std::string& id);
std::string download_page(const std::string& platform);

} // namespace standin
