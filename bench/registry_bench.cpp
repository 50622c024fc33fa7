// Trust registry throughput, each figure beside the same SQL run by the sqlite3 shell on
// the same file: 100,000 event writes, and fleet_summary plus a time-window read over a
// registry holding 1,000,000 events.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_files.hpp"
#include "registry/registry.hpp"
#include "support/paths.hpp"

namespace registry_bench {
namespace {

namespace fs = std::filesystem;
using corvane::registry::TrustRegistry;

// Each figure's rate counts these per iteration, so both insert benchmarks must write exactly this
// many events to stay comparable.
constexpr int kInsertEvents = 100000;
constexpr int kBigEvents = 1000000;
// Event i belongs to node i % 512, so 100,000 events give nodes 0 to 159 196 events each and the
// others 195.
constexpr int kNodes = 512;
// Events of the big file are 25 s apart from 2026-01-01; this cut-off keeps the last
// 7 days, about 24,000 rows.
const std::string kWindowSql = "SELECT * FROM events WHERE created_at >= ? ORDER BY created_at DESC";
// Compared as text, which orders by time only because created_at is written in this same layout.
// Event x is at x * 25 s, and this cut-off is 24,364,800 s after the start, so the window begins
// at x = 974,592.
const std::string kCutoff = "2026-10-10T00:00:00+00:00";

using corvane::bench::bench_dir;
// Runs the sqlite3 shell on `db` with `sql` as its argument or, when `stdin_file` is
// given, reading statements from that file; output is discarded.
void run_shell(const fs::path& db, const std::string& sql, const fs::path& stdin_file = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is discarded; the shell's error messages still reach the benchmark's own
  // stderr.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!stdin_file.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdin_file.c_str(), O_RDONLY, 0);
  // -bail makes the shell stop at the first failing statement with a non-zero status; otherwise a
  // script could run on past an error and its time would still be reported.
  std::vector<std::string> args = {"sqlite3", "-batch", "-bail", db.string()};
  // Without an SQL argument the shell takes its statements from standard input, which is what
  // script mode relies on.
  if (!sql.empty()) args.push_back(sql);
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must not grow or change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The name is looked up on PATH. The result is an error number, not -1 with errno, hence the
  // comparison with 0.
  int rc = posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start sqlite3 (apt-get install sqlite3)");
  int status = 0;
  waitpid(pid, &status, 0);
  // A shell killed by a signal counts as failed too, so a run cut short is not taken for a fast
  // one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed: " + sql.substr(0, 80));
}

// Depends on `i` alone, so the registry and the shell script write the same sequence. Every tenth
// event, starting with 0, is a WARN: 10,000 of 100,000.
corvane::registry::EventRecord event(int i) {
  return {.node_id = "node-" + std::to_string(i % kNodes),
          .job_id = "job-0000abcd",
          .event_type = "thermal",
          .severity = i % 10 ? "INFO" : "WARN",
          .summary = "GPU 3 at 84 C",
          .details = {{"gpu", 3}, {"temperature_c", 84.5}}};
}

void BM_RegistryRecordEvents(benchmark::State& state) {
  for (auto _ : state) {
    // Removing the old file and creating the schema stay outside the measured time.
    state.PauseTiming();
    fs::path file = bench_dir() / "insert-registry.db";
    fs::remove(file);
    // A log left by an earlier run belongs to the deleted database, so it has to go before a new
    // file takes the same name.
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    {
      TrustRegistry reg(file);
      // Timing starts once the registry is open. It is still running when `reg` goes out of scope,
      // so closing the registry is part of the figure.
      state.ResumeTiming();
      for (int i = 0; i < kInsertEvents; ++i) reg.record_event(event(i));
    }
  }
  // The value is per iteration: the library multiplies it by the iterations and divides by the
  // time, so 100,000 events in 4 s read as 25,000 per second.
  state.counters["events_per_s"] = benchmark::Counter(kInsertEvents, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RegistryRecordEvents)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same writes as the registry makes for each event (one transaction: the event row,
// and for a WARN the fault count and the score), through the shell.
void BM_ShellRecordEvents(benchmark::State& state) {
  fs::path file = bench_dir() / "insert-shell.db";
  fs::path script = bench_dir() / "insert-shell.sql";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    { TrustRegistry reg(file); }
    {
      // The inner scope closes the stream, and so flushes the whole script to disk, before the
      // shell reads it.
      std::ofstream out(script);
      // This setting belongs to the connection and is not stored in the file, so the script has to
      // set it itself.
      out << "PRAGMA synchronous=NORMAL;\n";
      // generate_series includes its upper bound, so kNodes - 1 gives node-0 to node-511. The rows
      // must exist before the events, or the UPDATEs for WARN events would match nothing.
      out << "INSERT INTO nodes (node_id, created_at, updated_at) SELECT 'node-' || value, "
             "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM generate_series(0, "
          << kNodes - 1 << ");\n";
      for (int i = 0; i < kInsertEvents; ++i) {
        auto e = event(i);
        out << "BEGIN IMMEDIATE;\nINSERT INTO events (node_id, job_id, event_type, severity, summary, details_json, "
               "created_at) VALUES ('"
            << e.node_id << "', 'job-0000abcd', 'thermal', '" << e.severity
            << "', 'GPU 3 at 84 C', '{\"gpu\": 3, \"temperature_c\": 84.5}', strftime('%Y-%m-%dT%H:%M:%f', 'now') || "
               "'+00:00');\n";
        // WARN events have an even i, and 512 is even, so only even-numbered nodes collect faults,
        // 39 or 40 each. MAX keeps the score from falling below zero.
        if (e.severity == "WARN") {
          out << "UPDATE nodes SET total_faults = total_faults + 1, last_fault = '2026-12-17T00:00:00+00:00' WHERE "
                 "node_id = '"
              << e.node_id << "';\nUPDATE nodes SET trust_score = MAX(0.0, trust_score - 0.05) WHERE node_id = '"
              << e.node_id << "';\n";
        }
        out << "COMMIT;\n";
      }
    }
    state.ResumeTiming();
    // The measured time includes starting the shell and parsing the script, besides the writes.
    run_shell(file, "", script);
  }
  state.counters["events_per_s"] = benchmark::Counter(kInsertEvents, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ShellRecordEvents)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A registry file with 1,000,000 events over 512 nodes, built once and kept.
const fs::path& big_registry() {
  static const fs::path file = [] {
    fs::path f = bench_dir() / "registry-1m.db";
    fs::path marker = bench_dir() / "registry-1m.done";
    // The marker is written after the last insert, so a database without one is rebuilt from
    // nothing. A finished pair is reused by later runs: after changing the data below, delete it
    // to see the change.
    if (fs::exists(marker) && fs::exists(f)) return f;
    fs::remove(f);
    fs::remove(f.string() + "-wal");
    fs::remove(f.string() + "-shm");
    {
      // The scope closes the registry's connection before the shell opens the same file for the
      // bulk insert.
      TrustRegistry reg(f);
      for (int n = 0; n < kNodes; ++n) {
        reg.ensure_node("node-" + std::to_string(n), {.gpu_type = "H100", .provider = "kestrane"});
      }
      // One recovery event and one optimizer run give the other two counts of the fleet summary a
      // row to find.
      reg.record_recovery_event(
          {.node_id = "node-1", .mode = "live", .status = "completed", .summary = "s", .downtime_seconds = 10.0});
      reg.record_optimizer_run("train.sh", "script", "s", nlohmann::ordered_json::array());
    }
    // One statement inserts x = 1 to 1,000,000. Row 1 is node-1, INFO, at 00:00:25 on 2026-01-01;
    // row 10 is node-10, WARN, at 00:04:10. The rows go in directly, so no fault count or score in
    // `nodes` changes.
    run_shell(f, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                     std::to_string(kBigEvents) +
                     ") INSERT INTO events (node_id, job_id, event_type, severity, summary, details_json, created_at) "
                     "SELECT 'node-' || (x % " +
                     std::to_string(kNodes) +
                     "), 'job-0000abcd', 'thermal', CASE WHEN x % 10 = 0 THEN 'WARN' ELSE 'INFO' END, 'GPU 3 at 84 C', "
                     "'{}', strftime('%Y-%m-%dT%H:%M:%S', '2026-01-01', '+' || (x * 25) || ' seconds') || '+00:00' "
                     "FROM c");
    std::ofstream(marker) << "ok\n";
    return f;
  }();
  return file;
}

void BM_RegistryFleetSummary1M(benchmark::State& state) {
  // Building the big file, if needed, and opening it come before the loop and are not timed.
  TrustRegistry reg(big_registry());
  for (auto _ : state) benchmark::DoNotOptimize(reg.fleet_summary());
}
BENCHMARK(BM_RegistryFleetSummary1M)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ShellFleetSummary1M(benchmark::State& state) {
  const fs::path& f = big_registry();
  // Each iteration starts a new process and opens the file afresh; BM_ShellStartup shows how much
  // of the figure that is.
  for (auto _ : state) {
    run_shell(f,
              "SELECT COUNT(*) AS total, COALESCE(SUM(status = 'ok'), 0), COALESCE(SUM(status = 'suspect'), 0), "
              "COALESCE(SUM(status = 'quarantine'), 0), COALESCE(SUM(status = 'rma-pending'), 0), "
              "COALESCE(AVG(trust_score), 0.0) FROM nodes; SELECT COUNT(*) FROM recovery_events; "
              "SELECT COUNT(*) FROM optimizer_runs;");
  }
}
BENCHMARK(BM_ShellFleetSummary1M)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RegistryTimeWindow1M(benchmark::State& state) {
  TrustRegistry reg(big_registry());
  auto conn = reg.connect();
  size_t rows = 0;
  for (auto _ : state) {
    // fetchall collects the whole window in memory, so the figure covers building the rows as well
    // as the query.
    auto r = conn.execute(kWindowSql, {kCutoff}).fetchall();
    rows = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RegistryTimeWindow1M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellTimeWindow1M(benchmark::State& state) {
  const fs::path& f = big_registry();
  std::string sql = kWindowSql;
  // The shell is given no bound values here, so the single placeholder is replaced by the cut-off
  // as a quoted literal.
  sql.replace(sql.find('?'), 1, "'" + kCutoff + "'");
  for (auto _ : state) run_shell(f, sql);
}
BENCHMARK(BM_ShellTimeWindow1M)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up cost of the shell itself, to read the shell figures against.
void BM_ShellStartup(benchmark::State& state) {
  const fs::path& f = big_registry();
  // Uses the same file as the other shell runs but reads no table.
  for (auto _ : state) run_shell(f, "SELECT 1;");
}
BENCHMARK(BM_ShellStartup)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace registry_bench
