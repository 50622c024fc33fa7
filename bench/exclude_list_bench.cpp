// `exclude-list` at fleet scale: the built program against the sqlite3 shell reading the same
// node columns from the same file, measured alternately in the same run.
//
// BM_ExcludeList/<nodes>/<runs per node>: registries of 1,000, 10,000 and 50,000 nodes with 10 and
// 50 stored test runs each (seeded once into the build's bench-data directory). One node in eight
// is suspect, one in sixteen quarantined; one in ten has a FAIL as its latest verdict (a PASS or
// FAIL run), a third of those overridden by an operator since, and one in twenty a FAIL followed
// by a PASS. Each figure is the median of 9 runs of each, with the output going to /dev/null.
// Counters: ms, sqlite3_ms, ratio (goal <= 3 at every size, and the same at 10 and 50 runs per
// node), listed (the nodes the list holds, checked against the seeded history) and load (the
// machine's one-minute load average when the figure was taken).
//
// CORVANE_BENCH_PROGRAM names another build of the program (see fleet_scale_bench.cpp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_files.hpp"
#include "raw_registry.hpp"
#include "registry/registry.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::bench::exec;
using Clock = std::chrono::steady_clock;

using corvane::bench::bench_dir;
using corvane::bench::program;
using corvane::bench::Statement;

std::string at(int node, int run) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "2026-11-%02dT%02d:%02d:%02d+00:00", 1 + run % 28, (run / 28) % 24,
                node / 60 % 60, node % 60);
  return buffer;
}

// The seeded registry and how many nodes exclude-list lists in it (at the default threshold).
struct Seeded {
  fs::path file;
  std::size_t excluded = 0;
};

Seeded seeded(int nodes, int runs) {
  const fs::path file = bench_dir() / ("exclude-" + std::to_string(nodes) + "-" + std::to_string(runs) + "-v" +
                                       std::to_string(corvane::registry::TrustRegistry::schema_version()) + ".db");
  std::size_t excluded = 0;
  const auto suspect = [](int n) { return n % 8 == 3; };
  const auto quarantined = [](int n) { return n % 16 == 5; };
  const auto failed = [](int n) { return n % 10 == 1; };        // latest verdict FAIL
  const auto overridden = [](int n) { return n % 30 == 1; };    // ... overridden since
  const auto passed_after = [](int n) { return n % 20 == 7; };  // FAIL, then PASS
  for (int n = 0; n < nodes; ++n) {
    const bool low = suspect(n) && n % 3 == 0;  // suspect below 0.7
    if (quarantined(n) || low || (failed(n) && !overridden(n))) ++excluded;
  }
  if (fs::exists(file)) return {file, excluded};
  const fs::path partial = file.string() + ".partial";
  corvane::bench::SqliteHandle guard = corvane::bench::begin_seed(partial);
  sqlite3* db = guard.get();
  Statement node(db,
                 "INSERT INTO nodes (node_id, gpu_type, provider, cluster, status, trust_score, metadata_json, "
                 "latest_metrics_json, last_test, total_test_runs, created_at, updated_at) VALUES (?, "
                 "'NVIDIA H100 80GB HBM3', 'vast', 'train-a', ?, ?, '{\"rack\": \"r1\"}', "
                 "'{\"checks\": [], \"min_percentile\": 50.0}', ?, ?, '2026-11-01T00:00:00+00:00', ?)");
  Statement run(
      db,
      "INSERT INTO test_runs (node_id, mode, status, started_at, finished_at, summary_json, metrics_json, "
      "gpu_type, created_at) VALUES (?, 'quick', ?, ?, ?, ?, '{\"checks\": []}', 'NVIDIA H100 80GB HBM3', ?)");
  Statement change(db,
                   "INSERT INTO status_changes (node_id, previous_status, new_status, reason, created_at) VALUES (?, "
                   "'suspect', 'ok', 'operator ops: checked by hand', ?)");
  for (int n = 0; n < nodes; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "gpu-%05d", n);
    const bool low = suspect(n) && n % 3 == 0;
    const char* status = quarantined(n) ? "quarantine" : suspect(n) ? "suspect" : "ok";
    const double score = quarantined(n) ? 0.3 : low ? 0.55 : suspect(n) ? 0.75 : 0.95;
    const std::string last = at(n, runs - 1);
    node.text(1, name);
    node.text(2, status);
    sqlite3_bind_double(node.stmt, 3, score);
    node.text(4, last);
    sqlite3_bind_int(node.stmt, 5, runs);
    node.text(6, last);
    node.run(db);
    for (int r = 0; r < runs; ++r) {
      std::string verdict = (n + r) % 9 == 0 ? "WARN" : "PASS";
      if (failed(n) && r == runs - 2) verdict = "FAIL";
      if (failed(n) && r == runs - 1) verdict = "SKIP";
      if (passed_after(n) && r == runs - 3) verdict = "FAIL";
      const std::string when = at(n, r);
      run.text(1, name);
      run.text(2, verdict);
      run.text(3, when);
      run.text(4, when);
      run.text(5, "{\"node_id\": \"" + std::string(name) + "\", \"status\": \"" + verdict + "\", \"mode\": \"quick\"}");
      run.text(6, when);
      run.run(db);
    }
    if (overridden(n)) {
      change.text(1, name);
      change.text(2, last);
      change.run(db);
    }
  }
  // The failed runs kept with the nodes, as the registry keeps them: the latest verdict's when it
  // is a FAIL, none where an operator overrode it since.
  exec(db,
       "UPDATE nodes SET failed_run_id = (SELECT CASE WHEN t.status = 'FAIL' THEN t.id END FROM test_runs AS t "
       "WHERE t.node_id = nodes.node_id AND t.status IN ('PASS', 'FAIL') ORDER BY t.id DESC LIMIT 1)");
  exec(db,
       "UPDATE nodes SET failed_run_id = NULL WHERE node_id IN (SELECT node_id FROM status_changes WHERE reason LIKE "
       "'operator %')");
  corvane::bench::finish_seed(std::move(guard), partial, file);
  return {file, excluded};
}

// Runs argv with standard output to `out` (a file path) and standard error to /dev/null; the
// wall time in seconds.
double timed_run(const std::vector<std::string>& args, const char* out = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto started = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_ExcludeList(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const int runs = static_cast<int>(state.range(1));
  const Seeded seed = seeded(nodes, runs);
  state.SetLabel(std::to_string(nodes) + " nodes, " + std::to_string(runs) + " runs each");
  const std::vector<std::string> command = {program(), "--registry", seed.file.string(), "exclude-list"};
  const std::vector<std::string> shell = {"sqlite3", "-batch", "-readonly", seed.file.string(),
                                          "SELECT node_id, status, trust_score FROM nodes ORDER BY node_id"};
  // The list holds what the seeded history says.
  const fs::path listed = bench_dir() / "exclude-list.out";
  timed_run(command, listed.c_str());
  std::size_t lines = 0;
  if (FILE* in = std::fopen(listed.c_str(), "r")) {
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) lines += c == '\n' ? 1 : 0;
    std::fclose(in);
  }
  if (lines != seed.excluded) {
    state.SkipWithError(
        ("exclude-list listed " + std::to_string(lines) + " nodes, the history holds " + std::to_string(seed.excluded))
            .c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int i = 0; i < 9; ++i) {
      ours.push_back(timed_run(command));
      theirs.push_back(timed_run(shell));
    }
    double load[1] = {0.0};
    getloadavg(load, 1);
    state.SetIterationTime(median(ours));
    state.counters["ms"] = median(ours) * 1e3;
    state.counters["sqlite3_ms"] = median(theirs) * 1e3;
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["listed"] = static_cast<double>(lines);
    state.counters["load"] = load[0];
  }
}
BENCHMARK(BM_ExcludeList)
    ->ArgsProduct({{1000, 10000, 50000}, {10, 50}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
