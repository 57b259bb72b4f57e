#pragma once

#include "store.h"

#include <chrono>
#include <string>
#include <vector>

// The cloud's synchronisation interface, as tovek-replica speaks it (see
// docs/replica-sync.md). Every answer is read whole with a size bound; error
// texts are Slovak, for the "detail" of a refused action.
namespace tovek::replica {

struct CloudCompany {
    std::string name;
    std::vector<Document> documents;
};

// The cloud's verdict on one pushed operation, in the order they were sent.
struct PushResult {
    std::string operation_id;
    bool accepted = false; // applied now or applied before (a resend)
    std::string reason;    // why it was refused
};

class CloudClient {
public:
    explicit CloudClient(std::string origin, std::chrono::seconds timeout = std::chrono::seconds(30));

    Result<CloudCompany> fetch_company(const std::string& token, const std::string& company_id) const;
    Result<std::vector<PushResult>> push(const std::string& token, const std::string& company_id,
        const std::vector<Operation>& operations) const;

private:
    std::string m_origin;
    std::chrono::seconds m_timeout;
};

// Reads the cloud's answers; pure, so they can be fuzzed.
Result<CloudCompany> read_company_answer(std::string_view body, const std::string& company_id);
Result<std::vector<PushResult>> read_push_answer(std::string_view body, const std::vector<Operation>& sent);

inline constexpr std::size_t max_cloud_answer_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t push_batch_size = 200;
inline constexpr std::size_t max_company_name_characters = 200;
// A refusal reason is kept up to this many bytes, cut at a character.
inline constexpr std::size_t max_refusal_reason_bytes = 500;

} // namespace tovek::replica
