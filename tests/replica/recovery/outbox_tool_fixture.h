#pragma once

#include "replica/records.h"
#include "replica/replica_keychain.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tovek::replica::testing_support {

// Canonical lower-case hyphenated ids; the recovery tests give other spellings of `device_id` and
// `company_id` and expect these forms back.
inline constexpr const char* user_id = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* device_id = "66666666-7777-4888-9999-aaaaaaaaaaaa";
inline constexpr const char* company_id = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
inline constexpr const char* other_company_id = "01234567-89ab-4cde-8f01-23456789abcd";
// 32 bytes of 0x11, and the database keys it gives for the two companies.
inline const std::string device_key_hex(64, '1');
inline constexpr const char* company_database_key = "4a31f851a67e9bf8515e22387e655cd015edce7c179671309cf73e293bcc3114";
inline constexpr const char* other_company_database_key = "b9868dd38ec2d9e389231b8b80eb0cc0c3dbf8ccbeb106f169129538398e89d9";

// The shell's executable lies beside the outbox-tool stand-in; each
// company database is a file whose contents the stand-in prints.
class OutboxToolFixture : public ::testing::Test {
public:
    // Only the folder of this path has to hold a program: the shell starts the tool beside its own
    // executable, so the `tovek-shell` file itself is never opened.
    void SetUp() override
    {
        app.mutable_paths().executable = std::filesystem::path(TOVEK_FAKE_OUTBOX_TOOL_DIR) / "tovek-shell";
        record = app.root() / "record.txt";
        ::setenv("FAKE_OUTBOX_RECORD", record.c_str(), 1);
    }

    // SetUp sets the record variable, and single tests set the others with `setenv`; unsetting all
    // four keeps exit codes, signals and closed input from leaking into later tests.
    void TearDown() override
    {
        for (const char* name : {"FAKE_OUTBOX_RECORD", "FAKE_OUTBOX_EXIT", "FAKE_OUTBOX_SIGNAL", "FAKE_OUTBOX_CLOSE_INPUT"})
            ::unsetenv(name);
    }

    // The folder is named `<user>-<device>`, the same join the tests use for the key's keychain
    // account.
    std::filesystem::path device_folder() { return *app.paths().app_data_dir / "replicas" / (std::string(user_id) + "-" + device_id); }

    // A company database the stand-in answers with `output`.
    std::filesystem::path company_database(const std::string& company, const std::string& output)
    {
        auto path = device_folder() / company / "replica.db";
        std::filesystem::create_directories(path.parent_path());
        testing::write_file(path, output);
        return path;
    }

    // What the stand-in was asked, one "<mode> <request line>" per run.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        if (!std::filesystem::exists(record))
            return lines;
        auto text = testing::read_file(record);
        std::size_t start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // Reads under `replica_service(bundle_id)`, not the bundle id itself, which holds the
    // session's `device-token` entry.
    std::optional<std::string> keychain(const std::string& account) { return app.fake_keychain().peek(replica_service(app.config().bundle_id), account); }
    void put(const std::string& account, const std::string& value) { app.fake_keychain().put(replica_service(app.config().bundle_id), account, value); }

    testing::FakeApp app;
    std::filesystem::path record;
};

} // namespace tovek::replica::testing_support
