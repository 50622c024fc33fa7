/*
 * Takes a node from a reachability probe to a finished NodeTestResult. run_node_test first settles
 * whether the node answers, then names its GPU, then either records a single access SKIP or goes
 * through run_registry_checks, which builds the context, selects specs by capability and hands
 * them to execute_specs. The records that come back are folded into a status and metrics. One
 * InventoryOnce travels through these steps, so the identity, the checks and the closing GPU
 * summary judge the same answer. probe_nodes can run ahead of a group of node runs; its map
 * reaches them through NodeTestOptions::probes and spares each its own probe.
 */
#include "qualification/node_run.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "environment/node.hpp"
#include "environment/ssh.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/runtime_probes.hpp"

namespace corvane::qualification {

namespace {

using environment::ConfigView;

// The text form of an inventory name entry; empty for null and empty values.
std::string name_text(const common::Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // Whatever this conversion throws is swallowed by resolve_gpu_identity, which then keeps the
  // configured name.
  return environment::to_text(value, "name");
}

// Folds one check's records by precedence, whatever their order: {SKIP, WARN} gives WARN, {SKIP,
// PASS} gives PASS, and SKIP needs every record to be SKIP.
std::string batch_status(const std::vector<CheckResult>& batch) {
  // An empty batch starts with all_skip false and so ends as PASS. status_from_checks starts from
  // true instead, so a run with no records at all is SKIP.
  bool fail = false, warn = false, all_skip = !batch.empty();
  for (const auto& r : batch) {
    fail = fail || r.status == kStatusFail;
    warn = warn || r.status == kStatusWarn;
    all_skip = all_skip && r.status == kStatusSkip;
  }
  if (fail) return std::string(kStatusFail);
  if (warn) return std::string(kStatusWarn);
  if (all_skip) return std::string(kStatusSkip);
  return std::string(kStatusPass);
}

// The summary of the record that gave the batch its status (the first FAIL of a failed batch,
// ...), so that the status and the words shown beside it belong together.
std::string batch_summary(const std::vector<CheckResult>& batch) {
  if (batch.empty()) return {};
  const std::string status = batch_status(batch);
  const CheckResult* worst = nullptr;
  for (const auto& r : batch) {
    if (r.status == status) {
      worst = &r;
      break;
    }
  }
  // Needed when the status is PASS but no record holds that exact word: for {SKIP, "INFO"} the
  // loop above finds nothing and this one picks the "INFO" record.
  for (const auto& r : batch) {
    if (worst == nullptr && r.status != kStatusSkip) worst = &r;  // a status word of its own counts as PASS
  }
  std::string summary = (worst != nullptr ? *worst : batch.front()).summary;
  // The count covers the whole batch, not just the records that share the status: one FAIL among
  // three records reads "<its summary> (3 sub-checks)".
  if (batch.size() >= 2) summary += " (" + std::to_string(batch.size()) + " sub-checks)";
  return summary;
}

// Stands in for the records of a check whose runner threw. Name and stage come from the
// registration, as the runner returned nothing to take them from.
CheckResult evaluation_skip(const checks::CheckSpec& spec, std::string error_text) {
  CheckResult r;
  r.name = spec.name;
  r.stage = spec.options.stage;
  r.status = std::string(kStatusSkip);
  r.summary = spec.name + std::string(kCouldNotEvaluateSuffix);
  r.value = std::move(error_text);
  return r;
}

}  // namespace

std::vector<CheckResult> execute_specs(const checks::CheckContext& ctx, const std::string& mode,
                                       const std::vector<checks::CheckSpec>& specs,
                                       const ProgressCallback& progress_callback) {
  std::vector<CheckResult> results;
  const int total = static_cast<int>(specs.size());
  int index = 0;
  for (const auto& spec : specs) {
    // Raised before the first report, so progress counts from 1 and the last check reports index
    // == total.
    ++index;
    // Both callback calls sit outside the try block, so an error of the callback leaves this
    // function instead of being booked as a SKIP of the check.
    if (progress_callback) progress_callback(ctx.node_id, mode, index, total, spec.name, std::string(kStatusStart), "");
    std::vector<CheckResult> batch;
    // Handlers are tried from top to bottom. The ConfigError one has to stay ahead of the general
    // ones, which would otherwise turn a configuration error into an ordinary SKIP.
    try {
      // Thrown inside the try on purpose of the handlers below: a spec without a runner costs one
      // SKIP record and the remaining specs still run.
      if (!spec.runner) throw std::logic_error("check " + spec.name + " has no runner");
      batch = spec.runner(ctx);
    } catch (const environment::ConfigError&) {
      throw;  // a configuration problem is the operator's to fix: the run stops here
    } catch (const std::exception& e) {
      // When the runner throws, the assignment to batch never happened, so this SKIP is the
      // check's only record; anything the runner had gathered before the throw is gone.
      batch = {evaluation_skip(spec, e.what())};
    } catch (...) {
      batch = {evaluation_skip(spec, "unknown error")};
    }
    // Copied, not moved: batch_status and batch_summary still read the batch for the closing
    // report.
    results.insert(results.end(), batch.begin(), batch.end());
    if (!progress_callback) continue;
    progress_callback(ctx.node_id, mode, index, total, spec.name, batch_status(batch), batch_summary(batch));
  }
  return results;
}

// One measured check is enough to leave SKIP: {SKIP, PASS} is PASS. The single access record of a
// node that was not reached makes the whole run SKIP.
std::string status_from_checks(const std::vector<CheckResult>& checks) {
  bool fail = false, warn = false, all_skip = true;
  for (const auto& c : checks) {
    fail = fail || c.status == kStatusFail;
    warn = warn || c.status == kStatusWarn;
    all_skip = all_skip && c.status == kStatusSkip;
  }
  if (fail) return std::string(kStatusFail);
  if (warn) return std::string(kStatusWarn);
  // Nothing measured is not a pass: a run whose checks all skipped (or that had none) is SKIP.
  if (all_skip) return std::string(kStatusSkip);
  return std::string(kStatusPass);
}

bool node_unreachable(const NodeTestResult& result) {
  // Name and status must both match; a record of the same name with another status does not mark
  // the node as unreachable.
  return std::any_of(result.checks.begin(), result.checks.end(),
                     [](const CheckResult& c) { return c.name == kNodeAccessCheck && c.status == kStatusSkip; });
}

common::Json metrics_from_checks(const std::vector<CheckResult>& checks) {
  common::Json maps = common::Json::array();
  // The JSON class has no reserve of its own, so the underlying array is reached through get_ref.
  maps.get_ref<common::Json::array_t&>().reserve(checks.size());
  for (const auto& c : checks) maps.push_back(to_json(c));
  return metrics_from_checks(checks, std::move(maps));
}

common::Json metrics_from_checks(const std::vector<CheckResult>& checks, common::Json maps) {
  double sum = 0.0;
  std::size_t count = 0;
  std::optional<double> minimum;
  for (const auto& c : checks) {
    // Records without a percentile count neither in the sum nor in the divisor: 40, none and 80
    // give a minimum of 40 and a mean of 60.
    if (c.percentile) {
      sum += *c.percentile;
      ++count;
      minimum = minimum ? std::min(*minimum, *c.percentile) : *c.percentile;
    }
  }
  common::Json out = common::Json::object();
  out.get_ref<common::Json::object_t&>().reserve(3);  // the three keys below
  // The count test also guards the dereference: minimum holds a value exactly when count is above
  // zero.
  out["min_percentile"] = count ? *minimum : 50.0;
  out["avg_percentile"] = count ? sum / static_cast<double>(count) : 50.0;
  out["checks"] = std::move(maps);
  return out;
}

std::pair<std::string, profiles::GPUProfile> resolve_gpu_identity(const std::string& node_id,
                                                                  const common::Json& config,
                                                                  const InventoryFunction& inventory) {
  const ConfigView cluster = environment::section(ConfigView(config), "cluster");
  std::string name;
  if (const common::Json* v = environment::find_value(cluster, "gpu_type", environment::Empty::as_absent)) {
    // Outside the try below, so an error raised while reading cluster.gpu_type reaches the caller,
    // unlike errors of the inventory.
    name = environment::to_text(*v, cluster.key_path("gpu_type"));
  }
  name = common::strip(name);
  try {
    NodeInventory inv = inventory ? inventory(node_id, ConfigView(config)) : inventory_for_node(node_id, config);
    if (!inv.gpus.empty()) {
      const common::Json& first = inv.gpus.front();
      // Serves as a jump to the catch below, which leaves the configured name in place.
      if (!first.is_object()) throw std::invalid_argument("inventory row is not a map");
      auto it = first.find("name");
      if (it != first.end()) {
        std::string found = name_text(*it);
        if (!found.empty()) name = found;
      }
      name = common::strip(name);
    }
  } catch (...) {
    // The inventory is a hint only: whatever goes wrong asking for it leaves the configured name.
  }
  profiles::GPUProfile profile = profiles::detect_gpu_profile(name, config);
  // With no name from either source, the profile detected for the empty name supplies one, so
  // detection has to come first.
  std::string raw = name.empty() ? profile.name() : name;
  return {std::move(raw), std::move(profile)};
}

checks::CheckContext build_context(const std::string& node_id, const common::Json& config,
                                   const std::filesystem::path& checkpoint_dir, const std::string& raw_gpu_name,
                                   const profiles::GPUProfile& gpu_profile) {
  // A missing cluster section is an error here, before the node is probed for NVLink. The context
  // leaves this function without an inventory; run_registry_checks adds it.
  const ConfigView cluster = environment::require_section(ConfigView(config), "cluster");
  std::int64_t expected = 0;
  if (const common::Json* v = environment::find_value(cluster, "expected_gpu_count")) {
    expected = environment::to_int(*v, cluster.key_path("expected_gpu_count"));
  }
  // One probe serves two uses: found feeds the capabilities that decide which checks are selected,
  // and status_answer is kept in the context for the checks.
  const RuntimeNvlink nvlink = probe_runtime_nvlink(node_id, ConfigView(config), expected);
  checks::CheckContext ctx;
  ctx.node_id = node_id;
  ctx.config = config;
  ctx.raw_gpu_name = raw_gpu_name;
  // The context owns its own copy of the profile, so it does not depend on how long the caller's
  // object lives.
  ctx.profile = std::make_shared<const profiles::GPUProfile>(gpu_profile);
  ctx.expected_count = expected;
  ctx.checkpoint_dir = checkpoint_dir;
  ctx.runtime_caps =
      checks::compute_runtime_caps(node_id, config, profile_capabilities(gpu_profile, nvlink.found), expected);
  ctx.nvlink_status = nvlink.status_answer;
  return ctx;
}

std::vector<CheckResult> run_registry_checks(const std::string& node_id, const common::Json& config,
                                             const std::filesystem::path& checkpoint_dir,
                                             const RegistryCheckOptions& options) {
  if (options.gpu_profile == nullptr) throw std::invalid_argument("run_registry_checks: gpu_profile is required");
  checks::CheckContext ctx = build_context(node_id, config, checkpoint_dir, options.raw_gpu_name, *options.gpu_profile);
  // Has to be set before execute_specs, since the runners get the context as const. A caller's
  // inventory is shared here, which keeps an answer it already holds.
  ctx.inventory = options.inventory ? options.inventory : std::make_shared<InventoryOnce>(node_id, config);
  // Selection needs the finished context: its runtime capabilities, together with the run level
  // and the include and exclude sets, decide which specs run.
  const std::vector<checks::CheckSpec> specs = options.registry.select(
      options.runlevel,
      checks::SelectOptions{.caps = ctx.runtime_caps, .include = options.include, .exclude = options.exclude});
  return execute_specs(ctx, options.runlevel, specs, options.progress_callback);
}

namespace {

std::string remote_mode_of(const common::Json& config) {
  const ConfigView remote = environment::section(ConfigView(config), "remote");
  // Normalised because the callers compare with exact lower-case words: " SSH " becomes "ssh", and
  // a missing mode reads as "local".
  return common::to_lower_ascii(common::strip(environment::get_text(remote, "mode", "local")));
}

// One round trip before anything else asks the node: a node that cannot be reached (or whose
// name or login user is refused) costs this probe's time-out, not the GPU inventory's, and then
// no check is tried one time-out at a time. Over ssh the login time-out decides: a node that
// takes the connection and then hangs costs it, not the full time-out of a command, and the
// session it hangs in is hung up.
std::optional<environment::CommandResult> probe_node(const std::string& node_id, const common::Json& config,
                                                     const std::string& remote_mode) {
  // No value means that nothing was asked, not that the node failed. This host is never probed,
  // even when remote.mode is ssh or slurm.
  if (environment::is_local_node(node_id) || (remote_mode != "ssh" && remote_mode != "slurm")) return std::nullopt;
  return remote_mode == "ssh" ? environment::probe_remote_shell(node_id, ConfigView(config))
                              : environment::run_node_shell(node_id, ConfigView(config), "true", kReachProbeTimeout);
}

}  // namespace

ReachabilityProbes probe_nodes(const std::vector<std::string>& nodes, const common::Json& config, std::size_t at_once) {
  const std::string remote_mode = remote_mode_of(config);
  // Called for its error alone. It must run on the calling thread, because the workers catch
  // errors and would leave just an empty answer.
  if (remote_mode == "ssh") environment::ssh_login_timeout(ConfigView(config));  // refused here, before any probe
  std::vector<std::string> distinct;
  for (const std::string& node : nodes) {
    // Keeps the first occurrence of each name, so {a, b, a} costs two probes.
    if (std::find(distinct.begin(), distinct.end(), node) == distinct.end()) distinct.push_back(node);
  }
  // Sized before any thread starts and not resized afterwards: each worker writes only the
  // elements whose index it claimed, so no lock is needed.
  std::vector<std::optional<environment::CommandResult>> answers(distinct.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // The atomic increment gives every index to one worker. Each worker stops on its first index
    // past the end, so three nodes and two workers leave next at 5.
    for (std::size_t i = next++; i < distinct.size(); i = next++) {
      // Caught per node, so one failing probe does not stop the worker's remaining nodes; an
      // exception leaving a thread's function would also end the process.
      try {
        answers[i] = probe_node(distinct[i], config, remote_mode);
      } catch (const std::exception&) {
        // The node's own run meets the same error again and reports it as its error.
        answers[i] = std::nullopt;
      }
    }
  };
  std::vector<std::thread> threads;
  // At least one worker is asked for, even when at_once is 0, and no more than there are nodes:
  // 128 with three nodes gives 3, and an empty list gives 0.
  const std::size_t n = std::min(std::max<std::size_t>(at_once, 1), distinct.size());
  threads.reserve(n);
  // Starts at 1 because the calling thread is a worker too: n = 3 starts two threads.
  for (std::size_t t = 1; t < n; ++t) threads.emplace_back(worker);
  worker();
  // The answers may be read only after the joins, which make the workers' writes visible here.
  for (std::thread& t : threads) t.join();
  ReachabilityProbes probes;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    // A node without an answer gets no entry, so run_node_test finds nothing for it and calls
    // probe_node itself.
    if (answers[i]) probes.emplace(distinct[i], std::move(answers[i]));
  }
  return probes;
}

NodeTestResult run_node_test(const std::string& mode, const std::string& node_id, const common::Json& config,
                             const std::filesystem::path& checkpoint_dir, const NodeTestOptions& options) {
  NodeTestResult result;
  result.started_at = now_iso();
  // One inventory query per run: the identity and the checks that read the inventory share it.
  const std::shared_ptr<InventoryOnce> inventory =
      options.inventory ? std::make_shared<InventoryOnce>([query = options.inventory, node_id, config] {
        return query(node_id, ConfigView(config));
      })
                        : std::make_shared<InventoryOnce>(node_id, config);
  const std::string remote_mode = remote_mode_of(config);

  std::vector<CheckResult> checks;
  auto access_skip = [&](std::string_view summary, std::string value) {
    CheckResult skip;
    skip.name = std::string(kNodeAccessCheck);
    skip.stage = std::string(kStageSystem);
    skip.status = std::string(kStatusSkip);
    skip.summary = std::string(summary);
    skip.value = std::move(value);
    checks.push_back(std::move(skip));
  };
  const bool local = environment::is_local_node(node_id);
  std::optional<environment::CommandResult> probe;
  // Without a probe map the iterator is a mere placeholder; the condition tests options.probes
  // first, so it is never compared.
  if (const auto known = options.probes ? options.probes->find(node_id) : ReachabilityProbes::const_iterator{};
      options.probes && known != options.probes->end()) {
    probe = known->second;
  } else {
    probe = probe_node(node_id, config, remote_mode);
  }
  // This host counts as reachable without a probe. A remote node needs ssh or slurm mode and a
  // probe that did not return a non-zero code.
  const bool reachable =
      (local || remote_mode == "ssh" || remote_mode == "slurm") && !(probe && probe->returncode != 0);
  // The GPU identity: from the inventory of a node that answers, else from the configuration
  // alone (an inventory query of a node that cannot be reached would only wait and fail).
  auto [raw_name, profile] =
      resolve_gpu_identity(node_id, config, [&inventory, reachable](const std::string&, const ConfigView&) {
        // The arguments are ignored because the shared inventory already carries its own. An empty
        // NodeInventory has no GPU entries, which makes resolve_gpu_identity fall back to the
        // configured name.
        return reachable ? inventory->get() : NodeInventory{};
      });
  if (!local && remote_mode != "ssh" && remote_mode != "slurm") {
    access_skip(kRemoteDisabledSummary, node_id);
  } else if (probe && probe->returncode != 0) {
    // Standard error is preferred, and standard output is used when it is empty. Stripping first
    // means that a non-empty reason ends in a line with text, so the last line below is never
    // blank.
    const std::string reason = common::strip(probe->stderr_text.empty() ? probe->stdout_text : probe->stderr_text);
    access_skip(kUnreachableSummary, reason.empty() ? "exit status " + std::to_string(probe->returncode)
                                                    : common::splitlines(reason).back());
  } else {
    // Checks and progress reports see this normalised level, while result.mode keeps the caller's
    // word: "nightly" runs the full level and is still stored as "nightly".
    const std::string runlevel = mode == kModeQuick ? std::string(kModeQuick) : std::string(kModeFull);
    checks = run_registry_checks(node_id, config, checkpoint_dir,
                                 RegistryCheckOptions{.registry = options.registry,
                                                      .runlevel = runlevel,
                                                      .raw_gpu_name = raw_name,
                                                      .gpu_profile = &profile,
                                                      .include = options.include,
                                                      .exclude = options.exclude,
                                                      .progress_callback = options.progress_callback,
                                                      .inventory = inventory});
  }
  result.finished_at = now_iso();

  // Metrics and status must both be computed before checks is moved into the result below.
  common::Json metrics = metrics_from_checks(checks);
  const std::string summary = profiles::describe_gpu_profile(profile, raw_name);
  metrics["gpu_profile"] = profile.name();
  metrics["gpu_profile_summary"] = summary;

  result.node_id = node_id;
  result.mode = mode;
  result.status = status_from_checks(checks);
  result.checks = std::move(checks);
  result.metrics = std::move(metrics);
  result.gpu_type = raw_name;
  result.gpu_profile = profile.name();
  // The view names a GPU's reference figures only for a node where GPUs were seen.
  bool gpus_seen = false;
  if (reachable) {
    try {
      // For a reachable node the identity step has already asked, so this reuses the stored answer
      // or error. The reachable test keeps a query from being started on a node that did not
      // answer.
      gpus_seen = !inventory->get().gpus.empty();
    } catch (...) {
      // An inventory that could not be read shows no GPU either.
    }
  }
  // Only this display line changes when no GPU was seen; gpu_type and gpu_profile above still hold
  // the identity, which may rest on the configuration alone.
  result.gpu_profile_summary = gpus_seen   ? summary
                               : reachable ? std::string(kNoGpuSummary)
                                           : std::string(kNotReachedGpuSummary);
  return result;
}

}  // namespace corvane::qualification
