#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovek::desktop {

// A web server on an address that is not loopback, made on this machine for
// one test and gone with it: a network namespace of its own holding one end
// of a veth pair (10.213.x.2/30), the other end (10.213.x.1/30) left in the
// test's namespace, and a plain-http server bound inside the namespace that
// records every request. Nothing is routed beyond the pair, so no traffic
// leaves the machine. Making it needs root; when it cannot be made,
// available() is false and why_not() says why.
class ForeignHost {
public:
    ForeignHost();
    ~ForeignHost();
    ForeignHost(const ForeignHost&) = delete;
    ForeignHost& operator=(const ForeignHost&) = delete;

    bool available() const { return m_available; }
    const std::string& why_not() const { return m_why_not; }
    // http://10.213.x.2:8080
    std::string origin() const;

    // Every request so far, as method and path ("POST /form"), oldest first.
    std::vector<std::string> requests();
    // Asks for `path` from this process (not through the engine), to show
    // that the host answers.
    bool answers(const std::string& path);

private:
    bool make();
    void remove();

    std::string m_namespace, m_outer, m_inner, m_outer_address, m_inner_address;
    bool m_made = false;
    bool m_available = false;
    std::string m_why_not;
    httplib::Server m_server;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

} // namespace tovek::desktop
