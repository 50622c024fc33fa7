/*
 * Checks how a run hands a CRITICAL finding over to recovery and what that leaves behind.
 * maybe_trigger_recovery takes settings and findings from the run state and asks the service for a
 * plan; it then either executes the plan and keeps the result in the state, or records it in the
 * registry as planned. The fakes log these calls, so tests can compare their order and arguments.
 * The remaining tests cover the operator's prompt, the outcome line and the decision whether an
 * ended command may be restarted.
 */
#include "monitoring/recovery_handover.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <optional>
#include <sstream>

#include "environment/config.hpp"
#include "monitoring/run_state.hpp"

namespace recovery_test {

using namespace corvane::monitoring;
using corvane::common::Json;

namespace {

// Logs each call as one line of text, so a test can compare a whole sequence at once. With fail
// set, planning throws a ConfigError, which stands for a configuration that lacks a required key.
class FakeRecovery : public RecoveryService {
 public:
  RecoveryPlanView build_recovery_plan(const Json&, const std::string& job, const std::string& node,
                                       const std::string& command, const std::filesystem::path& dir) override {
    // Logged before the fail check, so an attempt that throws still leaves an entry to count.
    calls.push_back("plan " + job + " " + node + " " + command + " " + dir.string());
    if (fail)
      throw corvane::environment::ConfigError("cluster.scheduler",
                                              "missing required configuration key: cluster.scheduler");
    return RecoveryPlanView{.checkpoint_path = dir.string() + "/marker",
                            .drain_command = "scontrol drain " + node,
                            .restart_command = "sbatch again.sh",
                            .replacement_node = "node9"};
  }
  RecoveryResult execute_recovery(const RecoveryPlanView& plan, const Json&, RunRegistry&, bool simulate) override {
    calls.push_back(std::string("execute simulate=") + (simulate ? "true" : "false"));
    return RecoveryResult{.status = "completed", .summary = "done", .plan = plan};
  }
  std::vector<std::string> calls;
  bool fail = false;
};

// Keeps the recovery events and drops the rest, so planned holds exactly what the hand-over
// recorded.
class PlannedLog : public RunRegistry {
 public:
  void ensure_node(const std::string&, const std::string&) override {}
  void start_job(const std::string&, const std::string&, const Json&) override {}
  void record_event(const corvane::registry::EventRecord&) override {}
  void record_recovery_event(const corvane::registry::RecoveryEventRecord& e) override { planned.push_back(e); }
  void finish_job(const std::string&, const std::string&, const std::vector<std::string>&) override {}
  std::vector<corvane::registry::RecoveryEventRecord> planned;
};

// Wires a run state to the fakes. The state holds the addresses of its sibling members, so a copy
// would still point into the original. It is declared last and therefore destroyed first, while
// the service, registry and stream it refers to are still alive.
struct HandOver {
  FakeRecovery service;
  PlannedLog registry;
  std::ostringstream out;
  MonitoredRunState state;
  explicit HandOver(Json recovery) {
    // The recovery settings as the run reads them before its start.
    state.settings.recovery = RecoverySettings{.enabled = recovery.value("enabled", true),
                                               .mode = recovery.value("mode", ""),
                                               .live_execute = recovery.value("live_execute", false)};
    // This moves recovery away, so it has to come after the value() reads above.
    state.settings.config = Json{{"recovery", std::move(recovery)}};
    state.registry = &registry;
    state.recovery_service = &service;
    state.node_id = "node7";
    state.job_id = "job-0000abcd";
    state.command_text = "python train.py";
    state.checkpoint_dir = "/ck";
    state.finding_target = corvane::display::plain_target(out);
  }
};

}  // namespace

TEST(RecoveryHandOver, OnlyTheFirstExactCritical) {
  HandOver h(Json{{"mode", "auto"}});
  h.state.findings.append({"low_gpu_util", "WARN", "w"});
  h.state.findings.append({"telemetry_ready", "INFO", "i"});
  h.state.findings.append({"xid_critical", "critical", "lower case"});
  maybe_trigger_recovery(h.state);
  EXPECT_TRUE(h.service.calls.empty());
  // Without a match the flag stays false, which is what lets the CRITICAL finding appended next
  // still start recovery.
  EXPECT_FALSE(h.state.recovery_triggered);
  h.state.findings.append({"xid_critical", "CRITICAL", "first"});
  h.state.findings.append({"ecc_dbe", "CRITICAL", "second"});
  maybe_trigger_recovery(h.state);
  // The repeated call must add nothing: the first hand-over set recovery_triggered, so "ecc_dbe"
  // gets no plan of its own.
  maybe_trigger_recovery(h.state);
  EXPECT_EQ(h.service.calls,
            (std::vector<std::string>{"plan job-0000abcd node7 python train.py /ck", "execute simulate=true"}));
  ASSERT_TRUE(h.state.recovery_result);
  EXPECT_EQ(h.state.recovery_result->status, "completed");
}

// In "auto" the plan is executed without asking. In "confirm" a simulated run also goes ahead
// unasked, and only live execution needs a yes. Other modes stop after planning, and "AUTO" is one
// of them because the mode is compared with its case.
TEST(RecoveryHandOver, Modes) {
  struct Case {
    Json recovery;
    std::optional<bool> operator_says;  // nullopt: no way to ask
    std::vector<std::string> calls;
    // nullopt means the plan was executed and nothing recorded; an empty string means a planned
    // record whose details have no "confirmation" key.
    std::optional<std::string> planned_confirmation;  // a planned record and its "confirmation"
  };
  const std::string plan = "plan job-0000abcd node7 python train.py /ck";
  const Case cases[] = {
      {Json{{"mode", "auto"}, {"live_execute", true}}, std::nullopt, {plan, "execute simulate=false"}, std::nullopt},
      {Json{{"mode", "confirm"}}, std::nullopt, {plan, "execute simulate=true"}, std::nullopt},
      {Json{{"mode", "confirm"}, {"live_execute", true}}, std::nullopt, {plan}, "unavailable"},
      {Json{{"mode", "confirm"}, {"live_execute", true}}, false, {plan}, "declined"},
      {Json{{"mode", "confirm"}, {"live_execute", true}}, true, {plan, "execute simulate=false"}, std::nullopt},
      {Json{{"mode", "AUTO"}}, std::nullopt, {plan}, ""},
      {Json{{"mode", "manual"}, {"live_execute", true}}, std::nullopt, {plan}, ""},
  };
  for (const auto& c : cases) {
    HandOver h(c.recovery);
    // With nullopt the callback stays unset, which a live "confirm" run reports as "unavailable"
    // rather than "declined".
    if (c.operator_says) {
      h.state.confirm_live_recovery = [answer = *c.operator_says](const RecoveryPlanView&, const MonitorFinding&) {
        return answer;
      };
    }
    h.state.findings.append({"training_hang", "CRITICAL", "No command output observed within hang timeout"});
    maybe_trigger_recovery(h.state);
    EXPECT_EQ(h.service.calls, c.calls) << c.recovery.dump();
    EXPECT_EQ(h.registry.planned.size(), c.planned_confirmation ? 1u : 0u) << c.recovery.dump();
    // A hand-over ends in a result or in a planned record, not in both.
    EXPECT_EQ(h.state.recovery_result.has_value(), !c.planned_confirmation) << c.recovery.dump();
    if (!c.planned_confirmation) continue;
    const auto& p = h.registry.planned[0];
    EXPECT_EQ(p.status, "planned");
    EXPECT_EQ(p.mode, c.recovery["mode"]);
    EXPECT_EQ(p.summary, "Prepared recovery plan for node7");
    EXPECT_EQ(p.replacement_node, "node9");
    // Compared as text, so the key order and the spacing are pinned as well as the values.
    EXPECT_EQ(corvane::common::dumps(p.plan),
              R"({"checkpoint_path": "/ck/marker", "drain_command": "scontrol drain node7", )"
              R"("restart_command": "sbatch again.sh", "replacement_node": "node9"})");
    Json details = Json{{"trigger", "No command output observed within hang timeout"}};
    if (!c.planned_confirmation->empty()) details["confirmation"] = *c.planned_confirmation;
    // The whole object is compared, so a stray "confirmation" key in the "AUTO" and "manual" cases
    // would fail too.
    EXPECT_EQ(p.details, details);
  }
}

TEST(RecoveryHandOver, DisabledMissingModeAndNoService) {
  // enabled = false wins over mode "auto": not even a plan is requested.
  HandOver off(Json{{"enabled", false}, {"mode", "auto"}});
  off.state.findings.append({"x", "CRITICAL", "c"});
  maybe_trigger_recovery(off.state);
  EXPECT_TRUE(off.service.calls.empty());

  // A failing hand-over never reaches the caller: a finding and a notice, tried once.
  HandOver failing(Json{{"mode", "auto"}});
  failing.service.fail = true;
  failing.state.findings.append({"x", "CRITICAL", "c"});
  EXPECT_NO_THROW(maybe_trigger_recovery(failing.state));
  EXPECT_TRUE(failing.state.recovery_triggered);  // never tried again in the run
  maybe_trigger_recovery(failing.state);
  // One entry shows that the second call stopped at the flag instead of planning again.
  EXPECT_EQ(failing.service.calls.size(), 1u);
  const auto findings = failing.state.findings.copy();
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[1].event_type, "recovery_failed");
  // INFO keeps the failure report from counting as a CRITICAL finding itself.
  EXPECT_EQ(findings[1].severity, "INFO");
  EXPECT_EQ(findings[1].summary, "Recovery hand-over failed: missing required configuration key: cluster.scheduler");
  EXPECT_EQ(findings[1].details["trigger"], "c");
  EXPECT_EQ(failing.out.str(),
            "[corvane] recovery hand-over failed: missing required configuration key: cluster.scheduler; the command "
            "runs on, untouched\n");
  EXPECT_FALSE(failing.state.recovery_result);

  HandOver none(Json{{"mode", "auto"}});
  none.state.recovery_service = nullptr;
  none.state.findings.append({"xid_critical", "CRITICAL", "c"});
  maybe_trigger_recovery(none.state);
  // The flag is set even when there is nobody to hand over to, so a missing service also uses up
  // the run's one attempt.
  EXPECT_TRUE(none.state.recovery_triggered);
  EXPECT_NE(none.out.str().find("no recovery service is available"), std::string::npos);
}

TEST(RecoveryHandOver, AsksTheOperator) {
  const RecoveryPlanView plan{.checkpoint_path = "/ck/m", .drain_command = "drain n", .restart_command = "restart"};
  const MonitorFinding trigger{"xid_critical", "CRITICAL", "Kernel reported XID 79 (GPU fell off the bus)"};
  // Case and surrounding blanks are ignored, so " YES " counts as yes. A bare Enter and an input
  // that ends without an answer both count as no.
  for (const auto& [answer, yes] : {std::pair{"y\n", true}, std::pair{" YES \n", true}, std::pair{"n\n", false},
                                    std::pair{"\n", false}, std::pair{"", false}}) {
    // Two pipes stand in for the terminal: ask_operator reads the answer from in[0] and writes its
    // prompt to out[1].
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // The pipe buffers the answer until it is read, so it can be written before the question is
    // asked and no second thread is needed.
    ASSERT_EQ(::write(in[1], answer, std::strlen(answer)), static_cast<ssize_t>(std::strlen(answer)));
    // Closing the only write end turns the empty answer into end of input.
    if (std::strlen(answer) == 0) ::close(in[1]);
    EXPECT_EQ(ask_operator(in[0], out[1], plan, trigger, 0.2), yes) << answer;
    char buf[1024];
    // out[1] is still open here, so this read returns what is already buffered and does not wait
    // for end of file. It would block if ask_operator had written nothing.
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // A failed read returns -1, which would become a huge length as size_t; the clamp makes it an
    // empty string.
    const std::string shown(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_NE(shown.find("drain:   drain n"), std::string::npos);
    EXPECT_NE(shown.find("Run this recovery live now? [y/N]"), std::string::npos);
    ::close(in[0]);
    // For the empty answer this end is already closed, and a second close could hit a descriptor
    // that has since been reused.
    if (std::strlen(answer) != 0) ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
  }
}

TEST(RecoveryHandOver, OutcomeLineSaysWhatHappened) {
  RecoveryResult simulated{.status = "completed",
                           .summary = "Recovered job-1 by isolating node7",
                           .plan = {.drain_command = "corvane local-drain node7",
                                    .restart_command = "python train.py",
                                    .replacement_node = "spare-1"},
                           .simulated = true};
  // The simulated line is built from the plan and leaves out the summary, whose "Recovered job-1"
  // would claim something that did not happen.
  EXPECT_EQ(recovery_outcome_line(simulated),
            "Recovery simulated: drain `corvane local-drain node7`, restart `python train.py`, replacement spare-1 "
            "(nothing was drained or restarted; set recovery.live_execute to act)");
  RecoveryResult live = simulated;
  live.simulated = false;
  // The same result with only the flag changed: now the line is made of the status and the
  // summary, without the commands.
  EXPECT_EQ(recovery_outcome_line(live), "Recovery completed: Recovered job-1 by isolating node7");
}

// A restart follows only a command that failed by itself; how the command ended decides, and the
// reason is the summary's words.
TEST(RecoveryHandOver, ARestartFollowsOnlyACommandThatFailedByItself) {
  // A negative returncode is the signal that killed the command, so -SIGTERM is a death by signal,
  // while 143 is an ordinary exit code even though shells use 128 + 15 for the same event. A
  // refusal of nullopt means that a restart is allowed.
  struct Case {
    CommandEnd end;
    std::optional<std::string> refusal;
  };
  // The rows imply an order of precedence. A signal that was passed on decides first, even over
  // returncode 0, and is named by stop_signal, not by the signal that ended the command. Next,
  // returncode 0 is a success, even if a signal came late. A late signal still refuses the restart
  // after a failure such as returncode 2. With no stop_signal, death by SIGTERM, SIGINT or SIGHUP
  // counts as a stop, but SIGKILL and SIGSEGV count as failures.
  const std::vector<Case> cases = {
      {{.returncode = 1}, std::nullopt},
      {{.returncode = 143}, std::nullopt},  // a code of its own, whatever it looks like
      {{.returncode = -SIGKILL}, std::nullopt},
      {{.returncode = -SIGSEGV}, std::nullopt},
      {{.returncode = 0}, "the command ended successfully"},
      {{.returncode = -SIGINT, .stop_signal = SIGINT, .passed_on = true}, "the command was stopped by SIGINT"},
      // Passed on as SIGTERM; the operator's session went away.
      {{.returncode = -SIGTERM, .stop_signal = SIGHUP, .passed_on = true}, "the command was stopped by SIGHUP"},
      // It caught the signal and ended its own way: still the operator's stop.
      {{.returncode = 1, .stop_signal = SIGTERM, .passed_on = true}, "the command was stopped by SIGTERM"},
      {{.returncode = 0, .stop_signal = SIGINT, .passed_on = true}, "the command was stopped by SIGINT"},
      // The signal came once the command had ended by itself.
      {{.returncode = 2, .stop_signal = SIGINT}, "SIGINT came as the command ended"},
      {{.returncode = 0, .stop_signal = SIGINT}, "the command ended successfully"},
      // Sent to the command itself from outside (a scheduler, kill).
      {{.returncode = -SIGTERM}, "the command was stopped by SIGTERM"},
      {{.returncode = -SIGINT}, "the command was stopped by SIGINT"},
      {{.returncode = -SIGHUP}, "the command was stopped by SIGHUP"},
  };
  for (const Case& c : cases) {
    // The streamed fields identify the failing row, since the rows have no names.
    EXPECT_EQ(restart_refusal(c.end), c.refusal)
        << c.end.returncode << " " << c.end.stop_signal << " " << c.end.passed_on;
  }
}

}  // namespace recovery_test
