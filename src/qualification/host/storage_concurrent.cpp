// Concurrent checkpoint writes: one fio writer per expected GPU into the checkpoint directory at
// once, graded by aggregate bandwidth and p99 completion latency.
#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "qualification/host/host_checks.hpp"

namespace corvane::qualification::host {

namespace {

// Has several fio writers fill files in the checkpoint directory at the same time and grades their
// joint bandwidth and p99 latency. The writer count follows from the expected GPU count, and the
// file size from the free space and that count. The space refusal must come before the fio run,
// because it is what keeps the plan within its share of the free space. After the run the files
// are removed and the exit status, messages and JSON report are turned into one result.
constexpr std::string_view kConcurrentName = "storage_checkpoint_concurrent";
constexpr FixedOutcome kNoFio{kConcurrentName, kStageSystem, kStatusSkip, "fio not installed"};
constexpr FixedOutcome kRunFailed{kConcurrentName, kStageSystem, kStatusSkip, "Concurrent fio benchmark failed"};
constexpr FixedOutcome kNotJson{kConcurrentName, kStageSystem, kStatusSkip, "fio output was not JSON-parseable"};
constexpr FixedOutcome kReportUnreadable{kConcurrentName, kStageSystem, kStatusSkip, "fio report unreadable"};
constexpr FixedOutcome kSlowLatency{kConcurrentName, kStageSystem, kStatusWarn,
                                    "Concurrent checkpoint write p99 latency exceeds 2s"};
constexpr FixedOutcome kFreeSpaceUnknown{
    kConcurrentName, kStageSystem, kStatusSkip,
    "Free space of the checkpoint directory is unknown; concurrent writes not started"};
constexpr FixedOutcome kNotEnoughSpace{
    kConcurrentName, kStageSystem, kStatusFail,
    "Not enough free space for the concurrent checkpoint writes; nothing was written"};
constexpr FixedOutcome kFull{kConcurrentName, kStageSystem, kStatusFail,
                             "Checkpoint file system is full; concurrent writes not started"};
constexpr FixedOutcome kConcurrentNotWritable{
    kConcurrentName, kStageSystem, kStatusFail,
    "Checkpoint directory cannot be written (read-only or permission denied); concurrent writes failed"};
constexpr FixedOutcome kRanOutOfSpace{kConcurrentName, kStageSystem, kStatusFail,
                                      "Checkpoint file system ran out of space during the concurrent writes"};
// These two name the number of writers in their summaries (written when the result is made).
constexpr FixedOutcome kCompleted{kConcurrentName, kStageSystem, kStatusPass,
                                  "N-way concurrent checkpoint write completed"};
constexpr FixedOutcome kSlowBandwidth{kConcurrentName, kStageSystem, kStatusWarn,
                                      "Concurrent checkpoint write is slow (<150 MB/s aggregate with N writers)"};

// The two caps bound the whole test at 8 writers of 8 GiB, 64 GiB in all.
constexpr std::int64_t kMaxWriters = 8;
constexpr std::int64_t kMaxSizeGib = 8;
// Serves only to name a plan in the refusal text: with unknown or zero free space
// concurrent_space_refusal stops the check before anything is written.
constexpr std::int64_t kUnknownSizeGib = 2;
constexpr double kMinBudgetGib = 0.5;

std::string gib_text(double gib) { return common::format_fixed(gib, 1) + " GiB"; }

}  // namespace

// Keeps the count between 1 and 8: 0 (not configured) and negative counts give 1, 4 stays 4, and
// 16 gives 8.
std::int64_t concurrent_writers(std::int64_t expected_gpu_count) {
  const std::int64_t n = expected_gpu_count != 0 ? expected_gpu_count : 1;
  return std::max<std::int64_t>(std::min(n, kMaxWriters), 1);
}

// Splits the allowed share of the free space evenly among the writers, in whole GiB from 1 to 8.
// With a share of six tenths and 8 writers, 100 GiB free gives 60 / 8 = 7.5, so 7 each; 200 GiB
// gives 15, cut to 8. The lower limit of 1 can exceed the share, which concurrent_space_refusal
// then catches.
std::int64_t concurrent_size_gib(double free_gb, std::int64_t writers) {
  // Written as a negation so that NaN takes this branch too.
  if (!(free_gb > 0)) return kUnknownSizeGib;
  const double budget = std::max(kMinBudgetGib, free_gb * kConcurrentFreeShare);
  const auto size = static_cast<std::int64_t>(std::floor(budget / static_cast<double>(writers)));
  return std::max<std::int64_t>(std::min(size, kMaxSizeGib), 1);
}

std::string storage_free_space_payload(const std::filesystem::path& checkpoint_dir) {
  return detail::with_target(embedded::storage_free_space_py, checkpoint_dir);
}

// Each job writes a file of its own, so the run takes writers times size_gib. fio names the files
// after --name, and the cleanup pattern in check_storage_checkpoint_concurrent must follow if that
// name changes. --group_reporting merges the writers into one job entry, which is why the result
// reads only the first.
std::string concurrent_fio_command(std::string_view fio, const std::filesystem::path& checkpoint_dir,
                                   std::int64_t writers, std::int64_t size_gib) {
  return common::shell_quote(fio) +
         " --name=corvane-concurrent --directory=" + common::shell_quote(fio_path_value(checkpoint_dir.string())) +
         " --rw=write --bs=1M --size=" + std::to_string(size_gib) + "G --numjobs=" + std::to_string(writers) +
         " --iodepth=8 --direct=0 --group_reporting --time_based=0 --fsync_on_close=1 --unlink=1"
         " --output-format=json --thread";
}

// Returns the free space in GiB, or nullopt when the probe fails or gives no finite number of at
// least 0. A measured 0 is kept, since callers treat a full file system differently from an
// unknown one. check_storage_io uses this as well.
std::optional<double> checkpoint_free_gb(const std::string& node_id, const ConfigView& config,
                                         const std::filesystem::path& checkpoint_dir) {
  const JsonAnswer probe =
      run_python_json(node_id, config, storage_free_space_payload(checkpoint_dir), kFreeSpaceProbeTimeout);
  if (!probe.answer || !probe.answer->is_object()) return std::nullopt;
  const auto free_gb = detail::finite_number(detail::member(*probe.answer, "free_gb"));
  if (!free_gb || *free_gb < 0) return std::nullopt;
  return free_gb;
}

// Returns the result that ends the check, or nullopt when the writers may start. Unknown free
// space refuses here, while storage_io_space_refusal lets its smaller test go ahead.
std::optional<CheckResult> concurrent_space_refusal(std::optional<double> free_gb, std::int64_t writers,
                                                    std::int64_t size_gib) {
  const std::string plan = "writers=" + std::to_string(writers) + " size=" + std::to_string(size_gib) + "G";
  if (!free_gb) return kFreeSpaceUnknown.result(plan);
  // A measured 0 is a full file system, not an unknown one.
  if (!(*free_gb > 0)) return kFull.result(plan + " planned; 0 bytes free");
  const double need = static_cast<double>(writers * size_gib);
  const double allowed = *free_gb * kConcurrentFreeShare;
  // With 10 GiB free and 8 writers the size is raised to 1 GiB, so 8 GiB are needed and only 6
  // allowed: refused. A need equal to the allowance passes.
  if (need > allowed) {
    return kNotEnoughSpace.result(plan + " needs " + gib_text(need) + ", more than six tenths of the " +
                                  gib_text(*free_gb) + " free");
  }
  return std::nullopt;
}

CheckResult storage_concurrent_result(const CommandResult& run, std::int64_t writers, std::int64_t size_gib) {
  const std::string output = common::strip(run.stdout_text);
  // The causes are tried from the most telling to the least: a full file system, then a refused
  // directory, then the general failure below. Each is looked for in stderr before stdout.
  if (run.returncode != 0) {
    auto full = no_space_line(run.stderr_text);
    if (!full) full = no_space_line(output);
    if (full) return kRanOutOfSpace.result(*full);
    auto refused = unwritable_line(run.stderr_text);
    if (!refused) refused = unwritable_line(output);
    if (!refused) {
      // The job errors of the report are the last resort, for a run whose messages do not name the
      // cause.
      if (const auto report = fio_report(output)) refused = unwritable_job_error(*report);
    }
    if (refused) return kConcurrentNotWritable.result(*refused);
  }
  // A run that exits with 0 but prints nothing has no report to grade, so it counts as failed as
  // well.
  if (run.returncode != 0 || output.empty()) {
    const std::string error = common::strip(run.stderr_text);
    const std::string shown = detail::last_line(error.empty() ? output : error);
    return kRunFailed.result(shown.empty() ? "failed" : shown);
  }
  const auto report = fio_report(output);
  if (!report) return kNotJson.result();

  double bw = 0, iops = 0, p50 = 0, p99 = 0;
  // fio_direction and number_or_zero throw invalid_argument on members of the wrong type. Caught
  // here, a malformed report ends as a SKIP with the reason and not as an exception.
  try {
    if (!report->is_object()) throw std::invalid_argument("the report is not an object");
    common::Json job = common::Json::object();
    if (const auto jobs = report->find("jobs"); jobs != report->end()) {
      if (!jobs->is_array() || jobs->empty()) throw std::invalid_argument("the report lists no jobs");
      if (!jobs->front().is_object()) throw std::invalid_argument("the first job is not an object");
      job = jobs->front();
    }
    const FioDirection write = fio_direction(job, "write");
    bw = write.mib_per_s;
    iops = write.iops;
    p50 = write.clat_p50_ms;
    p99 = write.clat_p99_ms;
  } catch (const std::invalid_argument& e) {
    return kReportUnreadable.result(e.what());
  }

  const std::string n = std::to_string(writers);
  const FixedOutcome* outcome = &kCompleted;
  // The order decides when both limits are missed: the latency test comes last and replaces the
  // bandwidth outcome.
  if (bw < kConcurrentSlowMbps) outcome = &kSlowBandwidth;
  if (p99 > kConcurrentP99LimitMs) outcome = &kSlowLatency;
  const std::string value = "writers=" + n + " size=" + std::to_string(size_gib) +
                            "G agg_bw=" + common::format_fixed(bw, 0) + "MB/s iops=" + common::format_fixed(iops, 0) +
                            " p50=" + common::format_fixed(p50, 1) + "ms p99=" + common::format_fixed(p99, 1) + "ms";
  common::Json metrics = common::Json::object();
  metrics["concurrent_write_mbps"] = bw;
  metrics["concurrent_write_p99_ms"] = p99;
  metrics["concurrent_writers"] = writers;
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  CheckResult r = outcome->result(value, std::move(details));
  // Puts the writer count into the summary: with 4 writers "N-way" becomes "4-way". Every capital
  // N is replaced, so the two summaries may hold no other one.
  if (outcome != &kSlowLatency) r.summary = common::replace_all(r.summary, "N", n);
  return r;
}

CheckResult check_storage_checkpoint_concurrent(const std::string& node_id, const ConfigView& config,
                                                const std::filesystem::path& checkpoint_dir, std::int64_t timeout) {
  const ConfigView cluster = environment::require_section(config, "cluster");
  const std::int64_t writers = concurrent_writers(environment::get_int(cluster, "expected_gpu_count", 0));

  const auto fio = discover_executable(node_id, config, {"fio"}, kFioDiscoveryTimeout);
  if (!fio || fio->empty()) return kNoFio.result();

  const std::optional<double> free_gb = checkpoint_free_gb(node_id, config, checkpoint_dir);
  // Unknown free space is passed as 0.0 and gives the placeholder size, while free_gb itself stays
  // empty for the refusal to see.
  const std::int64_t size = concurrent_size_gib(free_gb.value_or(0.0), writers);
  // The writers must not fill the checkpoint file system under a live job's checkpoints.
  if (auto refusal = concurrent_space_refusal(free_gb, writers, size)) return std::move(*refusal);

  // fio removes its files when the job ends (--unlink=1); the shell removes them however it ends.
  constexpr std::string_view kFiles = "corvane-concurrent.[0-9]*.[0-9]*";
  const CommandResult run = run_node_shell_checked(
      node_id, config,
      with_file_cleanup(concurrent_fio_command(*fio, checkpoint_dir, writers, size), checkpoint_dir, kFiles), timeout);
  // The cleanup trap cannot run if the shell was killed outright, so a failed run is followed by a
  // second removal. The directory is quoted but the pattern is not, so that the shell expands it.
  // The outcome of this command is ignored: run still decides the result.
  if (run.returncode != 0) {
    run_node_shell_checked(node_id, config,
                           "rm -f -- " + common::shell_quote(checkpoint_dir.string()) + "/" + std::string(kFiles),
                           kFioDiscoveryTimeout);
  }
  return storage_concurrent_result(run, writers, size);
}

}  // namespace corvane::qualification::host
