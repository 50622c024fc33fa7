/*
 * Checks how a job's status is worked out from what squeue, sacct and scontrol print. The small
 * parsers are tested on bare strings; the rest runs through the Poll fixture, which puts fake
 * tools on an isolated PATH, so a test has to install its fakes before it polls. Tables pair tool
 * output with a whole JobStatus, so a change in a single field fails the case by name. Together
 * they fix the order of the sources: squeue while the job is listed, then sacct, with scontrol
 * filling in array tasks that sacct does not have yet.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "isolated_path.hpp"
#include "printers.hpp"
#include "slurm/job_status.hpp"
#include "support/fake_tools.hpp"

namespace corvane::slurm::status_test {
namespace {

using testing_support::FakeOutput;
using testing_support::FakeTools;
using Args = std::vector<std::string>;

// The queued words are spelled out here and not derived, so a word newly added to kActiveStates is
// expected to read "running" until it is named in this list too.
TEST(JobStatus, PhaseOfEveryStateWord) {
  for (auto s : kActiveStates) {
    const bool queued = s == "PENDING" || s == "CONFIGURING" || s == "REQUEUED" || s == "SUSPENDED";
    EXPECT_EQ(phase_for_state(s), queued ? "queued" : "running") << s;
  }
  for (auto s : kTerminalFailStates) EXPECT_EQ(phase_for_state(s), "failed") << s;
  EXPECT_EQ(phase_for_state("COMPLETED"), "done");
  struct Case {
    const char* state;
    const char* phase;
  };
  // Case, outer blanks and the "by 1234" tail do not matter, so "  completed  " is "done". A sign
  // glued to the word does: "CANCELLED+" is "unknown", as are blank input and words outside the
  // known states.
  for (const Case& c : std::vector<Case>{{"running", "running"},
                                         {"CANCELLED by 1234", "failed"},
                                         {"  completed  ", "done"},
                                         {"CANCELLED+", "unknown"},
                                         {"", "unknown"},
                                         {"   ", "unknown"},
                                         {"STOPPED", "unknown"}}) {
    EXPECT_EQ(phase_for_state(c.state), c.phase) << "[" << c.state << "]";
  }
}

// A squeue row needs at least three fields and a state that is not blank; otherwise there is no
// row at all. Fields are trimmed, may be empty after the first, and a fourth one is dropped.
TEST(JobStatus, RowAndExitCodeParsers) {
  EXPECT_EQ(parse_squeue_row("RUNNING|node01|node01"), (SqueueRow{"RUNNING", "node01", "node01"}));
  EXPECT_EQ(parse_squeue_row(" PENDING |(Priority)| "), (SqueueRow{"PENDING", "(Priority)", ""}));
  EXPECT_EQ(parse_squeue_row("RUNNING|a|b|extra"), (SqueueRow{"RUNNING", "a", "b"}));
  EXPECT_EQ(parse_squeue_row("RUNNING|node01"), std::nullopt);
  EXPECT_EQ(parse_squeue_row(" |x|y"), std::nullopt);

  struct Case {
    const char* field;
    std::optional<std::int64_t> code;
  };
  // The exit code is the part before the colon, trimmed, and it must be a whole number: " 2 :15"
  // gives 2, "1.5:0" gives nothing. The colon itself may be missing, as in "137", and a negative
  // code is kept.
  for (const Case& c : std::vector<Case>{{"0:0", 0},
                                         {"1:0", 1},
                                         {"137", 137},
                                         {" 2 :15", 2},
                                         {"-1:0", -1},
                                         {":9", std::nullopt},
                                         {"x:0", std::nullopt},
                                         {"", std::nullopt},
                                         {"1.5:0", std::nullopt}}) {
    // The brackets make an empty or blank input visible in the failure message.
    EXPECT_EQ(parse_sacct_exit(c.field), c.code) << "[" << c.field << "]";
  }
}

// Members are built in this order and destroyed in reverse, so tools has to stay first: env and
// path are both made from it. GoogleTest builds a new fixture for each test, so fakes do not carry
// over from one test to the next, only between the cases of one loop.
struct Poll : testing::Test {
  FakeTools tools;
  testing_support::ScopedEnv env = tools.activate();
  // The fakes only: a host with Slurm installed must not answer instead.
  testing_support::ScopedEnv path = isolated_path(tools);
};

// A usable squeue row settles the answer. A failing squeue, empty output, a short row or a blank
// state all pass the question on to sacct, and the last field but three optional ones says who
// answered: "squeue", "sacct", or "missing" when sacct cannot be run.
TEST_F(Poll, AnswersInOrderSqueueThenSacct) {
  struct Case {
    const char* what;
    FakeOutput squeue;
    std::optional<FakeOutput> sacct;  // absent: not installed
    JobStatus expected;
  };
  // The first case offers these finished rows next to a running squeue row, which shows that
  // squeue wins. They also carry step rows, which must not count as jobs.
  const std::string rows123 =
      "123|COMPLETED|0:0|node01\n123.batch|COMPLETED|0:0|node01\n123.extern|COMPLETED|0:0|node01\n";
  // The expected values are positional: state, phase, exit code, nodes, reason, source, then array
  // task count, component count and signal. Members left off the end keep their defaults, so a
  // case that expects a signal has to write two empty optionals first. In the override case the
  // later rows set the state, but the blank node list and the unreadable code "bad" leave "node01"
  // and 1 from earlier rows.
  const std::vector<Case> cases = {
      {"running in squeue",
       {.out = "RUNNING|node01|node01\n"},
       FakeOutput{.out = rows123},
       {"RUNNING", "running", std::nullopt, "node01", "node01", "squeue"}},
      {"pending",
       {.out = "PENDING|(Priority)|\n"},
       std::nullopt,
       {"PENDING", "queued", std::nullopt, "", "(Priority)", "squeue"}},
      {"first squeue row only",
       {.out = "\n  running|n1|n1\nPENDING|x|\n"},
       std::nullopt,
       {"running", "running", std::nullopt, "n1", "n1", "squeue"}},
      {"squeue gone: sacct job row, steps ignored",
       {.err = "Invalid job id specified\n", .exit_code = 1},
       FakeOutput{.out = rows123},
       {"COMPLETED", "done", 0, "node01", "", "sacct"}},
      {"finished, squeue prints nothing",
       {},
       FakeOutput{.out = "123|CANCELLED by 4021|0:15|node[01-02]\n"},
       {"CANCELLED", "failed", 0, "node[01-02]", "", "sacct", std::nullopt, std::nullopt, 15}},
      {"short squeue row",
       {.out = "RUNNING|node01\n"},
       FakeOutput{.out = "123|FAILED|2:0|node01\n"},
       {"FAILED", "failed", 2, "node01", "", "sacct"}},
      {"empty squeue state",
       {.out = "|x|y\n"},
       FakeOutput{.out = "123|TIMEOUT|0:1|n\n"},
       {"TIMEOUT", "failed", 0, "n", "", "sacct", std::nullopt, std::nullopt, 1}},
      {"unreadable exit code",
       {},
       FakeOutput{.out = "123|FAILED|x:0|n\n"},
       {"FAILED", "failed", std::nullopt, "n", "", "sacct"}},
      {"empty exit code",
       {},
       FakeOutput{.out = "123|FAILED||n\n"},
       {"FAILED", "failed", std::nullopt, "n", "", "sacct"}},
      {"later job rows override, blank node list keeps the earlier",
       {},
       FakeOutput{.out = "123|REQUEUED|0:0|node01\n  \n123|COMPLETED|1:0| \n123|COMPLETED|bad|\n"},
       {"COMPLETED", "done", 1, "node01", "", "sacct"}},
      {"step rows only",
       {},
       FakeOutput{.out = "123.0|COMPLETED|0:0|n\n123.batch|COMPLETED|0:0|n\n"},
       {"", "unknown", std::nullopt, "", "no sacct record", "sacct"}},
      // An array asked by its own id: sacct lists only its tasks, whose aggregate answers.
      {"array tasks of the id, other jobs left out",
       {},
       FakeOutput{.out = "123_1|COMPLETED|0:0|n\n1234|FAILED|1:0|n\n1234_1|FAILED|1:0|n\nshort|row\n"},
       {"COMPLETED", "done", 0, "n", "1 COMPLETED", "sacct", 1}},
      {"sacct prints nothing", {}, FakeOutput{.out = " \n", .err = ""}, {"", "unknown", std::nullopt, "", "", "sacct"}},
      {"sacct fails",
       {},
       FakeOutput{.out = "123|COMPLETED|0:0|n\n", .err = "  sacct: error: disabled \n", .exit_code = 1},
       {"", "unknown", std::nullopt, "", "sacct: error: disabled", "sacct"}},
      {"no sacct", {.exit_code = 1}, std::nullopt, {"", "unknown", std::nullopt, "", "sacct unavailable", "missing"}},
  };
  // The fake tools live on between rounds. Without removing sacct first, the case that expects it
  // to be absent would be answered by the fake of the case before; removing a file that is not
  // there is no error, so the first round works too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tools.add_recorder("squeue", c.squeue);
    std::filesystem::remove(tools.bin() / "sacct");
    if (c.sacct) tools.add_recorder("sacct", *c.sacct);
    EXPECT_EQ(poll_job_status("123"), c.expected);
  }
  const auto squeue = tools.calls("squeue");
  ASSERT_FALSE(squeue.empty());
  // The column order is tied to the row parser: state, then reason, then node list. Changing the
  // format string without the parser would swap reason and nodes.
  EXPECT_EQ(squeue.back().args, (Args{"--noheader", "--job", "123", "--format=%T|%R|%N"}));
  // The last case ran without sacct, so the newest recorded call comes from an earlier case; the
  // record has to outlive the removed executable.
  const auto sacct = tools.calls("sacct");
  ASSERT_FALSE(sacct.empty());
  // With --parsable2 the fields are split by "|" and no separator ends the line, so these four
  // names are exactly the four fields of the rows above.
  EXPECT_EQ(sacct.back().args,
            (Args{"--noheader", "--parsable2", "--jobs", "123", "--format=JobID,State,ExitCode,NodeList"}));
}

// Task rows are folded into one status. A failed task makes the whole array failed, and the exit
// code is the highest one, so codes 0, 0, 7 and 0 give 7. Done tasks next to waiting ones give the
// phase "running" although the state reads PENDING; only an array with all its tasks waiting is
// "queued".
TEST_F(Poll, ArrayJobsReportTheirTasksAggregate) {
  struct Case {
    const char* what;
    std::string sacct;
    JobStatus expected;
  };
  // sacct --parsable2 of an array of ten tasks in its stages: task and step rows, and the tasks
  // not started yet as one pending range with its limit of tasks at once.
  const std::string done =
      "7869917_1|COMPLETED|0:0|gpu-a01\n7869917_1.batch|COMPLETED|0:0|gpu-a01\n7869917_1.extern|COMPLETED|0:0|gpu-a01\n"
      "7869917_2|COMPLETED|0:0|gpu-a02\n7869917_2.batch|COMPLETED|0:0|gpu-a02\n";
  // A pending range counts as the tasks in it, without its limit: "[3-10%2]" is 8 tasks, which
  // with the 2 done makes 10, and "[2-4,7]" is 3 + 1 = 4. Each node is listed once, so gpu-a01 is
  // not repeated for task 3, and "None assigned" adds no node.
  const Case cases[] = {
      {"all done", done, {"COMPLETED", "done", 0, "gpu-a01,gpu-a02", "2 COMPLETED", "sacct", 2}},
      {"one failed: worst exit code",
       done +
           "7869917_3|FAILED|7:0|gpu-a01\n7869917_3.batch|FAILED|7:0|gpu-a01\n7869917_4|OUT_OF_MEMORY|0:125|gpu-a02\n",
       {"FAILED", "failed", 7, "gpu-a01,gpu-a02", "2 COMPLETED, 1 FAILED, 1 OUT_OF_MEMORY", "sacct", 4}},
      {"some done, the rest waiting",
       done + "7869917_[3-10%2]|PENDING|0:0|None assigned\n",
       {"PENDING", "running", 0, "gpu-a01,gpu-a02", "2 COMPLETED, 8 PENDING", "sacct", 10}},
      {"one running",
       "7869917_1|RUNNING|0:0|gpu-a01\n7869917_[2-4,7]|PENDING|0:0|None assigned\n",
       {"RUNNING", "running", 0, "gpu-a01", "1 RUNNING, 4 PENDING", "sacct", 5}},
      {"all waiting",
       "7869917_[1-10%2]|PENDING|0:0|None assigned\n",
       {"PENDING", "queued", 0, "", "10 PENDING", "sacct", 10}},
      {"cancelled while waiting",
       "7869917_[1-3]|CANCELLED by 0|0:0|None assigned\n",
       {"CANCELLED", "failed", 0, "", "3 CANCELLED", "sacct", 3}},
  };
  // Squeue fails in each round, as it does for a job it no longer knows, so the status has to come
  // from the sacct rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tools.add_canned("squeue", {.err = "slurm_load_jobs error: Invalid job id specified\n", .exit_code = 1});
    tools.add_canned("sacct", {.out = c.sacct});
    EXPECT_EQ(poll_job_status("7869917"), c.expected);
  }
  // A task asked by its own id is the job it is, as before.
  tools.add_canned("sacct", {.out = done});
  // The same rows now hold one exact match, so neither the sibling task nor the batch step shows:
  // no counts in the reason, no task total, and only gpu-a02 as node.
  EXPECT_EQ(poll_job_status("7869917_2"), (JobStatus{"COMPLETED", "done", 0, "gpu-a02", "", "sacct"}));
  // The count is written to the JSON only when it is set; for a single task the key is left out,
  // not null.
  EXPECT_EQ(to_json(poll_job_status("7869917"))["array_tasks"], 2);
  EXPECT_FALSE(to_json(poll_job_status("7869917_2")).contains("array_tasks"));
}

// Slurm 22.05 accounting rows: a heterogeneous job listed only by its components, a batch that
// ended 0 after one of its steps failed, jobs ended by a signal.
TEST_F(Poll, HeterogeneousJobsFailedStepsAndSignals) {
  struct Case {
    const char* what;
    std::string sacct;
    JobStatus expected;
  };
  // The job's own row decides state, phase and exit code, so a batch that ended 0 stays "done"
  // even when steps failed; those are named in the reason, with an exit code only if it is not
  // zero. The signal comes from the job's row, or for the timed-out job, whose row says 0:0, from
  // its batch step. A requeued job reports no signal although its batch step has one.
  const Case cases[] = {
      {"heterogeneous job, both components done",
       "9+0|COMPLETED|0:0|gpu-a01\n9+0.batch|COMPLETED|0:0|gpu-a01\n9+0.extern|COMPLETED|0:0|gpu-a01\n"
       "9+1|COMPLETED|0:0|gpu-b01\n9+1.extern|COMPLETED|0:0|gpu-b01\n",
       {"COMPLETED", "done", 0, "gpu-a01,gpu-b01", "2 COMPLETED", "sacct", std::nullopt, 2}},
      {"heterogeneous job, one component failed",
       "9+0|FAILED|3:0|gpu-a01\n9+0.batch|FAILED|3:0|gpu-a01\n9+1|CANCELLED by 0|0:15|gpu-b01\n",
       {"FAILED", "failed", 3, "gpu-a01,gpu-b01", "1 FAILED, 1 CANCELLED", "sacct", std::nullopt, 2}},
      {"heterogeneous job still running",
       "9+0|RUNNING|0:0|gpu-a01\n9+1|PENDING|0:0|None assigned\n",
       {"RUNNING", "running", 0, "gpu-a01", "1 RUNNING, 1 PENDING", "sacct", std::nullopt, 2}},
      {"failed step inside a batch that ended 0",
       "9|COMPLETED|0:0|gpu-a01\n9.batch|COMPLETED|0:0|gpu-a01\n9.extern|COMPLETED|0:0|gpu-a01\n"
       "9.0|FAILED|7:0|gpu-a01\n9.1|COMPLETED|0:0|gpu-a01\n9.2|OUT_OF_MEMORY|0:125|gpu-a01\n",
       {"COMPLETED", "done", 0, "gpu-a01", "step 9.0 FAILED (exit code 7); step 9.2 OUT_OF_MEMORY", "sacct"}},
      // A failed job's own exit code may not say what failed: its failed steps are named (not
      // its batch step, whose exit is the job's own).
      {"failed job with an out-of-memory step",
       "9|FAILED|90:0|gpu-a01\n9.batch|FAILED|90:0|gpu-a01\n9.extern|COMPLETED|0:0|gpu-a01\n"
       "9.0|OUT_OF_MEMORY|0:125|gpu-a01\n",
       {"FAILED", "failed", 90, "gpu-a01", "step 9.0 OUT_OF_MEMORY", "sacct"}},
      // Slurm's own codes above the highest signal are no signal: "0:125" is how an
      // OUT_OF_MEMORY job reads.
      {"the job itself out of memory",
       "9|OUT_OF_MEMORY|0:125|gpu-a01\n9.batch|OUT_OF_MEMORY|0:125|gpu-a01\n9.extern|COMPLETED|0:0|gpu-a01\n",
       {"OUT_OF_MEMORY", "failed", 0, "gpu-a01", "", "sacct"}},
      // Requeued (`scontrol requeue`): the run that was stopped, until the next one is recorded.
      {"requeued",
       "9|REQUEUED|0:0|gpu-a01\n9.batch|CANCELLED|0:15|gpu-a01\n",
       {"REQUEUED", "queued", 0, "gpu-a01", "", "sacct"}},
      {"failed job with two failed steps",
       "9|FAILED|1:0|gpu-a[01-02]\n9.batch|FAILED|1:0|gpu-a01\n9.0|COMPLETED|0:0|gpu-a[01-02]\n"
       "9.1|FAILED|3:0|gpu-a[01-02]\n9.2|NODE_FAIL|0:0|gpu-a02\n",
       {"FAILED", "failed", 1, "gpu-a[01-02]", "step 9.1 FAILED (exit code 3); step 9.2 NODE_FAIL", "sacct"}},
      // A job cancelled before it started: sacct's "None assigned" is no node list.
      {"never ran", "9|CANCELLED by 1000|0:0|None assigned\n", {"CANCELLED", "failed", 0, "", "", "sacct"}},
      {"cancelled: the signal",
       "9|CANCELLED by 1000|0:15|gpu-a01\n9.batch|CANCELLED|0:15|gpu-a01\n",
       {"CANCELLED", "failed", 0, "gpu-a01", "", "sacct", std::nullopt, std::nullopt, 15}},
      {"timed out: the batch step's signal",
       "9|TIMEOUT|0:0|gpu-a01\n9.batch|CANCELLED|0:15|gpu-a01\n9.extern|COMPLETED|0:0|gpu-a01\n",
       {"TIMEOUT", "failed", 0, "gpu-a01", "", "sacct", std::nullopt, std::nullopt, 15}},
  };
  // Here too squeue knows nothing of the job, so each status is built from the accounting rows
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tools.add_canned("squeue", {.err = "slurm_load_jobs error: Invalid job id specified\n", .exit_code = 1});
    tools.add_canned("sacct", {.out = c.sacct});
    EXPECT_EQ(poll_job_status("9"), c.expected);
  }
  // A component asked by its own id is the job it is.
  tools.add_canned("sacct", {.out = "9+0|COMPLETED|0:0|gpu-a01\n9+1|FAILED|1:0|gpu-b01\n"});
  // The exact id picks one row, so the component 9+0 that ended well has no say and no component
  // count is set.
  EXPECT_EQ(poll_job_status("9+1"), (JobStatus{"FAILED", "failed", 1, "gpu-b01", "", "sacct"}));
  // Components are counted under a key of their own, so a reader of the JSON can tell a
  // heterogeneous job from an array.
  const common::Json json = to_json(poll_job_status("9"));
  EXPECT_EQ(json["het_components"], 2);
  EXPECT_FALSE(json.contains("array_tasks"));
  tools.add_canned("sacct", {.out = "9|CANCELLED by 0|0:15|n\n"});
  EXPECT_EQ(to_json(poll_job_status("9"))["signal"], 15);
  // The signal is the number after the colon and counts only from 1 to 64: "0:64" gives 64, while
  // "1:0", "0:125" and "0:-9" give none, as does a field without a colon.
  EXPECT_EQ(parse_sacct_signal("0:15"), 15);
  EXPECT_EQ(parse_sacct_signal("1:0"), std::nullopt);
  EXPECT_EQ(parse_sacct_signal("2"), std::nullopt);
  EXPECT_EQ(parse_sacct_signal("0:64"), 64);
  EXPECT_EQ(parse_sacct_signal("0:125"), std::nullopt);
  EXPECT_EQ(parse_sacct_signal("0:-9"), std::nullopt);
}

// An empty id is an ordinary answer with the phase "unknown", while a malformed one throws. The
// check has to come before any tool starts, since a text such as "--user=root" would otherwise
// reach the tools as an option.
TEST_F(Poll, JobIdsAreCheckedBeforeAnythingRuns) {
  tools.add_recorder("squeue");
  tools.add_recorder("sacct", {.out = "5|COMPLETED|0:0|n\n"});
  EXPECT_EQ(poll_job_status(""), (JobStatus{"", "unknown", std::nullopt, "", "missing job id", "missing"}));
  EXPECT_EQ(sacct_exit_code(""), std::nullopt);
  // A list of ids, a blank inside and even a trailing newline are refused, so one call asks about
  // one job.
  for (const char* bad : {"--user=root", "-1", "5 6", "5,6", "5\n", "x"}) {
    EXPECT_THROW(poll_job_status(bad), std::invalid_argument) << bad;
    EXPECT_THROW(sacct_exit_code(bad), std::invalid_argument) << bad;
  }
  // This has to stand before the loop over good ids, because those polls do start the tools and
  // would fill the records.
  EXPECT_TRUE(tools.calls("squeue").empty());
  EXPECT_TRUE(tools.calls("sacct").empty());
  // The accepted forms are a job, an array task, a heterogeneous component, a step of a job and a
  // step of an array task.
  for (const char* good : {"5", "5_1", "5+0", "5.batch", "5_1.0"}) EXPECT_NO_THROW(poll_job_status(good)) << good;
}

// The exit code is held back as long as squeue lists the job, even in COMPLETING, and even though
// sacct already has a row with 3:0 for it.
TEST_F(Poll, ExitCodeOnlyOnceTheJobLeftSqueue) {
  tools.add_recorder("sacct", {.out = "77|FAILED|3:0|n\n"});
  tools.add_canned("squeue", {.out = "COMPLETING|n|n\n"});
  EXPECT_EQ(sacct_exit_code("77"), std::nullopt);
  // Sacct is not even started while the job is in the queue, so a code that might still change is
  // not read.
  EXPECT_TRUE(tools.calls("sacct").empty());
  // Squeue now succeeds with no output, which counts as the job having left the queue, and the
  // code 3 from sacct comes through.
  tools.add_canned("squeue", {});
  EXPECT_EQ(sacct_exit_code("77"), 3);
  std::filesystem::remove(tools.bin() / "sacct");
  // The earlier squeue fakes did not record their calls. A recording one is needed here, or the
  // empty list below would prove nothing.
  tools.add_recorder("squeue");
  EXPECT_EQ(sacct_exit_code("77"), std::nullopt);
  EXPECT_TRUE(tools.calls("squeue").empty());  // nothing runs without sacct
}

// squeue 22.05 of a job array: the tasks still waiting as one row, listed first, then a row for
// each running task.
TEST_F(Poll, ArrayWithARunningTaskIsRunning) {
  struct Case {
    const char* what;
    std::string squeue;
    JobStatus expected;
  };
  // A waiting row in first place must not hide a running task, so the rows are weighed together.
  // Nodes are joined without repeats: three tasks on gpu-a01, gpu-a02 and gpu-a01 give
  // "gpu-a01,gpu-a02". If all rows wait, the first row's reason is kept. Squeue knows no exit
  // code, so that field stays empty.
  const Case cases[] = {
      {"one task running, the rest held by the array's limit",
       "PENDING|(JobArrayTaskLimit)|\nRUNNING|node01|node01\n",
       {"RUNNING", "running", std::nullopt, "node01", "node01", "squeue"}},
      {"two tasks running on two nodes",
       "PENDING|(JobArrayTaskLimit)|\nRUNNING|gpu-a01|gpu-a01\nRUNNING|gpu-a02|gpu-a02\nRUNNING|gpu-a01|gpu-a01\n",
       {"RUNNING", "running", std::nullopt, "gpu-a01,gpu-a02", "gpu-a01,gpu-a02", "squeue"}},
      {"the last task completing",
       "PENDING|(JobArrayTaskLimit)|\nCOMPLETING|gpu-a[01-02]|gpu-a[01-02]\n",
       {"COMPLETING", "running", std::nullopt, "gpu-a[01-02]", "gpu-a[01-02]", "squeue"}},
      {"all waiting",
       "PENDING|(Priority)|\nPENDING|(Resources)|\n",
       {"PENDING", "queued", std::nullopt, "", "(Priority)", "squeue"}},
  };
  // No sacct is faked in this test, so these answers can only come from squeue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tools.add_canned("squeue", {.out = c.squeue});
    EXPECT_EQ(poll_job_status("13"), c.expected);
  }
}

// For a few seconds after an array leaves the queue the accounting may hold only the array's
// own row (PENDING, later COMPLETED) while the controller already has every task's end: the
// rows below are Slurm 22.05's of an array of three whose task 1 exited 3.
TEST_F(Poll, ArrayTheAccountingHasNotCaughtUpWith) {
  // Builds one controller record on a single line of key=value pairs. State, reason and exit code
  // vary; the rest is the usual bulk that the parser has to pass over to find its keys, and the
  // newline ends the record.
  const auto record = [](int job, int task, const char* state, const char* exit, const char* reason) {
    const std::string out = "/home/ops/logs/13_" + std::to_string(task) + ".out";
    return "JobId=" + std::to_string(job) + " ArrayJobId=13 ArrayTaskId=" + std::to_string(task) +
           " JobName=wrap UserId=ops(1000) GroupId=ops(1000) MCS_label=N/A Priority=4294901756 Nice=0 "
           "Account=ops QOS=normal JobState=" +
           state + " Reason=" + reason +
           " Dependency=(null) Requeue=1 Restarts=0 BatchFlag=1 Reboot=0 ExitCode=" + exit +
           " RunTime=00:00:01 TimeLimit=UNLIMITED TimeMin=N/A Partition=gpu AllocNode:Sid=login01:11153 "
           "ReqNodeList=(null) ExcNodeList=(null) NodeList=node01 BatchHost=node01 NumNodes=1 NumCPUs=1 NumTasks=1 "
           "CPUs/Task=1 ReqB:S:C:T=0:0:*:* TRES=cpu=1,node=1,billing=1 Command=(null) WorkDir=/home/ops "
           "StdErr=" +
           out + " StdIn=/dev/null StdOut=" + out + " Power= \n";
  };
  // Each task has its own job id, 13, 15 and 14, and ArrayJobId=13 is what ties them together.
  // They come in the order 2, 1, 0, while the expected reason lists them as 0, 1, 2.
  const std::string controller = record(13, 2, "COMPLETED", "0:0", "None") +
                                 record(15, 1, "FAILED", "3:0", "NonZeroExitCode") +
                                 record(14, 0, "COMPLETED", "0:0", "None");
  // When the controller's records decide, the source reads "scontrol" and the reason names the
  // tasks the accounting lacks. The exit code 3 is that of task 1, the only one that failed.
  const JobStatus failed{
      "FAILED", "failed", 3, "node01", "2 COMPLETED, 1 FAILED; not yet in accounting: tasks 0, 1, 2", "scontrol", 3};
  struct Case {
    const char* what;
    std::string sacct;
    std::string scontrol;
    JobStatus expected;
  };
  const std::string all_recorded =
      "13_0|COMPLETED|0:0|node01\n13_0.batch|COMPLETED|0:0|node01\n13_1|FAILED|3:0|node01\n"
      "13_1.batch|FAILED|3:0|node01\n13_2|COMPLETED|0:0|node01\n13_2.batch|COMPLETED|0:0|node01\n";
  // The controller decides once it knows of a finished task that sacct has no end for. If sacct
  // has all three ends, its word stands, even when the controller remembers task 2 alone. A task
  // still running is not called missing: with task 2 running and task 0 done, only task 0 is
  // named. A record without array keys changes nothing.
  const Case cases[] = {
      {"only the array's own row, pending", "13|PENDING|0:0|node01\n13.batch|RUNNING|0:0|node01\n", controller, failed},
      {"only the array's own row, completed", "13|COMPLETED|0:0|node01\n13.batch|COMPLETED|0:0|node01\n", controller,
       failed},
      {"the failed task not yet recorded",
       "13_0|COMPLETED|0:0|node01\n13_1|RUNNING|0:0|node01\n13_2|COMPLETED|0:0|node01\n",
       controller,
       {"FAILED", "failed", 3, "node01", "2 COMPLETED, 1 FAILED; not yet in accounting: task 1", "scontrol", 3}},
      {"every task recorded: the accounting's word",
       all_recorded,
       controller,
       {"FAILED", "failed", 3, "node01", "2 COMPLETED, 1 FAILED", "sacct", 3}},
      {"the controller has forgotten the early tasks",
       all_recorded,
       record(13, 2, "COMPLETED", "0:0", "None"),
       {"FAILED", "failed", 3, "node01", "2 COMPLETED, 1 FAILED", "sacct", 3}},
      {"a task still running at the controller",
       "13|COMPLETED|0:0|node01\n",
       record(13, 2, "RUNNING", "0:0", "None") + record(14, 0, "COMPLETED", "0:0", "None"),
       {"RUNNING", "running", 0, "node01", "1 COMPLETED, 1 RUNNING; not yet in accounting: task 0", "scontrol", 2}},
      {"no array",
       "13|COMPLETED|0:0|node01\n",
       "JobId=13 JobName=wrap JobState=COMPLETED Reason=None ExitCode=0:0 NodeList=node01\n",
       {"COMPLETED", "done", 0, "node01", "", "sacct"}},
  };
  // Squeue succeeds with no output, which is the state just after the array has left the queue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tools.add_canned("squeue", {});
    tools.add_canned("sacct", {.out = c.sacct});
    tools.add_canned("scontrol", {.out = c.scontrol});
    EXPECT_EQ(poll_job_status("13"), c.expected);
  }
  // The controller no longer knowing the job leaves the accounting's word.
  tools.add_canned("sacct", {.out = "13|COMPLETED|0:0|node01\n"});
  // A failing scontrol is not an error of the poll; the row from sacct is reported as it is.
  tools.add_canned("scontrol", {.err = "slurm_load_jobs error: Invalid job id specified\n", .exit_code = 1});
  EXPECT_EQ(poll_job_status("13"), (JobStatus{"COMPLETED", "done", 0, "node01", "", "sacct"}));
}

// The text is compared whole, so the order of the keys is fixed as well. Unset counts and signal
// do not appear in it.
TEST(JobStatus, AsJson) {
  EXPECT_EQ(to_json(JobStatus{"FAILED", "failed", 2, "n1", "", "sacct"}).dump(),
            R"({"raw_state":"FAILED","phase":"failed","exit_code":2,"node_list":"n1","reason":"","source":"sacct"})");
  // The exit code differs from the optional counts: its key stays and holds null when the code is
  // not known.
  EXPECT_TRUE(to_json(JobStatus{"", "unknown", std::nullopt, "", "x", "missing"})["exit_code"].is_null());
}

}  // namespace
}  // namespace corvane::slurm::status_test
