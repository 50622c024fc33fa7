// The metrics exposition of a large fleet: 5,000 nodes whose latest runs hold 40 checks each
// (every check with two exported metrics and one that is not). render_prometheus runs beside
// list_nodes alone on the same registry, the baseline every render has to pay; the ratio of
// the two is the cost of the exposition itself.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "exporter/prometheus_exposition.hpp"
#include "raw_registry.hpp"
#include "registry/registry.hpp"

namespace exporter_bench {
namespace {

using corvane::bench::exec;

using corvane::common::Json;

constexpr int kNodes = 5000;
constexpr int kChecksPerNode = 40;

// The expected code is a parameter because success differs by call: sqlite3_step reports
// SQLITE_DONE for a finished insert, while prepare, bind and reset report SQLITE_OK. The message
// is read at once, before another call on the connection can replace it.
void check(sqlite3* db, int rc, int expected, const char* what) {
  if (rc != expected) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Stage and status follow from the index, so each run yields the same document. Check 7, for
// example, is "system" and WARN, with 407.5 and 707 as its first two metrics; the five-step cycle
// gives 16 PASS and 8 each of WARN, FAIL and SKIP.
Json latest_metrics() {
  static const char* kStatuses[] = {"PASS", "PASS", "WARN", "FAIL", "SKIP"};
  Json checks = Json::array();
  for (int c = 0; c < kChecksPerNode; ++c) {
    checks.push_back(
        {{"name", "check_" + std::to_string(c)},
         {"stage", c % 2 == 0 ? "gpu" : "system"},
         {"status", kStatuses[c % 5]},
         {"summary", "measured"},
         {"details",
          {{"metrics", {{"bandwidth_gb_s", 400.5 + c}, {"matmul_tflops_min", 700 + c}, {"temperature_c", 41}}}}}});
  }
  return Json{{"min_percentile", 12.0}, {"checks", checks}};
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<corvane::registry::TrustRegistry> registry;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("corvane-exporter-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    try {
      write(dir / "trust.db");
    } catch (...) {
      // A constructor that throws never gets its destructor run, so the directory is removed here.
      // The error_code overload keeps a failed removal from replacing the original exception.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      throw;
    }
  }

  // The registry creates the schema; the nodes are then written in one plain transaction.
  void write(const std::filesystem::path& file) {
    corvane::bench::SqliteHandle guard = corvane::bench::open_for_rows(file);
    sqlite3* db = guard.get();
    // SQLite cannot move into or out of WAL inside a transaction, so both journal switches stay
    // outside BEGIN and COMMIT.
    exec(db, "PRAGMA journal_mode = DELETE");
    exec(db, "PRAGMA synchronous = OFF");
    exec(db, "BEGIN");
    sqlite3_stmt* node = nullptr;
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO nodes (node_id, gpu_type, provider, status, trust_score, "
                             "latest_metrics_json, total_test_runs, total_faults, created_at, updated_at) VALUES "
                             "(?, 'H100', 'vast', ?, 0.85, ?, 12, 3, '2026-01-01T00:00:00+00:00', "
                             "'2026-01-01T00:00:00+00:00')",
                             -1, &node, nullptr),
          SQLITE_OK, "prepare");
    // Serialized once for all rows; the string must outlive the loop because it is bound as
    // SQLITE_STATIC, without a copy.
    const std::string metrics = latest_metrics().dump();
    for (int i = 0; i < kNodes; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "gpu-%05d", i);
      // SQLITE_TRANSIENT makes SQLite copy the name, whose buffer lasts for one pass of the loop
      // only.
      check(db, sqlite3_bind_text(node, 1, name, -1, SQLITE_TRANSIENT), SQLITE_OK, "bind");
      // Every 50th node is suspect, starting with gpu-00000: 100 of the 5,000.
      check(db, sqlite3_bind_text(node, 2, i % 50 == 0 ? "suspect" : "ok", -1, SQLITE_STATIC), SQLITE_OK, "bind");
      check(db, sqlite3_bind_text(node, 3, metrics.c_str(), static_cast<int>(metrics.size()), SQLITE_STATIC), SQLITE_OK,
            "bind");
      check(db, sqlite3_step(node), SQLITE_DONE, "insert");
      // A stepped statement must be reset before new values can be bound to it.
      check(db, sqlite3_reset(node), SQLITE_OK, "reset");
    }
    sqlite3_finalize(node);
    exec(db, "COMMIT");
    exec(db, "PRAGMA journal_mode = WAL");
    guard.reset();
    registry = std::make_unique<corvane::registry::TrustRegistry>(file);
  }
  ~Fixture() {
    // The registry goes first, so that it no longer uses the database when its directory is
    // deleted.
    registry.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and shared by both benchmarks, so they read the same rows and the setup
// stays outside the timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Baseline: reading the node rows, which every render does once.
void BM_ListNodes(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto nodes = f.registry->list_nodes();
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_ListNodes)->Unit(benchmark::kMillisecond);

void BM_RenderPrometheus(benchmark::State& state) {
  Fixture& f = fixture();
  const Json config = {{"cluster", {{"scheduler", "slurm"}, {"name", "train-a"}}}};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = corvane::exporter::render_prometheus(*f.registry, config);
    // Overwritten on each pass, so the counter reports the size of one exposition, not a sum.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["exposition_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPrometheus)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace exporter_bench
