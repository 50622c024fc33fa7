#include "qualification/cli/commands.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/frontend.hpp"
#include "cli/run_paths.hpp"
#include "common/json.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "display/console.hpp"
#include "display/cost.hpp"
#include "display/views.hpp"
#include "environment/config.hpp"
#include "environment/duration.hpp"
#include "environment/node.hpp"
#include "qualification/burnin.hpp"
#include "qualification/cli/node_selection.hpp"
#include "qualification/fleet.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/node_run.hpp"
#include "qualification/storage.hpp"
#include "recovery/notify.hpp"
#include "registry/registry.hpp"

namespace corvane::qualification {

namespace {

using environment::ConfigView;

// Without --parallel every node of the run goes at once, up to this many: a node run mostly
// waits on its node, so rounds of a few nodes only add up their waits.
constexpr int64_t kMaxDefaultParallel = 64;

constexpr const char* kTestDescription = "Qualify nodes, rank them against each other and record the results";
constexpr const char* kTestHelp =
    "Runs the quick (default) or full checks on each node, several nodes at a time, ranks the "
    "nodes against each other, shows the results and records them in the trust registry.\n"
    "Nodes: node lists (gpu-041,gpu-042 or gpu-[041-048]), --node, --group NAME (a rack, rail, switch or "
    "cooling domain of the configuration's topology) and --all (cluster.nodes, else every node of the trust "
    "registry, without rma-pending and locally drained nodes); with none of them cluster.nodes, else this host. "
    "--burnin burns the nodes in for --duration instead.\n"
    "--storage adds two measurements of the checkpoint directory to each node's run: its "
    "throughput (256 MiB written, synced and read back; fio when installed) and concurrent writes "
    "(one fio writer per expected GPU, up to 8, never more than six tenths of the free space). "
    "Both remove what they wrote, except fio's job file corvane-fio.bin.\n"
    "Exit status: 0 when every node ran its checks and none FAILs; 1 when a node FAILs, could not be "
    "reached or had no check selected, or on any error; 2 for usage errors (also a node selection that "
    "cannot be made: unknown group, unusable node id).";

constexpr const char* kBurninDescription = "Burn nodes in with repeated full qualification cycles";
constexpr const char* kBurninHelp =
    "Runs full qualification cycles back to back (1 to 5, one per two seconds of --duration) and "
    "judges whether performance stayed stable; needs test.burnin.perf_stability_threshold in the "
    "configuration. Nodes are chosen as with `corvane test` (this host by default).\n"
    "Exit status: 0 when no node FAILs, 1 when a node FAILs or on any error, 2 for usage errors (also a "
    "node selection that cannot be made: unknown group, unusable node id).";

// The configuration a run sees. Without a configuration file a run on this host should still
// work, so the `cluster` section (required once checks run) is then taken as empty.
common::Json run_config(const cli::Context& ctx) {
  common::Json config = ctx.config().is_object() ? ctx.config() : common::Json::object();
  if (!ctx.config_path() && !config.contains("cluster")) config["cluster"] = common::Json::object();
  return config;
}

NodeSelection selection_of(const cli::Context& ctx) {
  return NodeSelection{.node_options = ctx.texts("node"),
                       .node_lists = ctx.texts("nodes"),
                       .all = ctx.flag("all"),
                       .groups = ctx.texts("group")};
}

// The nodes of the command line; a selection that cannot be made throws cli::UsageError. Nodes that --all leaves out
// are named on standard error.
std::vector<std::string> chosen_nodes(const cli::Context& ctx, const common::Json& config,
                                      const registry::TrustRegistry* trust) {
  try {
    SelectedNodes selected = select_nodes(selection_of(ctx), config, trust);
    for (const auto& skipped : selected.skipped) ctx.err() << "Skipping " << skipped << "\n";
    return std::move(selected.nodes);
  } catch (const SelectionError& e) {
    throw cli::UsageError(e.what());
  }
}

std::optional<std::set<std::string>> name_set(const cli::Context& ctx, std::string_view field) {
  auto names = ctx.texts(field);
  if (names.empty()) return std::nullopt;
  return std::set<std::string>(names.begin(), names.end());
}

display::Target out_target(const cli::Context& ctx) {
  return &ctx.out() == &std::cout ? display::terminal_target() : display::plain_target(ctx.out());
}

// Progress goes beside the results, or to standard error when standard output carries JSON.
display::Target progress_target(const cli::Context& ctx, bool json) {
  if (json) return display::plain_target(ctx.err());
  return out_target(ctx);
}

// One progress line at a time, whatever thread reports it.
ProgressCallback locked_progress(std::mutex& mutex, display::Target target) {
  return [&mutex, target](const std::string& node, const std::string& mode, int index, int total,
                          const std::string& name, const std::string& status, const std::string& summary) {
    std::lock_guard<std::mutex> lock(mutex);
    display::display_progress(index, total, name, {node, mode, status, summary}, target);
  };
}

// The checkpoint storage measurements of `test --storage`, run after the node's registered
// checks and folded into its result. A node that could not be reached gets none.
void add_storage_checks(NodeTestResult& result, const common::Json& config, const std::string& checkpoints,
                        const ProgressCallback& progress) {
  if (result.checks.size() == 1 && result.checks.front().name == "node_access") return;
  struct Measurement {
    const char* name;
    CheckResult (*run)(const std::string&, const ConfigView&, const std::filesystem::path&, std::int64_t);
    std::int64_t timeout;
  };
  const Measurement measurements[] = {
      {"storage_io", &host::check_storage_io, host::kStorageIoTimeout},
      {"storage_checkpoint_concurrent", &host::check_storage_checkpoint_concurrent, host::kStorageConcurrentTimeout},
  };
  const int total = static_cast<int>(std::size(measurements));
  int index = 0;
  for (const Measurement& m : measurements) {
    ++index;
    if (progress) progress(result.node_id, result.mode, index, total, m.name, std::string(kStatusStart), "");
    CheckResult r;
    try {
      r = m.run(result.node_id, ConfigView(config), checkpoints, m.timeout);
    } catch (const environment::ConfigError&) {
      throw;
    } catch (const std::exception& e) {
      r = CheckResult{.name = m.name,
                      .stage = std::string(kStageSystem),
                      .status = std::string(kStatusSkip),
                      .summary = std::string(m.name) + " could not run",
                      .value = e.what()};
    }
    if (progress) progress(result.node_id, result.mode, index, total, m.name, r.status, r.summary);
    result.checks.push_back(std::move(r));
  }
  result.status = status_from_checks(result.checks);
  common::Json metrics = metrics_from_checks(result.checks);
  metrics["gpu_profile"] = result.gpu_profile;
  metrics["gpu_profile_summary"] = result.gpu_profile_summary;
  result.metrics = std::move(metrics);
  result.finished_at = now_iso();
}

void show(const cli::Context& ctx, const std::vector<NodeTestResult>& results, const display::CostConfig& costs,
          bool json, bool verbose) {
  if (json) {
    // Strict JSON for other programs: a non-finite reading is null.
    checks::write_output_json(ctx.out(), results);
    ctx.out() << "\n";
    return;
  }
  display::display_test_results(results, costs, verbose, out_target(ctx));
  for (const auto& r : results) {
    if (r.checks.empty()) ctx.out() << "[" << r.node_id << "] no checks were selected for this run\n";
    for (const auto& c : r.checks) {
      if (c.name == kNodeAccessCheck && c.status == kStatusSkip) {
        ctx.out() << "[" << r.node_id << "] " << c.summary << (c.value == r.node_id ? "" : " (" + c.value + ")")
                  << "\n";
      }
    }
  }
}

// Names given to --include / --exclude that no registered check has: a typo would otherwise
// select nothing (or exclude nothing) without a word.
std::vector<std::string> unknown_check_names(const cli::Context& ctx, std::string_view field,
                                             const checks::CheckRegistry& registry) {
  std::set<std::string> known;
  for (const auto& spec : registry.specs()) known.insert(spec.name);
  std::vector<std::string> unknown;
  for (const auto& name : ctx.texts(field)) {
    if (!known.contains(name) && std::find(unknown.begin(), unknown.end(), name) == unknown.end())
      unknown.push_back(name);
  }
  return unknown;
}

// Runs `run` for every node, `parallel` nodes at a time; a node whose run throws gets its
// error text instead of a result.
struct NodeOutcomes {
  std::vector<std::optional<NodeTestResult>> results;
  std::vector<std::string> errors;
};

NodeOutcomes run_each(const std::vector<std::string>& nodes, int64_t parallel,
                      const std::function<NodeTestResult(const std::string&)>& run) {
  NodeOutcomes outcomes{std::vector<std::optional<NodeTestResult>>(nodes.size()),
                        std::vector<std::string>(nodes.size())};
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < nodes.size(); i = next++) {
      try {
        outcomes.results[i] = run(nodes[i]);
      } catch (const std::exception& e) {
        outcomes.errors[i] = e.what();
      } catch (...) {
        outcomes.errors[i] = "unknown error";
      }
    }
  };
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(parallel), nodes.size());
  if (workers <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
  }
  return outcomes;
}

// The fleet ranking of the nodes that were reached, when there are two or more: a node that
// could not be reached measured nothing, and one node alone has nobody to be ranked against.
void rank_reached_nodes(std::vector<NodeTestResult>& results, const CommandOptions& options) {
  std::vector<std::size_t> reached;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!node_unreachable(results[i])) reached.push_back(i);
  }
  if (reached.size() < 2) return;
  const FleetOptions fleet{.lower_is_better = lower_is_better_metrics(options.registry)};
  if (reached.size() == results.size()) {
    compute_fleet_percentiles(results, fleet);
    return;
  }
  std::vector<NodeTestResult> ranked;
  ranked.reserve(reached.size());
  for (std::size_t i : reached) ranked.push_back(std::move(results[i]));
  compute_fleet_percentiles(ranked, fleet);
  for (std::size_t k = 0; k < reached.size(); ++k) results[reached[k]] = std::move(ranked[k]);
}

// The trust registry a run records in. One whose file system is mounted read-only (or whose file
// may only be read) does not stop the run: what it measures is still shown, `not_writable` says
// why it is not recorded, and the registry, when there is one, is read for the node selection.
std::unique_ptr<registry::TrustRegistry> registry_for_run(const cli::Context& ctx,
                                                          std::optional<std::string>& not_writable) {
  try {
    return std::make_unique<registry::TrustRegistry>(ctx.registry_path());
  } catch (const registry::RegistryNotWritable& e) {
    not_writable = e.what();
  }
  std::error_code ec;
  if (!std::filesystem::exists(ctx.registry_path(), ec)) return nullptr;
  return std::make_unique<registry::TrustRegistry>(ctx.registry_path(), registry::RegistryAccess::read_only);
}

// What `test` and `burnin` set up alike before their nodes run: the configuration, the
// checkpoint directory, the cost settings, the trust registry with the configured listeners
// (opened before the nodes are chosen: a registry that cannot be opened should not cost a
// run; one that cannot be written, see registry_for_run), the nodes of the command line (a
// selection that cannot be made throws cli::UsageError) and one progress reporter for every
// node's thread.
class NodeRunSetup {
 public:
  NodeRunSetup(const cli::Context& ctx, bool json)
      : config(run_config(ctx)),
        checkpoints(cli::checkpoint_dir(ctx)),
        costs(display::cost_config(config)),
        trust(registry_for_run(ctx, not_writable)),
        progress(locked_progress(progress_mutex_, progress_target(ctx, json))) {
    if (!not_writable) recovery::attach_configured_listeners(*trust, config);
    nodes = chosen_nodes(ctx, config, trust.get());
  }
  NodeRunSetup(const NodeRunSetup&) = delete;
  NodeRunSetup& operator=(const NodeRunSetup&) = delete;

 private:
  std::mutex progress_mutex_;

 public:
  const common::Json config;
  const std::string checkpoints;
  const display::CostConfig costs;
  std::optional<std::string> not_writable{};  // declared before `trust`, which sets it
  std::unique_ptr<registry::TrustRegistry> trust;
  const ProgressCallback progress;
  std::vector<std::string> nodes{};
};

// Shows and records the results, reports the nodes that could not run; the exit status.
common::ExitStatus finish(const cli::Context& ctx, NodeRunSetup& run, NodeOutcomes outcomes, bool rank, bool verbose,
                          const CommandOptions& options) {
  const std::vector<std::string>& nodes = run.nodes;
  const display::CostConfig& costs = run.costs;
  const bool json = ctx.flag("json");
  std::vector<NodeTestResult> results;
  for (auto& slot : outcomes.results) {
    if (slot) results.push_back(std::move(*slot));
  }
  if (rank) rank_reached_nodes(results, options);
  // Recorded before they are shown: a run stopped while its table is on the screen is in the
  // registry. A run that selected nothing measured nothing: it is not recorded (it would count as
  // a run). Results that could not be recorded are still shown, and the error says so.
  std::optional<std::string> not_recorded;
  try {
    for (const auto& r : results) {
      if (r.checks.empty()) continue;
      if (run.not_writable) {
        not_recorded = run.not_writable;
        break;
      }
      store_test_results(*run.trust, r);
    }
  } catch (const std::exception& e) {
    not_recorded = e.what();
  }
  // When no node could run (a configuration that cannot be used, say) there is no view to show:
  // the errors below say why.
  const bool none_ran = results.empty() && std::any_of(outcomes.errors.begin(), outcomes.errors.end(),
                                                       [](const std::string& e) { return !e.empty(); });
  if (!none_ran || json) show(ctx, results, costs, json, verbose);
  if (not_recorded) {
    return cli::failure(ctx, "these results were not recorded in the trust registry: " + *not_recorded);
  }

  bool failed = false;
  bool cluster_missing = false;
  const std::optional<common::Failure> no_cluster = cli::missing_cluster_error(ctx);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!outcomes.errors[i].empty()) {
      cli::failure(ctx, nodes[i] + ": " + outcomes.errors[i]);
      failed = true;
      cluster_missing = cluster_missing || (no_cluster && outcomes.errors[i] == no_cluster->what());
    }
  }
  // What to write, once, after the nodes that could not run without it.
  if (cluster_missing) ctx.err() << no_cluster->detail().hint;
  for (const auto& r : results) {
    failed = failed || r.status == kStatusFail || r.checks.empty() || node_unreachable(r);
  }
  return failed ? common::kExitFailed : common::kExitOk;
}

// Nodes run at the same time: --parallel, else every node up to kMaxDefaultParallel.
int64_t parallel_for(const std::optional<int64_t>& given, std::size_t nodes) {
  return given.value_or(std::min<int64_t>(static_cast<int64_t>(nodes), kMaxDefaultParallel));
}

// Burn-in of every selected node (`burnin`, and `test --burnin`).
common::ExitStatus run_burnins(cli::Context& ctx, const CommandOptions& options, bool verbose) {
  const auto duration = ctx.text("duration");
  if (!duration || duration->empty()) return cli::usage_error(ctx, "a burn-in needs --duration (30s, 5m, 12h)");
  try {
    environment::parse_duration(*duration);
  } catch (const environment::DurationError&) {
    return cli::usage_error(ctx, "--duration takes a duration: " + std::string(environment::kDurationForms) +
                                     "; got '" + common::terminal_line(*duration) + "'");
  }
  const bool json = ctx.flag("json");
  const std::optional<int64_t> parallel = ctx.integer("parallel");
  if (parallel && *parallel < 1) return cli::usage_error(ctx, "--parallel must be at least 1");
  NodeRunSetup run(ctx, json);
  const BurninOptions burnin_options{
      .progress_callback = run.progress, .registry = options.registry, .inventory = options.inventory};
  NodeOutcomes outcomes = run_each(run.nodes, parallel_for(parallel, run.nodes.size()), [&](const std::string& node) {
    return run_burnin(node, run.config, run.checkpoints, *duration, burnin_options);
  });
  return finish(ctx, run, std::move(outcomes), false, verbose, options);
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the analyzer misses the options' destructor

common::ExitStatus cmd_test(cli::Context& ctx, const CommandOptions& options, bool verbose) {
  const bool quick = ctx.flag("quick");
  const bool full = ctx.flag("full");
  if (quick && full) return cli::usage_error(ctx, "--quick and --full exclude each other");
  if (ctx.flag("burnin")) {
    if (quick) return cli::usage_error(ctx, "--burnin runs full cycles; it does not go with --quick");
    if (ctx.has("include") || ctx.has("exclude"))
      return cli::usage_error(ctx, "--include and --exclude do not go with --burnin");
    return run_burnins(ctx, options, verbose);
  }
  if (ctx.has("duration")) return cli::usage_error(ctx, "--duration goes with --burnin");
  for (std::string_view field : {"include", "exclude"}) {
    const std::vector<std::string> unknown = unknown_check_names(ctx, field, options.registry);
    if (!unknown.empty()) {
      return cli::usage_error(ctx, "--" + std::string(field) + ": no check is named " + common::join(unknown, ", ") +
                                       " (corvane checks lists them)");
    }
  }
  const std::string mode = full ? "full" : "quick";
  const bool json = ctx.flag("json");
  const std::optional<int64_t> parallel = ctx.integer("parallel");
  if (parallel && *parallel < 1) return cli::usage_error(ctx, "--parallel must be at least 1");

  NodeRunSetup run(ctx, json);
  // Every node's door first, all at once: a node that hangs at its login costs that wait once.
  const ReachabilityProbes probes = probe_nodes(run.nodes, run.config);
  const NodeTestOptions run_options{.progress_callback = run.progress,
                                    .include = name_set(ctx, "include"),
                                    .exclude = name_set(ctx, "exclude"),
                                    .registry = options.registry,
                                    .inventory = options.inventory,
                                    .probes = &probes};
  const bool storage = ctx.flag("storage");
  NodeOutcomes outcomes = run_each(run.nodes, parallel_for(parallel, run.nodes.size()), [&](const std::string& node) {
    NodeTestResult result = run_node_test(mode, node, run.config, run.checkpoints, run_options);
    if (storage) add_storage_checks(result, run.config, run.checkpoints, run_options.progress_callback);
    return result;
  });
  return finish(ctx, run, std::move(outcomes), true, verbose, options);
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the analyzer misses the options' destructor

constexpr const char* kVerboseHelp = "Per-check details and cost lines in the results view";

// The node selection options shared by `test` and `burnin`.
void add_selection(cli::Command& command, const char* verb) {
  command
      .positional("nodes", {.help = std::string("Nodes to ") + verb +
                                    ": comma-separated lists, Slurm bracket forms (gpu-[01-04]) expanded",
                            .required = false,
                            .many = true})
      .option("--node",
              {.help = std::string("Node to ") + verb + " (repeatable)", .repeatable = true, .metavar = "NODE"})
      .flag("--all",
            "Every node of cluster.nodes (else of the trust registry), without rma-pending and locally "
            "drained nodes")
      .option("--group", {.help = "The nodes of a topology rack, rail, switch or cooling domain, or a node pattern "
                                  "(repeatable)",
                          .repeatable = true,
                          .metavar = "NAME"});
}

}  // namespace

common::ExitStatus run_local_pre_check(cli::Context& ctx, const CommandOptions& options) {
  const common::Json config = run_config(ctx);
  const std::string node = environment::local_hostname();
  registry::TrustRegistry trust(ctx.registry_path());
  recovery::attach_configured_listeners(trust, config);
  std::mutex progress_mutex;
  NodeTestResult result =
      run_node_test("quick", node, config, cli::checkpoint_dir(ctx),
                    NodeTestOptions{.progress_callback = locked_progress(progress_mutex, progress_target(ctx, false)),
                                    .registry = options.registry,
                                    .inventory = options.inventory});
  show(ctx, {result}, display::cost_config(config), false, false);
  store_test_results(trust, result);
  if (options.results) {
    *options.results = common::Json::array();
    for (const CheckResult& check : result.checks) options.results->push_back(to_json(check));
  }
  return result.status == kStatusFail ? common::kExitFailed : common::kExitOk;
}

void add_commands(cli::FrontEnd& frontend, const CommandOptions& options) {
  auto& test = frontend.add_command("test", kTestDescription);
  test.footer(kTestHelp);
  test.flag("--quick", "Quick checks (the default)").flag("--full", "Full checks");
  add_selection(test, "qualify");
  test.option("--include", {.help = "Run only this check (repeatable)", .repeatable = true, .metavar = "CHECK"})
      .option("--exclude", {.help = "Skip this check (repeatable)", .repeatable = true, .metavar = "CHECK"})
      .flag("--burnin", "Burn the nodes in instead (repeated full cycles for --duration), as `corvane burnin`")
      .option("--duration", {.help = "Burn-in duration with --burnin (30s, 5m, 12h)", .metavar = "D"})
      .option("--checkpoint-dir",
              {.help = "Checkpoint directory for the storage checks (default: paths.checkpoint_dir, else /tmp)",
               .metavar = "DIR"})
      .option("--parallel", {.help = "Nodes qualified at the same time (default: every node of the run, at most " +
                                     std::to_string(kMaxDefaultParallel) + ")",
                             .type = cli::ValueType::integer,
                             .metavar = "N"})
      .flag("--storage", "Also measure checkpoint storage throughput and concurrent writes (writes data)")
      .flag("--json", "Print the results as JSON instead of the results view");
  test.flag("-v,--verbose", kVerboseHelp);
  test.handler([options](cli::Context& ctx) { return cmd_test(ctx, options, ctx.flag("verbose")); });

  auto& burnin = frontend.add_command("burnin", kBurninDescription);
  burnin.footer(kBurninHelp);
  burnin.option("--duration", {.help = "Burn-in duration (30s, 5m, 1h)", .required = true, .metavar = "D"});
  add_selection(burnin, "burn in");
  burnin
      .option("--checkpoint-dir",
              {.help = "Checkpoint directory for the storage checks (default: paths.checkpoint_dir, else /tmp)",
               .metavar = "DIR"})
      .option("--parallel", {.help = "Nodes burnt in at the same time (default: every node of the run, at most " +
                                     std::to_string(kMaxDefaultParallel) + ")",
                             .type = cli::ValueType::integer,
                             .metavar = "N"})
      .flag("--json", "Print the results as JSON instead of the results view");
  burnin.flag("-v,--verbose", kVerboseHelp);
  burnin.handler([options](cli::Context& ctx) { return run_burnins(ctx, options, ctx.flag("verbose")); });
}

}  // namespace corvane::qualification
