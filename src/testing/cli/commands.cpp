/*
 * Defines the `test` and `burnin` commands: option parsing, the run itself, output, registry
 * records and exit status. A test run settles configuration, node list and registry first, then
 * lets worker threads take nodes from a shared counter and put each outcome in that node's own
 * slot. After the threads are joined, a single thread ranks, shows and records the results and
 * works out the exit status. Burn-in follows the same path for one node, without workers or
 * ranking. Progress lines can come from several threads at once, so they go through a callback
 * guarded by a mutex that must outlive the run.
 */
#include "testing/cli/commands.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "display/console.hpp"
#include "display/cost.hpp"
#include "display/views.hpp"
#include "environment/config.hpp"
#include "environment/node.hpp"
#include "recovery/notify.hpp"
#include "registry/registry.hpp"
#include "testing/burnin.hpp"
#include "testing/fleet.hpp"
#include "testing/node_run.hpp"
#include "testing/storage.hpp"

namespace corvane::qualification {

namespace {

using environment::ConfigView;

constexpr int kDefaultParallel = 8;
constexpr const char* kDefaultCheckpointDir = "/tmp";

constexpr const char* kTestDescription = "Qualify nodes, rank them against each other and record the results";
// The exit status rules in this text are carried out by the last loops of cmd_test and its early
// returns of 2; change them together.
constexpr const char* kTestHelp =
    "Runs the quick (default) or full checks on each node, several nodes at a time, ranks the "
    "nodes against each other, shows the results and records them in the trust registry.\n"
    "Nodes: --node (repeatable), else cluster.nodes of the configuration, else this host.\n"
    "Exit status: 0 when every node ran its checks and none FAILs; 1 when a node FAILs, could "
    "not be reached or had no check selected, or on any error; 2 for usage errors.";

constexpr const char* kBurninDescription = "Burn in one node with repeated full qualification cycles";
constexpr const char* kBurninHelp =
    "Runs full qualification cycles back to back (1 to 5, one per two seconds of --duration) and "
    "judges whether performance stayed stable; needs test.burnin.perf_stability_threshold in the "
    "configuration.\n"
    "Exit status: 0 when the node does not FAIL, 1 when it FAILs or on any error, 2 for usage errors.";

// The configuration a run sees. Without a configuration file a run on this host should still
// work, so the `cluster` section (required once checks run) is then taken as empty.
common::Json run_config(const cli::Context& ctx) {
  // Works on a copy, so adding a section does not alter the context's configuration. Anything that
  // is not a map counts as an empty one.
  common::Json config = ctx.config().is_object() ? ctx.config() : common::Json::object();
  // A configuration file that lacks `cluster` is left as it is; the empty section is filled in
  // only when there is no file.
  if (!ctx.config_path() && !config.contains("cluster")) config["cluster"] = common::Json::object();
  return config;
}

// The option wins over paths.checkpoint_dir, which wins over /tmp. An empty string in the
// configuration counts as not set.
std::string checkpoint_dir(const cli::Context& ctx, const common::Json& config) {
  if (auto dir = ctx.text("checkpoint_dir")) return *dir;
  const ConfigView paths = environment::section_if_map(ConfigView(config), "paths");
  std::string dir = environment::get_text(paths, "checkpoint_dir", "", environment::Empty::as_absent);
  return dir.empty() ? kDefaultCheckpointDir : dir;
}

// The sources are not merged: cluster.nodes is looked up only when no --node was given, and the
// local host name is used only when both are empty. The returned list therefore has at least one
// entry.
std::vector<std::string> node_list(const cli::Context& ctx, const common::Json& config) {
  std::vector<std::string> nodes = ctx.texts("node");
  if (nodes.empty()) {
    const ConfigView cluster = environment::section(ConfigView(config), "cluster");
    nodes = environment::get_text_list(cluster, "nodes", {}, environment::Empty::as_absent,
                                       environment::SingleText::as_list);
  }
  if (nodes.empty()) nodes.push_back(environment::local_hostname());
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& n : nodes) {
    if (n.empty()) throw std::invalid_argument("a node name is empty");
    // insert reports true only for the first occurrence, so order is kept and repeats are dropped:
    // a, b, a becomes a, b. A repeated node would otherwise be run and recorded twice and take two
    // places in the ranking.
    if (seen.insert(n).second) unique.push_back(n);
  }
  return unique;
}

// nullopt, not an empty set, when the option was not given, so that "no filter" stays distinct
// from "a filter that names nothing".
std::optional<std::set<std::string>> name_set(const cli::Context& ctx, std::string_view field) {
  auto names = ctx.texts(field);
  if (names.empty()) return std::nullopt;
  return std::set<std::string>(names.begin(), names.end());
}

display::Target out_target(const cli::Context& ctx) {
  // Compares addresses: terminal output is chosen only when the context writes to std::cout
  // itself. Any other stream, such as a string stream, gets plain text.
  return &ctx.out() == &std::cout ? display::terminal_target() : display::plain_target(ctx.out());
}

// Progress goes beside the results, or to standard error when standard output carries JSON.
display::Target progress_target(const cli::Context& ctx, bool json) {
  if (json) return display::plain_target(ctx.err());
  return out_target(ctx);
}

// One progress line at a time, whatever thread reports it.
ProgressCallback locked_progress(std::mutex& mutex, display::Target target) {
  // The mutex is captured by reference and has to outlive the callback; the target is copied into
  // it.
  return [&mutex, target](const std::string& node, const std::string& mode, int index, int total,
                          const std::string& name, const std::string& status, const std::string& summary) {
    std::lock_guard<std::mutex> lock(mutex);
    display::display_progress(index, total, name, {node, mode, status, summary}, target);
  };
}

void show(const cli::Context& ctx, const std::vector<NodeTestResult>& results, const display::CostConfig& costs,
          bool json) {
  // Returns before any of the plain text notes below, so that standard output holds one JSON array
  // and nothing else.
  if (json) {
    common::Json out = common::Json::array();
    for (const auto& r : results) out.push_back(as_map(r));
    ctx.out() << common::dumps(out, {.indent = 2}) << "\n";
    return;
  }
  display::display_test_results(results, costs, false, out_target(ctx));
  for (const auto& r : results) {
    if (r.checks.empty()) ctx.out() << "[" << r.node_id << "] no checks were selected for this run\n";
    for (const auto& c : r.checks) {
      // A skipped node access check gets a line of its own with its summary. The check's value is
      // added in parentheses only when it differs from the node id, as it would merely repeat the
      // name in front.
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
  // A vector rather than a set, so names are reported in the order they were typed, and the find
  // keeps a repeated typo from being listed twice.
  std::vector<std::string> unknown;
  for (const auto& name : ctx.texts(field)) {
    if (!known.count(name) && std::find(unknown.begin(), unknown.end(), name) == unknown.end()) unknown.push_back(name);
  }
  return unknown;
}

int cmd_test(cli::Context& ctx, const CommandOptions& options) {
  const bool quick = ctx.flag("quick");
  const bool full = ctx.flag("full");
  // Giving neither flag means quick, so only the combination of both has to be refused.
  if (quick && full) {
    ctx.err() << "Error: --quick and --full exclude each other\n";
    return 2;
  }
  const std::string mode = full ? "full" : "quick";
  const bool json = ctx.flag("json");
  const int64_t parallel = ctx.integer("parallel").value_or(kDefaultParallel);
  if (parallel < 1) {
    ctx.err() << "Error: --parallel must be at least 1\n";
    return 2;
  }

  // Checked before the configuration is used or the registry opened, so a mistyped name ends as a
  // usage error with no side effects. The first option with unknown names ends the command; the
  // other is then not looked at.
  for (std::string_view field : {"include", "exclude"}) {
    const std::vector<std::string> unknown = unknown_check_names(ctx, field, options.registry);
    if (!unknown.empty()) {
      ctx.err() << "Error: --" << field << ": no check is named " << common::join(unknown, ", ")
                << " (corvane checks lists them)\n";
      return 2;
    }
  }

  const common::Json config = run_config(ctx);
  const std::vector<std::string> nodes = node_list(ctx, config);
  const std::string checkpoints = checkpoint_dir(ctx, config);
  const display::CostConfig costs = display::cost_config(config);
  // Opened first: a registry that cannot be written should not cost a qualification run.
  registry::TrustRegistry trust(ctx.registry_path());
  recovery::attach_configured_listeners(trust, config);

  // Declared before the options whose callback refers to it, and alive until every worker has been
  // joined.
  std::mutex progress_mutex;
  const NodeTestOptions run_options{.progress_callback = locked_progress(progress_mutex, progress_target(ctx, json)),
                                    .include = name_set(ctx, "include"),
                                    .exclude = name_set(ctx, "exclude"),
                                    .registry = options.registry,
                                    .inventory = options.inventory};

  // Both vectors get their full size before any thread starts and are not resized while threads
  // run. Each worker writes only to the index it took, so no lock is needed, and results keep the
  // order of the node list whichever node finishes first.
  std::vector<std::optional<NodeTestResult>> slots(nodes.size());
  std::vector<std::string> errors(nodes.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // The atomic increment gives each index to exactly one worker. With three nodes and two
    // workers, indexes 0 and 1 go first, whoever is done first takes 2, and the later values 3 and
    // 4 end the loops.
    for (std::size_t i = next++; i < nodes.size(); i = next++) {
      // An exception that left a thread's function would terminate the whole program. It is kept
      // as text instead, so the other nodes still finish and the error is printed at the end.
      try {
        slots[i] = run_node_test(mode, nodes[i], config, checkpoints, run_options);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      } catch (...) {
        errors[i] = "unknown error";
      }
    }
  };
  // No more threads than nodes: --parallel 8 with three nodes starts three. The cast is sound
  // because values below 1 were refused above.
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(parallel), nodes.size());
  // A single worker runs on the calling thread, with no pool.
  if (workers <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(worker);
    // Joining also makes the workers' writes visible here, so slots and errors can be read without
    // a lock from this point on.
    for (auto& t : pool) t.join();
  }

  std::vector<NodeTestResult> results;
  // Nodes that threw have no result and drop out here, so positions in `results` need not match
  // those in `nodes`. The error loop below therefore goes by `nodes` and `errors`.
  for (auto& slot : slots) {
    if (slot) results.push_back(std::move(*slot));
  }
  // Percentiles compare nodes with each other, so a single result is left unranked. This has to
  // come before the results are shown and stored.
  if (results.size() > 1) {
    compute_fleet_percentiles(results, {.lower_is_better = lower_is_better_metrics(options.registry)});
  }
  // Shown before they are stored, so an error while recording does not cost the user the output.
  show(ctx, results, costs, json);
  // A run that selected nothing measured nothing: it is not recorded (it would count as a run).
  for (const auto& r : results) {
    if (!r.checks.empty()) store_test_results(trust, r);
  }

  bool failed = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Errors go to the error stream, which keeps JSON on standard output intact even when some
    // nodes failed.
    if (!errors[i].empty()) {
      ctx.err() << "Error: " << nodes[i] << ": " << errors[i] << "\n";
      failed = true;
    }
  }
  for (const auto& r : results) {
    // One bad node is enough: with two passing nodes and one that FAILs, the exit status is 1. An
    // empty check list counts as failure too, since such a node was not judged at all.
    failed = failed || r.status == kStatusFail || r.checks.empty() || node_unreachable(r);
  }
  return failed ? 1 : 0;
}

int cmd_burnin(cli::Context& ctx, const CommandOptions& options) {
  const bool json = ctx.flag("json");
  const common::Json config = run_config(ctx);
  // Burn-in takes one node and does not consult cluster.nodes: without --node it runs on this
  // host, even when the configuration lists others.
  const std::string node = ctx.text("node").value_or(environment::local_hostname());
  const std::string checkpoints = checkpoint_dir(ctx, config);
  const display::CostConfig costs = display::cost_config(config);
  registry::TrustRegistry trust(ctx.registry_path());
  recovery::attach_configured_listeners(trust, config);

  std::mutex progress_mutex;
  // Nothing is caught here: an exception from the run leaves this function, and then nothing is
  // shown or stored.
  NodeTestResult result =
      run_burnin(node, config, checkpoints, ctx.text("duration").value_or(""),
                 BurninOptions{.progress_callback = locked_progress(progress_mutex, progress_target(ctx, json)),
                               .registry = options.registry,
                               .inventory = options.inventory});
  // Wrapped in a vector to share `show` with the test command, so --json prints an array with one
  // element here as well.
  const std::vector<NodeTestResult> results{result};
  show(ctx, results, costs, json);
  store_test_results(trust, result);
  // Only a FAIL status gives 1; the empty and unreachable cases that cmd_test adds are not looked
  // at here.
  return result.status == kStatusFail ? 1 : 0;
}

}  // namespace

// The handlers run after this function has returned, so each one captures its own copy of
// `options` rather than a reference to the parameter.
void add_commands(cli::FrontEnd& frontend, const CommandOptions& options) {
  auto& test = frontend.add_command("test", kTestDescription);
  test.app().footer(kTestHelp);
  // The two mode flags are declared independently of each other; cmd_test is what rejects them
  // together.
  test.flag("--quick", "Quick checks (the default)")
      .flag("--full", "Full checks")
      .option("--node", {.help = "Node to qualify (repeatable)", .repeatable = true, .metavar = "NODE"})
      .option("--include", {.help = "Run only this check (repeatable)", .repeatable = true, .metavar = "CHECK"})
      .option("--exclude", {.help = "Skip this check (repeatable)", .repeatable = true, .metavar = "CHECK"})
      .option("--checkpoint-dir",
              {.help = "Checkpoint directory for the storage checks (default: paths.checkpoint_dir, else /tmp)",
               .metavar = "DIR"})
      .option("--parallel", {.help = "Nodes qualified at the same time",
                             .type = cli::ValueType::integer,
                             .default_value = std::to_string(kDefaultParallel),
                             .metavar = "N"})
      .flag("--json", "Print the results as JSON instead of the results view")
      .handler([options](cli::Context& ctx) { return cmd_test(ctx, options); });

  auto& burnin = frontend.add_command("burnin", kBurninDescription);
  burnin.app().footer(kBurninHelp);
  // The duration is passed on as text, and run_burnin receives it unparsed. As the option is
  // required, the empty fallback in cmd_burnin only covers a value that is absent from the
  // context.
  burnin.option("--duration", {.help = "Burn-in duration (30s, 5m, 1h)", .required = true, .metavar = "D"})
      .option("--node", {.help = "Node to burn in (default: this host)", .metavar = "NODE"})
      .option("--checkpoint-dir",
              {.help = "Checkpoint directory for the storage checks (default: paths.checkpoint_dir, else /tmp)",
               .metavar = "DIR"})
      .flag("--json", "Print the result as JSON instead of the results view")
      .handler([options](cli::Context& ctx) { return cmd_burnin(ctx, options); });
}

}  // namespace corvane::qualification
