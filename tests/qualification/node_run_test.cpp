/*
 * Exercises the two layers of a node test: running a list of check specs, and the whole node run
 * around it. The first group hands hand-made specs to execute_specs and compares the returned
 * records with the progress calls kept by a Recorder. The NodeRun fixture goes through
 * run_node_test with its own registry of two counting checks and a replaceable inventory, so a
 * test can tell whether the run stopped at node access, which run level it took and what context
 * the checks got. Fake ssh and srun tools stand in for the network. The last test feeds bare
 * records to the functions that derive status and metrics.
 */
#include "qualification/node_run.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "checks/base/base.hpp"
#include "environment/config.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/node_exec.hpp"
#include "support/fake_tools.hpp"

namespace corvane::qualification::node_run_test {
namespace {

using common::Json;

// One progress call, as the listener saw it.
using Call = std::tuple<std::string, std::string, int, int, std::string, std::string, std::string>;

// Keeps progress calls in the order they arrive, so a test can compare both their content and
// their sequence.
struct Recorder {
  std::vector<Call> calls;
  ProgressCallback callback() {
    // The lambda holds a pointer to this Recorder, not a copy. The Recorder must stay alive and in
    // place for as long as the callback may be called, so the tests declare it before the run it
    // listens to.
    return [this](const std::string& node, const std::string& mode, int i, int n, const std::string& name,
                  const std::string& status,
                  const std::string& summary) { calls.emplace_back(node, mode, i, n, name, status, summary); };
  }
};

// Builds a record with the stage fixed to "gpu". The percentile is not a parameter; a test that
// needs one sets it on the record afterwards.
CheckResult result(std::string name, std::string status, std::string summary = "") {
  return CheckResult{std::move(name), "gpu", std::move(status), std::move(summary)};
}

// Builds a spec by hand, without a registry, so the order and number of specs are exactly those
// the test lists. The stage matters beyond selection: it is the one expected in the SKIP record
// when a runner throws.
checks::CheckSpec spec(std::string name, checks::CheckRunner runner) {
  checks::CheckSpec s;
  s.name = std::move(name);
  s.options.stage = "gpu";
  s.runner = std::move(runner);
  return s;
}

// The batch is captured by value, because callers pass temporaries that are gone by the time the
// runner is called.
checks::CheckRunner returning(const std::vector<CheckResult>& batch) {
  return [batch](const checks::CheckContext&) { return batch; };
}

// Sets the node id alone, which is enough for specs whose runners ignore their context. The
// default name is the one the expected progress calls carry.
checks::CheckContext context(std::string node = "gpu-07") {
  checks::CheckContext ctx;
  ctx.node_id = std::move(node);
  return ctx;
}

// ---- Check execution --------------------------------------------------------------------

TEST(ExecuteSpecs, ClosingCallsReportBatchStatusAndSummary) {
  // One batch returned by a single check, with the status and summary its closing progress call
  // must show.
  struct Case {
    std::vector<CheckResult> batch;
    std::string status;
    std::string summary;
  };
  // The closing status is the gravest of the batch: FAIL, then WARN, then PASS, with SKIP only
  // when nothing else is there. The first record with that status gives the summary, and a batch
  // of more than one adds its size. In the batch of five, d and e both fail; d comes first, so the
  // call reads "broke (5 sub-checks)".
  const std::vector<Case> cases = {
      {{result("a", "PASS", "fine")}, "PASS", "fine"},
      {{result("a", "WARN", "warm")}, "WARN", "warm"},
      {{result("a", "SKIP", "no tool")}, "SKIP", "no tool"},
      {{result("a", "pass", "odd word")}, "PASS", "odd word"},  // any other word counts as PASS
      // The summary shown is that of the sub-check that gave the status.
      {{result("a", "PASS", "first"), result("b", "SKIP"), result("c", "WARN", "warm"), result("d", "FAIL", "broke"),
        result("e", "FAIL", "broke too")},
       "FAIL",
       "broke (5 sub-checks)"},
      {{result("a", "PASS", "first"), result("b", "WARN", "warm"), result("c", "PASS", "fine")},
       "WARN",
       "warm (3 sub-checks)"},
      {{result("a", "SKIP", "s1"), result("b", "SKIP", "s2")}, "SKIP", "s1 (2 sub-checks)"},
      {{result("a", "SKIP", "s1"), result("b", "PASS", "p")}, "PASS", "p (2 sub-checks)"},
      {{result("a", "SKIP", "s1"), result("b", "done", "odd")}, "PASS", "odd (2 sub-checks)"},
      {{}, "PASS", ""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto out = execute_specs(context(), "full", {spec("one", returning(c.batch))}, rec.callback());
    // Stops here on a wrong size, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(out.size(), c.batch.size());
    // The folding into one status is for the listener. A record with "pass" or "done" keeps that
    // word in the output even though the closing call says PASS.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].status, c.batch[i].status);  // records untouched
    ASSERT_EQ(rec.calls.size(), 2u);
    // Position and total count from 1, so a single spec is 1 of 1 in both its calls.
    EXPECT_EQ(rec.calls[0], (Call{"gpu-07", "full", 1, 1, "one", "START", ""}));
    EXPECT_EQ(rec.calls[1], (Call{"gpu-07", "full", 1, 1, "one", c.status, c.summary})) << c.summary;
  }
}

// The position in a progress call counts specs, not records: b returns three records and still
// stays 2 of 3, with one START and one closing call. The returned list is flat, with the records
// of a before those of b.
TEST(ExecuteSpecs, NumbersSpecsAndFlattensBatchesInOrder) {
  Recorder rec;
  std::vector<checks::CheckSpec> specs = {
      spec("a", returning({result("a1", "PASS", "ok")})),
      spec("b", returning({result("b1", "PASS", "x"), result("b2", "WARN", "y"), result("b3", "PASS", "z")})),
      spec("c", returning({})),
  };
  auto out = execute_specs(context(), "quick", specs, rec.callback());
  std::vector<std::string> names;
  for (const auto& r : out) names.push_back(r.name);
  // Spec c returns no records, so it adds no name here, yet it still has its START and closing
  // calls below.
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "b1", "b2", "b3"}));
  EXPECT_EQ(rec.calls, (std::vector<Call>{{"gpu-07", "quick", 1, 3, "a", "START", ""},
                                          {"gpu-07", "quick", 1, 3, "a", "PASS", "ok"},
                                          {"gpu-07", "quick", 2, 3, "b", "START", ""},
                                          {"gpu-07", "quick", 2, 3, "b", "WARN", "y (3 sub-checks)"},
                                          {"gpu-07", "quick", 3, 3, "c", "START", ""},
                                          {"gpu-07", "quick", 3, 3, "c", "PASS", ""}}));

  // Without a listener the output is the same; an empty list makes no call at all.
  auto quiet = execute_specs(context(), "quick", specs);
  // The run without a listener is compared by size; its specs are the same objects, which shows
  // that a runner can be called again.
  ASSERT_EQ(quiet.size(), out.size());
  Recorder none;
  EXPECT_TRUE(execute_specs(context(), "quick", {}, none.callback()).empty());
  EXPECT_TRUE(none.calls.empty());
}

// A runner that throws an ordinary exception costs its own check and nothing more: one SKIP record
// takes its place in the output and the next spec still runs.
TEST(ExecuteSpecs, RunnerErrorOnNodeDataBecomesThatChecksSkipAndTheRunGoesOn) {
  Recorder rec;
  bool third_ran = false;
  std::vector<checks::CheckSpec> specs = {
      spec("a", returning({result("a", "PASS", "ok")})),
      spec("ecc_health",
           [](const checks::CheckContext&) -> checks::CheckOutcome {
             throw std::invalid_argument("payload row is not an object");
           }),
      spec("c",
           [&](const checks::CheckContext&) {
             third_ran = true;
             return checks::CheckOutcome{result("c", "FAIL", "bad")};
           }),
  };
  auto out = execute_specs(context(), "full", specs, rec.callback());
  // Three specs give three records: the SKIP made for the throwing runner sits at index 1, between
  // its neighbours' own records.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].name, "ecc_health");
  EXPECT_EQ(out[1].stage, "gpu");
  EXPECT_EQ(out[1].status, "SKIP");
  EXPECT_EQ(out[1].summary, "ecc_health could not evaluate the node's answer");
  // The exception's text goes into value, while the summary is a fixed sentence built from the
  // check's name.
  EXPECT_EQ(out[1].value, "payload row is not an object");
  EXPECT_TRUE(third_ran);
  ASSERT_EQ(rec.calls.size(), 6u);
  // Index 3 is the closing call of the second spec, as each spec makes two calls: 0 and 1 for a, 2
  // and 3 for ecc_health, 4 and 5 for c. The made-up SKIP is reported to the listener like a
  // normal result.
  EXPECT_EQ(rec.calls[3],
            (Call{"gpu-07", "full", 2, 3, "ecc_health", "SKIP", "ecc_health could not evaluate the node's answer"}));
}

// The counterpart of the test above: a missing configuration key is not a fault in the node's
// answer, so it must not be turned into a SKIP. It leaves execute_specs as the exception itself,
// and later specs are not run.
TEST(ExecuteSpecs, ConfigurationErrorsAndListenerErrorsEndTheRun) {
  Recorder rec;
  bool third_ran = false;
  std::vector<checks::CheckSpec> specs = {
      spec("a", returning({result("a", "PASS")})),
      spec("b",
           [](const checks::CheckContext&) -> checks::CheckOutcome {
             // Thrown from inside a runner, the same place as the invalid_argument above, so the
             // different outcome comes from the exception's type alone.
             throw environment::missing_key_error("test.quick.idle_temp_warn");
           }),
      spec("c",
           [&](const checks::CheckContext&) {
             third_ran = true;
             return checks::CheckOutcome{};
           }),
  };
  EXPECT_THROW(execute_specs(context(), "full", specs, rec.callback()), environment::ConfigError);
  EXPECT_FALSE(third_ran);
  ASSERT_EQ(rec.calls.size(), 3u);  // START 1, closing 1, START 2: no closing call for b
  EXPECT_EQ(std::get<4>(rec.calls[2]), "b");
  EXPECT_EQ(std::get<5>(rec.calls[2]), "START");

  // The generic lambda takes whatever arguments the callback type passes. The runner of specs[0]
  // returns normally, so the runtime_error can come only from the listener, and it must not be
  // taken for a runner's error and become a SKIP.
  ProgressCallback throwing = [](auto&&...) { throw std::runtime_error("listener broke"); };
  EXPECT_THROW(execute_specs(context(), "full", {specs[0]}, throwing), std::runtime_error);
}

// ---- Node test run ----------------------------------------------------------------------

struct NodeRun : testing::Test {
  // A registry owned by the fixture, filled in SetUp and handed to each run, so the checks that
  // run are the two below. GoogleTest builds a new fixture for each test, hence the names are
  // registered once per registry.
  checks::CheckRegistry registry;
  // Counts runner calls of both checks together. Tests that loop over cases reset it themselves
  // before each run.
  int runs = 0;
  // A copy of the context from the latest check that ran. After a run in which no check ran it
  // still holds the earlier one, so read it only when a check is known to have run.
  checks::CheckContext seen;

  // Registers one check for each run level. Since a run takes the checks of a single level, the
  // name and status of the one record show which level was chosen.
  void SetUp() override {
    checks::check(registry, "quick_probe", {.stage = "gpu", .runlevels = {"quick"}, .priority = 1},
                  [this](const checks::CheckContext& ctx) {
                    ++runs;
                    seen = ctx;
                    return checks::CheckOutcome{result("quick_probe", "PASS", "quick ok")};
                  });
    // Returns WARN where the quick check returns PASS, so the node's overall status differs
    // between the levels too.
    checks::check(registry, "full_probe", {.stage = "host", .runlevels = {"full"}, .priority = 2},
                  [this](const checks::CheckContext& ctx) {
                    ++runs;
                    seen = ctx;
                    return checks::CheckOutcome{result("full_probe", "WARN", "full warn")};
                  });
  }

  // The default inventory: no GPU rows and no skip. It keeps the graphics cards of the machine
  // running the tests out of the results.
  static NodeInventory no_gpus(const std::string&, const environment::ConfigView&) { return {}; }

  // Runs run_node_test with the fixture's registry. Without a Recorder an empty callback is
  // passed, which stands for no listener; with one, the Recorder must outlive the call.
  NodeTestResult run(const std::string& mode, const std::string& node, const Json& config, Recorder* rec = nullptr,
                     InventoryFunction inventory = no_gpus) {
    return run_node_test(mode, node, config, "/ckpt",
                         {.progress_callback = rec ? rec->callback() : ProgressCallback{},
                          .registry = registry,
                          .inventory = std::move(inventory)});
  }
};

// Decides whether a node may be tested at all. This host is tested whatever the remote mode says,
// another host only when the mode is ssh or slurm. The " SSH " row shows that blanks and letter
// case in the mode do not matter.
TEST_F(NodeRun, AccessDecision) {
  struct Case {
    std::string node;
    Json remote;  // null: no remote section
    bool tested;
  };
  const std::vector<Case> cases = {
      {"gpu-far-17", nullptr, false},
      {"gpu-far-17", {{"mode", "local"}}, false},
      {"gpu-far-17", {{"mode", "kubernetes"}}, false},
      {"gpu-far-17", {{"mode", " SSH "}}, true},
      {"gpu-far-17", {{"mode", "slurm"}}, true},
      {"localhost", {{"mode", "local"}}, true},
      {"localhost", {{"mode", "kubernetes"}}, true},
      {"127.0.0.1", nullptr, true},
  };
  // The remote node answers the reachability probe through these.
  testing_support::FakeTools tools;
  // Both fakes log their calls, and the tested remote rows expect PASS, so their answers count as
  // a reachable node.
  tools.add_recorder("ssh");
  tools.add_recorder("srun");
  auto env = tools.activate();
  for (const auto& c : cases) {
    // The cluster section stays in each configuration because a node that is tested needs it; the
    // remote section is added only where the row has one.
    Json config = {{"cluster", Json::object()}};
    if (!c.remote.is_null()) config["remote"] = c.remote;
    Recorder rec;
    // The fixture lives across the whole loop, so the count would otherwise carry over from the
    // row before.
    runs = 0;
    auto r = run("quick", c.node, config, &rec);
    SCOPED_TRACE(c.node + " " + c.remote.dump());
    EXPECT_EQ(r.status, c.tested ? "PASS" : "SKIP");  // nothing measured is no pass
    if (c.tested) {
      EXPECT_EQ(runs, 1);
      ASSERT_EQ(r.checks.size(), 1u);
      EXPECT_EQ(r.checks[0].name, "quick_probe");
      EXPECT_EQ(rec.calls.size(), 2u);
    } else {
      EXPECT_EQ(runs, 0);
      // A node turned away at access makes no progress call: its node_access record is not one of
      // the numbered checks.
      EXPECT_TRUE(rec.calls.empty());
      ASSERT_EQ(r.checks.size(), 1u);
      const auto& skip = r.checks[0];
      EXPECT_EQ(skip.name, "node_access");
      EXPECT_EQ(skip.stage, "system");
      EXPECT_EQ(skip.status, "SKIP");
      EXPECT_EQ(skip.summary, kRemoteDisabledSummary);
      EXPECT_EQ(skip.value, c.node);
      // With no percentile in the records both figures fall back to 50, the middle, rather than to
      // 0, which would read as the worst score.
      EXPECT_EQ(r.metrics["min_percentile"], 50.0);
      EXPECT_EQ(r.metrics["avg_percentile"], 50.0);
      EXPECT_EQ(r.metrics["checks"], Json::array({to_json(skip)}));
      EXPECT_TRUE(node_unreachable(r));
    }
  }
  // One row uses ssh and one uses slurm, and the log covers the whole loop, so a count above 1
  // would mean a second contact or a call made for a refused or local node.
  EXPECT_EQ(tools.calls("ssh").size(), 1u);  // the reachability probe; the check itself is a fake
  EXPECT_EQ(tools.calls("srun").size(), 1u);
}

// A node that does not answer, or whose name or login user is refused, gets one node_access
// SKIP with the reason, and no check is tried.
TEST_F(NodeRun, UnreachableOrRefusedNodeStopsAtTheDoor) {
  testing_support::FakeTools tools;
  // 255 is the code ssh uses for its own failures, as opposed to the exit code of the remote
  // command. The stderr text is what the SKIP must carry as its reason.
  tools.add("ssh", "echo 'ssh: connect to host gpu-far-17 port 22: Connection refused' >&2; exit 255");
  auto env = tools.activate();
  struct Case {
    std::string node, user, reason;
  };
  // The fake ssh gives the same connection message whenever it is asked. The two rows with a
  // leading dash expect a different reason, so their refusal must come from checking the name or
  // user and not from an answer of ssh.
  const std::vector<Case> cases = {
      {"gpu-far-17", "ops", "ssh: connect to host gpu-far-17 port 22: Connection refused"},
      {"-oProxyCommand=x", "ops",
       "Refusing node id '-oProxyCommand=x': it begins with '-', which ssh and srun would read as an option"},
      {"gpu-far-17", "-x",
       "Refusing ssh user (remote.ssh_user) '-x': it begins with '-', which ssh and srun would read as an option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node + " " + c.user);
    runs = 0;
    const Json config = {{"cluster", Json::object()}, {"remote", {{"mode", "ssh"}, {"ssh_user", c.user}}}};
    auto r = run("quick", c.node, config);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(r.status, "SKIP");
    ASSERT_EQ(r.checks.size(), 1u);
    EXPECT_EQ(r.checks[0].name, "node_access");
    // The three rows share one summary; what tells them apart for the reader is the value checked
    // next.
    EXPECT_EQ(r.checks[0].summary, kUnreachableSummary);
    EXPECT_EQ(r.checks[0].value, c.reason);
    EXPECT_TRUE(node_unreachable(r));
  }
}

// Reachability is asked before anything else: a node that does not answer costs the one probe
// (its GPU inventory is never asked and the identity comes from the configuration), while a
// node that answers is asked for its inventory once, after the probe.
TEST_F(NodeRun, ReachabilityIsProbedBeforeTheInventory) {
  testing_support::FakeTools tools;
  tools.add_recorder("ssh",
                     {.err = "ssh: connect to host gpu-far-17 port 22: Connection timed out\n", .exit_code = 255});
  auto env = tools.activate();
  // The configured type differs from the name the inventory returns below, so gpu_type shows which
  // of the two was used.
  const Json config = {{"cluster", {{"gpu_type", "H100"}}}, {"remote", {{"mode", "ssh"}}}};
  int asked = 0;
  std::size_t probes_before_inventory = 0;
  // Notes how many ssh calls had been logged at the moment the inventory was asked, which turns
  // the order of the two steps into a number that can be checked.
  InventoryFunction counted = [&](const std::string&, const environment::ConfigView&) {
    ++asked;
    probes_before_inventory = tools.calls("ssh").size();
    return NodeInventory{{Json{{"name", "NVIDIA A100-SXM4-80GB"}}}, std::nullopt};
  };
  auto down = run("quick", "gpu-far-17", config, nullptr, counted);
  EXPECT_EQ(asked, 0);
  // One failed probe is the whole cost: no retry and no second command to a node that may take a
  // full time-out to refuse.
  EXPECT_EQ(tools.calls("ssh").size(), 1u);
  ASSERT_EQ(down.checks.size(), 1u);
  EXPECT_EQ(down.checks[0].summary, kUnreachableSummary);
  EXPECT_EQ(down.checks[0].value, "ssh: connect to host gpu-far-17 port 22: Connection timed out");
  EXPECT_EQ(down.gpu_type, "H100");

  // Replaces the failing fake under the same name. The log of earlier calls is kept, so the count
  // goes on from 1.
  tools.add_recorder("ssh");  // the node answers now
  auto up = run("quick", "gpu-far-17", config, nullptr, counted);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(probes_before_inventory, 2u);  // the failed probe above and this run's probe
  EXPECT_EQ(up.gpu_type, "NVIDIA A100-SXM4-80GB");
  // The counter was not reset between the two runs, so 1 also says that the unreachable run
  // executed no check.
  EXPECT_EQ(runs, 1);
}

// Only the exact word "quick" selects the quick level; other words, "QUICK" among them, run the
// full one. The result still reports the mode as the caller wrote it: "burnin" runs full_probe and
// comes back as "burnin".
TEST_F(NodeRun, RunLevelFollowsModeButResultKeepsIt) {
  struct Case {
    std::string mode;
    std::string runlevel;
    std::string check;
    std::string status;
  };
  const std::vector<Case> cases = {{"quick", "quick", "quick_probe", "PASS"},
                                   {"QUICK", "full", "full_probe", "WARN"},
                                   {"burnin", "full", "full_probe", "WARN"},
                                   {"", "full", "full_probe", "WARN"},
                                   {"full", "full", "full_probe", "WARN"}};
  for (const auto& c : cases) {
    Recorder rec;
    auto r = run(c.mode, "localhost", {{"cluster", Json::object()}}, &rec);
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.checks.size(), 1u);
    EXPECT_EQ(r.checks[0].name, c.check);
    ASSERT_EQ(rec.calls.size(), 2u);
    // The listener is told the run level, not the caller's word, so for "QUICK" the calls say
    // "full" while r.mode above says "QUICK".
    for (const auto& call : rec.calls) EXPECT_EQ(std::get<1>(call), c.runlevel) << c.mode;
    EXPECT_EQ(r.metrics["checks"].size(), 1u);
    // Equal times are allowed, as the fake checks may finish within one tick of the clock.
    EXPECT_LE(r.started_at, r.finished_at);
  }
}

// The GPU name is the first usable one of three: the name in the inventory row, the configured
// type with blanks trimmed, then "generic". An inventory that throws counts as one without GPUs
// and does not end the run.
TEST_F(NodeRun, IdentityPrefersInventoryNameAndSwallowsInventoryErrors) {
  // Wraps one row as a whole inventory. The row is captured by value because the returned lambda
  // outlives the parameter.
  auto named = [](Json row) {
    return [row](const std::string&, const environment::ConfigView&) { return NodeInventory{{row}, std::nullopt}; };
  };
  InventoryFunction throwing = [](const std::string&, const environment::ConfigView&) -> NodeInventory {
    throw std::runtime_error("nvidia-smi exploded");
  };
  struct Case {
    std::string label;
    Json gpu_type;  // null: not configured
    InventoryFunction inventory;
    std::string raw;
    bool gpus_seen;  // the view's line names the profile's figures only then
  };
  // The rows keep two questions apart: which name is used and whether a GPU was seen. A row
  // without a name, or one that is no map at all, gives no name but still counts as a GPU, so the
  // configured H100 is used and its figures are shown.
  const std::vector<Case> cases = {
      {"inventory wins", "H100", named({{"name", "NVIDIA A100-SXM4-80GB"}}), "NVIDIA A100-SXM4-80GB", true},
      {"empty inventory name", " H100 ", named({{"name", ""}}), "H100", true},
      {"row without a name", "H100", named({{"index", 0}}), "H100", true},
      {"row not a map", "H100", named(Json::array({1, 2})), "H100", true},
      {"inventory throws", "H100", throwing, "H100", false},
      {"no GPUs", "H100", NodeRun::no_gpus, "H100", false},
      {"neither", nullptr, NodeRun::no_gpus, "generic", false},
      {"false-like configured", 0, NodeRun::no_gpus, "generic", false},
  };
  for (const auto& c : cases) {
    Json config = {{"cluster", Json::object()}};
    // A null means that the key is left out, not that a null is stored under it.
    if (!c.gpu_type.is_null()) config["cluster"]["gpu_type"] = c.gpu_type;
    auto r = run("quick", "localhost", config, nullptr, c.inventory);
    // The expected profile comes from the same detection function, so the test pins which name is
    // passed in and not the profile table. "generic" is a label for the result; detection gets no
    // name in that case.
    const auto expected = profiles::detect_gpu_profile(c.raw == "generic" ? "" : c.raw, config);
    EXPECT_EQ(r.gpu_type, c.raw) << c.label;
    EXPECT_EQ(r.gpu_profile, expected.name()) << c.label;
    EXPECT_EQ(r.metrics["gpu_profile"], expected.name()) << c.label;
    EXPECT_EQ(r.metrics["gpu_profile_summary"], profiles::describe_gpu_profile(expected, c.raw)) << c.label;
    // The metrics above describe the profile in each case, but this line is for a reader and must
    // not list figures for a GPU nobody saw.
    EXPECT_EQ(r.gpu_profile_summary,
              c.gpus_seen ? profiles::describe_gpu_profile(expected, c.raw) : std::string(kNoGpuSummary))
        << c.label;
    EXPECT_EQ(seen.raw_gpu_name, c.raw) << c.label;
  }
  // Guards the test itself: if both names led to one profile, the comparisons above could not tell
  // the inventory's name from the configured one.
  EXPECT_NE(profiles::detect_gpu_profile("NVIDIA A100-SXM4-80GB").name(), profiles::detect_gpu_profile("H100").name());
}

TEST_F(NodeRun, ContextNeedsClusterAndAnIntegerGpuCount) {
  // A local node goes on to build the context, and that is where the missing cluster section
  // becomes an error.
  EXPECT_THROW(run("quick", "localhost", Json::object()), environment::ConfigError);
  // An unreachable node still gets its SKIP without a cluster section.
  EXPECT_EQ(run("quick", "gpu-far-17", Json::object()).checks.at(0).name, "node_access");
  // A remote section that is not a map is an error even for a distant node, because the access
  // decision has to read its mode first.
  EXPECT_THROW(run("quick", "gpu-far-17", {{"remote", "ssh"}}), environment::ConfigError);

  // Numbers are cut towards zero (1.9 gives 1, -0.5 gives 0) and true counts as 1. Text must be a
  // whole number, so "1" is taken but "8.0" is refused.
  struct Case {
    Json count;
    std::optional<int64_t> expected;  // nullopt: a configuration error
  };
  // Counts up to 1 keep the NVLink probe (a login shell on the node) out of this test.
  for (const Case& c : std::vector<Case>{{"1", 1},
                                         {1.9, 1},
                                         {-0.5, 0},
                                         {true, 1},
                                         {"8.0", std::nullopt},
                                         {"eight", std::nullopt},
                                         {nullptr, std::nullopt},
                                         {Json::array(), std::nullopt}}) {
    // The key is present in each row, so null here is a stored null and is refused; the tests
    // above leave the key out and run.
    Json config = {{"cluster", {{"expected_gpu_count", c.count}}}};
    if (c.expected) {
      run("quick", "localhost", config);
      // seen was filled by quick_probe during this very run, so it shows the count as the checks
      // get it, after conversion.
      EXPECT_EQ(seen.expected_count, *c.expected) << c.count.dump();
      EXPECT_EQ(seen.checkpoint_dir, "/ckpt");
      EXPECT_EQ(seen.node_id, "localhost");
    } else {
      EXPECT_THROW(run("quick", "localhost", config), environment::ConfigError) << c.count.dump();
    }
  }
}

TEST(NodeAggregation, StatusAndMetrics) {
  struct Case {
    std::vector<std::string> statuses;
    std::string status;
  };
  // FAIL outranks WARN, which outranks PASS. SKIP is the answer only if there are no records or
  // each one is a SKIP. The words are compared exactly: "fail" in lower case is not a failure and
  // falls under PASS.
  for (const auto& c : std::vector<Case>{{{}, "SKIP"},
                                         {{"SKIP", "SKIP"}, "SKIP"},
                                         {{"SKIP", "PASS"}, "PASS"},
                                         {{"WARN", "FAIL", "WARN"}, "FAIL"},
                                         {{"PASS", "WARN"}, "WARN"},
                                         {{"fail"}, "PASS"}}) {
    std::vector<CheckResult> checks;
    for (const auto& s : c.statuses) checks.push_back(result("x", s));
    EXPECT_EQ(status_from_checks(checks), c.status);
  }

  struct PCase {
    std::vector<std::optional<double>> percentiles;
    double min, avg;
  };
  // Records without a percentile are left out of both the sum and the count: 10, 20 and 40 average
  // 70 / 3, not 70 / 4. If none has one, both figures are 50.
  for (const auto& c : std::vector<PCase>{{{0.0, 100.0}, 0.0, 50.0},
                                          {{10.0, std::nullopt, 20.0, 40.0}, 10.0, 70.0 / 3.0},
                                          {{std::nullopt}, 50.0, 50.0},
                                          {{}, 50.0, 50.0}}) {
    std::vector<CheckResult> checks;
    for (auto p : c.percentiles) {
      checks.push_back(result("x", "PASS"));
      checks.back().percentile = p;
    }
    Json m = metrics_from_checks(checks);
    EXPECT_EQ(m["min_percentile"].get<double>(), c.min);
    EXPECT_EQ(m["avg_percentile"].get<double>(), c.avg);
    // The list of checks keeps the records that the figures above leave out.
    EXPECT_EQ(m["checks"].size(), checks.size());
    std::vector<std::string> keys;
    for (auto& [k, v] : m.items()) keys.push_back(k);
    // The keys must come in this order, which is not alphabetical, so the JSON type and the code
    // filling it both have to keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"min_percentile", "avg_percentile", "checks"}));
  }
}

}  // namespace
}  // namespace corvane::qualification::node_run_test
