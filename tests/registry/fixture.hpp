/*
 * Supplies registry tests with sample records and a fresh registry in a temporary directory. The
 * builders fill in fixed values around the few a test varies, and their results go to
 * record_test_run and record_event.
 */
#pragma once
#include <string>

#include "common/json.hpp"
#include "registry/registry.hpp"
#include "support/tempdir.hpp"

namespace corvane::registry::test {

// The status is repeated in the summary and the single check so that the three agree; started_at
// stays fixed whatever finish time is passed.
inline TestRunRecord run_of(const std::string& node, const std::string& status, const std::string& mode = "full",
                            const std::string& finished = "2026-12-17T10:00:00+00:00") {
  return TestRunRecord{
      .node_id = node,
      .mode = mode,
      .status = status,
      .started_at = "2026-12-17T09:59:00+00:00",
      .finished_at = finished,
      .summary = {{"node_id", node}, {"status", status}, {"mode", mode}, {"check_count", 1}, {"gpu_profile", "h100"}},
      .metrics = {{"min_percentile", 50.0},
                  {"avg_percentile", 50.0},
                  {"checks", common::Json::array({{{"name", "gpu_visibility"}, {"stage", "gpu"}, {"status", status}}})},
                  {"gpu_profile", "h100"}},
      .gpu_type = "H100",
  };
}

inline EventRecord event_of(const std::string& node, const std::string& severity, const std::string& type = "thermal") {
  return EventRecord{.node_id = node,
                     .job_id = "job-0000abcd",
                     .event_type = type,
                     .severity = severity,
                     .summary = type + " " + severity,
                     .details = {{"gpu", 3}}};
}

// Member order matters: file is built from dir and reg from file, and destruction runs in reverse,
// so reg goes before its directory.
struct RegistryFixture {
  testing_support::TempDir dir{"corvane-registry"};
  std::filesystem::path file = dir.path() / "state" / "trust.db";
  TrustRegistry reg{file};

  // COUNT(*) yields one row even for an empty table, so at(0) holds.
  int64_t count(const std::string& table) {
    // Table names are fixed in the tests; the connection only takes values as parameters.
    return *reg.connect().execute("SELECT COUNT(*) AS n FROM " + table).fetchall().at(0).integer("n");
  }
};

}  // namespace corvane::registry::test
