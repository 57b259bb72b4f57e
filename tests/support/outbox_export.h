#pragma once

// Reads an outbox export the way its recipient would: with SQLCipher and the
// shown password. Header-only, so only the test programs that link SQLCipher
// include it.

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovek::testing {

// The document numbers of an export in outbox order; none when the file does
// not open with `password`.
inline std::optional<std::vector<std::string>> exported_numbers(const std::filesystem::path& file, const std::string& password)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    // The password is hexadecimal text, safe inside the quotes.
    sqlite3_exec(db, ("PRAGMA key = '" + password + "';").c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::vector<std::string>> numbers;
    if (sqlite3_prepare_v2(db, "SELECT payload FROM outbox ORDER BY seq", -1, &stmt, nullptr) == SQLITE_OK) {
        numbers.emplace();
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto payload = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            numbers->push_back(payload.at("document").at("number"));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return numbers;
}

} // namespace tovek::testing
