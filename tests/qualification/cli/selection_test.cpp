// Node selection of `test` and `burnin` (node lists, --group, --all), -v, and the command lines
// other parts of the product print as advice, run literally through the built program.
#include "qualification/cli/node_selection.hpp"
#include "support/frontend_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "checks/base/base.hpp"
#include "cli/config_loader.hpp"
#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "qualification/builtin_checks.hpp"
#include "qualification/cli/commands.hpp"
#include "qualification/node_exec.hpp"
#include "registry/registry.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::selection_test {
namespace {

using common::Json;
using testing::ElementsAre;
using testing::HasSubstr;
using Strings = std::vector<std::string>;

Json yaml(const std::string& text) { return cli::load_config_text(text); }

// The entries differ in how they reach a node. The bracket pattern covers only gpu-041 and
// gpu-042, gpu-050:8 stands outside cluster.nodes and carries a suffix, and gpu-043 belongs to its
// rack only through the per-node entry at the end. Changing a name here shifts the expected lists
// below.
const char* kTopology =
    "cluster:\n"
    "  nodes: [gpu-041, gpu-042, gpu-043, gpu-101]\n"
    "topology:\n"
    "  racks:\n"
    "    h100-rack-a:\n"
    "      nodes: ['gpu-04[12]', 'gpu-050:8']\n"
    "      switch: leaf-1\n"
    "    h100-rack-b:\n"
    "      nodes: ['gpu-1*']\n"
    "      cooling: loop-2\n"
    "  rails:\n"
    "    rail0: [gpu-041, gpu-101]\n"
    "  nodes:\n"
    "    gpu-043: {rack: h100-rack-a}\n";

TEST(NodeSelection, ExpandsListsAndBrackets) {
  EXPECT_THAT(expand_node_list("gpu-041,gpu-042"), ElementsAre("gpu-041", "gpu-042"));
  // The range keeps its leading zeros, so 041 does not become 41. A comma inside brackets picks
  // values, while one outside separates entries: x[1,3] gives x1 and x3, not a broken entry.
  EXPECT_THAT(expand_node_list("gpu-[041-043],x[1,3]"), ElementsAre("gpu-041", "gpu-042", "gpu-043", "x1", "x3"));
  // Blank entries are dropped without an error at this level. Refusing a list that names nobody is
  // left to select_nodes, which the next test checks with a lone comma.
  EXPECT_THAT(expand_node_list(" , "), testing::IsEmpty());
}

TEST(NodeSelection, GroupsAreRacksRailsDomainsOrPatterns) {
  const Json config = yaml(kTopology);
  // The registry field holds node names known in addition to cluster.nodes, and patterns may match
  // those too.
  struct Case {
    std::string group;
    Strings registry;
    Strings expected;
  };
  // For h100-rack-a the pattern gives gpu-041 and gpu-042, the plain entry gives gpu-050 without
  // its :8, and the per-node entry adds gpu-043, which is expected before gpu-050. For
  // h100-rack-b, gpu-1* finds gpu-101 in the configuration and gpu-177 only because the registry
  // list supplies it.
  const std::vector<Case> cases = {
      // Pattern entries match known nodes; plain entries count as they are; topology.nodes places gpu-043.
      {"h100-rack-a", {}, {"gpu-041", "gpu-042", "gpu-043", "gpu-050"}},
      {"h100-rack-b", {"gpu-177"}, {"gpu-101", "gpu-177"}},
      {"rail0", {}, {"gpu-041", "gpu-101"}},
      // gpu-043's own entry names its rack, not a switch.
      {"leaf-1", {}, {"gpu-041", "gpu-042"}},
      {"loop-2", {}, {"gpu-101"}},
      {"gpu-04?", {}, {"gpu-041", "gpu-042", "gpu-043"}},
  };
  for (const Case& c : cases) {
    // Comparing whole vectors checks the order of the nodes and the absence of duplicates as well
    // as membership.
    EXPECT_EQ(group_nodes(config, c.group, c.registry), c.expected) << c.group;
  }
  // A pattern that matches no known node is an error like an unknown name, so a mistyped group
  // cannot turn into a run over nothing.
  for (const std::string& unknown : Strings{"h100-rack-z", "gpu-9*", ""}) {
    EXPECT_THROW(group_nodes(config, unknown, {}), SelectionError) << unknown;
  }
  // A known registry node does not help when the configuration has no topology: the name is
  // neither a defined group nor a pattern that matches gpu-041.
  EXPECT_THROW(group_nodes(Json::object(), "h100-rack-a", {"gpu-041"}), SelectionError);
}

TEST(NodeSelection, AllSkipsRmaPendingAndLocallyDrainedNodes) {
  testing_support::TempDir dir{"corvane-select"};
  registry::TrustRegistry reg(dir.path() / "trust.db");
  for (const char* node : {"n1", "n2", "n3", "n4"}) reg.ensure_node(node);
  reg.set_node_status("n2", "rma-pending", std::nullopt, "third quarantine");
  // n3 and n4 get the same status and differ only in the reason text. This pins that the reason
  // decides whether a quarantined node is skipped: a local drain is, a quarantine after an event
  // is not.
  reg.set_node_status("n3", "quarantine", std::nullopt, "local-drain by ops: fan");
  reg.set_node_status("n4", "quarantine", std::nullopt, "event 7 CRITICAL xid");

  // Without cluster.nodes: every registry node, less rma-pending and locally drained ones.
  SelectedNodes chosen = select_nodes({.all = true}, Json::object(), &reg);
  EXPECT_THAT(chosen.nodes, ElementsAre("n1", "n4"));
  EXPECT_THAT(chosen.skipped, ElementsAre("n2 (rma-pending)", "n3 (drained with local-drain)"));
  // cluster.nodes wins over the registry; a node named explicitly is never skipped.
  chosen = select_nodes({.node_options = {"n2"}, .all = true}, yaml("cluster: {nodes: [n2, n3, n9]}"), &reg);
  // n2 stays although it is rma-pending, because it is also given as a node option. n9 is accepted
  // without a registry entry, and n1 and n4 are absent because the configured list replaces the
  // registry's.
  EXPECT_THAT(chosen.nodes, ElementsAre("n2", "n9"));
  EXPECT_THAT(chosen.skipped, ElementsAre("n3 (drained with local-drain)"));
  // Nothing named: cluster.nodes; duplicates once, in order.
  chosen = select_nodes({.node_lists = {"n1,n[1-2]"}}, Json::object(), &reg);
  // The list expands to n1, n1, n2, and the repeated n1 is kept at its first place only.
  EXPECT_THAT(chosen.nodes, ElementsAre("n1", "n2"));

  // A second registry is needed here because the first already holds four nodes, which --all would
  // find.
  testing_support::TempDir empty_dir{"corvane-select"};
  registry::TrustRegistry empty(empty_dir.path() / "trust.db");
  EXPECT_THROW(select_nodes({.all = true}, Json::object(), &empty), SelectionError);
  // An id that starts with a dash could be read by ssh as an option, and one with a space or tab
  // is not a single word. They are refused even when named explicitly, and with no registry to
  // consult.
  for (const std::string& bad : Strings{"-oProxyCommand=x", "gpu 1", "gpu\t1"}) {
    EXPECT_THROW(select_nodes({.node_options = {bad}}, Json::object(), nullptr), SelectionError) << bad;
  }
  EXPECT_THROW(select_nodes({.node_lists = {","}}, Json::object(), nullptr), SelectionError);
}

// Runs the commands in-process with one small check in place of the built-in ones. The registry
// file lives in the fixture's directory, so successive runs within a test add to the same history,
// while each test starts with a fresh one.
struct Selection : testing::Test {
  testing_support::TempDir dir{"corvane-select"};
  checks::CheckRegistry registry;
  std::string db() const { return (dir.path() / "trust.db").string(); }

  Selection() {
    checks::check(registry, "answer", {.stage = "host", .runlevels = {"quick", "full"}},
                  [](const checks::CheckContext& ctx) {
                    // The shell has to do the arithmetic: 42 can only come back if the command was
                    // really executed, since an echoed command line would still show the
                    // expression. The comparison also relies on the output arriving without a
                    // trailing newline.
                    auto r = run_node_shell_checked(ctx.node_id, ctx.config, "echo $((6*7))");
                    CheckResult c{"answer", "host", r.returncode == 0 && r.stdout_text == "42" ? "PASS" : "FAIL",
                                  r.stdout_text + r.stderr_text};
                    return checks::CheckOutcome{c};
                  });
  }

  testing_support::RunResult run(std::vector<std::string> args) {
    cli::FrontEnd fe;
    // The inventory callback returns an empty inventory, so these tests do not depend on the
    // hardware of the machine they run on.
    add_commands(fe, {.registry = registry,
                      .inventory = [](const std::string&, const environment::ConfigView&) { return NodeInventory{}; }});
    // Inserted at the front because global options come before the subcommand. A caller's own
    // --config therefore follows --registry and still precedes test or burnin.
    args.insert(args.begin(), {"--registry", db()});
    auto outcome = testing_support::run_frontend(fe, std::move(args));
    return {.exit_code = outcome.code, .out = std::move(outcome.out), .err = std::move(outcome.err)};
  }

  Strings tested_nodes() {
    Strings nodes;
    registry::TrustRegistry reg(db());
    // Ordering by id returns the nodes in the order their runs were recorded, with a node repeated
    // once per run.
    for (auto& row : reg.connect().execute("SELECT node_id FROM test_runs ORDER BY id").fetchall()) {
      nodes.push_back(*row.text("node_id"));
    }
    return nodes;
  }
};

TEST_F(Selection, GroupsBracketListsAndAllOverLoopbackSsh) {
  if (auto reason = testing_support::SshServer::unavailable_reason()) GTEST_SKIP() << *reason;
  testing_support::FakeTools tools;
  testing_support::SshServer server(testing_support::SshServerOptions{.remote_home = tools.home()});
  // Both names lead to the same loopback server, so two distinct nodes can be tested without a
  // second machine.
  server.route(tools, "qual-1");
  server.route(tools, "qual-2");
  auto env = tools.activate();
  const auto cfg = dir.write("corvane.yaml",
                             "cluster:\n  nodes: [qual-1, qual-2]\n"
                             "remote:\n  mode: ssh\n  ssh_multiplex: false\n  ssh_port: " +
                                 std::to_string(server.port()) +
                                 "\n"
                                 "topology:\n  racks:\n    rack-q:\n      nodes: ['qual-?']\n");
  struct Case {
    Strings args;
    Strings nodes;
  };
  // The second case names the nodes in reverse and expects them reversed: an explicit list keeps
  // the operator's order.
  const std::vector<Case> cases = {
      {{"test", "qual-[1-2]"}, {"qual-1", "qual-2"}},
      {{"test", "qual-2,qual-1"}, {"qual-2", "qual-1"}},
      {{"test", "--group", "rack-q"}, {"qual-1", "qual-2"}},
      {{"test", "--all"}, {"qual-1", "qual-2"}},
  };
  for (const Case& c : cases) {
    Strings args = {"--config", cfg.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    // The registry keeps the rows of earlier cases, so only the growth is compared. With two nodes
    // per case the count goes from 0 to 2, 4, 6 and 8.
    const auto before = tested_nodes().size();
    const auto r = run(args);
    // Fatal on purpose, because the output of a failed run may not be JSON and parsing it would
    // hide the real error.
    ASSERT_EQ(r.exit_code, 0) << common::join(args, " ") << "\n" << r.out << r.err;
    const Json results = common::parse_json(r.out);
    Strings ran;
    for (const auto& result : results) {
      ran.push_back(result["node_id"].get<std::string>());
      EXPECT_EQ(result["checks"][0]["summary"], "42") << result.dump();
    }
    EXPECT_EQ(ran, c.nodes) << common::join(c.args, " ");
    EXPECT_EQ(tested_nodes().size(), before + c.nodes.size());
  }
  const auto unknown = run({"--config", cfg.string(), "test", "--group", "rack-z"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_THAT(unknown.err, testing::StartsWith("Error: group rack-z names no node"));
}

TEST_F(Selection, UsageErrorsRunNothing) {
  struct Case {
    Strings args;
    std::string error;
  };
  // The bare -- ends option parsing, so -oProxyCommand=x arrives as a node argument and meets the
  // node id check instead of being rejected as an unknown option. --all finds nothing because this
  // fixture has neither a configuration nor a registered node.
  const std::vector<Case> cases = {
      {{"test", "--burnin"}, "a burn-in needs --duration"},
      {{"test", "--burnin", "--quick", "--duration", "1h"}, "does not go with --quick"},
      {{"test", "--duration", "1h"}, "--duration goes with --burnin"},
      {{"test", "--", "-oProxyCommand=x"}, "node id"},
      {{"test", "--all"}, "--all found no node"},
      {{"burnin", "--duration", "1h", "--group", "nowhere"}, "group nowhere names no node"},
  };
  for (const Case& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << common::join(c.args, " ") << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << common::join(c.args, " ");
    // Usage errors go to stderr alone, so a script reading stdout gets no partial result.
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, which covers all the cases together because they share one
  // registry.
  EXPECT_TRUE(tested_nodes().empty());
}

// A fake 8-GPU node: nvidia-smi answers every --query-gpu with eight rows; GPU 3 idles at 80 C.
void add_fake_gpus(testing_support::FakeTools& tools) {
  // Rows are built from the fields asked for, in the order asked, and a field not in the table
  // answers 0. Bus ids count up from hexadecimal 10, so GPU 3 reports 00000000:13:00.0.
  tools.add_python("nvidia-smi", R"py(import sys
query = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--query-gpu=")), None)
if query is None:
    print("GPU 0: NVIDIA H100 80GB HBM3 (UUID: GPU-0)")
    sys.exit(0)
values = {"index": lambda i: str(i), "name": lambda i: "NVIDIA H100 80GB HBM3",
          "temperature.gpu": lambda i: "80" if i == 3 else "35", "driver_version": lambda i: "550.54.15",
          "pci.bus_id": lambda i: "00000000:%02X:00.0" % (0x10 + i), "uuid": lambda i: "GPU-%d" % i}
for i in range(8):
    print(", ".join(values.get(f, lambda i: "0")(i) for f in query.split(",")))
)py");
}

TEST(TestVerbose, ShowsPerCheckValuesOfTheBuiltInChecks) {
  testing_support::TempDir dir{"corvane-verbose"};
  testing_support::FakeTools tools;
  add_fake_gpus(tools);
  auto env = tools.activate();
  checks::CheckRegistry registry;
  ASSERT_TRUE(register_builtin_checks(registry).empty());
  // The limits are set around the fake reading: 80 is above the warning limit of 75 and below the
  // failure limit of 90, so the check must end in WARN whatever the default limits are.
  const auto cfg =
      dir.write("corvane.yaml", "cluster: {}\ntest:\n  quick:\n    idle_temp_warn: 75\n    idle_temp_fail: 90\n");
  cli::FrontEnd fe;
  add_commands(fe, {.registry = registry});
  for (const std::string verbose : {"-v", "--verbose", ""}) {
    std::vector<std::string> args = {"corvane",   "--registry",      (dir.path() / "trust.db").string(),
                                     "--config",  cfg.string(),      "test",
                                     "--quick",   "--node",          "localhost",
                                     "--include", "idle_temperature"};
    if (!verbose.empty()) args.push_back(verbose);
    std::istringstream in;
    std::ostringstream out, err;
    fe.run(args, in, out, err);
    // The status has to appear with and without the flag; only the measured value depends on it.
    EXPECT_THAT(out.str(), HasSubstr("WARN")) << verbose << "\n" << out.str() << err.str();
    // The per-check value only in the detailed view.
    EXPECT_EQ(out.str().find("80.0C") != std::string::npos, !verbose.empty()) << verbose << "\n" << out.str();
  }
}

// The command lines that the product prints as advice (recovery plan, optimizer, bootstrap
// script, console), each run word for word after the global options.
TEST(AdviceLines, RunLiterallyAgainstAFixtureConfiguration) {
  testing_support::TempDir dir{"corvane-advice"};
  const std::string db = (dir.path() / "trust.db").string();
  const auto cfg = dir.write("corvane.yaml",
                             "cluster:\n  nodes: [gpu-041, gpu-042]\n"
                             "remote:\n  mode: local\n"
                             "test:\n  burnin:\n    perf_stability_threshold: 0.9\n"
                             "topology:\n  racks:\n    h100-rack-a:\n      nodes: ['gpu-04[12]']\n");
  {
    // The inner scope closes this registry handle before the program, a separate process, opens
    // the same file.
    registry::TrustRegistry reg(db);
    reg.start_job("train-482991", "python train.py", Json::object());
    // This single event is what the later status line for the job counts as its one finding.
    reg.record_event({.node_id = "gpu-041",
                      .job_id = "train-482991",
                      .event_type = "thermal_warning",
                      .severity = "WARN",
                      .summary = "GPU 5 at 86C"});
    reg.finish_job("train-482991", "failed", {"gpu-041", "gpu-042"});
  }
  auto corvane = [&](const std::string& line) {
    std::vector<std::string> args = {::corvane::testing_support::corvane_program(), "--config", cfg.string(),
                                     "--registry", db};
    // Words are split at whitespace with no shell quoting, so a line with a quoted argument
    // containing spaces cannot be tested through this helper.
    const auto words = common::split_whitespace(line);
    args.insert(args.end(), words.begin() + 1, words.end());  // after "corvane"
    return testing_support::run_capture(args, {.timeout = std::chrono::seconds(120)});
  };
  // The expected text may be on either stream. The result is returned so that a caller can also
  // check stdout by itself.
  auto expect_exit = [&](const std::string& line, const std::string& shown, int code) {
    auto r = corvane(line);
    EXPECT_EQ(r.exit_code, code) << line << "\n" << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(shown)) << line;
    return r;
  };
  auto expect_ok = [&](const std::string& line, const std::string& shown) { return expect_exit(line, shown, 0); };

  // The fixture's nodes are not this host and remote execution is off: the selections are made
  // and each node gets its node_access SKIP, which makes the qualification runs exit 1.
  expect_exit("corvane test --quick --all", "gpu-042", 1);
  expect_exit("corvane test --full --group h100-rack-a", "gpu-041", 1);
  // Despite the 12h duration this returns well within the 120 second limit, since neither node can
  // be reached and no burn-in load starts.
  expect_exit("corvane test --burnin --duration 12h gpu-041,gpu-042", "burnin", 1);
  expect_ok("corvane status --job train-482991", "Findings: 1");
  expect_ok("corvane node gpu-042 --history", "Recent tests:\n- ");
  expect_ok("corvane nodes --sort score --asc", "gpu-041");
  // Asked before and after the drain: the list is empty here and holds exactly gpu-042 afterwards,
  // so the order of these commands matters.
  EXPECT_EQ(expect_ok("corvane exclude-list --format slurm", "").out, "");
  expect_ok("corvane local-drain gpu-042", "Node gpu-042 drained");
  EXPECT_EQ(expect_ok("corvane exclude-list --format slurm", "gpu-042").out, "gpu-042\n");
  const auto again = expect_exit("corvane test --quick --all", "Skipping gpu-042 (drained with local-drain)", 1);
  // The notice checked above must therefore have gone to stderr, and the drained node must be
  // missing from the results on stdout.
  EXPECT_THAT(again.out, testing::Not(HasSubstr("gpu-042")));

  registry::TrustRegistry reg(db);
  Strings modes;
  for (auto& row : reg.connect().execute("SELECT node_id || '/' || mode AS m FROM test_runs ORDER BY id").fetchall()) {
    modes.push_back(*row.text("m"));
  }
  // Runs that ended in a SKIP are recorded too. Three selections of two nodes give six rows, and
  // the last --all adds only gpu-041 because gpu-042 was drained by then, which makes seven.
  EXPECT_THAT(modes, ElementsAre("gpu-041/quick", "gpu-042/quick", "gpu-041/full", "gpu-042/full", "gpu-041/burnin",
                                 "gpu-042/burnin", "gpu-041/quick"));
}

}  // namespace
}  // namespace corvane::qualification::selection_test
