#pragma once
// Raw statements against a registry file, for the rows the registry itself would never store
// (odd values, hand edits, older layouts).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace corvane::testing_support {

// Runs `statement` (one or more SQL statements) on `file`, failing the test when SQLite refuses it.
inline void exec_sql(const std::filesystem::path& file, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message << "\n" << statement;
}

}  // namespace corvane::testing_support
