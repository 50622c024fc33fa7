/*
 * Supplies the report tests with data and with a record of how it was asked for. One source
 * answers from fields the test fills in, the other passes each request on to a real registry; both
 * append to a shared kind of call log before they answer, so a test can check which requests a
 * report made and in what order. The builders give complete node maps and test runs, from which a
 * test then removes or changes the part it is about. A temporary registry and a line splitter
 * serve the tests that compare whole reports.
 */
#pragma once
// Sources for the report tests: maps of the test's own choosing (for what the registry never
// gives: missing keys, odd values, orders), and a real registry with every call counted.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fleet/reports.hpp"
#include "registry/registry.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet {

using common::Json;

// Remembers every call, in order.
struct CallLog {
  // Mutable because the source methods that append to it are const.
  mutable std::vector<std::string> calls;
  // Filled by MapSource::get_node with the limit it was given; CountingSource leaves it empty.
  mutable std::vector<std::size_t> history_limits;
};

// The answers are independent of each other: a node put in `nodes` is not found by get_node unless
// it is in by_id too. Missing keys and odd types are returned just as the test set them.
struct MapSource final : ReportSource, CallLog {
  Json nodes = Json::array();
  // Holds the two keys the markdown report reads, so that tests about nodes need not set a
  // summary.
  Json summary = Json{{"recovery_events", 0}, {"optimizer_runs", 0}};
  std::map<std::string, Json> by_id;
  Json job = nullptr;
  Json recoveries = Json::array();
  Json optimizer = Json::array();

  Json list_nodes() const override {
    log("list_nodes");
    return nodes;
  }
  Json fleet_summary() const override {
    log("fleet_summary");
    return summary;
  }
  Json get_node(const std::string& id, std::size_t limit) const override {
    log("get_node " + id);
    history_limits.push_back(limit);
    auto it = by_id.find(id);
    // Null means an unknown node. An empty object stored in by_id is returned as such, which lets
    // tests tell "not known" from "known but without keys". The limit is logged but not applied,
    // so cutting the history is left to the report.
    return it == by_id.end() ? Json(nullptr) : it->second;
  }
  Json latest_job() const override {
    log("latest_job");
    return job;
  }
  Json list_recovery_events() const override {
    log("list_recovery_events");
    return recoveries;
  }
  Json list_optimizer_runs() const override {
    log("list_optimizer_runs");
    return optimizer;
  }

 private:
  void log(const std::string& call) const { calls.push_back(call); }
};

// The registry's own maps, every call logged.
struct CountingSource final : ReportSource, CallLog {
  explicit CountingSource(const registry::TrustRegistry& reg) : inner(reg) {}
  // Turns the registry into a ReportSource, so reports over this struct take the path through node
  // maps and not the one that is given the registry itself.
  RegistrySource inner;

  Json list_nodes() const override {
    log("list_nodes");
    return inner.list_nodes();
  }
  Json fleet_summary() const override {
    log("fleet_summary");
    return inner.fleet_summary();
  }
  Json get_node(const std::string& id, std::size_t limit) const override {
    log("get_node " + id);
    return inner.get_node(id, limit);
  }
  Json latest_job() const override {
    log("latest_job");
    return inner.latest_job();
  }
  Json list_recovery_events() const override {
    log("list_recovery_events");
    return inner.list_recovery_events();
  }
  Json list_optimizer_runs() const override {
    log("list_optimizer_runs");
    return inner.list_optimizer_runs();
  }

 private:
  void log(const std::string& call) const { calls.push_back(call); }
};

// A node map with every key the reports read (the registry's own key set).
inline Json node_map(const std::string& id, Json score = 1.0, Json status = "ok", Json last_test = nullptr,
                     Json last_fault = nullptr) {
  // "tests" and "events" are absent, so a history report needs them added by the test. The score
  // is taken as Json to keep 1 and 1.0 apart, which print differently.
  return Json{{"node_id", id},
              {"status", std::move(status)},
              {"trust_score", std::move(score)},
              {"gpu_type", "H100"},
              {"provider", ""},
              {"cluster", ""},
              {"last_test", std::move(last_test)},
              {"last_fault", std::move(last_fault)},
              {"total_test_runs", 0},
              {"total_faults", 0},
              {"total_job_runs", 0},
              {"metadata", Json::object()}};
}

inline registry::TestRunRecord test_run(const std::string& node, const std::string& status,
                                        const std::string& finished_at, const std::string& mode = "quick") {
  // Start and end are the same moment, so a test orders its runs with one time. The mode and
  // status are repeated in the summary, and the status also in the single check.
  return {.node_id = node,
          .mode = mode,
          .status = status,
          .started_at = finished_at,
          .finished_at = finished_at,
          .summary = Json{{"node_id", node}, {"status", status}, {"mode", mode}},
          .metrics = Json{{"checks", Json::array({{{"name", "gpu_visibility"}, {"status", status}}})}},
          .gpu_type = "H100"};
}

// Splits at each newline and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and an empty text
// gives one empty line. A text of n lines without a final newline therefore gives exactly n
// entries.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The member order matters: the path needs the directory and the registry needs the path.
// Destruction runs the other way, so the registry is closed before its directory goes.
struct RealRegistry {
  testing_support::TempDir dir{"corvane-reports"};
  std::filesystem::path file = dir.path() / "trust.db";
  registry::TrustRegistry reg{file};
};

}  // namespace corvane::fleet
