// The markdown and JSON fleet reports over registries of 10,000 and 100,000 nodes, each beside
// the sqlite3 shell dumping the same `nodes` table as JSON (`sqlite3 -json`), the baseline.
// Wall-clock time throughout: the shell runs in a child process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "fleet/reports.hpp"
#include "raw_registry.hpp"
#include "registry/registry.hpp"
#include "support/paths.hpp"

namespace reports_bench {
namespace {

using corvane::bench::exec;

namespace fs = std::filesystem;
using corvane::registry::TrustRegistry;

using corvane::bench::bench_dir;
// A registry of `nodes` nodes (statuses, scores, counts and times varied), written once per
// size and kept open for the reports.
TrustRegistry& registry_of(int nodes) {
  // Lives until the program ends, so the three benchmarks share one registry per size and
  // references to it stay valid.
  static std::map<int, std::unique_ptr<TrustRegistry>> registries;
  // Indexing creates an empty slot, filled only at the end. If the seeding throws, the slot stays
  // empty and the next call starts again.
  auto& slot = registries[nodes];
  if (slot) return *slot;
  const fs::path file = bench_dir() / ("reports-" + std::to_string(nodes) + ".db");
  // The database is removed together with its log files, so each run of the program writes its
  // rows into a new file.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  corvane::bench::SqliteHandle guard = corvane::bench::open_for_rows(file);
  sqlite3* db = guard.get();
  // Rows run from 0 to nodes - 1, and the values follow from the row number, so each run gets the
  // same table. Row 17 is gpu-000017: quarantine (17 % 17 = 0), score 1.0 - 17 * 0.05 = 0.15, last
  // test on 2026-12-18, no last fault (17 % 3 = 2), 17 test runs, 1 fault and 8 job runs. Days
  // stay within 1 to 28, valid in either month. Row 0 is produced before the bound is tested, so
  // `nodes` must be at least 1.
  exec(db,
       "WITH RECURSIVE series(value) AS (SELECT 0 UNION ALL SELECT value + 1 FROM series WHERE value < " +
           std::to_string(nodes - 1) +
           ") "
           "INSERT INTO nodes (node_id, gpu_type, provider, status, trust_score, last_test, last_fault, "
           "total_test_runs, total_faults, total_job_runs, created_at, updated_at) "
           "SELECT printf('gpu-%06d', value), 'H100', 'vast', "
           "CASE value % 17 WHEN 0 THEN 'quarantine' WHEN 1 THEN 'suspect' WHEN 2 THEN 'rma-pending' ELSE 'ok' END, "
           "1.0 - (value % 20) * 0.05, "
           "CASE WHEN value % 5 = 0 THEN NULL ELSE printf('2026-12-%02dT10:00:00+00:00', 1 + value % 28) END, "
           "CASE WHEN value % 3 = 0 THEN printf('2026-11-%02dT08:30:00+00:00', 1 + value % 28) ELSE NULL END, "
           "value % 40, value % 4, value % 9, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' "
           "FROM series");
  // Closes the plain handle before the registry opens the file, so the reports do not share it
  // with a leftover connection.
  guard.reset();
  slot = std::make_unique<TrustRegistry>(file);
  return *slot;
}

void BM_MarkdownFleetReport(benchmark::State& state) {
  // The first benchmark to ask for a size pays for seeding it, before the loop and so outside the
  // measured time.
  TrustRegistry& reg = registry_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = corvane::fleet::markdown_fleet_report(reg);
    benchmark::DoNotOptimize(text);
  }
  // Items are nodes, so the rate reads as nodes per second and can be compared between the two
  // sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_JsonFleetReport(benchmark::State& state) {
  TrustRegistry& reg = registry_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The same registry object as the markdown benchmark uses for this size, so both reports read
    // identical rows.
    std::string text = corvane::fleet::json_report(reg);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Baseline: the sqlite3 shell printing every row of the same table as JSON, output discarded.
void BM_SqliteShellJsonNodes(benchmark::State& state) {
  const fs::path file = registry_of(static_cast<int>(state.range(0))).path();
  // -readonly keeps the shell from changing the file, which the registry still holds open.
  std::vector<std::string> args = {"sqlite3", "-json", "-readonly", file.string(), "SELECT * FROM nodes"};
  std::vector<char*> argv;
  // Built once and reused by every iteration: posix_spawnp does not modify the arguments, and
  // `args` outlives the loop.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      // After an error is reported the loop must be left by hand, hence the break; the benchmark
      // then shows the message instead of a time.
      state.SkipWithError("cannot start sqlite3 (apt-get install sqlite3)");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sqlite3 -json failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The registration order does not matter for the data: whichever benchmark runs first for a size
// creates its registry, even when a filter leaves some out.
BENCHMARK(BM_SqliteShellJsonNodes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MarkdownFleetReport)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonFleetReport)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace reports_bench
