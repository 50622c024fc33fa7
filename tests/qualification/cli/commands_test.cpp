/*
 * Tests the test and burnin commands from their arguments to exit status, printed output and the
 * rows left in the registry database. Most tests use a fixture that builds a front end for each
 * run over one check registry and one database, so stored rows add up within a test. Others put
 * fake tools or a loopback SSH server behind the nodes, and the last tests use the built-in
 * checks, first through a front end and then through the built program. A test must register its
 * checks and set up its fake tools before it runs a command.
 */
#include "qualification/cli/commands.hpp"
#include "support/frontend_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checks/base/base.hpp"
#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "environment/node.hpp"
#include "qualification/builtin_checks.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/gpu/gpu_fixture.hpp"
#include "qualification/node_exec.hpp"
#include "registry/registry.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/host_verdicts.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::commands_test {
namespace {

using common::Json;

using Outcome = testing_support::CliOutcome;

// Each test gets its own directory, database and check registry. Checks added by a test stay
// registered for all of its later runs.
struct Commands : testing::Test {
  testing_support::TempDir dir{"corvane-testcmd"};
  checks::CheckRegistry registry;
  std::string db() const { return (dir.path() / "trust.db").string(); }

  Outcome run(std::vector<std::string> args) {
    cli::FrontEnd fe;
    // The inventory is replaced by an empty one, so these runs do not depend on the GPUs or vendor
    // tools of the host.
    add_commands(fe, {.registry = registry,
                      .inventory = [](const std::string&, const environment::ConfigView&) { return NodeInventory{}; }});
    // --registry is an option of the program and not of a command, so it goes in front of the
    // command name.
    args.insert(args.begin(), {"--registry", db()});
    return testing_support::run_frontend(fe, std::move(args));
  }

  // Gives one pair per stored run, the node and then mode/status, such as localhost and
  // quick/PASS. Rows are sorted by node only, so several runs of one node have no promised order
  // among themselves, and tests compare them only where those rows are equal.
  std::vector<std::pair<std::string, std::string>> stored_runs() {
    registry::TrustRegistry reg(db());
    std::vector<std::pair<std::string, std::string>> rows;
    for (auto& row : reg.connect().execute("SELECT node_id, mode, status FROM test_runs ORDER BY node_id").fetchall()) {
      rows.emplace_back(*row.text("node_id"), *row.text("mode") + "/" + *row.text("status"));
    }
    return rows;
  }

  // The file name is fixed, so a second call in the same test replaces the first configuration.
  std::string write_config(const std::string& yaml) {
    const auto path = dir.path() / "corvane.yaml";
    testing_support::write_file(path, yaml);
    return path.string();
  }

  // A check reporting `metric` with a per-node value (localhost lowest), optionally FAILing a node.
  void add_metric_check(const std::string& failing_node = "") {
    // The check serves both run levels, so the same registration works for --quick, --full and
    // burn-in. The node name is captured by value because the check runs long after this function
    // has returned. The default empty name matches none of the nodes the tests use.
    checks::check(registry, "bandwidth", {.stage = "gpu", .runlevels = {"quick", "full"}},
                  [failing_node](const checks::CheckContext& ctx) {
                    CheckResult r{"bandwidth", "gpu", ctx.node_id == failing_node ? "FAIL" : "PASS", "measured"};
                    // The two different values give the ranking of nodes something to order:
                    // localhost reports 10 and every other node 20.
                    r.details["metrics"] = {{"busbw_gbps", ctx.node_id == "localhost" ? 10 : 20}};
                    return checks::CheckOutcome{r};
                  });
  }
};

TEST_F(Commands, QualifiesNodesRanksShowsAndStores) {
  add_metric_check();
  auto o = run({"test", "--node", "localhost", "--node", "127.0.0.1", "--node", "localhost", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  Json results = common::parse_json(o.out);
  // Results keep the order of the command line, with localhost first, while the stored rows
  // further down come back sorted by node.
  ASSERT_EQ(results.size(), 2u);  // the repeated node runs once
  EXPECT_EQ(results[0]["node_id"], "localhost");
  EXPECT_EQ(results[0]["mode"], "quick");
  // With two nodes the lower value ranks at 25 and the higher at 75, the middles of the lower and
  // upper half.
  EXPECT_EQ(results[0]["checks"][0]["percentile"], 25.0);
  EXPECT_EQ(results[1]["checks"][0]["percentile"], 75.0);
  // The node's metrics must carry the percentile as well, which is only known once all nodes have
  // been compared.
  EXPECT_EQ(results[1]["metrics"]["min_percentile"], 75.0);
  EXPECT_EQ(stored_runs(), (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "quick/PASS"},
                                                                             {"localhost", "quick/PASS"}}));
  // With --json the progress goes to standard error.
  EXPECT_NE(o.err.find("[localhost] Running check 1/1: bandwidth"), std::string::npos);

  // The view instead of JSON; --full selects the full run level.
  auto view = run({"test", "--full", "--node", "localhost"});
  EXPECT_EQ(view.code, 0) << view.err;
  EXPECT_NE(view.out.find("localhost"), std::string::npos);
  EXPECT_NE(view.out.find("bandwidth -> PASS | measured"), std::string::npos);
  // Two rows came from the first command and one from this one, as each node of each run is stored
  // separately.
  EXPECT_EQ(stored_runs().size(), 3u);
}

TEST_F(Commands, ExitStatus) {
  add_metric_check("127.0.0.1");
  const std::string no_cluster = write_config("remote:\n  mode: local\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"test", "--node", "localhost"}, 0, ""},
      {{"test", "--node", "localhost", "--node", "127.0.0.1"}, 1, ""},  // one node FAILs
      {{"test", "--quick", "--full"}, 2, "Error: --quick and --full exclude each other"},
      {{"test", "--parallel", "0"}, 2, "Error: --parallel must be at least 1"},
      // A configuration file without `cluster` cannot run checks.
      {{"--config", no_cluster, "test", "--node", "localhost"},
       1,
       "Error: localhost: missing required configuration key: cluster\n"
       "Write it in the configuration file (--config), e.g.:\n  cluster:\n    name: my-cluster\n"},
      // An unreachable node reports its SKIP, and the run is no success.
      {{"--config", no_cluster, "test", "--node", "gpu-far-17"}, 1, ""},
      // Unknown check names are a usage error naming them; nothing runs.
      {{"test", "--node", "localhost", "--include", "nosuch", "--include", "bandwidth", "--include", "nosuch"},
       2,
       "Error: --include: no check is named nosuch (corvane checks lists them)"},
      {{"test", "--node", "localhost", "--exclude", "bandwdith"}, 2, "Error: --exclude: no check is named bandwdith"},
      // Everything excluded: nothing was measured, so no success.
      {{"test", "--node", "localhost", "--exclude", "bandwidth"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.code, c.code) << common::join(c.args, " ") << "\n" << o.err;
    // An empty text means that the case makes no claim about standard error, not that nothing may
    // be printed there.
    if (!c.err.empty()) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
  }
  // Only the two runs that measured something were recorded.
  EXPECT_EQ(stored_runs(), (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "quick/FAIL"},
                                                                             {"gpu-far-17", "quick/SKIP"},
                                                                             {"localhost", "quick/PASS"},
                                                                             {"localhost", "quick/PASS"}}));
  // The plain view says why a node was not qualified, not only the JSON.
  auto unreachable = run({"--config", no_cluster, "test", "--node", "gpu-far-17"});
  // These two runs come after the comparison of stored rows, because the unreachable node would
  // add another SKIP row.
  EXPECT_NE(unreachable.out.find("[gpu-far-17] Remote execution is disabled. Set remote.mode to ssh or slurm to "
                                 "qualify non-local nodes.\n"),
            std::string::npos)
      << unreachable.out;
  auto nothing = run({"test", "--node", "localhost", "--exclude", "bandwidth"});
  EXPECT_NE(nothing.out.find("[localhost] no checks were selected for this run"), std::string::npos) << nothing.out;
}

TEST_F(Commands, ConcurrentNodesNeverSplitAProgressLine) {
  // Many checks with summaries of 200 characters give nodes running side by side plenty of chances
  // to mix their output.
  for (int i = 0; i < 25; ++i) {
    checks::check(
        registry, "check_" + std::to_string(i), {.stage = "host", .runlevels = {"quick"}, .priority = i},
        [i](const checks::CheckContext&) {
          return checks::CheckOutcome{CheckResult{"check_" + std::to_string(i), "host", "PASS", std::string(200, 'x')}};
        });
  }
  std::vector<std::string> args = {"test", "--json", "--parallel", "3"};
  // A set, because the local host name may itself be localhost. The expected count below uses its
  // size for the same reason.
  std::set<std::string> nodes = {"localhost", "127.0.0.1", environment::local_hostname()};
  for (const auto& n : nodes) args.insert(args.end(), {"--node", n});
  auto o = run(args);
  ASSERT_EQ(o.code, 0) << o.err;
  // The whole line has to match, from the node prefix to exactly 200 x characters, so a line cut
  // short or joined with another one fails.
  const std::regex line(R"(\[[^\]]+\] (Running check \d+/25: check_\d+|check_\d+ -> PASS \| x{200}))");
  size_t count = 0;
  for (const auto& l : common::splitlines(o.err)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++count;
  }
  // Each of the 25 checks prints a start line and a result line, 50 per node. Three nodes make
  // 150, and a lost line would show here even if the others are well formed.
  EXPECT_EQ(count, nodes.size() * 50u);
}

TEST_F(Commands, BurninRunsCyclesAndStoresOneResult) {
  add_metric_check();
  const std::string cfg = write_config("cluster: {}\ntest:\n  burnin:\n    perf_stability_threshold: 0.9\n");
  // Five seconds make two cycles, the fewest that let the verdict compare a later cycle with the
  // first.
  auto o = run({"--config", cfg, "burnin", "--duration", "5s", "--node", "localhost", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  Json r = common::parse_json(o.out);
  EXPECT_EQ(r[0]["mode"], "burnin");
  EXPECT_EQ(r[0]["checks"].size(), 3u);  // two cycles of one check and the verdict
  EXPECT_NE(o.err.find("[localhost] cycle_2 -> PASS | full qualification cycle complete"), std::string::npos);
  // The cycles are not stored one by one: the whole burn-in leaves a single row.
  EXPECT_EQ(stored_runs(), (std::vector<std::pair<std::string, std::string>>{{"localhost", "burnin/PASS"}}));

  // No threshold: refused before any cycle, nothing stored.
  auto bad = run({"burnin", "--duration", "1h", "--node", "localhost"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("missing required configuration key: test"), std::string::npos);
  // Without --json the progress would go to standard output, so that is where a started check
  // would appear.
  EXPECT_EQ(bad.out.find("Running check"), std::string::npos);
  EXPECT_EQ(stored_runs().size(), 1u);
}

TEST_F(Commands, TwoNodesOverLoopbackSsh) {
  if (auto reason = testing_support::SshServer::unavailable_reason()) GTEST_SKIP() << *reason;
  testing_support::FakeTools tools;
  testing_support::SshServer server(testing_support::SshServerOptions{.remote_home = tools.home()});
  const std::string& node_a = server.host();
  // A second node name for the same server, which lets one sshd stand for two nodes.
  const std::string node_b = "qual-b";
  // Both names must be routed before the command runs, since qual-b is not a real host.
  server.route(tools, node_a);
  server.route(tools, node_b);
  auto env = tools.activate();
  // A check that asks the node itself.
  checks::check(registry, "answer", {.stage = "host", .runlevels = {"quick"}}, [](const checks::CheckContext& ctx) {
    // The sum is left to the node's shell. A command that was merely echoed back would show the
    // expression and not 42.
    auto r = run_node_shell_checked(ctx.node_id, ctx.config, "echo $((6*7))");
    // The comparison has no newline although echo prints one, so it relies on the output arriving
    // trimmed. Standard error goes into the summary to explain a failure.
    CheckResult c{"answer", "host", r.returncode == 0 && r.stdout_text == "42" ? "PASS" : "FAIL",
                  r.stdout_text + r.stderr_text};
    return checks::CheckOutcome{c};
  });
  // Written after the server has started, because its port is part of the file. The nodes are
  // listed here and not on the command line, so the run has to take them from cluster.nodes.
  const std::string cfg = write_config(
      "cluster:\n  nodes: [" + node_a + ", " + node_b +
      "]\nremote:\n  mode: ssh\n  ssh_multiplex: false\n  ssh_port: " + std::to_string(server.port()) + "\n");
  auto o = run({"--config", cfg, "test", "--quick", "--json"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  Json results = common::parse_json(o.out);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(r["checks"][0]["summary"], "42") << r.dump();
  // Stored rows are sorted by node name, so this order holds as long as the server's host name
  // sorts before qual-b.
  EXPECT_EQ(stored_runs(),
            (std::vector<std::pair<std::string, std::string>>{{node_a, "quick/PASS"}, {node_b, "quick/PASS"}}));
}

// Without --parallel every node of the run is qualified at the same time, up to 64 nodes;
// --parallel takes fewer. Each node's check waits until the expected number of nodes are in it
// together (or a few seconds pass), so the most seen at once is how many ran side by side.
TEST_F(Commands, AllNodesRunAtOnceUpTo64UnlessParallelSaysFewer) {
  testing_support::FakeTools tools;
  tools.add("ssh", "exit 0");  // every node answers the reachability probe
  auto env = tools.activate();
  // The check below captures these variables by reference and runs on several threads at once, so
  // it touches the counters only while it holds the mutex.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, most = 0, expected = 0;
  checks::check(registry, "side_by_side", {.stage = "host", .runlevels = {"quick"}}, [&](const checks::CheckContext&) {
    std::unique_lock<std::mutex> lock(mutex);
    // Entering raises the count and the highest count under one lock, so no arrival is missed.
    most = std::max(most, ++inside);
    changed.notify_all();
    // Waiting releases the mutex, which lets the other nodes enter. The condition looks at the
    // highest count and not the current one: the latter drops as soon as the first node leaves and
    // would hold the rest back. The time limit turns too few parallel nodes into a failed
    // comparison instead of a hang.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return most >= expected; });
    --inside;
    return checks::CheckOutcome{CheckResult{"side_by_side", "host", "PASS", "met"}};
  });
  const std::string cfg = write_config("cluster: {}\nremote:\n  mode: ssh\n");
  struct Case {
    int nodes;
    std::optional<int> parallel;
    int together;
  };
  // With 70 nodes the first 64 meet and the last 6 pass straight through, because the highest
  // count has already been reached. With --parallel 3 the same happens after the first three of
  // twelve.
  for (const Case& c : {Case{12, std::nullopt, 12}, Case{70, std::nullopt, 64}, Case{12, 3, 3}}) {
    SCOPED_TRACE(std::to_string(c.nodes) + " nodes, --parallel " + (c.parallel ? std::to_string(*c.parallel) : "-"));
    // Set before the run starts, while no check is active. The current count needs no reset, as
    // each check lowers it again when it leaves.
    expected = c.together;
    most = 0;
    // The bracket form is a range of node names: n[1-12] stands for n1 to n12.
    std::vector<std::string> args = {"--config", cfg, "test", "--json", "n[1-" + std::to_string(c.nodes) + "]"};
    if (c.parallel) args.insert(args.end(), {"--parallel", std::to_string(*c.parallel)});
    const auto o = run(args);
    ASSERT_EQ(o.code, 0) << o.err;
    // Confirms that the range was expanded in full; otherwise the count of parallel nodes would
    // say little.
    EXPECT_EQ(common::parse_json(o.out).size(), static_cast<std::size_t>(c.nodes));
    EXPECT_EQ(most, c.together);
  }
}

TEST_F(Commands, StorageSwitchAddsTheCheckpointMeasurements) {
  add_metric_check();
  testing_support::FakeTools tools;
  // fio reports 200 MiB/s read and 100 MiB/s write for either job; the free-space probe 100 GiB.
  const Json report = {{"jobs",
                        {{{"read", {{"bw_bytes", 200 * 1048576}, {"iops", 200}}},
                          {"write",
                           {{"bw_bytes", 100 * 1048576},
                            {"iops", 100},
                            {"clat_ns", {{"percentile", {{"50.000000", 1e6}, {"99.000000", 5e6}}}}}}}}}}};
  // The same report answers both fio jobs, so the expected values of the two storage checks come
  // from one set of numbers.
  tools.add_recorder("fio", {.out = report.dump()});
  tools.add_recorder("python3", {.out = "{\"free_gb\": 100.0}\n"});
  auto env = tools.activate();
  // The colon is deliberate: fio splits a file name at colons, so the path has to be escaped
  // before it is passed on.
  const std::string ckpt = (dir.path() / "ck:pt").string();

  auto o =
      run({"test", "--storage", "--checkpoint-dir", ckpt, "--node", "localhost", "--node", "gpu-far-17", "--json"});
  ASSERT_EQ(o.code, 1) << o.err;  // the node that cannot be reached fails the command
  Json results = common::parse_json(o.out);
  ASSERT_EQ(results.size(), 2u);
  const Json& local = results[0]["checks"];
  // The registered bandwidth check comes first and the two storage measurements follow it.
  ASSERT_EQ(local.size(), 3u) << local.dump();
  EXPECT_EQ(local[1]["name"], "storage_io");
  // 200 * 1048576 bytes per second are shown as 200MB/s, so the unit here counts in steps of 1024.
  EXPECT_EQ(local[1]["value"], "read=200MB/s write=100MB/s riops=200 wiops=100");
  EXPECT_EQ(local[2]["name"], "storage_checkpoint_concurrent");
  EXPECT_EQ(local[2]["status"], "WARN");
  // fio gives latencies in nanoseconds: 1e6 becomes 1.0ms and 5e6 becomes 5.0ms.
  EXPECT_EQ(local[2]["value"], "writers=1 size=8G agg_bw=100MB/s iops=100 p50=1.0ms p99=5.0ms");
  // bandwidth passed, so the WARN of the concurrent checkpoint check has to carry over to the
  // node's status.
  EXPECT_EQ(results[0]["status"], "WARN");
  // The metrics must list the storage checks too, not only those that ran before them.
  EXPECT_EQ(results[0]["metrics"]["checks"].size(), 3u);
  // A node that cannot be reached keeps its single node_access result.
  EXPECT_EQ(results[1]["checks"].size(), 1u);
  // The storage measurements are numbered on their own, 2/2, apart from the checks of the
  // registry.
  EXPECT_NE(o.err.find("[localhost] Running check 2/2: storage_checkpoint_concurrent"), std::string::npos) << o.err;
  EXPECT_EQ(stored_runs(), (std::vector<std::pair<std::string, std::string>>{{"gpu-far-17", "quick/SKIP"},
                                                                             {"localhost", "quick/WARN"}}));
  const auto fio_calls = tools.calls("fio");
  // One fio call for each of the two measurements on localhost. The node that could not be reached
  // adds none.
  ASSERT_EQ(fio_calls.size(), 2u);
  EXPECT_EQ(fio_calls[0].args[1], "--filename=" + common::replace_all(ckpt, ":", "\\:") + "/corvane-fio.bin");

  // Without the switch nothing is written.
  auto plain = run({"test", "--checkpoint-dir", ckpt, "--node", "localhost", "--json"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(common::parse_json(plain.out)[0]["checks"].size(), 1u);
  // The recorder still holds the two calls of the first run, so an unchanged count means that this
  // run started no fio.
  EXPECT_EQ(tools.calls("fio").size(), 2u);
}

// `corvane test` over two loopback nodes with the built-in quick checks: the recording
// nvidia-smi sees one inventory query per node, and the three checks that judge the inventory
// report what each reports asking the node on its own.
TEST(TestCommand, AsksEachNodeForItsInventoryOnce) {
  CORVANE_SKIP_WITHOUT_SSHD();
  testing_support::TempDir dir{"corvane-inventory"};
  testing_support::FakeTools tools;
  gpu::test::SmiFake smi{tools};
  std::string rows;
  // Eight GPUs at 35 C, except GPU 3 at 80 C, which lies between the warning and failure limits
  // configured below.
  for (int i = 0; i < 8; ++i) {
    rows += std::to_string(i) + ", NVIDIA H100 80GB HBM3, " + (i == 3 ? "80" : "35") + ", 550.54.15, 00000000:1" +
            std::to_string(i) + ":00.0\n";
  }
  smi.set("inventory5", rows);
  testing_support::SshServer server(testing_support::SshServerOptions{.remote_home = tools.home()});
  const std::vector<std::string> nodes = {server.host(), "qual-b"};
  for (const auto& node : nodes) server.route(tools, node);
  auto env = tools.activate();
  checks::CheckRegistry registry;
  ASSERT_TRUE(register_builtin_checks(registry).empty());
  cli::FrontEnd fe;
  // No inventory function is passed, unlike in the fixture, so the command has to query the nodes
  // through nvidia-smi.
  add_commands(fe, {.registry = registry});
  const auto cfg = dir.write("corvane.yaml",
                             "cluster:\n  expected_gpu_count: 8\nremote:\n  mode: ssh\n"
                             "  ssh_multiplex: false\n  ssh_port: " +
                                 std::to_string(server.port()) +
                                 "\ntest:\n  quick:\n    idle_temp_warn: 65\n    idle_temp_fail: 90\n");
  std::istringstream in;
  std::ostringstream out, err;
  // Both nodes are given as one argument, separated by a comma.
  const int code = fe.run({"corvane", "--registry", (dir.path() / "trust.db").string(), "--config", cfg.string(),
                           "test", "--quick", "--json", nodes[0] + "," + nodes[1]},
                          in, out, err)
                       .code();
  EXPECT_TRUE(code == 0 || code == 1) << out.str() << err.str();  // other quick checks may fail on the fakes
  // Taken before the checks are called directly further down, as those ask the nodes again and
  // would add to the count.
  const std::vector<std::string> calls = smi.take_calls();
  // Two nodes, two queries. If each of the three checks asked for itself there would be more.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), gpu::test::kRemoteInventoryArgs), 2) << common::join(calls, "\n");

  // Repeats the settings of the file above for the direct calls. The two must stay equal, or the
  // comparison would measure different limits.
  const Json config = {{"cluster", {{"expected_gpu_count", 8}}},
                       {"remote", {{"mode", "ssh"}, {"ssh_multiplex", false}, {"ssh_port", server.port()}}},
                       {"test", {{"quick", {{"idle_temp_warn", 65}, {"idle_temp_fail", 90}}}}}};
  const Json results = Json::parse(out.str());
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    SCOPED_TRACE(nodes[n]);
    EXPECT_EQ(results[n]["gpu_type"], "NVIDIA H100 80GB HBM3");
    std::map<std::string, Json> by_name;
    for (const auto& check : results[n]["checks"]) by_name[check["name"].get<std::string>()] = check;
    // The same three checks, called without an inventory gathered beforehand, serve as the
    // reference for what the command reported.
    const std::vector<CheckResult> alone = {gpu::check_gpu_visibility(nodes[n], config, 8),
                                            gpu::check_driver_version(nodes[n], config),
                                            gpu::check_idle_temperature(nodes[n], config)};
    for (const CheckResult& r : alone) {
      ASSERT_TRUE(by_name.count(r.name)) << r.name;
      EXPECT_EQ(by_name[r.name]["status"], r.status) << r.name;
      EXPECT_EQ(by_name[r.name]["summary"], r.summary) << r.name;
      EXPECT_EQ(by_name[r.name]["value"], r.value) << r.name;
    }
    // The hottest GPU decides: 80 C is above the limit of 65 and below 90. This also proves that
    // the fake rows were read, which equal results alone would not.
    EXPECT_EQ(by_name["idle_temperature"]["status"], "WARN");
    EXPECT_EQ(by_name["gpu_visibility"]["value"], "8/8");
  }
}

TEST(TestCommand, RunsTheBuiltInChecksWithoutTheChecksCommand) {
  // The registry is filled by the one registration call, not as a side effect of adding the
  // `checks` command, which this front end does not have.
  testing_support::TempDir dir{"corvane-builtin"};
  checks::CheckRegistry registry;
  ASSERT_TRUE(register_builtin_checks(registry).empty());
  // The login shells the checks start read a home of the test's, not this machine's.
  testing_support::ScopedEnv env;
  // Set before the command runs, so that shells started by the checks inherit it.
  env.set("HOME", dir.path().string());
  cli::FrontEnd fe;
  add_commands(fe, {.registry = registry});
  std::istringstream in;
  std::ostringstream out, err;
  const int code =
      fe.run({"corvane", "--registry", (dir.path() / "trust.db").string(), "test", "--quick", "--json"}, in, out, err)
          .code();
  // 1 only for what this host's live pressure readings judge (a busy build machine stalls).
  ASSERT_TRUE(code == 0 || code == 1) << out.str() << err.str();
  const Json results = Json::parse(out.str());
  // No node is named, so the command qualifies just this host.
  ASSERT_EQ(results.size(), 1u);
  std::set<std::string> ran, failed;
  for (const auto& check : results[0]["checks"]) {
    ran.insert(check["name"].get<std::string>());
    if (check["status"] == "FAIL") failed.insert(check["name"].get<std::string>());
  }
  // Ties the exit status to the results in both directions: 1 needs a failed check, and a failed
  // check needs 1.
  EXPECT_EQ(code == 1, !failed.empty()) << out.str();
  for (const auto& name : failed) EXPECT_EQ(name, "resource_pressure") << out.str();
  for (const auto& spec : registry.select("quick")) {
    // Checks that require something may be left out on this host, so only those without
    // requirements have to appear.
    if (spec.options.requires_.empty()) {
      EXPECT_TRUE(ran.count(spec.name)) << spec.name;
    }
  }
  EXPECT_FALSE(fe.run({"corvane", "checks"}, in, out, err) == common::kExitOk);  // not added here
}

TEST(CorvaneProgram, QuickTestOnThisHostWithoutConfiguration) {
  testing_support::TempDir dir{"corvane-testbin"};
  const std::string db = (dir.path() / "trust.db").string();
  // HOME points to the empty test directory, so no configuration of the user running the tests is
  // picked up. The time limit ends a program that hangs.
  auto r =
      testing_support::run_capture({::corvane::testing_support::corvane_program(), "--registry", db, "test", "--quick"},
                                   {.env = {{"HOME", dir.path().string()}}, .timeout = std::chrono::seconds(120)});
  // 1 only for what this host's live pressure readings judge (a busy build machine stalls).
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out << r.err;
  // FAIL lines are divided into all of them and the unexpected ones. Only the unexpected ones must
  // be absent, while the total has to agree with the exit status.
  const testing_support::FailLines fails = testing_support::fail_lines(r.out);
  EXPECT_EQ(fails.unexpected, std::vector<std::string>{}) << r.out;
  EXPECT_EQ(r.exit_code == 1, fails.all > 0) << r.out;
  EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out;
  // Opened once the program has ended, to read what it stored from outside its process.
  registry::TrustRegistry reg(db);
  auto rows = reg.connect().execute("SELECT node_id, status FROM test_runs").fetchall();
  ASSERT_EQ(rows.size(), 1u);
  // Without --node the run is stored under the machine's own host name, not as localhost.
  EXPECT_EQ(*rows[0].text("node_id"), environment::local_hostname());

  auto help = testing_support::run_capture({::corvane::testing_support::corvane_program(), "test", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // The search needs this text unbroken, so a change of wording or wrapping in the help also means
  // a change here.
  EXPECT_NE(help.out.find("could not be reached or had no check selected, or on any error; 2 for usage errors"),
            std::string::npos)
      << help.out;
}

}  // namespace
}  // namespace corvane::qualification::commands_test
