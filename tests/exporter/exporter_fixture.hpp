#pragma once
// Metrics sources for the exporter tests: a real registry file (with raw SQL for rows the
// registry itself would never write) and a source that hands over given JSON rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "exporter/prometheus_exposition.hpp"
#include "registry/registry.hpp"
#include "support/sql.hpp"
#include "support/tempdir.hpp"

namespace corvane::exporter {

using common::Json;

using testing_support::exec_sql;

// A registry file of its own, removed afterwards.
struct RegistryFile {
  testing_support::TempDir dir{"corvane-exporter"};
  std::filesystem::path file = dir.path() / "trust.db";
  registry::TrustRegistry reg{file};

  void sql(const std::string& statement) { exec_sql(file, statement); }

  // A test run whose latest metrics carry these checks.
  void run(const std::string& node, const std::string& status, const Json& checks, const std::string& mode = "quick") {
    reg.record_test_run({.node_id = node,
                         .mode = mode,
                         .status = status,
                         .started_at = "2026-12-01T10:00:00+00:00",
                         .finished_at = "2026-12-01T10:05:00+00:00",
                         .metrics = Json{{"checks", checks}},
                         .gpu_type = "H100"});
  }
  void recovery(const std::string& status, std::optional<double> downtime) {
    reg.record_recovery_event(
        {.node_id = "n1", .mode = "simulated", .status = status, .summary = "s", .downtime_seconds = downtime});
  }
};

// Hands over the given rows; connect() goes to `sql` when set and fails otherwise.
struct FakeSource : MetricsSource {
  Json nodes = Json::array();
  Json summary = Json::object();
  const registry::TrustRegistry* sql = nullptr;
  mutable std::atomic<int> list_calls{0};
  mutable std::atomic<int> summary_calls{0};
  mutable std::atomic<int> connect_calls{0};

  Json list_nodes() const override {
    ++list_calls;
    return nodes;
  }
  Json fleet_summary() const override {
    ++summary_calls;
    return summary;
  }
  registry::Connection connect() const override {
    ++connect_calls;
    if (sql == nullptr) throw std::runtime_error("no database here");
    return sql->connect();
  }
};

// The lines of a text that ends in a line feed (the final empty piece dropped).
inline std::vector<std::string> lines_of(const std::string& text) {
  auto parts = common::split(text, "\n");
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// The sample lines of one family, in order.
inline std::vector<std::string> samples_of(const std::string& text, const std::string& family) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    if (line.rfind(family + "{", 0) == 0 || line.rfind(family + " ", 0) == 0) out.push_back(line);
  }
  return out;
}

inline bool has_family(const std::string& text, const std::string& family) {
  return text.find("# TYPE " + family + " ") != std::string::npos;
}

}  // namespace corvane::exporter
