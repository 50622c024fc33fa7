// Carrying out recovery plans: the checkpoint marker, the action log, simulated and live runs
// with fake drain and restart tools, the failed-live rule and the two registry records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/process_identity.hpp"
#include "recovery/recovery.hpp"
#include "registry/registry.hpp"
#include "support/fake_tools.hpp"
#include "support/tempdir.hpp"

namespace execute_test {

namespace {

namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::common::parse_json;
using corvane::recovery::build_recovery_plan;
using corvane::recovery::execute_recovery;
using corvane::recovery::ExecuteOptions;
using corvane::recovery::RecoveryPlan;
using corvane::recovery::RecoveryResult;
using corvane::registry::TrustRegistry;
using corvane::testing_support::FakeTools;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::TempDir;
using testing::ElementsAre;
using testing::IsEmpty;

// Monotonic readings handed out in turn (the last one repeats).
ExecuteOptions clocks(std::vector<double> monotonic, double wall = 1766000000.25) {
  // Both the list and the position live behind shared pointers, so copies of the returned options
  // advance one common sequence. The deferred-restart test relies on this: it passes the same
  // options to two calls, and the second goes on where the first stopped.
  auto readings = std::make_shared<std::vector<double>>(std::move(monotonic));
  auto next = std::make_shared<size_t>(0);
  return {.monotonic_seconds =
              [readings, next] {
                // The index is clamped to the last element: with {100.0, 100.004} a third call
                // still gets 100.004. The list needs at least one reading, since size() - 1 wraps
                // around for an empty one.
                const double v = (*readings)[std::min(*next, readings->size() - 1)];
                ++*next;
                return v;
              },
          .wall_seconds = [wall] { return wall; }};
}

class RecoveryExecution : public testing::Test {
 protected:
  // cluster is raw JSON text spliced in unquoted, so it must be a complete value such as
  // {"scheduler": "slurm"}. The standby pool holds gpu-12, which is why plans built from this
  // config name it as the replacement.
  Json config(const std::string& cluster, bool live) const {
    return parse_json(R"({"cluster": )" + cluster +
                      R"(, "recovery": {"mode": "auto", "post_recovery_verify_steps": 2, )" +
                      R"("standby_pool": ["gpu-12"], "live_execute": )" + (live ? "true" : "false") + "}}");
  }
  // The checkpoint directory is only named here, not created; the marker shows up under it once
  // the plan is executed. A test that needs another directory calls build_recovery_plan itself.
  RecoveryPlan plan(const Json& cfg, const std::string& node = "gpu-07", const std::string& job = "job-42",
                    const std::string& command = "./train.sh") const {
    // The local drain's program is the recording corvane (the real one: recover_command_test).
    return build_recovery_plan(cfg, job, node, command, dir_.path() / "ckpt",
                               {.program = (tools_.bin() / "corvane").string()});
  }
  // Asks the registry for a connection at each call, so a query made after an execution reads the
  // tables as they stand at that moment.
  std::vector<corvane::registry::Row> rows(const std::string& sql) const {
    return trust_.connect().execute(sql).fetchall();
  }

  // dir_ has to stay declared before trust_: members are initialized in declaration order and the
  // database path is taken from dir_. Destruction runs the other way, so the registry goes before
  // its directory.
  TempDir dir_;
  TrustRegistry trust_{dir_.path() / "trust.db"};
  FakeTools tools_;
};

// The config permits live execution here, but the simulate argument is true and wins. The ü in the
// node name shows the three ways a name is written: escaped in the marker's JSON, as it is in the
// summary, and shell-quoted in the prepared commands.
TEST_F(RecoveryExecution, SimulatedRecoveryWritesTheMarkerLogsAndRecords) {
  const Json cfg = config(R"({"scheduler": "slurm"})", true);
  RecoveryPlan p = plan(cfg, "gpu-ü7");
  const RecoveryResult result = execute_recovery(p, cfg, trust_, true, clocks({100.0, 100.004}));

  const fs::path marker = dir_.path() / "ckpt" / "job-42-latest.json";
  // The marker is compared byte for byte: key order, two-space indent, ASCII-only escapes and no
  // newline after the closing brace. generated_at comes from the wall clock, not from the
  // monotonic one that measures downtime.
  EXPECT_EQ(corvane::testing_support::read_file(marker),
            "{\n  \"job_id\": \"job-42\",\n  \"node_id\": \"gpu-\\u00fc7\",\n  \"replacement_node\": \"gpu-12\",\n"
            "  \"generated_at\": 1766000000.25\n}");
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.summary, "Simulated: recovered job-42 by isolating gpu-ü7 (nothing drained or restarted)");
  // Downtime is the elapsed monotonic time plus 3.2, rounded: 100.004 - 100.0 + 3.2 = 3.204,
  // reported as 3.2.
  EXPECT_EQ(result.downtime_seconds, 3.2);
  // The whole log is matched in order, from the line added while the plan was built to the closing
  // one. Quotes appear just where the shell needs them: 'gpu-ü7' has them, ./train.sh does not.
  EXPECT_THAT(
      p.action_log,
      ElementsAre(
          "topology-aware replacement candidate: gpu-12 scope=isolated_node score=0 (no shared topology metadata)",
          "checkpoint attached at " + marker.string(),
          "drain command prepared: scontrol update NodeName='gpu-ü7' State=drain Reason=\"corvane fault quarantine\"",
          "replacement selected: gpu-12", "restart command prepared: sbatch --exclude='gpu-ü7' --wrap=./train.sh",
          "recovery executed in simulated mode"));
  // The plan is passed by reference and its log grows during the run; the result must carry the
  // plan in that final state, not as it was before.
  EXPECT_EQ(result.plan, p);

  const auto recovery = rows(
      "SELECT job_id, node_id, mode, status, summary, plan_json, details_json, replacement_node, "
      "downtime_seconds FROM recovery_events");
  // A fatal assertion, because the lines below index recovery[0], which would be undefined on an
  // empty result.
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(recovery[0].text("status"), "completed");
  EXPECT_EQ(recovery[0].text("mode"), "auto");
  EXPECT_EQ(recovery[0].text("replacement_node"), "gpu-12");
  EXPECT_EQ(recovery[0].real("downtime_seconds"), 3.2);
  const Json plan_map = parse_json(*recovery[0].text("plan_json"));
  // Collected in iteration order, so this checks the order of the stored keys as well as their
  // names. The action log is not among them; it is kept in details_json.
  std::vector<std::string> keys;
  for (const auto& [k, v] : plan_map.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("checkpoint_path", "drain_command", "restart_command", "replacement_node",
                                "verification_steps"));
  EXPECT_EQ(plan_map.at("verification_steps"), 2);
  const Json details = parse_json(*recovery[0].text("details_json"));
  EXPECT_EQ(corvane::common::dumps(details.at("simulate")), "true");
  EXPECT_EQ(details.at("action_log"), Json(p.action_log));
  EXPECT_EQ(details.begin().key(), "simulate");

  const auto events = rows("SELECT node_id, job_id, event_type, severity, summary, details_json FROM events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text("event_type"), "recovery_complete");
  EXPECT_EQ(events[0].text("severity"), "INFO");
  EXPECT_EQ(events[0].text("job_id"), "job-42");
  // Compared as text, which also fixes the key order, the spacing and the rounded downtime of the
  // stored event.
  EXPECT_EQ(*events[0].text("details_json"), R"({"replacement_node": "gpu-12", "downtime_seconds": 3.2})");

  // Again: the marker is replaced, the log grows by a second series, a second pair is recorded.
  const RecoveryResult again = execute_recovery(p, cfg, trust_, true, clocks({0.0, 10.004}, 5.0));
  // 10.004 - 0.0 + 3.2 = 13.204, rounded to 13.2.
  EXPECT_EQ(again.downtime_seconds, 13.2);
  // A whole number of seconds keeps its decimal point (5.0), so the field still reads as a float.
  // The closing brace in the pattern shows that generated_at remains the last key.
  EXPECT_THAT(corvane::testing_support::read_file(marker), testing::HasSubstr("\"generated_at\": 5.0\n}"));
  // The same plan object is executed twice and its log is appended to, not reset, so each run
  // contributes one checkpoint line.
  EXPECT_EQ(std::count_if(p.action_log.begin(), p.action_log.end(),
                          [](const std::string& l) { return l.starts_with("checkpoint attached at "); }),
            2);
  EXPECT_EQ(rows("SELECT id FROM recovery_events").size(), 2u);
  for (const auto& entry : fs::directory_iterator(dir_.path() / "ckpt")) {
    EXPECT_EQ(entry.path().filename(), "job-42-latest.json");  // no temporary file left behind
  }
}

TEST_F(RecoveryExecution, RunsNothingUnlessLiveExecutionIsConfiguredAndAsked) {
  // The recorders are put on the search path so that a command started by mistake would leave a
  // recorded call for the checks at the end.
  tools_.add_recorder("scontrol");
  tools_.add_recorder("sbatch");
  ScopedEnv env = tools_.activate();
  // Two ways to end up simulated: the config allows live runs but the caller asks for a
  // simulation, or the caller asks for a live run and the config does not allow it. Live execution
  // takes both consents.
  for (const auto& [live, simulate] : std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}) {
    const Json cfg = config(R"({"scheduler": "slurm", "provider": "generic"})", live);
    RecoveryPlan p = plan(cfg);
    // Cleared after planning, because the config's pool would otherwise supply gpu-12 and the
    // branch without a standby node would not be reached.
    p.replacement_node = "";
    execute_recovery(p, cfg, trust_, simulate);
    EXPECT_EQ(p.action_log.back(), "recovery executed in simulated mode");
    // The log ends with the replacement line, the prepared restart command and the closing line,
    // so the replacement is third from the end.
    EXPECT_EQ(p.action_log.at(p.action_log.size() - 3),
              "no standby node available; shrink or manual decision required");
    const Json details =
        parse_json(*rows("SELECT details_json FROM recovery_events ORDER BY id DESC").at(0).text("details_json"));
    // The record keeps what the caller asked for, not what took effect: in the {false, false} case
    // it says simulate = false although the run was simulated.
    EXPECT_EQ(details.at("simulate"), simulate);
  }
  EXPECT_THAT(tools_.calls("scontrol"), IsEmpty());
  EXPECT_THAT(tools_.calls("sbatch"), IsEmpty());
}

// Three live recoveries share one registry and one set of fakes, each with its own config. Names
// with spaces and quotes must arrive as single arguments, neither split nor carrying extra shell
// quoting.
TEST_F(RecoveryExecution, LiveCommandsReachTheToolsWithTheirValuesIntact) {
  // Output of nothing but white space must not produce a log line: below, "drain exit=0" is
  // followed directly by the restart entry.
  tools_.add_recorder("ssh", {.out = "  \n"});
  // One recorder answers both the taint and the rollout, so its output turns up twice in the log.
  // The two warnings stay together in one stderr entry instead of becoming two.
  tools_.add_recorder("kubectl", {.out = "tainted\n", .err = "warning: one\nwarning: two\n"});
  tools_.add_recorder("corvane", {.out = "drained\n"});
  ScopedEnv env = tools_.activate();

  // live_execute is the string "yes" here, which counts as consent just as the boolean true does.
  // With no standby_pool there is no replacement node, and with no SkyPilot cluster name the
  // restart does not go through the scheduler.
  const Json sky =
      parse_json(R"({"cluster": {"scheduler": "none", "provider": "skypilot"}, "remote": {"ssh_user": "op s"},
      "recovery": {"mode": "auto", "post_recovery_verify_steps": 1, "live_execute": "yes"}})");
  RecoveryPlan p = plan(sky, "node 7", "job-42", "echo restarted; echo oops >&2");
  // Run from a login host: the training command, with no standby node to take it, restarts here.
  const ExecuteOptions login{.this_host = "login-1"};
  RecoveryResult r = execute_recovery(p, sky, trust_, false, login);
  ASSERT_EQ(tools_.calls("ssh").size(), 1u);
  EXPECT_THAT(tools_.calls("ssh")[0].args, ElementsAre("op s@node 7", "echo corvane-drain > /tmp/corvane-drained"));
  // Only the tail is compared; the entries before it come from planning and preparation. The
  // semicolon and the redirection take effect, which shows that the training command is run by a
  // shell and its two output streams are kept apart.
  EXPECT_THAT(std::vector<std::string>(p.action_log.end() - 5, p.action_log.end()),
              ElementsAre("drain exit=0", "restart runs on this host (login-1): echo restarted; echo oops >&2",
                          "restart exit=0", "restart stdout: restarted", "restart stderr: oops"));
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.summary, "Recovered job-42: drained node 7, restarted on this host (login-1) (exit 0)");

  const Json k8s = parse_json(R"({"cluster": {"scheduler": "kubernetes"},
      "recovery": {"mode": "auto", "post_recovery_verify_steps": 1, "live_execute": true}})");
  // Assigning a new plan also starts a new action log, so the tail checked below belongs to this
  // recovery alone.
  p = plan(k8s, "node 7", "job 'x'");
  r = execute_recovery(p, k8s, trust_, false, login);
  ASSERT_EQ(tools_.calls("kubectl").size(), 2u);
  EXPECT_THAT(tools_.calls("kubectl")[0].args,
              ElementsAre("taint", "nodes", "node 7", "corvane/fault=true:NoSchedule"));
  EXPECT_THAT(tools_.calls("kubectl")[1].args, ElementsAre("rollout", "restart", "job/job 'x'"));
  EXPECT_THAT(std::vector<std::string>(p.action_log.end() - 7, p.action_log.end()),
              ElementsAre("drain exit=0", "drain stdout: tainted", "drain stderr: warning: one\nwarning: two",
                          "restart runs through Kubernetes: " + p.restart_command, "restart exit=0",
                          "restart stdout: tainted", "restart stderr: warning: one\nwarning: two"));

  const Json generic = parse_json(R"({"cluster": {"scheduler": "none"},
      "recovery": {"mode": "auto", "post_recovery_verify_steps": 1, "live_execute": true}})");
  // The drain succeeds and the command exits with 3: a non-zero restart is enough to make the
  // whole recovery failed, and the summary gives both exit codes.
  p = plan(generic, "node 7", "job-9", "exit 3");
  r = execute_recovery(p, generic, trust_, false, login);
  EXPECT_THAT(tools_.calls("corvane").at(0).args, ElementsAre("local-drain", "node 7"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.summary, "Recovery of job-9 on node 7 failed (drain exit=0, restart exit=3 on this host (login-1))");
  // Newest row first, because the two earlier recoveries in this test have left their own events
  // in the table.
  const auto last_event = rows("SELECT event_type, severity, summary FROM events ORDER BY id DESC").at(0);
  EXPECT_EQ(last_event.text("event_type"), "recovery_failed");
  // The severity is INFO for a failed recovery as for a completed one; the event type is what
  // tells them apart.
  EXPECT_EQ(last_event.text("severity"), "INFO");
  EXPECT_EQ(rows("SELECT status FROM recovery_events ORDER BY id DESC").at(0).text("status"), "failed");
}

// A job recorded as still running is never restarted beside itself: its supervisor is stopped
// when it runs here, and the restart is prepared, not run, when it cannot be stopped from here.
TEST_F(RecoveryExecution, ARestartNeverStartsBesideTheJobStillRecordedAsRunning) {
  tools_.add_recorder("corvane", {.out = "drained\n"});
  ScopedEnv env = tools_.activate();
  const Json generic = parse_json(R"({"cluster": {"scheduler": "none"},
      "recovery": {"mode": "auto", "post_recovery_verify_steps": 1, "live_execute": true}})");
  // The running test process serves as a real identity, from which two supervisors are derived:
  // one on another host and one whose start time no longer matches.
  const corvane::common::ProcessIdentity self = corvane::common::current_process_identity();
  Json elsewhere = corvane::common::identity_to_json(self);
  elsewhere["host"] = "login-9";
  elsewhere["pid"] = 4242;
  // Host and pid still point at this test process, so the start ticks are all that keeps the
  // recovery from taking it for the job's live supervisor. Without that difference the stop step
  // would be aimed at the test itself.
  Json gone = corvane::common::identity_to_json(self);
  gone["start_ticks"] = self.start_ticks + 1;  // this pid, another start: not the supervisor
  // One job state and the outcome it must lead to. A missing metadata value and an empty object
  // are different cases: the first job is not in the registry, the second is running with an
  // unknown supervisor.
  struct Case {
    std::string job;
    std::optional<Json> metadata;  // recorded as running with this metadata; nullopt: not recorded
    std::string status;
    std::string log_line;  // "" when no stop step is logged
    std::string summary;
  };
  // Two jobs may restart, one never recorded and one whose supervisor has ended. The other two end
  // as "prepared": the node is drained, but the command is only named in the summary for someone
  // to run later.
  const std::vector<Case> cases = {
      {"j-none", std::nullopt, "completed", "",
       "Recovered j-none: drained gpu-07, restarted on this host (login-1) (exit 0)"},
      {"j-far", Json{{"supervisor", elsewhere}}, "prepared",
       "job j-far still runs under its supervisor on login-9 (pid 4242), which cannot be stopped from here",
       "Drained gpu-07 from j-far; restart prepared, not run: job j-far still runs under its supervisor on login-9 "
       "(pid 4242), which cannot be stopped from here; run `true` on this host (login-1) once that is resolved"},
      {"j-unknown", Json::object(), "prepared",
       "job j-unknown is recorded as running and its supervisor is not known here",
       "Drained gpu-07 from j-unknown; restart prepared, not run: job j-unknown is recorded as running and its "
       "supervisor is not known here; run `true` on this host (login-1) once that is resolved"},
      {"j-gone", Json{{"supervisor", gone}}, "completed",
       "job j-gone is recorded as running but its supervisor (pid " + std::to_string(self.pid) +
           ") has ended: nothing to stop",
       "Recovered j-gone: drained gpu-07, restarted on this host (login-1) (exit 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    // Each case has its own job id, so the running record made for one does not influence the
    // next.
    if (c.metadata) trust_.start_job(c.job, "./train.sh", *c.metadata);
    RecoveryPlan p = build_recovery_plan(generic, c.job, "gpu-07", "true", dir_.path() / "ckpt",
                                         {.program = (tools_.bin() / "corvane").string()});
    const RecoveryResult r = execute_recovery(p, generic, trust_, false, {.this_host = "login-1"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.summary);
    // For j-none the expected line is "", which no log entry equals, so logged is false and agrees
    // with the empty log_line.
    const bool logged = std::find(p.action_log.begin(), p.action_log.end(), c.log_line) != p.action_log.end();
    EXPECT_EQ(logged, !c.log_line.empty()) << testing::PrintToString(p.action_log);
    // The exit line is written only when the restart command has run, so "prepared" must go
    // without it even though the drain succeeded.
    const bool ran = std::find(p.action_log.begin(), p.action_log.end(), "restart exit=0") != p.action_log.end();
    EXPECT_EQ(ran, c.status == "completed");
  }
}

// A restart never runs on the faulty node: a scheduler's goes through the scheduler, the
// training command itself to the standby node over ssh, or here from another host, else nowhere.
TEST_F(RecoveryExecution, TheRestartIsPlacedAwayFromTheFaultyNode) {
  using Route = corvane::recovery::RestartPlacement::Route;
  // The faulty node is gpu-07 throughout, the default of plan(), so this_host = "gpu-07" means the
  // recovery runs on the faulty node and "login-1" means it runs elsewhere.
  struct Case {
    std::string cluster;
    std::string extra;  // more top-level keys
    bool standby;
    std::string this_host;
    Route route;
    std::string where;
  };
  // The scheduler rows hold even on the faulty node, since the scheduler does the placing. The
  // mode " SSH " is accepted despite its spaces and capitals. A chosen standby node without ssh
  // gives nowhere even from login-1: the restart does not fall back to this host. SkyPilot counts
  // as a scheduler only with a cluster name, as the last row shows.
  const std::vector<Case> cases = {
      {R"({"scheduler": "slurm"})", "", true, "gpu-07", Route::scheduler, "through Slurm, without gpu-07"},
      {R"({"scheduler": "kubernetes"})", "", false, "gpu-07", Route::scheduler, "through Kubernetes"},
      {R"({"scheduler": "none", "provider": "skypilot"})", R"(, "skypilot": {"cluster_name": "c1"})", false, "gpu-07",
       Route::scheduler, "through SkyPilot"},
      {R"({"scheduler": "none"})", R"(, "remote": {"mode": " SSH "})", true, "gpu-07", Route::replacement,
       "on gpu-12 over ssh"},
      // ssh without a standby node has nowhere to go, and never here on the faulty node.
      {R"({"scheduler": "none"})", R"(, "remote": {"mode": "ssh"})", false, "gpu-07", Route::nowhere,
       "on a healthy node other than gpu-07 (no standby node is available)"},
      {R"({"scheduler": "none"})", "", true, "gpu-07", Route::nowhere,
       "on gpu-12, the standby node chosen (set remote.mode: ssh to let corvane run it there)"},
      {R"({"scheduler": "none"})", "", true, "login-1", Route::nowhere,
       "on gpu-12, the standby node chosen (set remote.mode: ssh to let corvane run it there)"},
      {R"({"scheduler": "none"})", "", false, "login-1", Route::here, "on this host (login-1)"},
      {R"({"scheduler": "none", "provider": "skypilot"})", "", false, "gpu-07", Route::nowhere,
       "on a healthy node other than gpu-07 (no standby node is available)"},
  };
  for (const Case& c : cases) {
    // extra goes in after the closing brace of "recovery" and so has to bring its own leading
    // comma, as in , "remote": {"mode": "ssh"}; an empty string leaves the JSON valid.
    const Json cfg = parse_json(R"({"cluster": )" + c.cluster +
                                R"(, "recovery": {"mode": "auto", "post_recovery_verify_steps": 1, "standby_pool": )" +
                                (c.standby ? R"(["gpu-12"])" : "[]") + "}" + c.extra + "}");
    // Only the decision is tested: the placement is computed from plan, config and host name, and
    // no fake tools are needed.
    const auto placed = corvane::recovery::restart_placement(plan(cfg), cfg, c.this_host);
    EXPECT_EQ(placed.route, c.route) << c.cluster << c.extra;
    EXPECT_EQ(placed.where, c.where) << c.cluster << c.extra;
  }
}

// Deferred: the drain runs at once, nothing is recorded, and the restart runs (and the recovery
// is recorded) only through restart_recovery; its downtime leaves out the time in between.
TEST_F(RecoveryExecution, ADeferredRestartRunsOnlyWhenAskedFor) {
  tools_.add_recorder("corvane", {.out = "drained\n"});
  // The training command is itself a recorder, so an early start would show up as a call.
  tools_.add_recorder("restart", {.out = "restarted\n"});
  ScopedEnv env = tools_.activate();
  const Json cfg = parse_json(R"({"cluster": {"scheduler": "none"},
      "recovery": {"mode": "auto", "post_recovery_verify_steps": 1, "live_execute": true}})");
  RecoveryPlan p = plan(cfg, "gpu-07", "job-42", "restart --from-checkpoint");
  // Two readings for the drain (10.0 to 10.5) and two for the restart (100.0 to 101.0). Both calls
  // below must get this same options object, or the restart would begin again at the first
  // reading.
  ExecuteOptions options = clocks({10.0, 10.5, 100.0, 101.0});
  options.defer_restart = true;
  options.this_host = "login-1";
  const RecoveryResult pending = execute_recovery(p, cfg, trust_, false, options);
  EXPECT_EQ(pending.status, "pending");
  EXPECT_EQ(pending.summary, "Drained gpu-07; the restart of job-42 waits until its command has ended");
  // The drain has already happened although the result is only pending; what waits is the restart
  // and, with it, the registry record.
  EXPECT_EQ(tools_.calls("corvane").size(), 1u);
  EXPECT_THAT(tools_.calls("restart"), IsEmpty());
  EXPECT_THAT(rows("SELECT id FROM recovery_events"), IsEmpty());
  EXPECT_EQ(pending.plan.action_log.back(), "restart waits until the job's command has ended");

  // The pending result is what links the two phases: it carries the drained plan and the time
  // measured so far into the restart.
  const RecoveryResult done = corvane::recovery::restart_recovery(pending, cfg, trust_, options);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.summary, "Recovered job-42: drained gpu-07, restarted on this host (login-1) (exit 0)");
  ASSERT_EQ(tools_.calls("restart").size(), 1u);
  EXPECT_THAT(tools_.calls("restart")[0].args, ElementsAre("--from-checkpoint"));
  // 0.5 for the drain, 1.0 for the restart and the fixed 3.2 make 4.7; the 89.5 seconds between
  // the phases are not counted.
  EXPECT_EQ(done.downtime_seconds, 0.5 + 1.0 + 3.2);
  EXPECT_EQ(rows("SELECT status FROM recovery_events").at(0).text("status"), "completed");
  // Only a pending result can be restarted. Passing the finished one throws, so the same recovery
  // cannot start its job a second time.
  EXPECT_THROW(corvane::recovery::restart_recovery(done, cfg, trust_, options), std::logic_error);
}

TEST_F(RecoveryExecution, SlurmDrainsThroughScontrolWithTheJobInTheReason) {
  tools_.add_recorder("scontrol");
  tools_.add_recorder("sbatch", {.out = "Submitted batch job 7\n"});
  {
    // Scoped to this block, so the first half's environment is gone before the second half sets a
    // search path of its own.
    ScopedEnv env = tools_.activate();
    const Json cfg = config(R"({"scheduler": "slurm"})", true);
    RecoveryPlan p = plan(cfg);
    const RecoveryResult r = execute_recovery(p, cfg, trust_, false);
    ASSERT_EQ(tools_.calls("scontrol").size(), 1u);
    // The double quotes belong to the argument's value, and the job id is added only when the
    // command is run.
    EXPECT_THAT(tools_.calls("scontrol")[0].args, ElementsAre("update", "NodeName=gpu-07", "State=drain",
                                                              "Reason=\"corvane fault quarantine (job job-42)\""));
    // The same arguments are tested first (nothing is queued by --test-only), then submitted.
    ASSERT_EQ(tools_.calls("sbatch").size(), 2u);
    EXPECT_THAT(tools_.calls("sbatch")[0].args, ElementsAre("--test-only", "--exclude=gpu-07", "--wrap=./train.sh"));
    EXPECT_THAT(tools_.calls("sbatch")[1].args, ElementsAre("--exclude=gpu-07", "--wrap=./train.sh"));
    EXPECT_EQ(r.status, "completed");
    // The command text kept in the plan stays without the job id, so it differs from the arguments
    // scontrol received above.
    EXPECT_EQ(r.plan.drain_command, "scontrol update NodeName=gpu-07 State=drain Reason=\"corvane fault quarantine\"");
  }
  // Without scontrol on the search path: exit 127 and the reason.
  tools_.add_recorder("sbatch");
  // A search path with the fakes and a few basic programs, but not the host's own Slurm tools.
  const fs::path basics = tools_.root() / "basics";
  fs::create_directories(basics);
  for (const char* program : {"bash", "sh", "cat", "env", "mkdir", "date", "printf"}) {
    // A program that is not in /usr/bin is left out instead of being linked to a missing target.
    if (fs::exists(fs::path("/usr/bin") / program))
      fs::create_symlink(fs::path("/usr/bin") / program, basics / program);
  }
  ScopedEnv env;
  // This replaces the whole path instead of extending it, so an scontrol installed on the host
  // cannot be found. The fakes come first.
  env.set("PATH", tools_.bin().string() + ":" + basics.string());
  // The fake from the first half is still in bin; only its removal makes the lookup fail and
  // produces exit 127.
  fs::remove(tools_.bin() / "scontrol");
  const Json cfg = config(R"({"scheduler": "slurm"})", true);
  RecoveryPlan p = plan(cfg);
  const RecoveryResult r = execute_recovery(p, cfg, trust_, false);
  // Without scontrol the node is not drained: the job is not restarted onto it.
  EXPECT_THAT(
      std::vector<std::string>(p.action_log.end() - 3, p.action_log.end()),
      ElementsAre("drain exit=127", "drain stderr: scontrol not found on PATH", "restart skipped: the drain failed"));
  EXPECT_EQ(r.summary, "Recovery of job-42 on gpu-07 failed (drain exit=127; nothing restarted)");
  // The count still includes the first half, as adding the sbatch recorder again does not clear
  // its earlier calls.
  EXPECT_EQ(tools_.calls("sbatch").size(), 2u);  // the first recovery's test and submission only
}

// Writing the marker is the first step, so its failure leaves as an exception before a node is
// drained or a row is written. The job's checkpoint reference is thus in place before anything is
// disturbed.
TEST_F(RecoveryExecution, AnUnwritableMarkerStopsEverythingBeforeItStarts) {
  tools_.add_recorder("corvane");
  ScopedEnv env = tools_.activate();
  const Json cfg = parse_json(R"({"cluster": {"scheduler": "none"},
      "recovery": {"mode": "auto", "post_recovery_verify_steps": 1, "live_execute": true}})");
  // A regular file in the middle of the path makes creating the directory fail whatever the user's
  // permissions, so the test also holds when run as root.
  dir_.write("blocker", "a file where a directory should be");
  RecoveryPlan p = build_recovery_plan(cfg, "job-42", "gpu-07", "true", dir_.path() / "blocker" / "ckpt");
  // A copy for comparison, since execute_recovery changes the plan it is given; after the
  // exception not even a partial log entry may remain.
  const RecoveryPlan before = p;
  EXPECT_THROW(execute_recovery(p, cfg, trust_, false), std::runtime_error);
  EXPECT_EQ(p, before);
  EXPECT_THAT(tools_.calls("corvane"), IsEmpty());
  EXPECT_THAT(rows("SELECT id FROM recovery_events"), IsEmpty());
  EXPECT_THAT(rows("SELECT id FROM events"), IsEmpty());
}

}  // namespace

}  // namespace execute_test
