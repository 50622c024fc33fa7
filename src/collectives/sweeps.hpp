#pragma once
// The collective benchmark sweeps: every collective's program on this host across its GPUs, or
// across several hosts through a launcher, gathered into one judged report.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collectives/records.hpp"
#include "collectives/runner.hpp"

namespace corvane::collectives {

inline constexpr std::int64_t kIntraNodeTimeout = 240;  // seconds per program run
inline constexpr std::int64_t kMultiNodeTimeout = 480;

struct IntraNodeOptions {
  std::string binary_root = kDefaultBinaryRoot;
  std::int64_t timeout_s = kIntraNodeTimeout;
  std::optional<std::vector<std::string>> collectives{};  // program names; nullopt: kCollectives
  ShellRunner* runner = nullptr;                          // not owned; null: a LocalShellRunner
};

struct MultiNodeOptions {
  std::string binary_root = kDefaultBinaryRoot;
  std::int64_t timeout_s = kMultiNodeTimeout;
  std::optional<std::vector<std::string>> collectives{};
  std::optional<std::string> launcher_mode{};  // "srun", "mpirun", "ssh"; nullopt or "": detect
  ShellRunner* runner = nullptr;
};

// Runs each program one after another on this host with `gpu_count` GPUs and returns the
// finalised report (scope "intra"). A program that exits non-zero after counting wrong values
// keeps the rows it printed (the report then fails on them). A program that exits non-zero for
// another reason (a crash, a time-out) gives the verdict "error": its partial table is not
// judged, and the rows of the others do not make a verdict without it. Every failure is named in
// the error text, in run order and joined by "; ": "<name> exited <rc>: <nccl-tests' own failure
// line, else the first 200 characters of stderr>", and "nccl-tests binary not found: <name>"
// (binaries, with every missing name, when more than one is missing); the sweep goes on after
// each. Throws ThresholdOverrideError before anything runs when the override variable cannot be
// read, and whatever the runner throws.
NcclReport launch_intra_node(std::int64_t gpu_count, const std::string& gpu_type, const IntraNodeOptions& options = {});

// The same across `node_ips` (at least two; std::invalid_argument otherwise) with
// `gpus_per_node` ranks each, through srun, mpirun or mpirun over ssh (scope "multi"). The
// programs are resolved on this host and their paths used on every node. Host entries that
// mpirun cannot take are refused (std::invalid_argument) before anything runs.
NcclReport launch_multi_node(const std::vector<std::string>& node_ips, std::int64_t gpus_per_node,
                             const std::string& gpu_type, const MultiNodeOptions& options = {});

}  // namespace corvane::collectives
