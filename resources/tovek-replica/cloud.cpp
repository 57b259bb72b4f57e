/*
 * Talks to the cloud's synchronisation endpoints over HTTP: fetch_company GETs the company with
 * its documents, and push POSTs a batch of operations. Each answer body is gathered through a
 * receiver that cancels the transfer once it would pass max_cloud_answer_bytes. bounded turns the
 * transfer into an Answer or an error, and check_status turns any non-2xx code into a Slovak error
 * text. The pure readers read_company_answer and read_push_answer then turn the body into typed
 * results. Each call builds its own client from the stored origin and timeout, so a CloudClient
 * keeps no connection between calls.
 */
#include "cloud.h"

#include <fmt/format.h>
#include <httplib.h>

namespace tovek::replica {
namespace {

// One text is for a request that got no answer, the other for any answer that fails to parse or
// fails a check.
constexpr const char* unreachable_text = "Server nie je dostupný.";
constexpr const char* unreadable_text = "Nečitateľná odpoveď servera.";

struct Answer {
    int status = 0;
    std::string body;
};

Result<void> check_status(int status)
{
    // 401 and 403 are tested before the 2xx range so a refused device gets its own message; any
    // other code outside 200–299, such as 500, gives "HTTP 500".
    if (status == 401 || status == 403)
        return make_error("Server odmietol prihlásenie zariadenia.");
    if (status < 200 || status > 299)
        return make_error(fmt::format("Server odpovedal chybou (HTTP {}).", status));
    return {};
}

// Every request carries the token as a Bearer credential and the company id in X-Company-Id.
httplib::Headers auth_headers(const std::string& token, const std::string& company_id)
{
    return {{"Authorization", "Bearer " + token}, {"X-Company-Id", company_id}};
}

std::unique_ptr<httplib::Client> make_client(const std::string& origin, std::chrono::seconds timeout)
{
    auto client = std::make_unique<httplib::Client>(origin);
    client->set_connection_timeout(timeout);
    client->set_read_timeout(timeout);
    client->set_write_timeout(timeout);
    // Redirects are not followed, so a 3xx answer reaches check_status and is refused as an error.
    client->set_follow_location(false);
    return client;
}

// Reads the body whole but refuses to hold more than the bound.
Result<Answer> bounded(httplib::Result result, const std::string& body, bool overflow)
{
    // Overflow is tested first because a receiver returning false cancels the transfer, which
    // leaves result empty and would otherwise read as unreachable.
    if (overflow)
        return make_error(unreadable_text);
    if (!result)
        return make_error(unreachable_text);
    return Answer{result->status, body};
}

} // namespace

CloudClient::CloudClient(std::string origin, std::chrono::seconds timeout)
    : m_origin(std::move(origin))
    , m_timeout(timeout)
{
}

Result<CloudCompany> CloudClient::fetch_company(const std::string& token, const std::string& company_id) const
{
    auto client = make_client(m_origin, m_timeout);
    std::string body;
    bool overflow = false;
    auto result = client->Get("/api/sync/company", auth_headers(token, company_id),
        [&](const char* data, std::size_t length) {
            // The sum is checked before appending, so body never grows past max_cloud_answer_bytes
            // (16 MiB). A chunk that would cross it sets overflow and stops the transfer.
            if (body.size() + length > max_cloud_answer_bytes) {
                overflow = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
    ASSIGN_OR_RETURN(auto answer, bounded(std::move(result), body, overflow));
    RETURN_IF_ERROR(check_status(answer.status));
    return read_company_answer(answer.body, company_id);
}

Result<std::vector<PushResult>> CloudClient::push(const std::string& token, const std::string& company_id,
    const std::vector<Operation>& operations) const
{
    Json list = Json::array();
    for (const auto& operation : operations)
        list.push_back({{"id", operation.id}, {"seq", operation.seq}, {"kind", operation.kind},
            {"payload", operation.payload}, {"createdAt", operation.created_at}});
    auto request = Json{{"operations", std::move(list)}}.dump();

    auto client = make_client(m_origin, m_timeout);
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/sync/push";
    req.headers = auth_headers(token, company_id);
    req.set_header("Content-Type", "application/json");
    req.body = std::move(request);
    std::string body;
    bool overflow = false;
    // The request's own content_receiver does the same bounded collection as in fetch_company.
    req.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
        if (body.size() + length > max_cloud_answer_bytes) {
            overflow = true;
            return false;
        }
        body.append(data, length);
        return true;
    };
    auto result = client->send(req);
    ASSIGN_OR_RETURN(auto answer, bounded(std::move(result), body, overflow));
    RETURN_IF_ERROR(check_status(answer.status));
    return read_push_answer(answer.body, operations);
}

Result<CloudCompany> read_company_answer(std::string_view body, const std::string& company_id)
{
    auto parsed = parse_body(body, max_cloud_answer_bytes);
    if (!parsed.ok())
        return make_error(unreadable_text);
    const Json& value = *parsed;
    if (!value.is_object())
        return make_error(unreadable_text);
    auto company = value.find("company");
    auto documents = value.find("documents");
    if (company == value.end() || !company->is_object() || documents == value.end() || !documents->is_array())
        return make_error(unreadable_text);
    auto id = company->find("id");
    // The id, passed through canonical_uuid, must equal company_id exactly, or the whole answer is
    // refused.
    if (id == company->end() || !id->is_string() || canonical_uuid(id->get_ref<const std::string&>()) != company_id)
        return make_error("Server poslal údaje inej firmy.");
    CloudCompany out;
    auto name = company->find("name");
    // A name that is missing, not a string, or over max_company_name_characters code points leaves
    // out.name empty without refusing the answer.
    if (name != company->end() && name->is_string() && code_points(name->get_ref<const std::string&>()) <= max_company_name_characters)
        out.name = name->get<std::string>();
    // More than 100000 documents are refused before any is converted. One unreadable document
    // refuses the whole answer, so out is never partial.
    if (documents->size() > 100000)
        return make_error(unreadable_text);
    for (const auto& item : *documents) {
        auto document = document_from_cloud(item);
        if (!document.ok())
            return make_error(unreadable_text);
        out.documents.push_back(std::move(document).value());
    }
    return out;
}

Result<std::vector<PushResult>> read_push_answer(std::string_view body, const std::vector<Operation>& sent)
{
    auto parsed = parse_body(body);
    if (!parsed.ok() || !parsed->is_object())
        return make_error(unreadable_text);
    auto results = parsed->find("results");
    // Result i is matched to sent[i], so more results than operations sent is refused, while fewer
    // is allowed.
    if (results == parsed->end() || !results->is_array() || results->size() > sent.size())
        return make_error(unreadable_text);
    std::vector<PushResult> out;
    for (std::size_t i = 0; i < results->size(); ++i) {
        const auto& item = (*results)[i];
        if (!item.is_object())
            return make_error(unreadable_text);
        auto id = item.find("id");
        auto status = item.find("status");
        if (id == item.end() || !id->is_string() || status == item.end() || !status->is_string())
            return make_error(unreadable_text);
        // The cloud answers the operations in the order they were sent.
        if (id->get_ref<const std::string&>() != sent[i].id)
            return make_error(unreadable_text);
        PushResult result;
        result.operation_id = sent[i].id;
        const auto& verdict = status->get_ref<const std::string&>();
        // "duplicate" counts as accepted. operation_id comes from sent, which the check above has
        // made equal to the cloud's id.
        if (verdict == "accepted" || verdict == "duplicate") {
            result.accepted = true;
        } else if (verdict == "refused") {
            // The cloud's own reason is what the user needs; a long one is cut
            // at a character boundary, and only a missing one gets ours.
            auto reason = item.find("reason");
            // After the cut, bytes below 0x20 and DEL become spaces, so "a\nb" becomes "a b". A
            // missing, non-string or empty reason gets the fixed text instead.
            if (reason != item.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty())
                for (unsigned char c : cut_at_character(reason->get_ref<const std::string&>(), max_refusal_reason_bytes))
                    result.reason += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
            else
                result.reason = "Server operáciu odmietol.";
        } else {
            // Any other status string refuses the whole answer.
            return make_error(unreadable_text);
        }
        out.push_back(std::move(result));
        // Reading stops at the first refusal, so out holds the accepted results in order plus at
        // most one refused one, and any later results are ignored.
        if (!out.back().accepted)
            break;
    }
    return out;
}

} // namespace tovek::replica
