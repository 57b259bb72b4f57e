// The update endpoint of the download host: "/shell-latest/latest.json" and
// the packages it names, with an admin interface through which tests set the
// answer, the package files and how downloads misbehave.
#include "standin.h"

#include <fstream>
#include <sstream>

namespace standin {
namespace {

// Serves update checks and package downloads from settings that admin requests change, all held in
// one UpdateHost behind one mutex. set_update replaces the check answer and the download behaviour
// and adds to the package map; latest answers checks from that state, and package reads the named
// file from disk and streams it, possibly refused, chunked or cut short. Each check and download
// is counted and its version and Accept headers are kept for update_state to report. Handlers copy
// what they need under the lock and read files outside it.
struct DownloadBehaviour {
    std::optional<int> status;        // answer with this status instead of the package
    std::optional<std::size_t> stop_after; // announce the whole length, send this many bytes, close
    bool chunked = false;             // send without a Content-Length
};

// The mutex guards every other field; each handler takes it for all reads and writes of this
// state.
struct UpdateHost {
    std::mutex mutex;
    std::optional<int> answer_status; // none: 204 without an answer, else this status
    std::string answer_body;
    std::map<std::string, std::string> packages; // name -> file path
    DownloadBehaviour download;
    int checks = 0;
    int downloads = 0;
    Json last_check_headers = Json::object();
    Json last_download_headers = Json::object();
};

// One function-local static instance, built on first use and shared by all handlers.
UpdateHost& host()
{
    static UpdateHost instance;
    return instance;
}

Json headers_of(const httplib::Request& req)
{
    Json headers = Json::object();
    // Only these two header names are kept and the rest are dropped; a repeated header ends with
    // its last value.
    for (const auto& [name, value] : req.headers) {
        if (name == "X-Tovek-Shell-Version" || name == "Accept")
            headers[name] = value;
    }
    return headers;
}

void latest(const httplib::Request& req, httplib::Response& res)
{
    auto& h = host();
    std::lock_guard lock(h.mutex);
    ++h.checks;
    h.last_check_headers = headers_of(req);
    // A check with no answer set still counts and records headers, then gets 204 with an empty
    // body.
    if (!h.answer_status) {
        res.status = 204;
        return;
    }
    res.status = *h.answer_status;
    res.set_content(h.answer_body, "application/json");
}

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void package(const httplib::Request& req, httplib::Response& res)
{
    auto& h = host();
    std::string path;
    DownloadBehaviour behaviour;
    {
        std::lock_guard lock(h.mutex);
        ++h.downloads;
        h.last_download_headers = headers_of(req);
        // The route's capture group is `[^/]+`, so a package name never contains a slash.
        auto it = h.packages.find(req.matches[1].str());
        if (it != h.packages.end())
            path = it->second;
        // The behaviour is copied so that the file read and streaming below run without the lock.
        behaviour = h.download;
    }
    // A set download status wins even for a name that has no package.
    if (behaviour.status) {
        res.status = *behaviour.status;
        res.set_content("no package here", "text/plain");
        return;
    }
    // An unknown name and an unreadable file both give 404.
    auto bytes = path.empty() ? std::nullopt : read_file(path);
    if (!bytes) {
        res.status = 404;
        return;
    }
    // Shared ownership keeps the bytes alive for the providers, which run after this handler
    // returns.
    auto data = std::make_shared<std::string>(std::move(*bytes));
    if (behaviour.chunked) {
        res.set_chunked_content_provider("application/octet-stream", [data](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= data->size()) {
                sink.done();
                return true;
            }
            // Chunks are at most 64 KiB; the stream ends when the offset reaches the end of the
            // data.
            auto piece = std::min<std::size_t>(64 * 1024, data->size() - offset);
            return sink.write(data->data() + offset, piece);
        });
        return;
    }
    // With a 1000-byte package and stopAfter 300, the length sent is 1000 but writing stops at
    // offset 300 and the provider returns false.
    auto stop_after = behaviour.stop_after.value_or(data->size());
    res.set_content_provider(data->size(), "application/octet-stream", [data, stop_after](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= stop_after)
            return false; // drops the connection half-way
        auto piece = std::min({length, std::size_t(64 * 1024), stop_after - offset});
        return sink.write(data->data() + offset, piece);
    });
}

// {"answer": value or "body": raw text, "status": n, "packages": {name: path},
//  "download": {"status": n, "stopAfter": n, "chunked": bool}}; a missing
// "answer" and "body" makes the endpoint answer 204.
void set_update(const httplib::Request& req, httplib::Response& res)
{
    // An empty body counts as {}, which clears the answer (checks then get 204) and the download
    // behaviour.
    Json body = Json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (!body.is_object()) {
        res.status = 400;
        return;
    }
    auto& h = host();
    std::lock_guard lock(h.mutex);
    h.answer_status.reset();
    h.answer_body.clear();
    if (body.contains("answer")) {
        h.answer_status = 200;
        // "answer" is sent re-serialised as JSON, while "body" is sent as its raw text.
        h.answer_body = body["answer"].dump();
    } else if (body.contains("body")) {
        h.answer_status = 200;
        h.answer_body = body["body"].get<std::string>();
    }
    // "status" overrides the status; {"status":500} alone answers 500 with an empty body.
    if (body.contains("status"))
        h.answer_status = body["status"].get<int>();
    if (body.contains("packages")) {
        // Packages are added or replaced by name, never removed.
        for (const auto& [name, path] : body["packages"].items())
            h.packages[name] = path.get<std::string>();
    }
    // Download misbehaviour is reset on every call, so it lasts only until the next set_update.
    h.download = {};
    if (body.contains("download")) {
        const auto& d = body["download"];
        if (d.contains("status"))
            h.download.status = d["status"].get<int>();
        if (d.contains("stopAfter"))
            h.download.stop_after = d["stopAfter"].get<std::size_t>();
        h.download.chunked = d.value("chunked", false);
    }
    res.set_content("{}", "application/json");
}

void update_state(const httplib::Request&, httplib::Response& res)
{
    auto& h = host();
    std::lock_guard lock(h.mutex);
    Json state = {
        {"checks", h.checks},
        {"downloads", h.downloads},
        {"lastCheckHeaders", h.last_check_headers},
        {"lastDownloadHeaders", h.last_download_headers},
    };
    res.set_content(state.dump(), "application/json");
}

} // namespace

std::vector<Route> update_routes()
{
    return {
        {"GET", "/shell-latest/latest.json", latest},
        {"GET", R"(/shell-latest/packages/([^/]+))", package},
        {"POST", "/__admin/update", set_update},
        {"GET", "/__admin/update-state", update_state},
    };
}

} // namespace standin
