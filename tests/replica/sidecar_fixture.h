/*
 * Gives the sidecar tests a shared profile and a gtest fixture that launches the sidecar program
 * from the folder named by TOVEK_FAKE_REPLICA_DIR. SetUp points the app's paths there and sets
 * FAKE_REPLICA_MODE and FAKE_REPLICA_RECORD in the environment the child inherits. TearDown unsets
 * both variables. Tests call start() and then read back, with recorded(), what the child wrote.
 */
#pragma once

#include "replica/replica_keychain.h"
#include "replica/sidecar.h"
#include "support/fake_platform.h"
#include "support/sleeping_sidecar.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovek::replica::testing_support {

inline const Profile test_profile{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa",
    "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};

// Forwards to testing::sleeping_sidecar and gives the result test_profile as its owner unless
// another owner is passed.
inline std::shared_ptr<Sidecar> sleeping_sidecar(std::uint16_t port, const Key32& secret, const Profile& owner = test_profile)
{
    return testing::sleeping_sidecar(port, secret, owner);
}

// Starts the stand-in sidecar as the shell would start the real one: the
// shell's executable path points into the stand-in's folder and the resource
// folder holds an empty content folder.
class SidecarFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.mutable_paths().executable = std::filesystem::path(TOVEK_FAKE_REPLICA_DIR) / "tovek-shell";
        app.mutable_paths().resource_dir = app.root() / "resources";
        // The content folder has to exist for the spawn to succeed;
        // AMissingProgramOrContentFolderFailsTheSpawn removes it to see the start fail.
        std::filesystem::create_directories(app.root() / "resources" / "replica");
        record = app.root() / "record.txt";
        // Every test begins in serve mode; a test calls set_mode before start() to choose another
        // behaviour.
        set_mode("serve");
        ::setenv("FAKE_REPLICA_RECORD", record.c_str(), 1);
    }

    void TearDown() override
    {
        ::unsetenv("FAKE_REPLICA_MODE");
        ::unsetenv("FAKE_REPLICA_RECORD");
    }

    static void set_mode(const char* mode) { ::setenv("FAKE_REPLICA_MODE", mode, 1); }

    // The 20 s default port wait leaves room for a slow child; tests of a silent sidecar pass a
    // shorter wait.
    Result<std::shared_ptr<Sidecar>> start(std::chrono::milliseconds port_wait = 20s)
    {
        return start_replica_sidecar(app, test_profile, SidecarStartOptions{port_wait});
    }

    std::string recorded() const
    {
        // When the child never wrote the record file, the stream fails to open and recorded()
        // returns an empty string.
        std::ifstream in(record);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing::FakeApp app;
    std::filesystem::path record;
};

} // namespace tovek::replica::testing_support
