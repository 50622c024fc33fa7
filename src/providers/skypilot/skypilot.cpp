/*
 * Describes SkyPilot clusters from two sources and writes the commands that act on them. Inside a
 * task, get_cluster_info reads the environment and build_corvane_config_overlay turns the result
 * into configuration. On an operator's host, list_clusters and cluster_nodes go through ask, which
 * has run_helper start an embedded Python script, send it one JSON request and read one JSON
 * answer. The command builders only assemble text: they refuse values with a leading dash and
 * quote the rest for the shell.
 */
#include "providers/skypilot/skypilot.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "common/numbers.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "embedded/corvane_providers_skypilot.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"

namespace corvane::providers::skypilot {

namespace {

// Keeps unset apart from set but empty. The difference matters for SKYPILOT_NUM_NODES, where only
// an unset variable falls back to the address count and an empty one goes to the parser.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::int64_t integer_variable(const char* name, const std::string& text) {
  auto value = common::parse_int(text);
  if (!value) throw InvalidValueError(std::string(name) + ": expected a whole number, got '" + text + "'");
  return *value;
}

// ---- The helper run: request on standard input, answer on standard output -----------------

struct HelperRun {
  // The helper's exit code, or 128 plus the signal number when a signal ended it.
  std::int64_t status = 0;
  std::string out;
  std::string err;
};

// Runs `python -c <helper>` with `request` as its standard input, in a process group of its
// own that is stopped when it outlives `timeout` (or when we are interrupted).
HelperRun run_helper(const SdkOptions& options, const std::string& request) {
  environment::RunOptions run_options{.timeout = options.timeout, .input = request};
  // Passing the script text through -c needs no script file on disk and leaves standard input free
  // for the request.
  const std::vector<std::string> argv = {options.python, "-c", std::string(embedded::sky_status_py)};
  environment::ProcessOutcome outcome = environment::run_process(argv, run_options);
  // The order matters: a helper that never started has no exit status to judge, and one stopped
  // for running too long must be reported as a timeout before its return code is looked at.
  if (outcome.start_error != 0)
    throw SdkError("cannot start " + options.python + ": " + std::strerror(outcome.start_error));
  if (outcome.timed_out)
    throw SdkError("the SkyPilot status query took longer than " + std::to_string(options.timeout) + " seconds");
  if (outcome.status_lost) throw SdkError("lost the SkyPilot helper's exit status");
  HelperRun run;
  // A negative return code stands for a signal and is mapped the way shells do it: -9 becomes 128
  // + 9 = 137.
  run.status = outcome.returncode < 0 ? 128 - outcome.returncode : outcome.returncode;
  run.out = std::move(outcome.stdout_text);
  run.err = std::move(outcome.stderr_text);
  return run;
}

// Trimming comes first so that a final newline does not yield an empty last line:
// "Traceback\nImportError: x\n" gives "ImportError: x". Blank input gives "".
std::string last_line(const std::string& text) {
  std::string trimmed = common::strip(text);
  auto cut = trimmed.rfind('\n');
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

// The helper's answer, or nullopt when the SDK is not installed; a failing status query throws
// StatusQueryError with its reason.
std::optional<common::Json> ask(const SdkOptions& options, const common::Json& request, std::ostream& /*err*/) {
  HelperRun run = run_helper(options, common::dumps(request));
  if (run.status != 0) {
    // A Python traceback ends with the exception itself, so the last line of standard error is the
    // useful reason; the exit status stands in when there is none.
    std::string detail = last_line(run.err);
    throw SdkError("the SkyPilot status helper failed: " +
                   (detail.empty() ? "exit status " + std::to_string(run.status) : detail));
  }
  // Only the last line is parsed, so anything printed to standard output ahead of the answer is
  // ignored.
  auto answer = common::try_parse_json(last_line(run.out));
  if (!answer || !answer->is_object()) throw SdkError("the SkyPilot status helper answered no JSON line");
  // The presence of the key decides, whatever its value, and it is tested before "failed" and
  // "result". The callers turn this nullopt into an empty list.
  if (answer->contains("sdk")) return std::nullopt;
  if (answer->contains("failed") && (*answer)["failed"].is_string()) {
    throw StatusQueryError("the SkyPilot status query failed: " + (*answer)["failed"].get<std::string>());
  }
  if (!answer->contains("result") || !(*answer)["result"].is_array())
    throw SdkError("the SkyPilot status helper answered no result");
  return (*answer)["result"];
}

// Refuses a value that ssh or sky would take for an option.
const std::string& not_an_option(const std::string& value, const char* what) {
  // Quoting cannot replace this check: the shell strips the quotes, and ssh or sky would still
  // receive an argument starting with a dash. An empty value passes. The argument itself is
  // returned so that the check can be nested inside the quoting call.
  if (!value.empty() && value.front() == '-')
    throw std::invalid_argument(std::string(what) + " must not begin with '-': " + common::shell_quote(value));
  return value;
}

}  // namespace

bool is_skypilot_env() { return !env("SKYPILOT_CLUSTER_NAME").value_or("").empty(); }

std::string cluster_name_from_env() { return env("SKYPILOT_CLUSTER_NAME").value_or(""); }

std::vector<std::string> node_ips_from_env() { return common::split_whitespace(env("SKYPILOT_NODE_IPS").value_or("")); }

// The cluster name is the gate: without it nothing else is parsed, so malformed values in the
// other variables cannot throw outside a cluster.
std::optional<SkyPilotClusterInfo> get_cluster_info() {
  const std::string name = cluster_name_from_env();
  if (name.empty()) return std::nullopt;
  std::vector<std::string> ips = node_ips_from_env();
  // Keeps node_ips from ever being empty, so the default node count below is at least 1.
  if (ips.empty()) ips.push_back(environment::local_hostname());
  SkyPilotClusterInfo info{.cluster_name = name, .node_ips = ips};
  auto nodes = env("SKYPILOT_NUM_NODES");
  // A given count is taken as it stands and not compared with the number of addresses, so the two
  // may differ.
  info.num_nodes = nodes ? integer_variable("SKYPILOT_NUM_NODES", *nodes) : static_cast<std::int64_t>(ips.size());
  const std::string gpus = env("SKYPILOT_NUM_GPUS_PER_NODE").value_or("0");
  // Parsed as a real because the value may be fractional: "2.9" becomes 2 and "0.5" becomes 0.
  // Infinities and NaN are let through the parser and refused by the finiteness test. The bound
  // lies just under the 64-bit maximum of about 9.22e18, since converting a larger double to an
  // integer is undefined behaviour.
  auto gpu_value = common::parse_real(gpus, /*allow_special=*/true);
  if (!gpu_value || !std::isfinite(*gpu_value) || std::fabs(*gpu_value) >= 9.2e18)
    throw InvalidValueError("SKYPILOT_NUM_GPUS_PER_NODE: not a finite decimal number: '" + gpus + "'");
  info.gpus_per_node = static_cast<std::int64_t>(std::trunc(*gpu_value));
  info.node_rank = integer_variable("SKYPILOT_NODE_RANK", env("SKYPILOT_NODE_RANK").value_or("0"));
  info.task_id = env("SKYPILOT_TASK_ID").value_or("0");
  return info;
}

common::Json build_corvane_config_overlay(const SkyPilotClusterInfo& info, const std::string& task_yaml,
                                          const std::string& ssh_user) {
  common::Json overlay = common::Json::object();
  overlay["cluster"] = common::Json::object();
  overlay["cluster"]["name"] = info.cluster_name;
  overlay["cluster"]["provider"] = "skypilot";
  overlay["cluster"]["scheduler"] = "none";
  overlay["cluster"]["nodes"] = info.node_ips;
  // This is the count for one node, not the cluster total: four nodes with 8 GPUs each give 8.
  overlay["cluster"]["expected_gpu_count"] = info.gpus_per_node;
  overlay["remote"] = common::Json::object();
  overlay["remote"]["mode"] = "ssh";
  overlay["remote"]["ssh_user"] = ssh_user;
  overlay["skypilot"] = common::Json::object();
  overlay["skypilot"]["cluster_name"] = info.cluster_name;
  overlay["skypilot"]["task_yaml"] = task_yaml;
  overlay["skypilot"]["num_nodes"] = info.num_nodes;
  overlay["skypilot"]["node_rank"] = info.node_rank;
  return overlay;
}

ProviderProfile SkyPilotProvider::default_profile() const {
  return ProviderProfile{.checkpoint_dir = "/home/ubuntu/corvane/checkpoints",
                         .scheduler = "none",
                         .remote_mode = "ssh",
                         .ssh_user = "ubuntu",
                         .notes =
                             "SkyPilot-managed cluster. Node IPs are read from SKYPILOT_NODE_IPS at runtime. "
                             "Recovery uses `sky exec` / `sky launch --retry-until-up`."};
}

std::vector<common::Json> list_clusters(std::ostream& err, const SdkOptions& options) {
  auto result = ask(options, common::Json{{"op", "clusters"}}, err);
  if (!result) return {};
  std::vector<common::Json> out;
  for (auto& summary : *result) {
    // One malformed record fails the whole call, so a caller never gets a silently shortened list.
    if (!summary.is_object()) throw SdkError("the SkyPilot status helper answered a summary that is not a map");
    out.push_back(summary);
  }
  return out;
}

std::vector<std::string> cluster_nodes(const std::string& cluster_name, std::ostream& err, const SdkOptions& options) {
  auto result = ask(options, common::Json{{"op", "nodes"}, {"cluster_name", cluster_name}}, err);
  if (!result) return {};
  std::vector<std::string> out;
  for (const auto& address : *result) {
    if (!address.is_string()) throw SdkError("the SkyPilot status helper answered an address that is not text");
    out.push_back(address.get<std::string>());
  }
  return out;
}

std::string drain_command(const std::string& /*cluster_name*/, const std::string& node_ip,
                          const std::string& ssh_user) {
  // The quoted user and address are joined by a bare "@" into one shell word. The remote command
  // sits in single quotes so that its redirection happens on the node and not on the operator's
  // host.
  return "ssh " + common::shell_quote(not_an_option(ssh_user, "the SSH user")) + "@" +
         common::shell_quote(not_an_option(node_ip, "the node address")) +
         " 'echo corvane-drain > /tmp/corvane-drained'";
}

std::string restart_command(const std::string& cluster_name, const std::string& task_yaml) {
  // Both values are checked before a form is chosen. With both, the task runs on the existing
  // cluster; with only a name, a fixed training entry point runs there; with only a task file, a
  // cluster is launched for it; with neither, the text is a template to fill in.
  not_an_option(cluster_name, "the cluster name");
  not_an_option(task_yaml, "the task file");
  if (!cluster_name.empty() && !task_yaml.empty())
    return "sky exec " + common::shell_quote(cluster_name) + " " + common::shell_quote(task_yaml);
  if (!cluster_name.empty())
    return "sky exec " + common::shell_quote(cluster_name) +
           " --entrypoint 'corvane launch --pre-check python train.py'";
  if (!task_yaml.empty()) return "sky launch --retry-until-up -y " + common::shell_quote(task_yaml);
  return "sky launch --retry-until-up -y <task.yaml>";
}

std::string relaunch_command(const std::string& task_yaml, const std::optional<std::string>& cluster_name) {
  not_an_option(task_yaml, "the task file");
  // The two flags exclude each other: a name replaces --retry-until-up instead of joining it. An
  // empty name counts as no name.
  std::string flag = "--retry-until-up";
  if (cluster_name && !cluster_name->empty())
    flag = "--cluster " + common::shell_quote(not_an_option(*cluster_name, "the cluster name"));
  return "sky launch -y " + flag + " " + common::shell_quote(task_yaml);
}

// The --yes answers sky's confirmation prompt in advance, so running the printed text tears the
// cluster down without asking.
std::string down_command(const std::string& cluster_name) {
  return "sky down --yes " + common::shell_quote(not_an_option(cluster_name, "the cluster name"));
}

}  // namespace corvane::providers::skypilot
