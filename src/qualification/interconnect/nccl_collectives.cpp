// The four collective benchmark programs run on one node over all its expected GPUs, each
// judged by its largest-message row against the GPU profile's bus-bandwidth floors.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collectives/parse.hpp"
#include "collectives/records.hpp"
#include "collectives/thresholds.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::interconnect {

namespace {

using common::Json;

// The first two summaries go with SKIP results, where no benchmark ran. The last two go with WARN
// results, where a run ended without rows that could be judged.
constexpr std::string_view kTooFewGpus = "NCCL collectives require at least 2 GPUs";
constexpr std::string_view kProgramMissing = "nccl-tests binary unavailable";
constexpr std::string_view kIncomplete = "NCCL collective benchmark did not complete";
constexpr std::string_view kUnparsed = "Could not parse NCCL benchmark output";

// Builds a result for the collective with empty details. A judged run fills in metrics and rows
// afterwards, so SKIP and early WARN results carry none.
CheckResult outcome(const NcclCollective& c, std::string_view status, std::string summary, std::string value = {}) {
  CheckResult r;
  r.name = std::string(c.result_name);
  r.stage = std::string(kStageInterconnect);
  r.status = std::string(status);
  r.summary = std::move(summary);
  r.value = std::move(value);
  return r;
}

}  // namespace

// The bare program name comes first, ahead of the three fixed directories, so a copy found under
// its plain name is preferred to one at a fixed path.
std::vector<std::string> nccl_program_candidates(std::string_view program) {
  const std::string name(program);
  return {name, "/opt/nccl-tests/build/" + name, "/workspace/nccl-tests/build/" + name, "/usr/local/bin/" + name};
}

// Only the path is shell-quoted, since the other parts are fixed text or integers. The size grows
// by a factor of 16 per row. From 8192 up to a limit of 134217728 that gives 8192, 131072, 2097152
// and 33554432 bytes, as the next step would pass the limit.
std::string nccl_collective_command(std::string_view program_path, std::int64_t gpu_count) {
  return common::shell_quote(program_path) + " -b " + std::to_string(collectives::kSizeSmall) + " -e " +
         std::to_string(collectives::kSizeLarge) + " -f 16 -g " + std::to_string(gpu_count);
}

CheckResult nccl_collective_result(const NcclCollective& collective, const CommandResult& run,
                                   const profiles::GPUProfile& profile, std::vector<collectives::NcclResult>& all_rows,
                                   std::int64_t* out_of_bounds) {
  // Both streams are joined, so rows and error messages are found whichever stream they were
  // printed on. Standard error comes last, so the last line shown for a failed run is the error
  // text if there is any.
  const std::string text = common::strip(run.stdout_text + "\n" + run.stderr_text);
  const collectives::NcclTable table =
      text.empty() ? collectives::NcclTable{} : collectives::parse_nccl_output(text, collective.label);
  const std::vector<collectives::NcclResult>& rows = table.rows;
  // The programs check their results and exit non-zero when values were wrong; the table they
  // printed before that is the finding.
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  // Sums the positive wrong counts of the rows and stops at the largest 64-bit value, because
  // signed overflow would be undefined. The room left is tested before adding: with wrong at kMost
  // - 2 and a row holding 5, the sum becomes kMost.
  std::int64_t wrong = 0;
  for (const collectives::NcclResult& row : rows) {
    if (row.wrong > 0) wrong = row.wrong > kMost - wrong ? kMost : wrong + row.wrong;
  }
  // The summary line may count the same values as the rows, so the larger figure is taken instead
  // of the sum. Rows adding up to 3 and a line saying 5 give 5; without the line the 3 stands.
  wrong = std::max(wrong, table.out_of_bounds.value_or(0));
  // A non-zero exit gets past this point only with at least one row and a wrong count above zero.
  // An exit of 0 with some text but no rows is left to the next test.
  if (text.empty() || (run.returncode != 0 && (rows.empty() || wrong == 0))) {
    const std::string line = detail::last_line(text);
    return outcome(collective, kStatusWarn, std::string(kIncomplete), line.empty() ? std::string("failed") : line);
  }
  if (rows.empty()) {
    return outcome(collective, kStatusWarn, std::string(kUnparsed),
                   common::first_chars(detail::last_line(text), kValueLimit));
  }
  // Only runs that are judged add to the shared rows and the shared count. The early returns above
  // leave both untouched, so the report is built from readable runs alone.
  all_rows.insert(all_rows.end(), rows.begin(), rows.end());
  // This addition also stops at the largest 64-bit value: the running total is first lowered to
  // leave room for the new count, then the count is added.
  if (out_of_bounds != nullptr && table.out_of_bounds.value_or(0) > 0) {
    *out_of_bounds =
        std::min(kMost - table.out_of_bounds.value_or(0), *out_of_bounds) + table.out_of_bounds.value_or(0);
  }

  // The headline is the row with the largest message, wherever it stands in the table. The
  // comparison is strict, so the first of several rows with the same size is kept.
  const collectives::NcclResult* headline = &rows.front();
  for (const collectives::NcclResult& row : rows) {
    if (row.size_bytes > headline->size_bytes) headline = &row;
  }
  CheckResult r;
  // The order decides the verdict: wrong values outrank any bandwidth, and the fail floor is
  // tested before the warn floor so that a very low figure is not reported as a mere warning. A
  // bandwidth equal to a floor is not below it.
  if (wrong > 0) {
    r = outcome(collective, kStatusFail, "NCCL collective reported incorrect results");
  } else if (headline->busbw_gbps < profile.nccl_fail_busbw_gbps()) {
    r = outcome(collective, kStatusFail, "NCCL collective bandwidth is far below the " + profile.name() + " baseline");
  } else if (headline->busbw_gbps < profile.nccl_warn_busbw_gbps()) {
    r = outcome(collective, kStatusWarn, "NCCL collective bandwidth is below the " + profile.name() + " healthy range");
  } else {
    r = outcome(collective, kStatusPass, "NCCL collective benchmark completed");
  }
  // The wrong count of the whole run: rows other than the headline may hold it, and older
  // programs count it only in their summary line.
  r.value = "busbw=" + common::format_fixed(headline->busbw_gbps, 2) + "GB/s wrong=" + std::to_string(wrong) +
            " expected=" + common::format_fixed(profile.nccl_expected_busbw_gbps(), 0) + "GB/s";
  Json sweep = Json::array();
  for (const collectives::NcclResult& row : rows) sweep.push_back(row.to_json());
  r.details = Json::object();
  // The metric key is built from the result name, for example nccl_all_reduce_busbw_gbps, and
  // holds the headline row's unrounded figure.
  r.details["metrics"] = Json{{std::string(collective.result_name) + "_busbw_gbps", headline->busbw_gbps}};
  r.details["sweep"] = std::move(sweep);
  // A non-zero status can reach this line only beside wrong values, so the key appears on FAIL
  // results alone.
  if (run.returncode != 0) r.details["exit_status"] = run.returncode;
  return r;
}

void attach_nccl_report(std::vector<CheckResult>& results, const std::vector<collectives::NcclResult>& all_rows,
                        const std::string& gpu_type, std::int64_t gpu_count, std::int64_t out_of_bounds) {
  if (all_rows.empty()) return;
  collectives::NcclReport report;
  report.gpu_type = gpu_type;
  report.scope = collectives::kScopeIntra;
  report.num_nodes = 1;
  report.gpus_per_node = gpu_count;
  report.results = all_rows;
  report.out_of_bounds = out_of_bounds;
  std::optional<std::string> threshold_error;
  // Only an unreadable override is handled here; any other exception leaves the function before a
  // result has been changed.
  try {
    collectives::finalize_status(report);
  } catch (const collectives::ThresholdOverrideError& e) {
    // The override only moves the report's bandwidth figures: the collectives' own verdicts and
    // the wrong-value rule stand, and the reason is shown beside them.
    threshold_error = e.what();
    report.error = e.what();
    bool wrong = out_of_bounds > 0;
    for (const collectives::NcclResult& row : all_rows) wrong = wrong || row.wrong > 0;
    report.status = wrong ? collectives::kStatusFail : collectives::kStatusUnknown;
  }

  // The all-reduce result is looked for first, and the second loop fills the gap only if none was
  // found. The carrier may be a WARN without rows of its own and still hold the report of the
  // other collectives' rows.
  CheckResult* carrier = nullptr;
  for (CheckResult& r : results) {
    if (r.status != kStatusSkip && r.name == "nccl_all_reduce") {
      carrier = &r;
      break;
    }
  }
  for (CheckResult& r : results) {
    if (carrier == nullptr && r.status != kStatusSkip) carrier = &r;
  }
  if (carrier == nullptr) return;
  // Works on a copy of the carrier's details, so its metrics and sweep stay beside the report.
  // Details that are not an object are replaced by an empty one, since keys could not be added to
  // them.
  Json details = carrier->details.is_object() ? carrier->details : Json::object();
  details["nccl_report"] = report.to_json();
  if (threshold_error) details["threshold_error"] = *threshold_error;
  carrier->details = std::move(details);
}

std::vector<CheckResult> check_nccl_collectives(const std::string& node_id, const ConfigView& config,
                                                std::int64_t timeout, const OptionalProfile& gpu_profile) {
  const profiles::GPUProfile profile = detail::resolve_profile(config, gpu_profile);
  // The report is labelled with the configured type even when the caller handed in a profile,
  // while each collective is judged by that profile.
  const std::string gpu_type = environment::get_text(environment::section(config, "cluster"), "gpu_type", "");
  const std::int64_t gpu_count = detail::expected_gpu_count(config);

  std::vector<CheckResult> results;
  // Counts of 0 and below take this path too. It returns before any search or run, and no report
  // is attached.
  if (gpu_count <= 1) {
    for (const NcclCollective& c : kNcclCollectives)
      results.push_back(outcome(c, kStatusSkip, std::string(kTooFewGpus)));
    return results;
  }
  // The rows and the count build up across all four collectives, so the report can be attached
  // only after the loop.
  std::vector<collectives::NcclResult> all_rows;
  std::int64_t out_of_bounds = 0;
  for (const NcclCollective& c : kNcclCollectives) {
    const std::optional<std::string> program =
        discover_executable(node_id, config, nccl_program_candidates(c.program), kNcclDiscoveryTimeout);
    if (!program) {
      results.push_back(outcome(c, kStatusSkip, std::string(kProgramMissing)));
      continue;
    }
    // The time-out applies to each program, not to the whole check. With the defaults, four
    // searches of 10 seconds and four runs of 240 allow about 1000 seconds.
    const CommandResult run =
        run_node_shell_checked(node_id, config, nccl_collective_command(*program, gpu_count), timeout);
    results.push_back(nccl_collective_result(c, run, profile, all_rows, &out_of_bounds));
  }
  attach_nccl_report(results, all_rows, gpu_type, gpu_count, out_of_bounds);
  return results;
}

}  // namespace corvane::qualification::interconnect
