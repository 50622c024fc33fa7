#pragma once
// Trust-registry fixtures for the fleet tests: files written through the real registry, plus
// a "loose" schema (no types or constraints) for rows the registry itself would never store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/timeutil.hpp"
#include "fleet/intelligence.hpp"
#include "registry/registry.hpp"
#include "support/sql.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet {

inline common::TimePoint at(const std::string& iso) { return *common::parse_iso(iso); }

// Raw rows for the odd cases the registry itself would never store.
using testing_support::exec_sql;

// A registry file whose tables carry no types or constraints, as an older or hand-edited
// file might: NULLs, numbers in text columns and repeated node ids are all possible.
inline std::filesystem::path loose_registry(const std::filesystem::path& dir) {
  auto file = dir / "loose.db";
  exec_sql(file,
           "CREATE TABLE schema_version (version INTEGER NOT NULL);"
           "INSERT INTO schema_version VALUES (" +
               std::to_string(registry::TrustRegistry::schema_version()) +
               ");"
               "CREATE TABLE nodes (node_id, gpu_type, provider, status, trust_score, metadata_json, "
               "latest_metrics_json);"
               "CREATE TABLE events (node_id, event_type, severity, summary, created_at);"
               "CREATE TABLE test_runs (node_id, status, finished_at, metrics_json);"
               "CREATE TABLE recovery_events (node_id, status, created_at);");
  return file;
}

struct LooseHistory {
  testing_support::TempDir dir{"corvane-intel"};
  std::filesystem::path file = loose_registry(dir.path());
  registry::TrustRegistry reg{file};

  void node(const std::string& values) { exec_sql(file, "INSERT INTO nodes VALUES (" + values + ")"); }
};

struct History {
  testing_support::TempDir dir{"corvane-intel"};
  std::filesystem::path file = dir.path() / "trust.db";
  registry::TrustRegistry reg{file};

  void sql(const std::string& statement) { exec_sql(file, statement); }
  void node(const std::string& values) {
    sql("INSERT INTO nodes (node_id, gpu_type, provider, status, trust_score, metadata_json, latest_metrics_json, "
        "created_at, updated_at) VALUES (" +
        values + ", '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }
  void event(const std::string& node, const std::string& severity, const std::string& type,
             const std::string& created_at, const std::string& summary = "s") {
    sql("INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('" + node + "', '" + type +
        "', '" + severity + "', '" + summary + "', '" + created_at + "')");
  }
  void run(const std::string& node, const std::string& status, const std::string& finished_at,
           const std::string& metrics_json = "{}") {
    sql("INSERT INTO test_runs (node_id, mode, status, started_at, finished_at, metrics_json, created_at) VALUES ('" +
        node + "', 'quick', '" + status + "', '" + finished_at + "', '" + finished_at + "', '" + metrics_json + "', '" +
        finished_at + "')");
  }
  void recovery(const std::string& node, const std::string& status_sql, const std::string& created_at) {
    sql("INSERT INTO recovery_events (node_id, mode, status, summary, created_at) VALUES ('" + node + "', 'auto', " +
        status_sql + ", 'r', '" + created_at + "')");
  }
};

inline const std::string kNow = "2024-05-01T12:00:00.250000+00:00";
inline IntelligenceOptions fixed(DaysValue days = int64_t{30}) {
  return {.days = days, .now = [] { return at(kNow); }};
}

}  // namespace corvane::fleet
