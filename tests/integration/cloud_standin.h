#pragma once

#include "support/child_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include <signal.h>

namespace tovek::testing {

// The real cloud stand-in, started as a child process on a free loopback port
// and killed when the object goes away.
class CloudStandin {
public:
    // `options` go on the command line after the port.
    explicit CloudStandin(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv{TOVEK_CLOUD_STANDIN_PATH, "--port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        auto started = ChildProcess::start(argv);
        if (!started.ok()) {
            ADD_FAILURE() << started.error();
            return;
        }
        m_process = std::move(started).value();
        auto line = m_process->read_line(std::chrono::seconds(10));
        if (!line || !line->starts_with("LISTENING ")) {
            ADD_FAILURE() << "the stand-in did not announce its port";
            return;
        }
        m_port = std::stoi(line->substr(10));
    }

    int port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    void stop()
    {
        if (m_process)
            m_process->kill();
    }
    // Ends the stand-in as a terminal or a script does (SIGTERM); true once it
    // says it has written its state file.
    bool stop_and_save()
    {
        if (!m_process || ::kill(m_process->pid(), SIGTERM) != 0)
            return false;
        while (auto line = m_process->read_line(std::chrono::seconds(10))) {
            if (*line == "STATE SAVED")
                return true;
        }
        return false;
    }

    // A device token for a new device of `email`.
    std::string issue_device_token(const std::string& email = "uctovnik@example.sk")
    {
        return admin_post("/__admin/device-token", {{"email", email}}).at("deviceToken").get<std::string>();
    }

    // How the token endpoint answers from now on (see tools/cloud-standin).
    void behave(const nlohmann::json& behaviour) { admin_post("/__admin/behaviour", behaviour); }

    nlohmann::json state()
    {
        httplib::Client client("127.0.0.1", m_port);
        auto res = client.Get("/__admin/state");
        if (!res || res->status != 200) {
            ADD_FAILURE() << "the stand-in's state is unreadable";
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(res->body);
    }

    nlohmann::json admin_get(const std::string& path)
    {
        httplib::Client client("127.0.0.1", m_port);
        auto res = client.Get(path.c_str());
        if (!res || res->status != 200) {
            ADD_FAILURE() << "admin call " << path << " failed";
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(res->body);
    }

    nlohmann::json admin_post(const std::string& path, const nlohmann::json& body)
    {
        httplib::Client client("127.0.0.1", m_port);
        auto res = client.Post(path.c_str(), body.dump(), "application/json");
        if (!res || res->status != 200) {
            ADD_FAILURE() << "admin call " << path << " failed";
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(res->body);
    }

private:
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

} // namespace tovek::testing
