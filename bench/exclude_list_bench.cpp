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
// BM_ExcludeListVersionBefore/<nodes>/<runs per node>: the same histories in a file of the schema
// version before (no failed run kept with the node), read as it is, as a fleet has it after an
// upgrade until its first writer; the same counters, and the list checked against the seeded
// history as above (that version's list: the operators' overrides lift nothing). Those files
// store each node's runs together, node after node, so that a node's newest runs lie anywhere in
// the order recorded.
//
// BM_ExcludeListVersionBeforeByRound/<nodes>/<runs per node>: the same, the runs stored round by
// round as a fleet records them (each round's run of every node, then the next round's).
//
// BM_MigrationFromVersionBefore/50000/50: the time a writer takes to bring such a file of 50,000
// nodes and 50 runs each up to date, its runs storing the metrics of a real quick run (those of a
// host without GPUs, about 2.2 kB a run); each of 3 runs on a fresh copy of the file.
// Counters: ms (the writer's whole run, `node gpu-00000 --set-status ok`), file_mb and load.
//
// CORVANE_BENCH_PROGRAM names another build of the program (see fleet_scale_bench.cpp);
// CORVANE_BENCH_BEFORE names one more, run alternately with the first in the same iterations
// (counters before_ms and x_before: the first's time over this one's).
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

namespace exclude_list_bench {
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
  std::size_t excluded_before = 0;  // in a file of the version before, where overrides lift nothing
};

// The metrics text of a real quick run (a host without GPUs), stored with every run of the
// migration's history.
constexpr const char* kQuickRunMetrics =
    R"({"min_percentile": 50.0, "avg_percentile": 50.0, "checks": [{"name": "gpu_visibility", "stage": "gpu", )"
    R"("status": "PASS", "summary": "No GPUs expected on this host", "value": "0/0", "percentile": null, "details": )"
    R"({}}, {"name": "driver_version", "stage": "gpu", "status": "SKIP", "summary": "nvidia-smi unavailable or no )"
    R"(GPUs detected", "value": "", "percentile": null, "details": {}}, {"name": "idle_temperature", "stage": "gpu", )"
    R"("status": "SKIP", "summary": "No GPU temperature source available", "value": "", "percentile": null, )"
    R"("details": {}}, {"name": "ecc_health", "stage": "gpu", "status": "SKIP", "summary": "ECC telemetry )"
    R"(unavailable", "value": "nvidia-smi not found", "percentile": null, "details": {}}, {"name": )"
    R"("power_clock_health", "stage": "gpu", "status": "SKIP", "summary": "Power and clock telemetry unavailable", )"
    R"("value": "nvidia-smi not found", "percentile": null, "details": {}}, {"name": "dcgm_access", "stage": "gpu", )"
    R"("status": "SKIP", "summary": "DCGM not installed on this node", "value": "dcgmi not found", "percentile": )"
    R"(null, "details": {}}, {"name": "host_basic_health", "stage": "system", "status": "PASS", "summary": "Host )"
    R"(basic health collected", "value": "load=1.46 avail_mem=22.89GB free_disk=65.53GB", "percentile": null, )"
    R"("details": {}}, {"name": "filesystem_capacity", "stage": "system", "status": "PASS", "summary": "Checkpoint )"
    R"(filesystem has healthy free space", "value": "free=65.5GB (26.0%) inode_free=97.3%", "percentile": null, )"
    R"("details": {"metrics": {"disk_free_gb": 65.52517318725586, "disk_free_pct": 26.00491353756553, )"
    R"("inode_free_pct": 97.2996175289154}}}, {"name": "resource_pressure", "stage": "system", "status": "PASS", )"
    R"("summary": "CPU, memory, and I/O pressure are nominal", "value": "cpu_some10=0.35% mem_some10=0.00% )"
    R"(io_some10=0.01%", "percentile": null, "details": {"metrics": {"psi_cpu_some_avg10": 0.35, )"
    R"("psi_memory_some_avg10": 0.0, "psi_memory_full_avg10": 0.0, "psi_io_some_avg10": 0.01, )"
    R"("psi_io_full_avg10": 0.0}}}], "gpu_profile": "generic", "gpu_profile_summary": "GPU: generic (detected )"
    R"(profile: generic) | Reference target: 12 TFLOPS | Peak FP16: 50 TFLOPS | 500 GB/s memory | no NVLink )"
    R"(baseline | ECC: unknown"})";

// The order the runs are stored in (their ids): node by node, each node's runs together, or round
// by round as a fleet records them, each round's run of every node before the next round's.
enum class Stored { by_node, by_round };

// The seeded history, its runs' metrics `metrics` (a nearly empty text unless given).
Seeded seeded(int nodes, int runs, const char* metrics = nullptr, Stored order = Stored::by_node) {
  const fs::path file =
      bench_dir() / ("exclude-" + std::to_string(nodes) + "-" + std::to_string(runs) + (metrics ? "-metrics" : "") +
                     (order == Stored::by_round ? "-rounds" : "") + "-v" +
                     std::to_string(corvane::registry::TrustRegistry::schema_version()) + ".db");
  std::size_t excluded = 0;
  std::size_t excluded_before = 0;
  const auto suspect = [](int n) { return n % 8 == 3; };
  const auto quarantined = [](int n) { return n % 16 == 5; };
  const auto failed = [](int n) { return n % 10 == 1; };        // latest verdict FAIL
  const auto overridden = [](int n) { return n % 30 == 1; };    // ... overridden since
  const auto passed_after = [](int n) { return n % 20 == 7; };  // FAIL, then PASS
  for (int n = 0; n < nodes; ++n) {
    const bool low = suspect(n) && n % 3 == 0;  // suspect below 0.7
    if (quarantined(n) || low || (failed(n) && !overridden(n))) ++excluded;
    if (quarantined(n) || low || failed(n)) ++excluded_before;
  }
  if (fs::exists(file)) return {file, excluded, excluded_before};
  const fs::path partial = file.string() + ".partial";
  corvane::bench::SqliteHandle guard = corvane::bench::begin_seed(partial);
  sqlite3* db = guard.get();
  Statement node(db,
                 "INSERT INTO nodes (node_id, gpu_type, provider, cluster, status, trust_score, metadata_json, "
                 "latest_metrics_json, last_test, total_test_runs, created_at, updated_at) VALUES (?, "
                 "'NVIDIA H100 80GB HBM3', 'vast', 'train-a', ?, ?, '{\"rack\": \"r1\"}', "
                 "'{\"checks\": [], \"min_percentile\": 50.0}', ?, ?, '2026-11-01T00:00:00+00:00', ?)");
  Statement run(db,
                "INSERT INTO test_runs (node_id, mode, status, started_at, finished_at, summary_json, metrics_json, "
                "gpu_type, created_at) VALUES (?, 'quick', ?, ?, ?, ?, ?, 'NVIDIA H100 80GB HBM3', ?)");
  Statement change(db,
                   "INSERT INTO status_changes (node_id, previous_status, new_status, reason, created_at) VALUES (?, "
                   "'suspect', 'ok', 'operator ops: checked by hand', ?)");
  const auto name_of = [](int n) {
    char name[32];
    std::snprintf(name, sizeof name, "gpu-%05d", n);
    return std::string(name);
  };
  const auto add_run = [&](int n, int r) {
    const std::string name = name_of(n);
    std::string verdict = (n + r) % 9 == 0 ? "WARN" : "PASS";
    if (failed(n) && r == runs - 2) verdict = "FAIL";
    if (failed(n) && r == runs - 1) verdict = "SKIP";
    if (passed_after(n) && r == runs - 3) verdict = "FAIL";
    const std::string when = at(n, r);
    run.text(1, name);
    run.text(2, verdict);
    run.text(3, when);
    run.text(4, when);
    run.text(5, "{\"node_id\": \"" + name + "\", \"status\": \"" + verdict + "\", \"mode\": \"quick\"}");
    run.text(6, metrics ? metrics : "{\"checks\": []}");
    run.text(7, when);
    run.run(db);
  };
  for (int n = 0; n < nodes; ++n) {
    const std::string name = name_of(n);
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
    if (order == Stored::by_node) {
      for (int r = 0; r < runs; ++r) add_run(n, r);
    }
    if (overridden(n)) {
      change.text(1, name);
      change.text(2, last);
      change.run(db);
    }
  }
  if (order == Stored::by_round) {
    for (int r = 0; r < runs; ++r) {
      for (int n = 0; n < nodes; ++n) add_run(n, r);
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
  return {file, excluded, excluded_before};
}

// `from` written as the schema version before kept it: no failed run with the node. Made once
// next to it (through a partial copy, as the seeds are).
fs::path version_before(const fs::path& from) {
  fs::path file = fs::path(from).replace_extension(".before.db");
  if (fs::exists(file)) return file;
  const fs::path partial = file.string() + ".partial";
  fs::remove(partial);
  fs::copy_file(from, partial);
  {
    sqlite3* raw = nullptr;
    if (sqlite3_open(partial.c_str(), &raw) != SQLITE_OK) {
      sqlite3_close(raw);
      throw std::runtime_error("cannot open " + partial.string());
    }
    const corvane::bench::SqliteHandle db(raw, &sqlite3_close);
    exec(db.get(),
         "DROP INDEX nodes_failed_run; ALTER TABLE nodes DROP COLUMN failed_run_id; UPDATE schema_version SET "
         "version = 1");
  }
  fs::rename(partial, file);
  return file;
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

using corvane::bench::median;

// The other build CORVANE_BENCH_BEFORE names, or "" for none.
std::string before_program() {
  const char* other = std::getenv("CORVANE_BENCH_BEFORE");
  return other != nullptr ? other : "";
}

// exclude-list over `file` against sqlite3 reading the node columns, after checking that it
// lists `expected` nodes.
void compare_with_sqlite3(benchmark::State& state, const fs::path& file, std::size_t expected) {
  const std::vector<std::string> command = {program(), "--registry", file.string(), "exclude-list"};
  std::vector<std::string> before = command;
  before[0] = before_program();
  const std::vector<std::string> shell = {"sqlite3", "-batch", "-readonly", file.string(),
                                          "SELECT node_id, status, trust_score FROM nodes ORDER BY node_id"};
  // The list holds what the seeded history says.
  const fs::path listed = bench_dir() / "exclude-list.out";
  timed_run(command, listed.c_str());
  std::size_t lines = 0;
  if (FILE* in = std::fopen(listed.c_str(), "r")) {
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) lines += c == '\n' ? 1 : 0;
    std::fclose(in);
  }
  if (lines != expected) {
    state.SkipWithError(
        ("exclude-list listed " + std::to_string(lines) + " nodes, the history holds " + std::to_string(expected))
            .c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<double> ours, theirs, earlier;
    for (int i = 0; i < 9; ++i) {
      ours.push_back(timed_run(command));
      theirs.push_back(timed_run(shell));
      if (!before[0].empty()) earlier.push_back(timed_run(before));
    }
    double load[1] = {0.0};
    getloadavg(load, 1);
    state.SetIterationTime(median(ours));
    state.counters["ms"] = median(ours) * 1e3;
    state.counters["sqlite3_ms"] = median(theirs) * 1e3;
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["listed"] = static_cast<double>(lines);
    state.counters["load"] = load[0];
    if (!earlier.empty()) {
      state.counters["before_ms"] = median(earlier) * 1e3;
      state.counters["x_before"] = median(ours) / median(earlier);
    }
  }
}

std::string label(int nodes, int runs) {
  return std::to_string(nodes) + " nodes, " + std::to_string(runs) + " runs each";
}

void BM_ExcludeList(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const int runs = static_cast<int>(state.range(1));
  const Seeded seed = seeded(nodes, runs);
  state.SetLabel(label(nodes, runs));
  compare_with_sqlite3(state, seed.file, seed.excluded);
}
BENCHMARK(BM_ExcludeList)
    ->ArgsProduct({{1000, 10000, 50000}, {10, 50}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// exclude-list over a file of the version before, its runs stored in `order`.
void compare_version_before(benchmark::State& state, Stored order, const std::string& stored) {
  const int nodes = static_cast<int>(state.range(0));
  const int runs = static_cast<int>(state.range(1));
  const Seeded seed = seeded(nodes, runs, nullptr, order);
  state.SetLabel(label(nodes, runs) + stored + ", schema version before");
  compare_with_sqlite3(state, version_before(seed.file), seed.excluded_before);
}

void BM_ExcludeListVersionBefore(benchmark::State& state) { compare_version_before(state, Stored::by_node, ""); }
BENCHMARK(BM_ExcludeListVersionBefore)
    ->ArgsProduct({{1000, 10000, 50000}, {10, 50}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ExcludeListVersionBeforeByRound(benchmark::State& state) {
  compare_version_before(state, Stored::by_round, ", stored round by round");
}
BENCHMARK(BM_ExcludeListVersionBeforeByRound)
    ->ArgsProduct({{1000, 10000, 50000}, {10, 50}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_MigrationFromVersionBefore(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const int runs = static_cast<int>(state.range(1));
  const fs::path old = version_before(seeded(nodes, runs, kQuickRunMetrics).file);
  state.SetLabel(label(nodes, runs) + ", a quick run's metrics each");
  const fs::path copy = bench_dir() / "migration.db";
  const std::vector<std::string> writer = {program(), "--registry", copy.string(),
                                           "node",    "gpu-00000",  "--set-status",
                                           "ok",      "--reason",   "migration benchmark"};
  const auto remove_copy = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
  };
  for (auto _ : state) {
    std::vector<double> took;
    for (int i = 0; i < 3; ++i) {
      remove_copy();
      fs::copy_file(old, copy);
      took.push_back(timed_run(writer));
    }
    remove_copy();
    double load[1] = {0.0};
    getloadavg(load, 1);
    state.SetIterationTime(median(took));
    state.counters["ms"] = median(took) * 1e3;
    state.counters["file_mb"] = static_cast<double>(fs::file_size(old)) / 1e6;
    state.counters["load"] = load[0];
  }
}
BENCHMARK(BM_MigrationFromVersionBefore)
    ->Args({50000, 50})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace exclude_list_bench
