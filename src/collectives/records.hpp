#pragma once
// Records and constants of the collective benchmark runner: one parsed result row, a pass/warn
// threshold, the report of one benchmark run, the outcome of one launched command and the sweep
// settings, plus the map form in which a report leaves the runner.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace corvane::collectives {

// The benchmark programs a sweep runs when its caller names none, in run order.
inline const std::vector<std::string> kCollectives{"all_reduce_perf", "all_gather_perf", "reduce_scatter_perf",
                                                   "broadcast_perf"};

inline constexpr std::int64_t kSizeSmall = 8192;       // 8 KiB: default first message size
inline constexpr std::int64_t kSizeMid = 1048576;      // 1 MiB
inline constexpr std::int64_t kSizeLarge = 134217728;  // 128 MiB: default end of the size range
inline constexpr std::int64_t kSweepSizes[] = {kSizeSmall, kSizeMid, kSizeLarge};

// Where a prepared container image keeps the benchmark programs; searched first by default.
inline constexpr const char* kDefaultBinaryRoot = "/opt/nccl-tests/build";

// Verdict words of a report (a vocabulary of their own, apart from the check status words).
inline constexpr const char* kStatusPass = "pass";
inline constexpr const char* kStatusWarn = "warn";
inline constexpr const char* kStatusFail = "fail";
inline constexpr const char* kStatusUnknown = "unknown";
inline constexpr const char* kStatusError = "error";

inline constexpr const char* kScopeIntra = "intra";  // one host
inline constexpr const char* kScopeMulti = "multi";  // several hosts

// One row of a benchmark table: the out-of-place measurement at one message size.
struct NcclResult {
  std::string collective;  // short label, e.g. "all_reduce"
  std::int64_t size_bytes;
  double busbw_gbps;
  double algbw_gbps;
  double latency_us;
  std::int64_t wrong;  // wrong results counted by the benchmark's own check; 0 for a correct row

  // {"collective", "size_bytes", "busbw_gbps", "algbw_gbps", "latency_us", "wrong"}, values as they are.
  common::Json to_json() const;
  bool operator==(const NcclResult&) const = default;
};

// Cut-offs for the headline all-reduce bus bandwidth of one GPU type and scope, GB/s.
struct Threshold {
  double pass_min_gbps;  // at or above: pass
  double warn_min_gbps;  // below pass but at or above: warn; below: fail

  bool operator==(const Threshold&) const = default;
};

// The outcome of one benchmark run. Made with its rows and error text; finalize_status() then
// sets `status` and `threshold`.
struct NcclReport {
  std::int64_t schema_version = 1;
  std::string gpu_type{};           // threshold token such as "H100_SXM"
  std::string scope = kScopeIntra;  // "intra" or "multi"
  std::int64_t num_nodes = 1;
  std::int64_t gpus_per_node = 0;
  std::string interconnect{};         // label only; carried into the map form unchanged
  std::vector<NcclResult> results{};  // every row of every collective, in the order appended
  std::optional<Threshold> threshold{};
  std::string status = kStatusUnknown;
  std::optional<std::string> error{};  // what went wrong in the run; none or empty when nothing did
  // Values the programs' own checks counted out of bounds ("Out of bounds values : N FAILED"),
  // summed over the runs: older programs print no per-row count, only this line.
  std::int64_t out_of_bounds = 0;

  // Keys in this order: schema_version, gpu_type, scope, num_nodes, gpus_per_node, interconnect,
  // results (list of row maps), status, then "threshold" {pass_min_gbps, warn_min_gbps} only
  // when there is one, "error" only when it is a non-empty text and "out_of_bounds" only when
  // it is above 0.
  common::Json to_json() const;
  // The largest bus bandwidth among rows labelled exactly "all_reduce" (any size, wrong or not);
  // nullopt when there is no such row.
  std::optional<double> headline_all_reduce_busbw() const;

  bool operator==(const NcclReport&) const = default;
};

// What a runner got from one command.
struct ShellResult {
  std::int64_t returncode;  // exit status; 124 after a time-out, 127 for a program not found
  std::string stdout_text;
  std::string stderr_text;  // the runner's own message in the two cases above

  bool operator==(const ShellResult&) const = default;
};

// Sweep settings that may differ between deployments.
struct LauncherConfig {
  std::string binary_root = kDefaultBinaryRoot;  // searched first for the benchmark programs
  std::int64_t begin_bytes = kSizeSmall;         // first message size
  std::int64_t end_bytes = kSizeLarge;           // end of the message-size range
  std::int64_t step_factor = 16;                 // factor between consecutive sizes
  std::int64_t iterations = 50;                  // timed iterations per size
  std::int64_t warmup_iters = 5;                 // warm-up iterations per size

  bool operator==(const LauncherConfig&) const = default;
};

// The collective label of a benchmark program (name or path): "all_reduce_perf" and
// ".../all_reduce_perf" give "all_reduce"; a name outside the four known programs loses every
// "_perf" ("sendrecv_perf" gives "sendrecv"); a path ending in "/" gives "".
std::string collective_name_for_binary(std::string_view binary);

}  // namespace corvane::collectives
