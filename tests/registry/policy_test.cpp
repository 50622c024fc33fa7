/*
 * Checks how test runs and events move a node's trust score and status, and how status changes
 * reach listeners and the stored history. A table of cases turns short step lists into registry
 * calls through apply, then compares the final node, the changes a listener saw and the number of
 * changes stored. The other tests take up what a table of steps cannot show: idle GPU warnings
 * that are stored but count as no fault, a run that could not reach its node, the age limit on
 * quarantines, and listeners that throw. The registry under test and its database file come from
 * the fixture.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "registry/fixture.hpp"

namespace corvane::registry::policy_test {
namespace {

using common::Json;
using test::event_of;
using test::run_of;

// One move: a test run ("PASS full") or an event ("event CRITICAL").
struct Step {
  std::string kind;  // "run", "event", "unreachable"
  std::string word;
  std::string mode = "full";
  std::string type = "thermal";  // an event's type
};

Step run(std::string status, std::string mode = "full") { return {"run", std::move(status), std::move(mode)}; }
Step event(std::string severity, std::string type = "thermal") {
  return {"event", std::move(severity), "full", std::move(type)};
}

// Any kind other than "run" and "event" takes the last branch, which ignores the step's word. It
// records a PASS whose single check is a skipped node_access, so a registry that looked at the
// run's status alone would raise the score by 0.05.
void apply(TrustRegistry& reg, const std::string& node, const Step& s) {
  if (s.kind == "run") {
    reg.record_test_run(run_of(node, s.word, s.mode));
  } else if (s.kind == "event") {
    reg.record_event(event_of(node, s.word, s.type));
  } else {
    auto r = run_of(node, "PASS", s.mode);
    r.metrics["checks"] = Json::array({{{"name", "node_access"}, {"stage", "system"}, {"status", "SKIP"}}});
    reg.record_test_run(r);
  }
}

// googletest builds a new fixture object for each test, so the tests can all use an id such as
// gpu-01 without seeing one another's history.
struct PolicyTest : testing::Test, test::RegistryFixture {};

TEST_F(PolicyTest, ScoreAndStatusFollowThePolicy) {
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::string status;
    double score;
    std::vector<std::pair<std::string, std::string>> changes;  // (previous, new) in order
  };
  // Scores start at 1.0 and add up step by step: PASS +0.05, WARN -0.05, FAIL -0.25, CRITICAL
  // -0.35, held between 0 and 1. The rma-pending case runs 0.65, 0.70, 0.35, 0.40, 0.05, 0.10,
  // 0.15: its second full PASS reaches 0.40, which is not below the quarantine limit, so the node
  // turns suspect and can enter quarantine a third time.
  const std::vector<Case> cases = {
      {"new node", {}, "ok", 1.0, {}},
      {"PASS is capped at 1.0", {run("PASS"), run("PASS")}, "ok", 1.0, {}},
      {"WARN run", {run("WARN")}, "ok", 0.95, {}},
      {"SKIP run moves nothing", {run("SKIP")}, "ok", 1.0, {}},
      {"INFO event moves nothing", {event("INFO")}, "ok", 1.0, {}},
      {"WARN event", {event("WARN")}, "ok", 0.95, {}},
      {"one FAIL makes the node suspect at 0.75", {run("FAIL")}, "suspect", 0.75, {{"ok", "suspect"}}},
      {"a PASS after it brings it back to ok",
       {run("FAIL"), run("PASS")},
       "ok",
       0.8,
       {{"ok", "suspect"}, {"suspect", "ok"}}},
      {"a WARN after it does not", {run("FAIL"), run("WARN")}, "suspect", 0.7, {{"ok", "suspect"}}},
      {"two FAILs: below 0.7 is suspect", {run("FAIL"), run("FAIL")}, "suspect", 0.5, {{"ok", "suspect"}}},
      {"three FAILs: below 0.4 is quarantine",
       {run("FAIL"), run("FAIL"), run("FAIL")},
       "quarantine",
       0.25,
       {{"ok", "suspect"}, {"suspect", "quarantine"}}},
      {"CRITICAL quarantines at once", {event("CRITICAL")}, "quarantine", 0.65, {{"ok", "quarantine"}}},
      {"quick PASS does not leave quarantine",
       {event("CRITICAL"), run("PASS", "quick")},
       "quarantine",
       0.7,
       {{"ok", "quarantine"}}},
      {"full PASS leaves quarantine to suspect",
       {event("CRITICAL"), run("PASS", "full")},
       "suspect",
       0.7,
       {{"ok", "quarantine"}, {"quarantine", "suspect"}}},
      {"burnin PASS leaves quarantine to suspect",
       {event("CRITICAL"), run("PASS", "burnin")},
       "suspect",
       0.7,
       {{"ok", "quarantine"}, {"quarantine", "suspect"}}},
      {"then a PASS at >= 0.7 brings it back to ok",
       {event("CRITICAL"), run("PASS", "full"), run("PASS", "quick")},
       "ok",
       0.75,
       {{"ok", "quarantine"}, {"quarantine", "suspect"}, {"suspect", "ok"}}},
      {"a FAIL run does not leave quarantine",
       {event("CRITICAL"), run("FAIL")},
       "quarantine",
       0.4,
       {{"ok", "quarantine"}}},
      {"full PASS below 0.4 stays in quarantine",
       {run("FAIL"), run("FAIL"), run("FAIL"), run("PASS", "full")},
       "quarantine",
       0.3,
       {{"ok", "suspect"}, {"suspect", "quarantine"}}},
      {"suspect returns to ok exactly at 0.7",
       {run("FAIL"), run("FAIL"), run("PASS"), run("PASS"), run("PASS"), run("PASS")},
       "ok",
       0.7,
       {{"ok", "suspect"}, {"suspect", "ok"}}},
      {"suspect stays suspect below 0.7",
       {run("FAIL"), run("FAIL"), run("PASS"), run("PASS")},
       "suspect",
       0.6,
       {{"ok", "suspect"}}},
      {"third quarantine within 30 days is rma-pending, and it stays",
       {event("CRITICAL"), run("PASS", "full"), event("CRITICAL"), run("PASS", "full"), event("CRITICAL"),
        run("PASS", "burnin"), run("PASS", "full")},
       "rma-pending",
       0.15,
       {{"ok", "quarantine"},
        {"quarantine", "suspect"},
        {"suspect", "quarantine"},
        {"quarantine", "suspect"},
        {"suspect", "rma-pending"}}},
      {"score never goes below 0",
       {event("CRITICAL"), event("CRITICAL"), event("CRITICAL"), event("CRITICAL")},
       "quarantine",
       0.0,
       {{"ok", "quarantine"}}},
      // Idle GPUs are the job's doing (loading data, 1 of 8 GPUs used): no fault of the node.
      {"idle GPUs move nothing", std::vector<Step>(20, event("WARN", "low_gpu_util")), "ok", 1.0, {}},
      {"idle GPUs beside a real warning", {event("WARN", "low_gpu_util"), event("WARN")}, "ok", 0.95, {}},
      {"an unreachable node is not moved",
       {run("FAIL"), {"unreachable", "PASS"}, {"unreachable", "PASS"}},
       "suspect",
       0.75,
       {{"ok", "suspect"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All cases share one registry, so each gets a node of its own; a reused id would carry over
    // the score and the quarantines of the case before.
    const std::string node = "node-" + std::to_string(n++);
    std::vector<std::pair<std::string, std::string>> seen;
    // The callback holds references to node and seen, which end with this pass of the loop, so it
    // has to be removed before the next case starts.
    int id = reg.add_listener([&](const std::string& node_id, const std::string& prev, const std::string& now) {
      EXPECT_EQ(node_id, node);
      seen.emplace_back(prev, now);
    });
    // The "new node" case has no steps, so without this call nothing would create its node and
    // get_node would find none.
    reg.ensure_node(node);
    for (const auto& s : c.steps) apply(reg, node, s);
    reg.remove_listener(id);
    auto got = reg.get_node(node);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->node.status, c.status) << c.what;
    // Steps such as 0.05 have no exact binary form, so the sums are compared with a tolerance of a
    // few last digits instead of bit for bit.
    EXPECT_DOUBLE_EQ(got->node.trust_score, c.score) << c.what;
    EXPECT_EQ(seen, c.changes) << c.what;
    // The history must hold one row per announced change. Four CRITICAL events in a row, for
    // example, leave a single row, as the node is already in quarantine after the first.
    EXPECT_EQ(reg.list_status_changes(node).size(), c.changes.size()) << c.what;
  }
}

TEST_F(PolicyTest, IdleGpuEventsAreKeptButAreNoFault) {
  reg.record_event(event_of("gpu-01", "WARN", "low_gpu_util"));
  reg.record_event(event_of("gpu-01", "WARN", "low_gpu_util"));
  const auto node = reg.get_node("gpu-01");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->node.total_faults, 0);
  EXPECT_FALSE(node->node.last_fault);
  EXPECT_EQ(count("events"), 2);
}

TEST_F(PolicyTest, UnreachableRunIsStoredButLeavesTheNodeAlone) {
  // The WARN brings the score to 0.95, below the cap, so a PASS that was wrongly counted would
  // show as 1.0.
  reg.record_test_run(run_of("gpu-01", "WARN"));
  auto before = reg.list_nodes().at(0);
  auto r = run_of("gpu-01", "PASS", "quick", "2026-12-18T00:00:00+00:00");
  r.metrics["checks"] = Json::array({{{"name", "node_access"}, {"stage", "system"}, {"status", "SKIP"}}});
  reg.record_test_run(r);
  // The whole record is compared, so a moved time stamp or run count would fail here just as a
  // changed score would.
  EXPECT_EQ(reg.list_nodes().at(0), before);
  EXPECT_EQ(count("test_runs"), 2);
}

TEST_F(PolicyTest, QuarantinesOlderThanThirtyDaysDoNotCount) {
  for (int i = 0; i < 2; ++i) {
    reg.record_event(event_of("gpu-01", "CRITICAL"));
    // Releasing the node makes the next CRITICAL a new entry into quarantine; an event on a node
    // already there would add no status change to count.
    reg.set_node_status("gpu-01", "ok", 1.0, "repaired");
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // There is no WHERE clause: every change so far moves to 2020, far outside the thirty days, by
    // way of a second connection to the same file.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE status_changes SET created_at = '2020-01-01T00:00:00+00:00'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // This is the third quarantine in the history but the first within thirty days; had the older
  // two counted, the status would be rma-pending.
  reg.record_event(event_of("gpu-01", "CRITICAL"));
  EXPECT_EQ(reg.get_node("gpu-01")->node.status, "quarantine");
}

TEST_F(PolicyTest, ListenersSeeCommittedStateAndSurviveEachOther) {
  std::vector<std::string> calls;
  reg.add_listener([&](const std::string& node, const std::string&, const std::string& now) {
    // A listener may read the registry (the webhook listener does): no lock is held.
    auto n = reg.get_node(node);
    // The first word is the status passed in, the second the one read back from the registry. They
    // agree only if the change was stored before the listeners were called.
    calls.push_back("first " + now + " " + n->node.status);
    throw std::runtime_error("webhook down");
  });
  reg.add_listener([&](const std::string&, const std::string& prev, const std::string& now) {
    calls.push_back("second " + prev + "->" + now);
  });
  reg.record_event(event_of("gpu-01", "CRITICAL"));
  // Listeners run in the order they were added, and the first one's exception neither skips the
  // second nor escapes from record_event.
  EXPECT_EQ(calls, (std::vector<std::string>{"first quarantine quarantine", "second ok->quarantine"}));
  calls.clear();
  reg.record_event(event_of("gpu-01", "WARN"));  // still quarantine: no change, no call
  reg.set_node_status("gpu-01", "quarantine");   // same status: no call
  EXPECT_TRUE(calls.empty());
  reg.set_node_status("gpu-01", "ok", 0.9, "operator release");
  EXPECT_EQ(calls, (std::vector<std::string>{"first ok ok", "second quarantine->ok"}));
  // Changes are listed newest first, so index 0 is the release and not the earlier quarantine.
  EXPECT_EQ(reg.list_status_changes("gpu-01").at(0).reason, "operator release");
}

// A listener's failure is a warning of the one writer, its outside text cleaned; one that throws
// something other than an exception is named without a reason.
TEST_F(PolicyTest, AListenersFailureIsACleanedWarning) {
  int calls = 0;
  reg.add_listener([&](const std::string&, const std::string&, const std::string& now) {
    ++calls;
    // The text carries an escape character and a line break. The warning must show them as "?" and
    // a space, so that a message can neither drive the terminal nor split into two lines.
    if (now == "quarantine") throw std::runtime_error("webhook \x1b[2Jdown\nagain");
    throw 42;
  });
  testing::internal::CaptureStderr();
  reg.record_event(event_of("gpu-01", "CRITICAL"));
  reg.set_node_status("gpu-01", "ok", 0.9, "operator release");
  const std::string err = testing::internal::GetCapturedStderr();
  // A listener that failed once stays registered and is called for the next change too.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err,
            "Warning: status listener failed for gpu-01 (ok -> quarantine): webhook ?[2Jdown again\n"
            "Warning: status listener failed for gpu-01 (quarantine -> ok)\n");
}

}  // namespace
}  // namespace corvane::registry::policy_test
