/*
 * Compares a loaded configuration with a flat list of dotted key paths and reports the keys that
 * the list does not hold. At each map level the walk works out the known child names from the
 * list, goes down into known names whose value is a map, and pairs an unknown name with an entry
 * of the rename table or with a close name beside it. The warning function prints one line per
 * finding and then leaves the file's normalised path in an environment variable. Child processes
 * inherit that variable and stay quiet when they are given the same file.
 */
#include "cli/known_keys.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/failure.hpp"
#include "common/nearest_name.hpp"
#include "common/terminal.hpp"

namespace corvane::cli {

namespace {

using common::Json;

// Keys that were documented once but never read, and what does their work.
const std::map<std::string, std::string, std::less<>>& renamed_keys() {
  // Looked up by full dotted path, so an entry matches at that one place only. The replacement is
  // shown as text and may be a command-line option instead of a key.
  static const std::map<std::string, std::string, std::less<>> renamed = {
      {"cluster.slurm.nodes", "cluster.expected_node_count"},
      {"cluster.slurm.mem", "cluster.slurm.memory"},
      {"cluster.slurm.job_name", "slurm submit --job-name"},
  };
  return renamed;
}

// Set by the first corvane of a run that checked a file, for the corvane processes it starts.
constexpr const char* kCheckedVariable = "CORVANE_CONFIG_KEYS_CHECKED";

// What the list knows directly below `parent` ("" for the top level): names, and whether the
// parent is a free map.
struct Children {
  std::vector<std::string> names{};
  bool free = false;
};

Children children_of(std::string_view parent) {
  Children out;
  // The trailing dot keeps a parent from matching a longer name that merely starts the same way.
  // At the top level the prefix is empty and matches every key.
  const std::string prefix = parent.empty() ? "" : std::string(parent) + ".";
  for (std::string_view key : known_configuration_keys()) {
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = key.substr(prefix.size());
    const auto dot = rest.find('.');
    // Without a further dot, find returns npos and substr takes the whole rest, so sections and
    // leaves both give one name: below "cluster", "cluster.slurm.qos" gives "slurm" and
    // "cluster.name" gives "name".
    const std::string_view name = rest.substr(0, dot);
    // The star is left over only when the parent is the free map itself: "providers.*" gives
    // "providers" at the top level and "*" below "providers".
    if (name == "*") {
      out.free = true;
      continue;
    }
    // Keys of one section repeat its name, so it is added once; the names are also the candidates
    // for the nearest-name search.
    if (std::find(out.names.begin(), out.names.end(), name) == out.names.end()) out.names.emplace_back(name);
  }
  return out;
}

void check_map(const Json& map, const std::string& parent, std::vector<UnknownKey>& out) {
  const Children known = children_of(parent);
  // Nothing below a free map is checked, however deep it nests.
  if (known.free) return;
  for (const auto& [name, value] : map.items()) {
    const std::string path = parent.empty() ? name : parent + "." + name;
    if (std::find(known.names.begin(), known.names.end(), name) == known.names.end()) {
      UnknownKey unknown{.path = path};
      // The rename table goes first because its answer is exact. It gives a full path
      // ("cluster.slurm.mem" leads to "cluster.slurm.memory"), while the nearest-name search gives
      // a bare name from the same level.
      if (const auto renamed = renamed_keys().find(path); renamed != renamed_keys().end()) {
        unknown.nearest = renamed->second;
      } else {
        unknown.nearest = common::nearest_name(name, known.names);
      }
      out.push_back(std::move(unknown));
      // An unknown section is reported once and not entered; the list has no names below it, so
      // each of its keys would become a finding too.
      continue;
    }
    // A known leaf that holds a map is entered as well: below "cluster.name" the list has no
    // names, so every key there is reported.
    if (value.is_object()) check_map(value, path, out);
  }
}

}  // namespace

// The views point at string literals and stay valid for the whole run. A section needs no entry of
// its own, since "cluster.slurm.qos" already makes "cluster" and "cluster.slurm" known. A key that
// a command starts to read must be added here, or its users get a warning.
const std::vector<std::string_view>& known_configuration_keys() {
  static const std::vector<std::string_view> keys = {
      // cluster
      "cluster.name",
      "cluster.nodes",
      "cluster.scheduler",
      "cluster.provider",
      "cluster.gpu_type",
      "cluster.expected_gpu_count",
      "cluster.expected_node_count",
      "cluster.gpu_hourly_rate",
      "cluster.total_gpu_count",
      "cluster.typical_run_hours",
      "cluster.ib_expected_link_rate_gbps",
      "cluster.peers",
      "cluster.specfolio.*",
      "cluster.slurm.partition",
      "cluster.slurm.gpus_per_node",
      "cluster.slurm.account",
      "cluster.slurm.qos",
      "cluster.slurm.constraint",
      "cluster.slurm.time_limit",
      "cluster.slurm.memory",
      "cluster.slurm.output_pattern",
      "cluster.slurm.error_pattern",
      "cluster.slurm.requeue",
      "cluster.slurm.signal",
      "cluster.slurm.dependency",
      "cluster.slurm.extra_args",
      "cluster.slurm.module_loads",
      "cluster.slurm.queue_timeout",
      "cluster.slurm.poll_interval",
      "cluster.slurm.auto_drain_on_quarantine",
      // remote access
      "remote.mode",
      "remote.ssh_user",
      "remote.ssh_port",
      "remote.ssh_key_path",
      "remote.ssh_multiplex",
      "remote.ssh_options",
      "remote.ssh_login_timeout",
      "paths.checkpoint_dir",
      // qualification thresholds
      "test.quick.idle_temp_warn",
      "test.quick.idle_temp_fail",
      "test.quick.ecc_dbe_threshold",
      "test.full.max_ecc_sbe",
      "test.burnin.perf_stability_threshold",
      "test.performance.short_training_steps",
      "test.performance.gpu_straggler_warn_ratio",
      "test.performance.gpu_straggler_fail_ratio",
      "test.performance.attention_straggler_warn_ratio",
      "test.performance.attention_straggler_fail_ratio",
      "test.network.expected_inter_node_gbps",
      "test.network.bandwidth_warn_ratio",
      "test.network.bandwidth_fail_ratio",
      "test.network.iperf_port",
      "test.network.iperf_seconds",
      "sf_short_lag_ratio_warn",
      "sf_short_lag_ratio_fail",
      "sf_long_lag_slope_warn",
      "sf_z_th_warn_mult",
      "sf_z_th_fail_mult",
      // supervised runs and watching
      "monitor.poll_interval",
      "monitor.hang_detection_timeout",
      "monitor.thermal.warn",
      "monitor.thermal.critical",
      "monitor.ecc.sbe_rate_warn",
      "monitor.stop_grace_period",
      "monitor.structural_monitoring",
      "monitor.rank_straggler_threshold",
      "monitor.rank_divergence_threshold",
      // recovery and notification
      "recovery.enabled",
      "recovery.mode",
      "recovery.live_execute",
      "recovery.standby_pool",
      "recovery.post_recovery_verify_steps",
      "recovery.failure_scope",
      "notify.webhook_url",
      "notify.events",
      "notify.include_node_summary",
      "notify.timeout_seconds",
      // providers, set-up, fleet views
      "providers.*",
      "bootstrap.keyring_sha256",
      "bootstrap.keyring_host",
      "bootstrap.provider_notes",
      "trust.intelligence.min_correlated_nodes",
      "trust.intelligence.lemon_sigma",
      "trust.learning.signal_prior",
      "topology.*",
      "skypilot.*",
  };
  return keys;
}

std::vector<UnknownKey> unknown_configuration_keys(const common::Json& config) {
  std::vector<UnknownKey> out;
  // A top level that is not a map, such as the null of an empty file, has no keys and gives no
  // findings.
  if (config.is_object()) check_map(config, "", out);
  return out;
}

std::string unknown_key_warning(const UnknownKey& key) {
  std::string text = "unknown configuration key " + common::terminal_line(key.path, 200);
  if (key.nearest) text += "; did you mean " + *key.nearest + "?";
  return text;
}

void warn_unknown_configuration_keys(const common::Json& config, const std::string& given_path, std::ostream& err) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(given_path, ec);
  // Different spellings of one path must compare equal: in /work, "./a.yaml" becomes
  // "/work/./a.yaml" and then "/work/a.yaml". This works on the text alone and does not resolve
  // symbolic links. If the absolute path can't be found, the path as given is normalised instead.
  const std::string path = (ec ? std::filesystem::path(given_path) : absolute).lexically_normal().string();
  if (const char* checked = std::getenv(kCheckedVariable); checked != nullptr && path == checked) return;
  // The variable is set after this loop even when there was nothing to report, and it replaces an
  // earlier value, so it names the last file checked.
  for (const UnknownKey& key : unknown_configuration_keys(config))
    common::report_warning(err, unknown_key_warning(key));
  ::setenv(kCheckedVariable, path.c_str(), 1);
}

}  // namespace corvane::cli
