/*
 * Adds the `detect` command and renders its result. The handler builds a ClusterDetection from the
 * host, lets a configured cluster.provider replace the detected one, and then writes the record as
 * JSON or as labelled text lines. Both forms are produced after that replacement, so they agree on
 * the provider. The text form filters outside strings for the terminal and shortens a long node
 * list, while the JSON form copies the record's fields as they are.
 */
#include "environment/cli/commands.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "environment/cluster_record.hpp"
#include "environment/config.hpp"
#include "environment/detection.hpp"

namespace corvane::environment {

namespace {

constexpr const char* kHelp =
    "Shows what this host finds out about itself and its cluster: the scheduler (slurm, kubernetes or none), the "
    "provider (the configuration's cluster.provider when it names one, as doctor reports it, else the provider "
    "that claims this host), the cluster's nodes, this host's GPUs, whether DCGM's dcgmi is installed, and the "
    "platform. No other configuration key is read, and nothing on the host is changed.\n"
    "Exit status: 0 when the summary was shown, 1 when a probe failed.";

// Cuts the text summary only; the JSON form lists every node. With 25 nodes the text shows 20
// names and then ", ... (25 in all)".
constexpr std::size_t kShownNodes = 20;

std::string shown(const std::string& text) { return common::terminal_line(text, 200); }

// A field added to ClusterDetection stays out of the --json output until it is copied here.
common::Json to_json(const ClusterDetection& d) {
  common::Json out = common::Json::object();
  out["cluster_name"] = d.cluster_name;
  out["scheduler"] = d.scheduler;
  out["nodes"] = d.nodes;
  out["hostname"] = d.hostname;
  out["gpu_count"] = d.gpu_count;
  out["gpu_type"] = d.gpu_type;
  out["dcgm_available"] = d.dcgm_available;
  out["provider"] = d.provider;
  out["metadata"] = d.metadata;
  return out;
}

}  // namespace

void write_cluster_summary(std::ostream& out, const ClusterDetection& d) {
  std::vector<std::string> nodes;
  for (std::size_t i = 0; i < d.nodes.size() && i < kShownNodes; ++i) nodes.push_back(shown(d.nodes[i]));
  std::string node_text = common::join(nodes, ", ");
  if (d.nodes.size() > kShownNodes) node_text += ", ... (" + std::to_string(d.nodes.size()) + " in all)";
  // Metadata has no fixed shape, so a missing key or a value that is not a string prints as
  // "unknown"; the is_string() check comes first because get<std::string>() throws on any other
  // kind.
  const auto meta = [&](const char* key) {
    const auto it = d.metadata.find(key);
    return it != d.metadata.end() && it->is_string() ? shown(it->get<std::string>()) : std::string("unknown");
  };
  // A count of 0 prints "none found" and leaves gpu_type out; otherwise the count and type are
  // joined, as in "8 x " and the type.
  out << "Cluster:    " << shown(d.cluster_name) << "\n"
      << "Scheduler:  " << shown(d.scheduler) << "\n"
      << "Provider:   " << shown(d.provider) << "\n"
      << "Host:       " << shown(d.hostname) << "\n"
      << "Nodes:      " << node_text << "\n"
      << "GPUs:       "
      << (d.gpu_count == 0 ? std::string("none found") : std::to_string(d.gpu_count) + " x " + shown(d.gpu_type))
      << "\n"
      << "DCGM:       " << (d.dcgm_available ? "dcgmi installed" : "dcgmi not installed") << "\n"
      << "Platform:   " << meta("platform") << "\n"
      << "Python:     " << meta("python") << "\n";
}

void add_commands(cli::FrontEnd& frontend) {
  frontend.add_command("detect", "Show the detected cluster: scheduler, provider, nodes, GPUs, DCGM")
      .footer(kHelp)
      .option("--cluster-name", {.help = "Name to give the cluster (default: <host>-cluster)", .metavar = "NAME"})
      .flag("--json", "Print the summary as JSON")
      .handler([](cli::Context& ctx) {
        ClusterDetection detection = detect_cluster(ctx.text("cluster_name"));
        // The provider the operator configured is the cluster's, as doctor says.
        if (auto configured = find_text(section(ConfigView(ctx.config()), "cluster"), "provider", Empty::as_absent)) {
          detection.provider = std::move(*configured);
        }
        if (ctx.flag("json")) {
          ctx.out() << common::output_json(to_json(detection)) << "\n";
        } else {
          write_cluster_summary(ctx.out(), detection);
        }
        return common::kExitOk;
      });
}

}  // namespace corvane::environment
