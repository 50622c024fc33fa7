/*
 * Runs cancel_job, drain_node and resume_node against fake scancel, squeue and scontrol programs
 * and checks both sides of the call: the result handed back to the caller and the arguments the
 * fakes recorded. The fixture sets up the PATH first, so a test installs the behaviour of a tool
 * and then calls the function that starts it. Installing a tool again under the same name changes
 * what later calls meet, which lets one test go from an accepted request to a refused one and on
 * to a missing program.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "isolated_path.hpp"
#include "slurm/control.hpp"
#include "support/fake_tools.hpp"

namespace corvane::slurm::control_test {
namespace {

using testing_support::FakeTools;
using Args = std::vector<std::string>;

// Members are built in declaration order: tools has to exist before the two environments made from
// it, and path comes after env so that its narrow PATH is the one in force while a test runs.
struct Control : testing::Test {
  FakeTools tools;
  testing_support::ScopedEnv env = tools.activate();
  testing_support::ScopedEnv path = isolated_path(tools);
};

TEST_F(Control, CancelAlwaysCancelsAndTerminatesARunningJobFirstWhenGivenAReason) {
  // The fake writes an ordinary progress line to standard error and exits 0, so succeeded() below
  // also shows that text on that stream is no failure by itself.
  tools.add_recorder("scancel", {.out = "", .err = "scancel: Terminating job 4711\n"});
  // The first field of this answer is what comes back as state_before. The job counts as running
  // for both calls, yet only the one with a reason sends a TERM.
  tools.add("squeue", "echo 'RUNNING|node01|node01'");
  const CancelResult plain = cancel_job("4711");
  EXPECT_TRUE(plain.succeeded());
  EXPECT_FALSE(plain.terminate.has_value());
  EXPECT_EQ(plain.cancel.command, (Args{"scancel", "--verbose", "4711"}));

  // The reason holds quotes and shell syntax, but the expected argument lists contain none of it:
  // its presence alone brings on the TERM before the cancel.
  const CancelResult reasoned = cancel_job("4711_3", "node gpu-07 \"hot\"; rm -rf /");
  ASSERT_TRUE(reasoned.terminate.has_value());
  EXPECT_EQ(reasoned.state_before, "RUNNING");
  EXPECT_EQ(reasoned.terminate->command, (Args{"scancel", "--signal", "TERM", "--full", "4711_3"}));
  EXPECT_EQ(reasoned.cancel.command, (Args{"scancel", "--verbose", "4711_3"}));
  EXPECT_TRUE(reasoned.succeeded());

  const auto calls = tools.calls("scancel");
  // One call for the plain cancel and two for the reasoned one, TERM before cancel. The check is
  // an ASSERT because the indexing below needs three entries.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (Args{"--verbose", "4711"}));
  EXPECT_EQ(calls[1].args, (Args{"--signal", "TERM", "--full", "4711_3"}));
  EXPECT_EQ(calls[2].args, (Args{"--verbose", "4711_3"}));  // the reason itself reached nobody
}

// A job without processes gets no TERM (scancel would wait on a queued one until it times out).
TEST_F(Control, CancelSendsNoTermToAJobThatDoesNotRun) {
  tools.add_recorder("scancel");
  // Four answers that must not lead to a TERM: two states other than running, no output at all,
  // and a squeue that fails. The cancel itself still goes out and succeeds each time.
  for (const char* squeue : {"echo 'PENDING|(BeginTime)|'", "echo 'CONFIGURING|node01|node01'", "exit 0",
                             "echo 'slurm_load_jobs error: Invalid job id specified' >&2; exit 1"}) {
    tools.add("squeue", squeue);
    const CancelResult r = cancel_job("12", "why");
    EXPECT_FALSE(r.terminate.has_value()) << squeue;
    EXPECT_TRUE(r.succeeded()) << squeue;
  }
  for (const auto& call : tools.calls("scancel")) EXPECT_EQ(call.args, (Args{"--verbose", "12"}));
}

// scancel exits 0 for a job it did not cancel and says why only on standard error.
TEST_F(Control, CancelFailuresComeBackAndOptionLikeIdsNeverRun) {
  struct Case {
    const char* err;
    int exit_code;
    std::vector<std::string> errors;
  };
  // The expected texts lose the "scancel: error: " prefix, and the progress line "Terminating job
  // 99999" in the first case is dropped. That case exits 0 and still has to count as refused, so
  // the exit code cannot decide alone. The last message has no prefix and is kept whole.
  const std::vector<Case> cases = {
      {"scancel: Terminating job 99999\nscancel: error: Kill job error on job id 99999: Invalid job id specified\n",
       0,
       {"Kill job error on job id 99999: Invalid job id specified"}},
      {"scancel: error: Kill job error on job id 12: Job/step already completing or completed\n",
       0,
       {"Kill job error on job id 12: Job/step already completing or completed"}},
      {"scancel: error: Kill job error on job id 12: Access/permission denied\n",
       1,
       {"Kill job error on job id 12: Access/permission denied"}},
      {"Unable to contact slurm controller (connect failure)\n",
       1,
       {"Unable to contact slurm controller (connect failure)"}},
  };
  for (const Case& c : cases) {
    tools.add_canned("scancel", {.err = c.err, .exit_code = c.exit_code});
    const CancelResult refused = cancel_job("12");
    EXPECT_FALSE(refused.succeeded()) << c.err;
    EXPECT_EQ(refused.errors, c.errors) << c.err;
  }

  // A running job that the TERM already ended: the cancel finding it gone is no failure.
  tools.add("squeue", "echo 'RUNNING|node01|node01'");
  // The fake tells the two calls apart by their first argument: --signal ends quietly, --verbose
  // gets the "already completing" error. The same message is a failure in the table above, where
  // no TERM went before it.
  tools.add("scancel",
            "if [ \"$1\" = --signal ]; then exit 0; fi; "
            "echo 'scancel: error: Kill job error on job id 12: Job/step already completing or completed' >&2");
  EXPECT_TRUE(cancel_job("12", "why").succeeded());

  // With the fake gone, the narrow PATH offers no other scancel. The caller gets a result with
  // return code 1 and a text naming the program, not an exception.
  std::filesystem::remove(tools.bin() / "scancel");
  const CancelResult missing = cancel_job("12");
  EXPECT_EQ(missing.cancel.returncode, 1);
  EXPECT_FALSE(missing.succeeded());
  EXPECT_NE(missing.cancel.stderr_text.find("scancel"), std::string::npos) << missing.cancel.stderr_text;

  tools.add_recorder("scancel");
  // An id starting with a dash would be read by scancel as an option. The recorder stays empty, so
  // the refusal comes before any program starts.
  for (const char* bad : {"--user=root", "-1", "", "12 13", "12;x", "all"}) {
    EXPECT_THROW(cancel_job(bad), std::invalid_argument) << bad;
  }
  EXPECT_TRUE(tools.calls("scancel").empty());
}

TEST_F(Control, DrainAndResumeCommands) {
  // The output is white space only, and the JSON at the end expects an empty stdout: the text is
  // trimmed.
  tools.add_recorder("scontrol", {.out = "  \n", .err = ""});
  const DrainResult d = drain_node("gpu-07", "xid 79");
  EXPECT_TRUE(d.succeeded);
  EXPECT_EQ(d.returncode, 0);
  EXPECT_EQ(d.command, (Args{"scontrol", "update", "NodeName=gpu-07", "State=drain", "Reason=\"xid 79\""}));
  EXPECT_EQ(d.reason, "xid 79");
  EXPECT_TRUE(d.extra.empty());

  // The reason is wrapped in double quotes inside the argument, so inner ones become single quotes
  // there: "hot" turns into 'hot'. The reason field keeps the caller's own spelling.
  const DrainResult quoted = drain_node("gpu-07", "said \"hot\" twice");
  EXPECT_EQ(quoted.command.back(), "Reason=\"said 'hot' twice\"");
  EXPECT_EQ(quoted.reason, "said \"hot\" twice");
  EXPECT_EQ(drain_node("gpu-07", "").command.back(), "Reason=\"\"");

  const DrainResult r = resume_node("gpu-07");
  EXPECT_EQ(r.command, (Args{"scontrol", "update", "NodeName=gpu-07", "State=resume"}));
  EXPECT_EQ(r.reason, "");

  const auto calls = tools.calls("scontrol");
  // Three drains come before the resume, which is why the resume is call 3.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (Args{"update", "NodeName=gpu-07", "State=drain", "Reason=\"xid 79\""}));
  EXPECT_EQ(calls[3].args, (Args{"update", "NodeName=gpu-07", "State=resume"}));

  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(to_json(d).dump(), R"({"node_id":"gpu-07","succeeded":true,"returncode":0,"stdout":"","stderr":"",)"
                               R"("command":["scontrol","update","NodeName=gpu-07","State=drain","Reason=\"xid 79\""],)"
                               R"("reason":"xid 79","extra":{}})");
}

TEST_F(Control, DrainFailuresAndNodeNamesThatNameManyNodes) {
  tools.add_canned(
      "scontrol", {.out = " partial \n", .err = " slurm_update error: Invalid node name specified \n", .exit_code = 1});
  const DrainResult rejected = drain_node("gpu-99", "r");
  EXPECT_FALSE(rejected.succeeded);
  EXPECT_EQ(rejected.returncode, 1);
  EXPECT_EQ(rejected.stdout_text, "partial");
  EXPECT_EQ(rejected.stderr_text, "slurm_update error: Invalid node name specified");
  EXPECT_TRUE(rejected.extra.empty());

  // A missing scontrol gives return code 127 and an entry in extra, which the ordinary refusal
  // above leaves empty. The command is still filled in although it never ran.
  std::filesystem::remove(tools.bin() / "scontrol");
  const DrainResult missing = drain_node("gpu-07", "xid 79");
  EXPECT_EQ(missing,
            (DrainResult{.node_id = "gpu-07",
                         .succeeded = false,
                         .returncode = 127,
                         .stdout_text = "",
                         .stderr_text = "scontrol not found on PATH",
                         .command = {"scontrol", "update", "NodeName=gpu-07", "State=drain", "Reason=\"xid 79\""},
                         .reason = "xid 79",
                         .extra = {{"missing_binary", "scontrol"}}}));
  EXPECT_EQ(resume_node("gpu-07").returncode, 127);

  tools.add_recorder("scontrol");
  // A range, a list or a blank would let one call reach several nodes or add a second setting such
  // as State=resume, so both functions throw before scontrol starts.
  for (const char* bad : {"gpu-[01-64]", "gpu-01,gpu-02", "gpu-01 State=resume", "", "a\tb", "a\nb"}) {
    EXPECT_THROW(drain_node(bad, "r"), std::invalid_argument) << bad;
    EXPECT_THROW(resume_node(bad), std::invalid_argument) << bad;
  }
  EXPECT_TRUE(tools.calls("scontrol").empty());
}

}  // namespace
}  // namespace corvane::slurm::control_test
