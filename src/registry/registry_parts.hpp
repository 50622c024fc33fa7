#pragma once
// Internal to src/registry: what the files of TrustRegistry share (schema.cpp, nodes.cpp, runs.cpp,
// jobs.cpp, older_files.cpp): the checks of a writer's arguments, the stored JSON texts, and the
// steps one file's writers or readers take through another's.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "registry/database.hpp"
#include "registry/registry.hpp"

namespace corvane::registry::detail {

inline std::string join_words(const std::set<std::string, std::less<>>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + ("\"" + w + "\"");
  return out;
}

inline void require_word(const std::set<std::string, std::less<>>& words, const std::string& value, const char* what) {
  if (!words.contains(value)) {
    throw ValidationError(std::string("unknown ") + what + " \"" + value + "\" (expected one of " + join_words(words) +
                          ")");
  }
}

inline void require_id(const std::string& value, const char* what) {
  if (common::strip(value).empty()) throw ValidationError(std::string(what) + " must not be empty");
}

// JSON columns hold strict JSON (SQLite's json functions reject NaN): non-finite readings are null.
inline std::string to_text(const common::Json& value) { return common::dumps(value, kStoredJsonLayout); }

inline common::Json decode(std::string_view text, common::Json fallback) {
  if (text.empty()) return fallback;
  auto parsed = common::try_parse_json(text);
  return parsed ? std::move(*parsed) : fallback;
}

inline common::Json decode(const std::optional<std::string>& text, common::Json fallback) {
  return text ? decode(std::string_view(*text), std::move(fallback)) : fallback;
}

inline common::Json text_or_null(const std::optional<std::string>& v) {
  return v ? common::Json(*v) : common::Json(nullptr);
}

inline SqlValue opt_text(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(std::monostate{}); }

inline SqlValue limit_value(const ListOptions& o) {
  return o.limit ? SqlValue(static_cast<int64_t>(*o.limit)) : SqlValue(int64_t{-1});
}

using StatementPtr = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

inline StatementPtr prepare_once(Database& db, const std::string& sql, const char* what) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) db.fail(what);
  return StatementPtr(raw, sqlite3_finalize);
}

// ---- Opening (schema.cpp)

// A read-only handle of its own on the registry file. Its users either keep it to one thread or
// hold its mutex around every use (Connection, the change probe), so SQLite need not lock it
// again on every call.
std::shared_ptr<Database> open_reader(const std::filesystem::path& path);

// ---- Node rows and status (nodes.cpp); the caller holds the mutex inside a transaction

// What moved the node.
struct Move {
  bool test_run;     // else an event
  std::string word;  // run status or event severity
  std::string mode;  // run mode
};

struct Change {
  std::string node_id, previous, current;
};

void insert_node_if_missing(Database& db, const std::string& node_id, const std::string& gpu_type,
                            const std::string& now);

// Moves the node by the trust policy; the status change when there is one.
std::optional<Change> move_node(Database& db, const std::string& node_id, const Move& move, const std::string& reason,
                                const std::string& now);

// ---- Jobs (jobs.cpp)

// A running job nothing of which is left, as the writer closes it.
struct AbandonedJob {
  std::string job_id;
  std::vector<std::string> nodes;
  common::Json metadata;  // with its end_reason
};

// The job as the writer closes it when nothing of it is left (see TrustRegistry's constructor);
// nullopt while it may still run.
std::optional<AbandonedJob> abandoned_job(const std::string& job_id, const std::optional<std::string>& metadata_text);

// ---- Files of the schema version before (older_files.cpp)

// Whether the file behind `db` keeps each node's failed run with the node (a file of the schema
// version before does not, and a read-only handle reads it as it is).
bool keeps_failed_runs(Database& db);

// The nodes of a file of the version before whose latest PASS or FAIL run, in the order recorded,
// is a FAIL, by node id: what that version's readers listed.
std::vector<std::string> nodes_failed_in_runs(Database& db);

}  // namespace corvane::registry::detail
