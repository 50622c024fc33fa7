/*
 * Implements the nccl command from its options to the printed report and the exit status. The
 * handler settles the node list, then the GPU count, then the GPU type, preferring the command
 * line for each, and passes them with a progress-printing runner to the single-host or the
 * multi-node launcher. The report that comes back is printed as JSON or as text, and its status
 * decides the exit status. Progress lines and the detected GPU type go to the context's error
 * stream, which keeps them out of the report.
 */
#include "collectives/cli/commands.hpp"

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "collectives/benchmark.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/shell.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "display/formatting.hpp"
#include "environment/gpu_inventory.hpp"
#include "profiles/gpu_profiles.hpp"

namespace corvane::collectives {

namespace {

constexpr const char* kDescription = "Run the collective benchmark sweep on this host or across nodes";
constexpr const char* kHelp =
    "Runs all_reduce_perf, all_gather_perf, reduce_scatter_perf and broadcast_perf (nccl-tests, looked up in "
    "/opt/nccl-tests/build, /workspace/nccl-tests/build, /usr/local/bin, then PATH) one after another and judges "
    "the largest all-reduce bus bandwidth against the figures for --gpu-type (H100_SXM, H100_PCIE, H200, B200, "
    "GH200, A100_SXM, A100_PCIE, MI300X; CORVANE_NCCL_THRESHOLD_OVERRIDES may replace or add figures). Without "
    "--gpu-type the type of this host's first GPU is used. Without figures for the type the verdict is "
    "\"unknown\".\n"
    "Nodes: --nodes (two or more, repeatable or comma-separated), else SKYPILOT_NODE_IPS when it lists two or "
    "more, else this host alone. Across nodes the launcher is srun inside a Slurm job, mpirun under SkyPilot, "
    "otherwise mpirun reaching the hosts over ssh.\n"
    "GPUs: --gpus, else SKYPILOT_NUM_GPUS_PER_NODE across nodes, else the GPUs of this host.\n"
    "Exit status: 0 for pass, warn and unknown, 1 for fail, error or any other error, 2 for a bad command line.";

// Flattens repeated and comma-separated values into one list in the order given: "a, b" and "c"
// become a, b, c. An empty result means a run on this host alone.
std::vector<std::string> node_list(const cli::Context& ctx) {
  std::vector<std::string> nodes;
  for (const auto& value : ctx.texts("nodes")) {
    for (auto& part : common::split(value, ",")) {
      std::string host = common::strip(part);
      // A part that is blank after stripping, as in "a, ,b", stops the command instead of quietly
      // shrinking the sweep.
      if (host.empty()) throw std::invalid_argument("--nodes holds an empty host name");
      nodes.push_back(std::move(host));
    }
  }
  if (nodes.empty()) {
    const char* ips = std::getenv("SKYPILOT_NODE_IPS");
    std::vector<std::string> listed = common::split_whitespace(ips ? ips : "");
    // A single listed address leaves the list empty and so selects the single-host run. One host
    // from --nodes stays in the list and is refused by cmd_nccl.
    if (listed.size() >= 2) nodes = std::move(listed);
  }
  return nodes;
}

std::optional<std::int64_t> env_integer(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  if (!value || !*value) return std::nullopt;
  return common::parse_int(value);
}

std::int64_t gpu_count(const cli::Context& ctx, bool multi) {
  if (auto given = ctx.integer("gpus")) {
    if (*given < 1) throw std::invalid_argument("--gpus must be at least 1");
    return *given;
  }
  if (multi) {
    // A count below 1 is passed over, and the number of GPUs on this host then stands for every
    // node.
    if (auto n = env_integer("SKYPILOT_NUM_GPUS_PER_NODE"); n && *n >= 1) return *n;
  }
  const auto gpus = environment::detect_gpu_inventory();
  if (gpus.empty()) throw std::invalid_argument("no GPUs found on this host; give --gpus N");
  return static_cast<std::int64_t>(gpus.size());
}

// Announces each benchmark run on standard error before it starts; a sweep can take many minutes.
class ProgressRunner : public ShellRunner {
 public:
  // Keeps a reference to the stream, which must outlive the runner. The total serves only for
  // display and does not limit the number of runs.
  ProgressRunner(std::ostream& err, std::size_t total) : err_(err), total_(total) {}
  ShellResult run(const std::vector<std::string>& cmd, std::int64_t timeout) override {
    ++index_;
    // The flush puts this line on the screen before the run blocks.
    err_ << "[" << index_ << "/" << total_ << "] " << common::pretty_command(cmd) << " (time-out " << timeout << " s)"
         << std::endl;
    ShellResult result = local_.run(cmd, timeout);
    // A failed run is only noted here; the result goes back unchanged for the caller to judge.
    if (result.returncode != 0) err_ << "      exited " << result.returncode << std::endl;
    return result;
  }

 private:
  std::ostream& err_;
  std::size_t total_;
  std::size_t index_ = 0;
  LocalShellRunner local_;
};

// --gpu-type, else the token of this host's first GPU (its profile as `corvane test` finds it,
// with the configuration's corrections), else "" (no figures: verdict "unknown").
std::string gpu_type_token(const cli::Context& ctx) {
  // A given type is used as typed, without looking for GPUs on this host.
  if (auto given = ctx.text("gpu_type")) return *given;
  const auto gpus = environment::detect_gpu_inventory();
  if (gpus.empty()) return {};
  const std::string raw = common::strip(gpus.front().name);
  const profiles::GPUProfile profile = profiles::detect_gpu_profile(raw, ctx.config());
  std::string token = threshold_token_for_gpu(profile.name(), raw);
  // The choice is announced because it selects the thresholds and with them the verdict. The GPU's
  // name comes from outside the program, so it is cut to 120 characters and escaped before
  // printing.
  ctx.err() << "GPU type " << (token.empty() ? std::string("(none)") : token) << " from "
            << (raw.empty() ? std::string("an unnamed GPU")
                            : common::OutsideText(common::first_chars(raw, 120)).escaped(false))
            << " (give --gpu-type to choose)" << std::endl;
  return token;
}

std::string gbps(double value) { return common::format_fixed(value, 2) + " GB/s"; }

void show(std::ostream& out, const NcclReport& report) {
  out << "Collective benchmark (" << report.scope << "): " << report.num_nodes
      << (report.num_nodes == 1 ? " node" : " nodes") << " x " << report.gpus_per_node << " GPUs, GPU type "
      << (report.gpu_type.empty() ? "(none)" : report.gpu_type) << "\n";
  out << "Status: " << common::to_upper_ascii(report.status) << "\n";
  if (auto headline = report.headline_all_reduce_busbw()) {
    out << "Headline all-reduce bus bandwidth: " << gbps(*headline);
  } else {
    out << "Headline all-reduce bus bandwidth: none (no all_reduce rows)";
  }
  // Finishes the headline line in one of three ways. A missing threshold is put down to the GPU
  // type and scope only when the status is not an error; otherwise the line just ends.
  if (report.threshold) {
    out << " (pass >= " << gbps(report.threshold->pass_min_gbps)
        << ", warn >= " << gbps(report.threshold->warn_min_gbps) << ")\n";
  } else if (report.status != kStatusError) {
    out << " (no threshold for this GPU type and scope)\n";
  } else {
    out << "\n";
  }
  if (report.error && !report.error->empty()) out << "Failures: " << *report.error << "\n";
  // Without results there is no table, not even its header.
  if (report.results.empty()) return;
  std::vector<common::Json> rows;
  rows.reserve(report.results.size());
  for (const auto& r : report.results) {
    // The keys set here must match the column names given to format_table below, which also fix
    // the column order. Bandwidths and latency become text with two decimals, so 97.5 shows as
    // "97.50"; the JSON output does not pass through here.
    common::Json row = common::Json::object();
    row["collective"] = r.collective;
    row["size_bytes"] = r.size_bytes;
    row["busbw_gbps"] = common::format_fixed(r.busbw_gbps, 2);
    row["algbw_gbps"] = common::format_fixed(r.algbw_gbps, 2);
    row["latency_us"] = common::format_fixed(r.latency_us, 2);
    row["wrong"] = r.wrong;
    rows.push_back(std::move(row));
  }
  out << "\n"
      << display::format_table(rows, {"collective", "size_bytes", "busbw_gbps", "algbw_gbps", "latency_us", "wrong"})
      << "\n";
}

common::ExitStatus cmd_nccl(cli::Context& ctx) {
  const std::vector<std::string> nodes = node_list(ctx);
  const bool multi = !nodes.empty();
  // Only --nodes can lead here, since node_list drops a one-entry environment list. The test comes
  // before the GPU look-ups, so the mistake is reported without any detection work.
  if (nodes.size() == 1) {
    return cli::failure(ctx, "--nodes needs two or more nodes (leave it out to run on this host alone)");
  }
  const std::int64_t gpus = gpu_count(ctx, multi);
  const std::string gpu_type = gpu_type_token(ctx);

  // The total takes one run for each entry of kCollectives. The launchers get a pointer to this
  // local object, so it has to live until the launch returns.
  ProgressRunner progress(ctx.err(), kCollectives.size());
  NcclReport report = multi ? launch_multi_node(nodes, gpus, gpu_type, {.runner = &progress})
                            : launch_intra_node(gpus, gpu_type, {.runner = &progress});

  if (ctx.flag("json")) {
    ctx.out() << common::output_json(report.to_json()) << "\n";
  } else {
    show(ctx.out(), report);
  }
  // Applies to both output forms, so a script that reads the JSON still sees a failed verdict in
  // the exit status. Pass, warn and unknown count as success.
  return report.status == kStatusFail || report.status == kStatusError ? common::kExitFailed : common::kExitOk;
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  // The handler's helpers read an option by its name without the leading dashes and with
  // underscores, as in "gpu_type" for --gpu-type, so a renamed option must change in both places.
  auto& nccl = frontend.add_command("nccl", kDescription);
  nccl.footer(kHelp);
  // `--nodes a b c` as well as `--nodes a --nodes b` and `--nodes a,b`.
  nccl.option("--nodes", {.help = "Node addresses for a multi-node sweep (two or more)",
                          .repeatable = true,
                          .metavar = "NODE",
                          .many = true})
      .option("--gpus", {.help = "GPUs per node", .type = cli::ValueType::integer, .metavar = "N"})
      .option("--gpu-type", {.help = "GPU type token that selects the thresholds, e.g. H100_SXM", .metavar = "T"})
      .flag("--json", "Print the report as JSON")
      .handler(cmd_nccl);
}

}  // namespace corvane::collectives
