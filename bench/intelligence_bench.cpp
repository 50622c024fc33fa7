// The fleet intelligence report over a large history: 2,000 nodes, 200,000 events and 50,000
// test runs in the window, with a 50-rack, 8-rail topology described by node patterns. The
// report with its per-report topology memo runs beside the same report asking the topology
// for every observation (the baseline); peak RSS is reported as a counter.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/timeutil.hpp"
#include "fleet/intelligence.hpp"
#include "raw_registry.hpp"
#include "registry/registry.hpp"

namespace intelligence_bench {
namespace {

using corvane::bench::exec;

using corvane::common::Json;
namespace fleet = corvane::fleet;

constexpr int kNodes = 2000;
constexpr int kRacks = 50;
constexpr int kEvents = 200000;
constexpr int kRuns = 50000;

std::string node_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "gpu-r%02d-n%02d", i / (kNodes / kRacks), i % (kNodes / kRacks));
  return buf;
}

Json topology_config() {
  Json racks = Json::object();
  for (int r = 0; r < kRacks; ++r) {
    char name[16], pattern[32], pdu[16];
    std::snprintf(name, sizeof name, "rack%02d", r);
    std::snprintf(pattern, sizeof pattern, "gpu-r%02d-*", r);
    std::snprintf(pdu, sizeof pdu, "pdu-%02d", r);
    racks[name] = {{"nodes", Json::array({pattern})},
                   {"switch", "leaf-" + std::to_string(r / 5)},
                   {"cooling", "loop-" + std::to_string(r / 10)},
                   {"power", Json::array({std::string(pdu) + "-a", std::string(pdu) + "-b"})}};
  }
  Json rails = Json::object();
  for (int k = 0; k < 8; ++k) rails["rail" + std::to_string(k)] = Json::array({"gpu-r*-n?" + std::to_string(k)});
  return Json{{"cluster", {{"provider", "vast"}}}, {"topology", {{"racks", racks}, {"rails", rails}}}};
}

// Every call of the fixture writer is checked: a row that cannot be written stops the run
// instead of leaving a silently thinner history.
void check(sqlite3* db, int rc, int expected, const char* what) {
  if (rc != expected) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  check(db, sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK, "prepare");
  return statement;
}

void bind_text(sqlite3* db, sqlite3_stmt* statement, int index, const std::string& text) {
  check(db, sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
        SQLITE_OK, "bind");
}

void step(sqlite3* db, sqlite3_stmt* statement) {
  check(db, sqlite3_step(statement), SQLITE_DONE, "insert");
  check(db, sqlite3_reset(statement), SQLITE_OK, "reset");
}

// Spreads row i over the nodes. The product is taken in 64 bits: 50,000 x 104,729 does not
// fit an int, and a signed overflow there let the optimiser turn the writing loop into one
// that never ended (the database file grew without bound).
int spread(int i, int64_t stride) { return static_cast<int>((static_cast<int64_t>(i) * stride) % kNodes); }

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<corvane::registry::TrustRegistry> registry;
  Json config = topology_config();

  double write_seconds = 0.0;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("corvane-intel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    try {
      write(dir / "trust.db");
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      throw;
    }
  }

  // The registry creates the schema and is closed again; the history is then written in one
  // plain transaction (no write-ahead log, no sync) before the registry opens the file for
  // the reports.
  void write(const std::filesystem::path& file) {
    const auto started = std::chrono::steady_clock::now();
    corvane::bench::SqliteHandle guard = corvane::bench::open_for_rows(file);
    sqlite3* db = guard.get();
    exec(db, "PRAGMA journal_mode = DELETE");
    exec(db, "PRAGMA synchronous = OFF");
    exec(db, "BEGIN");
    sqlite3_stmt* node =
        prepare(db,
                "INSERT INTO nodes (node_id, gpu_type, provider, status, trust_score, created_at, updated_at) "
                "VALUES (?, 'H100', '', ?, 0.9, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    for (int i = 0; i < kNodes; ++i) {
      bind_text(db, node, 1, node_name(i));
      bind_text(db, node, 2, i % 97 == 0 ? "quarantine" : "ok");
      step(db, node);
    }
    sqlite3_finalize(node);
    sqlite3_stmt* event = prepare(db,
                                  "INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES (?, "
                                  "?, ?, 'observed', ?)");
    static const char* kTypes[] = {"thermal_warning", "xid", "ecc_error", "nvlink_error", "straggler"};
    for (int i = 0; i < kEvents; ++i) {
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "2024-04-%02dT%02d:%02d:%02d+00:00", 2 + i % 28, i % 24, i % 60, i % 59);
      bind_text(db, event, 1, node_name(spread(i, 7919)));
      bind_text(db, event, 2, kTypes[i % 5]);
      bind_text(db, event, 3, i % 11 == 0 ? "CRITICAL" : (i % 3 == 0 ? "INFO" : "WARN"));
      bind_text(db, event, 4, stamp);
      step(db, event);
    }
    sqlite3_finalize(event);
    sqlite3_stmt* run = prepare(db,
                                "INSERT INTO test_runs (node_id, mode, status, started_at, finished_at, metrics_json, "
                                "created_at) VALUES (?, 'quick', ?, ?, ?, ?, ?)");
    for (int i = 0; i < kRuns; ++i) {
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "2024-04-%02dT%02d:%02d:00+00:00", 2 + i % 28, i % 24, i % 60);
      const char* status = i % 13 == 0 ? "FAIL" : (i % 5 == 0 ? "WARN" : "PASS");
      Json metrics = {
          {"min_percentile", 10.0 + i % 80},
          {"avg_percentile", 50.0},
          {"gpu_profile", "h100-sxm"},
          {"checks", Json::array({{{"name", "gpu_memory_bandwidth"},
                                   {"stage", "gpu"},
                                   {"status", status},
                                   {"summary", "bandwidth"},
                                   {"details", {{"metrics", {{"gpu_mem_bw_min_gbps", 1500 + i % 300}}}}}},
                                  {{"name", "nvlink_status"}, {"stage", "interconnect"}, {"status", "PASS"}}})}};
      bind_text(db, run, 1, node_name(spread(i, 104729)));
      bind_text(db, run, 2, status);
      bind_text(db, run, 3, stamp);
      bind_text(db, run, 4, stamp);
      bind_text(db, run, 5, metrics.dump());
      bind_text(db, run, 6, stamp);
      step(db, run);
    }
    sqlite3_finalize(run);
    exec(db, "COMMIT");
    exec(db, "PRAGMA journal_mode = WAL");
    guard.reset();
    registry = std::make_unique<corvane::registry::TrustRegistry>(file);
    write_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  ~Fixture() {
    registry.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_report(benchmark::State& state, bool memoize) {
  Fixture& f = fixture();
  const auto now = *corvane::common::parse_iso("2024-05-01T00:00:00+00:00");
  for (auto _ : state) {
    Json report = fleet::build_fleet_intelligence_report(
        *f.registry, f.config, {.days = int64_t{30}, .now = [&] { return now; }, .memoize_topology = memoize});
    benchmark::DoNotOptimize(report);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["fixture_write_s"] = f.write_seconds;
}

// Baseline: the topology asked for every observation.
void BM_IntelligenceReportNoTopologyMemo(benchmark::State& state) { run_report(state, false); }
void BM_IntelligenceReport(benchmark::State& state) { run_report(state, true); }

BENCHMARK(BM_IntelligenceReportNoTopologyMemo)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IntelligenceReport)->Unit(benchmark::kMillisecond)->Iterations(3);

// BM_IntelligenceManyChecks/N: one node whose three stored runs hold N checks between them (as a
// node run stores them, each with its metrics and fleet percentiles), beside the same report
// over a tenth of the checks in the same run: the counter linearity is (time / checks) over the
// tenth's (time / checks), 1 where the report is linear in the checks per run (goal: 200,000
// checks in under 2 s).
std::filesystem::path many_checks_registry(int checks) {
  auto file = std::filesystem::temp_directory_path() /
              ("corvane-intel-checks-" + std::to_string(::getpid()) + "-" + std::to_string(checks) + ".db");
  std::filesystem::remove(file);
  corvane::bench::SqliteHandle guard = corvane::bench::open_for_rows(file);
  sqlite3* db = guard.get();
  exec(db, "BEGIN");
  exec(db,
       "INSERT INTO nodes (node_id, gpu_type, provider, status, trust_score, created_at, updated_at) VALUES "
       "('gpu-0', 'H100', 'vast', 'ok', 0.9, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  static const char* kStatuses[] = {"PASS", "PASS", "PASS", "WARN", "PASS", "FAIL", "PASS", "SKIP"};
  Json list = Json::array();
  for (int c = 0; c < checks / 3; ++c) {
    Json metrics = {{"temperature_c", 40 + c % 30}};
    if (c % 3 != 0) metrics["bandwidth_gb_s"] = 100.0 + c % 400 + 0.25;
    Json fleet = Json::object();
    for (auto it = metrics.begin(); it != metrics.end(); ++it) fleet[it.key()] = (c % 1000) / 10.0;
    list.push_back(Json{{"name", "check_" + std::to_string(c)},
                        {"stage", "gpu"},
                        {"status", kStatuses[c % 8]},
                        {"summary", "measured within the expected range"},
                        {"value", std::to_string(c * 3) + "/8"},
                        {"percentile", (c % 1000) / 10.0},
                        {"details", {{"metrics", metrics}, {"fleet_percentiles", fleet}}}});
  }
  const std::string text =
      Json{{"min_percentile", 12.5}, {"avg_percentile", 48.25}, {"checks", list}, {"gpu_profile", "h100_sxm"}}.dump();
  sqlite3_stmt* run = prepare(db,
                              "INSERT INTO test_runs (node_id, mode, status, started_at, finished_at, metrics_json, "
                              "created_at) VALUES ('gpu-0', 'quick', 'WARN', ?, ?, ?, ?)");
  for (int r = 0; r < 3; ++r) {
    const std::string stamp = "2024-04-1" + std::to_string(r) + "T00:00:00+00:00";
    bind_text(db, run, 1, stamp);
    bind_text(db, run, 2, stamp);
    bind_text(db, run, 3, text);
    bind_text(db, run, 4, stamp);
    step(db, run);
  }
  sqlite3_finalize(run);
  exec(db, "COMMIT");
  return file;
}

// Seconds of one report over the registry of `checks` checks.
double many_checks_seconds(int checks) {
  const auto file = many_checks_registry(checks);
  double seconds = 0.0;
  {
    corvane::registry::TrustRegistry registry(file);
    const auto now = *corvane::common::parse_iso("2024-05-01T00:00:00+00:00");
    const auto started = std::chrono::steady_clock::now();
    Json report = fleet::build_fleet_intelligence_report(registry, Json::object(),
                                                         {.days = int64_t{30}, .now = [&] { return now; }});
    benchmark::DoNotOptimize(report);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(file.string() + "-wal", ec);
  std::filesystem::remove(file.string() + "-shm", ec);
  return seconds;
}

void BM_IntelligenceManyChecks(benchmark::State& state) {
  const int checks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const int tenth_checks = checks / 10;
    const double tenth = many_checks_seconds(tenth_checks);
    const double whole = many_checks_seconds(checks);
    state.SetIterationTime(whole);
    state.counters["tenth_ms"] = tenth * 1e3;
    state.counters["linearity"] = (whole / checks) / (tenth / tenth_checks);
  }
}
BENCHMARK(BM_IntelligenceManyChecks)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(200000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace intelligence_bench
