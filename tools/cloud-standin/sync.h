#pragma once

#include "standin.h"

#include <cstdint>
#include <functional>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

// The stand-in cloud's synchronisation side, as tovek-replica speaks it
// (docs/replica-sync.md): company data for "prepare", pushed operations that
// are applied once per operation id, the outbox recovery's authorisation, and
// an admin interface through which tests make it refuse or lose answers.
namespace standin {

// How the sync side misbehaves; set through POST /__admin/sync/behaviour.
struct SyncBehaviour {
    std::optional<int> company_status;  // answer "company" with this status
    std::optional<int> push_status;     // answer pushes with this status, applying nothing
    int lose_answers = 0;               // pushes applied but answered 503, as if the answer was lost
    std::optional<int> recovery_status; // refuse the recovery authorisation with this status
    std::optional<std::string> recovery_body; // a raw body for the recovery authorisation
    bool hold_company = false; // "company" reads its documents, then waits for /__admin/sync/release
    bool hold_push = false;    // a push applies its operations, then its answer waits for /__admin/sync/release
};

class SyncSide {
public:
    // `changed` runs after each change that saved() holds, with no lock of
    // this side held.
    explicit SyncSide(std::function<void()> changed);
    std::vector<Route> routes();

    // What a restarted stand-in keeps: the companies' documents and the
    // operations applied. restore() throws Json::exception on a wrong shape.
    Json saved();
    void restore(const Json& saved);

private:
    struct Caller {
        std::string user_id;
        std::string device_id;
    };

    std::optional<Caller> authorise(const httplib::Request& req, httplib::Response& res);
    std::optional<std::string> company_header(const httplib::Request& req, httplib::Response& res);
    std::vector<Json>& company_documents(const std::string& company_id);

    void company(const httplib::Request& req, httplib::Response& res);
    void push(const httplib::Request& req, httplib::Response& res);
    bool apply_push(const std::string& company_id, const Json& operations, httplib::Response& res);
    void recovery(const httplib::Request& req, httplib::Response& res);
    void set_behaviour(const httplib::Request& req, httplib::Response& res);
    void refuse(const httplib::Request& req, httplib::Response& res);
    void state(const httplib::Request& req, httplib::Response& res);
    void reset(const httplib::Request& req, httplib::Response& res);
    void release(const httplib::Request& req, httplib::Response& res);

    std::string new_uuid();

    const std::function<void()> m_changed;
    std::mutex m_mutex;
    std::mt19937_64 m_random;
    SyncBehaviour m_behaviour;
    std::map<std::string, std::string> m_refused_numbers;         // document number -> reason
    std::map<std::string, std::vector<Json>> m_documents;         // company id -> documents
    std::map<std::string, std::vector<std::string>> m_applied;    // company id -> operation ids, in order
    std::set<std::string> m_applied_ids;
    int m_pushes = 0;
    int m_company_requests = 0;
    // Company and push answers held back until a release (bounded, see
    // hold_answer()).
    void hold_answer(std::unique_lock<std::mutex>& lock, int& held);
    std::condition_variable m_released;
    std::uint64_t m_release_generation = 0;
    int m_company_held = 0;
    int m_push_held = 0;
    Json m_recovery_requests = Json::array();
};

} // namespace standin
