#include "collectives/sweeps.hpp"

#include <limits>
#include <stdexcept>

#include "collectives/launch_commands.hpp"
#include "collectives/parse.hpp"
#include "collectives/thresholds.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"

namespace corvane::collectives {

namespace {

constexpr std::size_t kErrorStderrChars = 200;

struct SweepState {
  std::vector<NcclResult> rows;
  std::vector<std::string> failures;  // each program that failed, in run order
  std::vector<std::string> missing;   // programs not found
  bool broke_off = false;             // a program crashed, timed out or stopped without a table
  std::int64_t out_of_bounds = 0;
};

// Why a program failed, in its own words: nccl-tests prints "<host>: Test NCCL failure
// common.cu:954 'unhandled cuda error ...'" (or "Test CUDA failure", then " .. <host> pid N: Test
// failure common.cu:1180") on standard output; else its standard error; else its last line.
std::string failure_reason(const ShellResult& result) {
  const std::vector<std::string> out = common::splitlines(result.stdout_text);
  const std::vector<std::string> err = common::splitlines(result.stderr_text);
  for (const char* marker : {"Test NCCL failure", "Test CUDA failure", "Test failure"}) {
    for (const auto* lines : {&out, &err}) {
      for (const std::string& line : *lines) {
        if (common::contains(line, marker)) return common::terminal_line(common::strip(line), kErrorStderrChars);
      }
    }
  }
  const std::string error = common::strip(result.stderr_text);
  if (!error.empty()) return common::terminal_line(common::first_chars(error, kErrorStderrChars), kErrorStderrChars);
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    const std::string line = common::strip(*it);
    if (!line.empty()) return common::terminal_line(line, kErrorStderrChars);
  }
  return "no output";
}

// Runs one resolved program's command and keeps its rows. A program that exits non-zero leaves
// its failure as the error text; the programs exit non-zero after counting wrong values too, and
// then the table they printed is kept, so the report fails on it. The rows of a run that broke
// off for another reason are not judged.
void run_one(ShellRunner& runner, const std::string& name, const std::string& binary,
             const std::vector<std::string>& cmd, std::int64_t timeout, SweepState& state) {
  const ShellResult result = runner.run(cmd, timeout);
  NcclTable table = parse_nccl_output(result.stdout_text, collective_name_for_binary(binary));
  const std::int64_t out_of_bounds = table.out_of_bounds.value_or(0);
  if (result.returncode != 0) {
    state.failures.push_back(name + " exited " + std::to_string(result.returncode) + ": " + failure_reason(result));
    bool wrong = out_of_bounds > 0;
    for (const auto& row : table.rows) wrong = wrong || row.wrong > 0;
    if (!wrong) {
      state.broke_off = true;
      return;
    }
  }
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  state.out_of_bounds = out_of_bounds > kMost - state.out_of_bounds ? kMost : state.out_of_bounds + out_of_bounds;
  for (auto& row : table.rows) state.rows.push_back(std::move(row));
}

NcclReport finish(NcclReport report, SweepState& state, std::string_view missing_text) {
  std::vector<std::string> errors = std::move(state.failures);
  if (!state.missing.empty()) {
    errors.push_back(
        std::string(state.missing.size() == 1 ? "nccl-tests binary not found" : "nccl-tests binaries not found") +
        std::string(missing_text) + ": " + common::join(state.missing, ", "));
  }
  report.results = std::move(state.rows);
  if (!errors.empty()) report.error = common::join(errors, "; ");
  report.out_of_bounds = state.out_of_bounds;
  finalize_status(report);
  // A benchmark that crashed mid-table is no verdict on the rows of the others.
  if (state.broke_off && report.status != kStatusFail) report.status = kStatusError;
  return report;
}

}  // namespace

NcclReport launch_intra_node(std::int64_t gpu_count, const std::string& gpu_type, const IntraNodeOptions& options) {
  // A broken override variable would otherwise surface only after every program has run, and
  // the measurements would be lost with it.
  load_threshold_overrides();

  LocalShellRunner local;
  ShellRunner& runner = options.runner ? *options.runner : local;
  const LauncherConfig cfg{.binary_root = options.binary_root};
  const std::vector<std::string>& programs = options.collectives ? *options.collectives : kCollectives;

  SweepState state;
  for (const auto& name : programs) {
    const std::optional<std::string> binary = resolve_binary(name, cfg.binary_root);
    if (!binary || binary->empty()) {
      state.missing.push_back(name);
      continue;
    }
    run_one(runner, name, *binary, build_binary_command(*binary, gpu_count, cfg), options.timeout_s, state);
  }
  return finish(NcclReport{.gpu_type = gpu_type, .scope = kScopeIntra, .num_nodes = 1, .gpus_per_node = gpu_count},
                state, "");
}

NcclReport launch_multi_node(const std::vector<std::string>& node_ips, std::int64_t gpus_per_node,
                             const std::string& gpu_type, const MultiNodeOptions& options) {
  if (node_ips.size() < 2) {
    throw std::invalid_argument("multi-node launcher requires >=2 nodes; got " + std::to_string(node_ips.size()));
  }
  const std::string mode =
      options.launcher_mode && !options.launcher_mode->empty() ? *options.launcher_mode : select_launcher_mode();
  if (mode != kLauncherSrun) validate_host_entries(node_ips);
  load_threshold_overrides();

  LocalShellRunner local;
  ShellRunner& runner = options.runner ? *options.runner : local;
  const LauncherConfig cfg{.binary_root = options.binary_root};
  const std::int64_t num_nodes = static_cast<std::int64_t>(node_ips.size());
  const std::int64_t total_ranks = num_nodes * gpus_per_node;
  const std::vector<std::string>& programs = options.collectives ? *options.collectives : kCollectives;

  SweepState state;
  for (const auto& name : programs) {
    const std::optional<std::string> binary = resolve_binary(name, cfg.binary_root);
    if (!binary || binary->empty()) {
      state.missing.push_back(name);
      continue;
    }
    const auto cmd = build_multi_node_command({.mode = mode,
                                               .binary = *binary,
                                               .node_ips = node_ips,
                                               .gpus_per_node = gpus_per_node,
                                               .total_ranks = total_ranks,
                                               .cfg = cfg});
    run_one(runner, name, *binary, cmd, options.timeout_s, state);
  }
  return finish(
      NcclReport{.gpu_type = gpu_type, .scope = kScopeMulti, .num_nodes = num_nodes, .gpus_per_node = gpus_per_node},
      state, " on launcher");
}

}  // namespace corvane::collectives
