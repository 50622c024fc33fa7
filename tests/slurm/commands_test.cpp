/*
 * Runs the slurm subcommands through a command-line front end and checks exit code, stdout,
 * stderr, the files left behind and the calls made to Slurm's tools. A test sets up a temporary
 * directory, usually puts fakes in place of sbatch, squeue, sacct, scontrol or scancel, runs a
 * command line and compares the outcome. The fakes' answers can be replaced between two runs of
 * one test, so the order of steps inside a test matters. Job ids, recorded output paths and files
 * on disk link one run to the next, while the front end itself is built anew for each run. One
 * test skips the commands and calls the path expansion and the scontrol parser directly.
 */
#include "slurm/cli/commands.hpp"
#include "slurm/job_output.hpp"
#include "slurm/submission.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "isolated_path.hpp"
#include "support/fake_tools.hpp"
#include "support/frontend_run.hpp"
#include "support/tempdir.hpp"

namespace corvane::slurm::commands_test {
namespace {

namespace fs = std::filesystem;

using Outcome = testing_support::CliOutcome;

// GoogleTest builds a new fixture object for each test, so neither the temporary directory nor the
// fake tools carry over from one test to another.
struct SlurmCommands : testing::Test {
  testing_support::TempDir dir{"corvane-slurmcmd"};
  testing_support::FakeTools tools;

  // Writes to the same path on each call, so a test has one configuration at a time and a later
  // call replaces the earlier text. Pass the returned path to a run before calling this again.
  std::string config(const std::string& yaml) {
    const auto path = dir.path() / "corvane.yaml";
    testing_support::write_file(path, yaml);
    return path.string();
  }

  // The words start after the program name. A front end lives for one call only, so options parsed
  // in one run cannot leak into the next within a test.
  Outcome run(std::vector<std::string> args) {
    cli::FrontEnd fe;
    add_commands(fe);
    return testing_support::run_frontend(fe, std::move(args));
  }
};

TEST_F(SlurmCommands, ScriptPrintsOrWritesTheRenderedScript) {
  const std::string cfg = config("cluster:\n  slurm:\n    partition: gpu\n    time_limit: '1:00:00'\n");
  const std::string ck = (dir.path() / "ck").string();
  // The words after -- belong to the job, which is why --lr is not taken for an option of script.
  // The last word holds a space to show quoting: 0.1 x has to come out as '0.1 x' or the job would
  // see two arguments.
  auto o = run({"--config", cfg, "slurm", "script", "--job-name", "train", "--checkpoint-dir", ck, "--", "python",
                "train.py", "--lr", "0.1 x"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The whole text is compared, so the order of the directives and the blank lines count. %j stays
  // as it is, since Slurm fills in the job id when the job starts. Output and error name the same
  // file.
  EXPECT_EQ(o.out,
            "#!/usr/bin/env bash\n#SBATCH --job-name=train\n#SBATCH --partition=gpu\n#SBATCH --time=1:00:00\n"
            "#SBATCH --output=" +
                ck + "/logs/train-%j.out\n#SBATCH --error=" + ck +
                "/logs/train-%j.out\n"
                "\nset -euo pipefail\n\n\npython train.py --lr '0.1 x'\n");
  // Rendering creates nothing.
  EXPECT_FALSE(fs::exists(ck));

  const std::string file = (dir.path() / "job.sbatch").string();
  // A plain command word needs no -- before it. With --output the script goes to the file and
  // stdout has to stay empty.
  o = run({"--config", cfg, "slurm", "script", "--output", file, "--checkpoint-dir", ck, "hostname"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(testing_support::read_file(file).ends_with("\nhostname\n"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode. What remains is read, write
  // and execute for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SlurmCommands, BadSettingsAndArgumentsAreErrors) {
  struct Case {
    std::string yaml;
    std::vector<std::string> args;
    std::string message;
  };
  // The first three rows pair a bad setting with a good command, the last two a good configuration
  // with a bad or missing argument. In the partition row YAML turns \n inside double quotes into a
  // real line break, which would end the #SBATCH line and make the rest a command of the script.
  const std::vector<Case> cases = {
      {"cluster:\n  slurm:\n    time_limit: 90 minutes\n", {"true"}, "cluster.slurm.time_limit"},
      {"cluster:\n  slurm:\n    signal: usr1\n", {"true"}, "cluster.slurm.signal"},
      {"cluster:\n  slurm:\n    partition: \"gpu\\nrm -rf /\"\n", {"true"}, "cluster.slurm.partition"},
      {"cluster: {}\n", {"--job-name", "../x", "true"}, "invalid job name"},
      {"cluster: {}\n", {}, "command"},
  };
  for (const auto& c : cases) {
    // Both subcommands must refuse the same input with the same message. No fake sbatch is active
    // here, so the message check is what tells a refused setting from a submission that failed for
    // some other reason.
    for (const char* sub : {"script", "submit"}) {
      std::vector<std::string> args = {"--config", config(c.yaml), "slurm", sub};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto o = run(args);
      EXPECT_NE(o.code, 0) << sub << " " << c.message;
      EXPECT_EQ(o.out, "");
      EXPECT_NE(o.err.find("Error: "), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
  }
}

TEST_F(SlurmCommands, SubmitCreatesTheLogDirectoryAndPrintsTheJobId) {
  // sbatch can answer with the job id and the cluster name joined by a semicolon. Only the part
  // before it is the id, so 314;ci has to be printed as 314.
  tools.add_recorder("sbatch", {.out = "314;ci\n"});
  auto env = tools.activate();
  const std::string ck = (dir.path() / "ck").string();
  auto o = run({"slurm", "submit", "--job-name", "probe", "--checkpoint-dir", ck, "--", "echo", "hi there"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "314\n");
  EXPECT_TRUE(fs::is_directory(fs::path(ck) / "logs"));
  const auto calls = tools.calls("sbatch");
  ASSERT_EQ(calls.size(), 1u);
  // The script path is expected as the second recorded argument. An option added ahead of it in
  // the sbatch call would make this pick the wrong word.
  const fs::path script = calls[0].args.at(1);
  EXPECT_EQ(script.parent_path(), fs::path(ck) / "scripts");
  EXPECT_TRUE(testing_support::read_file(script).ends_with("\necho 'hi there'\n"));
  // Recorded where a recovery and `slurm tail` look without flags.
  EXPECT_EQ(testing_support::read_file(recorded_job_script("314")), testing_support::read_file(script));
  // The record keeps the pattern with %j, not a path with 314 in it; the id is put in when the
  // record is used.
  EXPECT_EQ(recorded_job_output("314"), (fs::path(ck) / "logs" / "probe-%j.out").string());

  const std::string scripts = (dir.path() / "elsewhere").string();
  // The fake gives the same id again, which does no harm here. --script-dir takes the script out
  // of the checkpoint directory.
  o = run({"slurm", "submit", "--json", "--checkpoint-dir", ck, "--script-dir", scripts, "true"});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto record = common::parse_json(o.out);
  EXPECT_EQ(record["job_id"], "314");
  EXPECT_EQ(record["returncode"], 0);
  // The JSON record keeps sbatch's answer with the cluster name, without the final line break,
  // beside the shortened job_id.
  EXPECT_EQ(record["stdout"], "314;ci");
  EXPECT_EQ(fs::path(record["script_path"].get<std::string>()).parent_path(), fs::path(scripts));
  EXPECT_EQ(record["submit_command"][0], "sbatch");
}

TEST_F(SlurmCommands, RefusedSubmissionExitsOneWithSlurmsText) {
  tools.add_canned("sbatch", {.err = "sbatch: error: invalid partition specified: nope\n", .exit_code = 1});
  auto env = tools.activate();
  auto o = run({"slurm", "submit", "--checkpoint-dir", (dir.path() / "ck").string(), "true"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Error: sbatch did not accept"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("invalid partition specified: nope"), std::string::npos) << o.err;

  // With --json a refused submission still prints a record, with an empty job_id, whereas the
  // plain form leaves stdout empty. The exit code is 1 in both.
  o = run({"slurm", "submit", "--json", "--checkpoint-dir", (dir.path() / "ck").string(), "true"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(common::parse_json(o.out)["job_id"], "");
}

TEST_F(SlurmCommands, TailPrintsAnOutputFile) {
  // Mixed line ends and a last line without one: the output has \n after each line, so \r is
  // dropped and a line break is added after "no end".
  const auto file = dir.write("out.txt", "first\r\nsecond\nno end");
  auto o = run({"slurm", "tail", "12", "--file", file.string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "first\nsecond\nno end\n");

  // Without --follow a file that is missing is an error, not something to wait for.
  o = run({"slurm", "tail", "12", "--file", (dir.path() / "missing").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("does not exist"), std::string::npos) << o.err;

  // The output path comes from scontrol; a job it no longer knows needs --file.
  tools.add_canned("scontrol", {.out = "JobId=12 JobName=x StdErr=/e StdIn=/dev/null StdOut=" + file.string() +
                                       " Power= TresPerNode=gres:gpu:1\n"});
  // The fakes are needed only from here on, since the runs above name the file themselves. The
  // record has another path in StdErr and more fields after StdOut, so the right text shows that
  // the right key was read and that the path ended before Power=.
  auto env = tools.activate();
  o = run({"slurm", "tail", "12"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "first\nsecond\nno end\n");
  // The new answer replaces the earlier one. No submission of job 12 was recorded in this test, so
  // there is no path to fall back on.
  tools.add_canned("scontrol", {.err = "slurm_load_jobs error: Invalid job id specified\n", .exit_code = 1});
  o = run({"slurm", "tail", "12"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("--file"), std::string::npos) << o.err;
}

// scontrol lists a job array's tasks as records of their own (newest first), and the tasks that
// have not started as one record with a range; every task is shown, in order, under its own
// line, and the failed ones are named.
TEST_F(SlurmCommands, TailShowsEveryTaskOfAnArray) {
  const auto one = dir.write("arr-6_1.out", "task 1\n");
  const auto two = dir.write("arr-6_2.out", "task 2\nTraceback: boom\n");
  const auto three = dir.write("arr-6_3.out", "task 3\n");
  // Builds one scontrol line for a started task. The job argument is the task's own JobId, while
  // the array's id is always 6.
  auto record = [](const std::string& job, const std::string& task, const std::string& state, const fs::path& out) {
    return "JobId=" + job + " ArrayJobId=6 ArrayTaskId=" + task + " JobName=wrap UserId=root(0) JobState=" + state +
           " Reason=None ExitCode=0:0 StdErr=" + out.string() + " StdIn=/dev/null StdOut=" + out.string() + " Power=\n";
  };
  auto env = tools.activate();
  auto path = isolated_path(tools);
  // Tasks come in the order 3, 2, 1 and have job ids 6, 8 and 7. The expected headers show that
  // output is sorted by task number and labelled with the array id, not with each task's own
  // JobId.
  tools.add_canned("scontrol",
                   {.out = record("6", "3", "RUNNING", three) + record("8", "2", "FAILED", two) +
                           record("7", "1", "COMPLETED", one) +
                           "JobId=9 ArrayJobId=6 ArrayTaskId=4-5 JobState=PENDING StdOut=/x/arr-6_4294967294.out\n"});
  // A failed task does not make tail fail: the exit code tells whether the output could be shown.
  // The files go to stdout and the notes on failed and waiting tasks to stderr, so stdout can be
  // piped on.
  const auto o = run({"slurm", "tail", "6"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "==> job 6 task 1 (COMPLETED): " + one.string() + " <==\ntask 1\n" +
                       "==> job 6 task 2 (FAILED): " + two.string() + " <==\ntask 2\nTraceback: boom\n" +
                       "==> job 6 task 3 (RUNNING): " + three.string() + " <==\ntask 3\n");
  EXPECT_EQ(o.err, "Job 6: failed task: 2 (FAILED)\nJob 6: tasks 4-5 have not started\n");
}

// Once Slurm has forgotten a job, the path `slurm submit` recorded is used; an array's tasks come
// from sacct. Without a record (and without sacct's StdOut) --file is the way.
TEST_F(SlurmCommands, TailOfAForgottenJobUsesTheRecordedPath) {
  auto env = tools.activate();
  auto path = isolated_path(tools);
  tools.add_canned("scontrol", {.err = "slurm_load_jobs error: Invalid job id specified\n", .exit_code = 1});
  // The shell joins the arguments with spaces and takes the first pattern that matches. A query
  // that asks for StdOut is refused, one for job 21 gets two array rows, and any other gets no
  // rows and exit 0. The row fields are task id, the task's own job id and state.
  tools.add("sacct",
            "case \"$*\" in *StdOut*) echo 'sacct: error: Invalid field requested: \"StdOut\"' >&2; exit 1;; "
            "*--jobs\\ 21*) printf '21_0|22|COMPLETED\\n21_1|21|FAILED\\n';; esac; exit 0");
  dir.write("logs/train-20.out", "plain job\n");
  dir.write("logs/train-22.out", "array task 0\n");
  dir.write("logs/train-21.out", "array task 1\n");
  // Both jobs share one pattern, and %j stands for the task's own job id. Row 21_0|22 therefore
  // leads to train-22.out for task 0, and 21_1|21 to train-21.out for task 1.
  record_job_output("20", (dir.path() / "logs" / "train-%j.out").string());
  record_job_output("21", (dir.path() / "logs" / "train-%j.out").string());
  // sacct has no rows for job 20, so it is treated as a plain job: %j becomes 20 and no header
  // line is printed.
  auto o = run({"slurm", "tail", "20"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "plain job\n");
  EXPECT_EQ(o.err, "Slurm no longer knows job 20; its output file is from the submission record\n");
  o = run({"slurm", "tail", "21"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "==> job 21 task 0 (COMPLETED): " + (dir.path() / "logs" / "train-22.out").string() +
                       " <==\narray task 0\n==> job 21 task 1 (FAILED): " +
                       (dir.path() / "logs" / "train-21.out").string() + " <==\narray task 1\n");
  EXPECT_NE(o.err.find("Job 21: failed task: 1 (FAILED)\n"), std::string::npos) << o.err;
  // Job 23 has neither a record nor sacct rows.
  o = run({"slurm", "tail", "23"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("give it with --file"), std::string::npos) << o.err;
}

TEST(SlurmOutputs, PatternsAndRecords) {
  struct Case {
    const char* pattern;
    const char *job, *array, *task;
    const char* expected;
  };
  // Job 13 as task 1 of array 12 turns %A_%a into 12_1. An empty task leaves %a alone, %N is not
  // expanded, %% becomes a single %, and a lone % at the end stays.
  for (const Case& c : std::vector<Case>{{"/l/x-%j.out", "12", "12", "", "/l/x-12.out"},
                                         {"/l/x-%A_%a.out", "13", "12", "1", "/l/x-12_1.out"},
                                         {"/l/x-%a-%N-100%%.out", "12", "12", "", "/l/x-%a-%N-100%.out"},
                                         {"/l/x-%", "12", "12", "", "/l/x-%"}}) {
    EXPECT_EQ(expand_output_pattern(c.pattern, c.job, c.array, c.task), c.expected) << c.pattern;
  }
  // Values may hold spaces: the name is "a b" and the path "/o/a b.out". A value therefore runs on
  // to the next Key=, and splitting the line at each space would cut the path short.
  const JobOutputs plain = parse_scontrol_jobs("JobId=5 JobName=a b JobState=PENDING StdOut=/o/a b.out Power=\n");
  ASSERT_EQ(plain.tasks.size(), 1u);
  EXPECT_FALSE(plain.array);
  EXPECT_EQ(plain.tasks[0], (TaskOutput{.job_id = "5", .path = "/o/a b.out", .state = "PENDING"}));
  // An empty source is how the parser says that it found no job.
  EXPECT_EQ(parse_scontrol_jobs("").source, "");
}

TEST_F(SlurmCommands, JobIdsThatCouldBeOptionsAreRefused) {
  // A recorder is used so that the test can show at the end that scontrol was not run at all.
  tools.add_recorder("scontrol");
  auto env = tools.activate();
  // The -- in the run below hands each word over as the job id even when it starts with a dash. So
  // it is the check of the id that refuses --user=root, not the option parser.
  for (const char* id : {"--user=root", "-1", "12;rm", "12 13", "", "abc"}) {
    const auto o = run({"slurm", "tail", "--", id});
    EXPECT_EQ(o.code, 2) << id;  // a usage error, whichever way the word is wrong
    // Searching backwards from position 0 can match only at the start, so this asks that stderr
    // begins with the prefix.
    EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("\nRun with --help for more information.\n"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(tools.calls("scontrol").empty());
}

TEST_F(SlurmCommands, StatusOfAJob) {
  auto env = tools.activate();
  auto path = isolated_path(tools);
  // The fields are the state, then the reason for a pending job or the nodes of a running one,
  // then the node list. A pending job has an empty third field.
  tools.add_canned("squeue", {.out = "RUNNING|node01|node01\n"});
  auto o = run({"slurm", "status", "12"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "job 12: running (RUNNING), nodes node01 [squeue]\n");
  o = run({"slurm", "status", "12", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto record = common::parse_json(o.out);
  EXPECT_EQ(record["job_id"], "12");
  EXPECT_EQ(record["phase"], "running");
  // A running job has no exit code yet; the key is there with null, so a reader must not take it
  // for 0.
  EXPECT_TRUE(record["exit_code"].is_null());

  // squeue now refuses the id, and from here the answer has to come from sacct, as the [sacct] at
  // the end of the line shows. In 2:0 the first number is the exit code and the second the signal.
  tools.add_canned("squeue", {.err = "slurm_load_jobs error: Invalid job id specified\n", .exit_code = 1});
  tools.add_canned("sacct", {.out = "12|FAILED|2:0|node01\n12.batch|FAILED|2:0|node01\n"});
  o = run({"slurm", "status", "12"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "job 12: failed (FAILED), exit code 2, nodes node01 [sacct]\n");
  // Slurm 22.05 rows of a job whose step ran out of memory, and of one that never ran.
  tools.add_canned("sacct",
                   {.out = "12|FAILED|90:0|node01\n12.batch|FAILED|90:0|node01\n12.extern|COMPLETED|0:0|node01\n"
                           "12.0|OUT_OF_MEMORY|0:125|node01\n"});
  o = run({"slurm", "status", "12"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The job's own row decides state and exit code, here FAILED and 90. Step 12.0 ended in a
  // different bad state, so it is added as the reason.
  EXPECT_EQ(o.out, "job 12: failed (FAILED), exit code 90, nodes node01, reason step 12.0 OUT_OF_MEMORY [sacct]\n");
  // Slurm 22.05's rows (sacct -P) of a job that ran out of memory itself, and of one requeued by
  // `scontrol requeue` as sacct shows it until the next run is recorded: the state is named, not
  // Slurm's codes ("0:125" is no signal, "0:0" no exit of the job's).
  const struct {
    const char* rows;
    const char* shown;
  } named[] = {
      {"12|OUT_OF_MEMORY|0:125|node01\n12.batch|OUT_OF_MEMORY|0:125|node01\n12.extern|COMPLETED|0:0|node01\n",
       "job 12: failed (OUT_OF_MEMORY), ran out of memory, nodes node01 [sacct]\n"},
      {"12|REQUEUED|0:0|node01\n12.batch|CANCELLED|0:15|node01\n",
       "job 12: queued (REQUEUED), requeued: it waits to run again, nodes node01 [sacct]\n"},
  };
  for (const auto& n : named) {
    tools.add_canned("sacct", {.out = n.rows});
    o = run({"slurm", "status", "12"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, n.shown);
    o = run({"slurm", "status", "12", "--json"});
    // In the second case the batch step has 0:15, yet no signal key may appear: a step's signal is
    // not reported as the job's.
    EXPECT_FALSE(common::parse_json(o.out).contains("signal")) << o.out;
  }
  // sacct writes "None assigned" where a job had no nodes. That must be read as an empty list, not
  // as the name of a node.
  tools.add_canned("sacct", {.out = "12|CANCELLED by 0|0:0|None assigned\n"});
  o = run({"slurm", "status", "12"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.find("nodes"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("None assigned"), std::string::npos) << o.out;
  o = run({"slurm", "status", "12", "--json"});
  EXPECT_EQ(common::parse_json(o.out)["node_list"], "");

  // A cancelled job reads cancelled; its record keeps the failed phase.
  tools.add_canned("sacct", {.out = "13|CANCELLED by 0|0:15|node01\n13.batch|CANCELLED|0:15|node01\n"});
  o = run({"slurm", "status", "13"});
  ASSERT_EQ(o.code, 0) << o.err;
  // sacct's "CANCELLED by 0" is shortened to the bare state, and the 15 after the colon is shown
  // as the signal.
  EXPECT_EQ(o.out, "job 13: cancelled (CANCELLED), ended by signal 15, nodes node01 [sacct]\n");
  o = run({"slurm", "status", "13", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(common::parse_json(o.out)["phase"], "failed");

  // What Slurm says is outside text: an escape sequence in a reason (set by whoever held the
  // job) or a node list never reaches the terminal.
  tools.add_canned("squeue", {.out = "PENDING|\x1b]0;pwned\x07(Held by \x1b[31madmin)|n\x1b[2J1\n"});
  // When editing the escapes in the row above, keep a character that is no hex digit after each
  // \x1b and \x07, because C++ takes all hex digits that follow as part of the escape.
  o = run({"slurm", "status", "14"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find('\x07'), std::string::npos) << o.out;
  // Each control byte is replaced by one question mark and the printable rest stays, so the escape
  // before [31m leaves ?[31m in the text.
  EXPECT_NE(o.out.find("(Held by ?[31madmin)"), std::string::npos) << o.out;
  tools.add_canned("squeue", {.err = "slurm_load_jobs error: Invalid job id specified\n", .exit_code = 1});

  // A job Slurm never had: squeue refuses the id, sacct prints nothing.
  tools.add_canned("sacct", {.out = ""});
  // No rows with exit status 0 means that the job is unknown. The failing sacct below must not be
  // read that way, since the job may well exist.
  o = run({"slurm", "status", "999999"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: Slurm knows no job 999999 (neither squeue nor sacct lists it)\n");

  // Slurm could not tell: exit 1 with its text.
  tools.add_canned("sacct", {.err = "sacct: error: Problem talking to the database\n", .exit_code = 1});
  o = run({"slurm", "status", "12"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: cannot tell the state of job 12: sacct: error: Problem talking to the database\n");
  // Deleting the fake is meant to leave no sacct to be found, so this needs a PATH on which no
  // other sacct lies.
  std::filesystem::remove(tools.bin() / "sacct");
  o = run({"slurm", "status", "12"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("sacct unavailable"), std::string::npos) << o.err;
}

TEST_F(SlurmCommands, CancelDrainAndResume) {
  auto env = tools.activate();
  auto path = isolated_path(tools);
  tools.add_recorder("scancel");
  tools.add("squeue", "echo 'RUNNING|gpu-07|gpu-07'");
  // A cancel with a reason first signals the job's processes and then cancels, as two scancel
  // calls. squeue is asked first, because a signal only makes sense for a job that runs.
  auto o = run({"slurm", "cancel", "12", "--reason", "node gpu-07 failed"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Sent SIGTERM to every process of job 12\nCancelled job 12\n");
  o = run({"slurm", "cancel", "12"});
  EXPECT_EQ(o.out, "Cancelled job 12\n");
  // Two calls with a reason plus one without give 3, which shows that the plain cancel sends no
  // signal of its own.
  EXPECT_EQ(tools.calls("scancel").size(), 3u);
  tools.add("squeue", "echo 'PENDING|(Priority)|'");
  o = run({"slurm", "cancel", "12", "--reason", "not needed"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Job 12 is pending: no process to send SIGTERM to\nCancelled job 12\n");
  tools.add_canned("scancel",
                   {.err = "scancel: error: Kill job error on job id 12: Access/permission denied\n", .exit_code = 1});
  o = run({"slurm", "cancel", "12"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("Access/permission denied"), std::string::npos) << o.err;
  // No exit code is set here, and the expected message shows status 0: scancel can report an error
  // and still exit 0. Judging by the exit status alone would print "Cancelled job 99999" for a job
  // that does not exist.
  tools.add_canned("scancel", {.err = "scancel: Terminating job 99999\n"
                                      "scancel: error: Kill job error on job id 99999: Invalid job id specified\n"});
  o = run({"slurm", "cancel", "99999"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Error: job 99999 was not cancelled (scancel exit status 0): Kill job error on job id 99999: Invalid job "
            "id specified\n");
  // A word that is no job id is a usage error, refused before scancel runs.
  o = run({"slurm", "cancel", "--", "--user=root"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err,
            "Error: invalid Slurm job id '--user=root': expected digits, optionally with _TASK, +COMPONENT or .STEP\n"
            "Run with --help for more information.\n");

  tools.add_recorder("scontrol");
  o = run({"slurm", "drain", "gpu-07", "--reason", "xid 79"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Drained node gpu-07 (reason: xid 79)\n");
  o = run({"slurm", "resume", "gpu-07"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Resumed node gpu-07\n");
  EXPECT_EQ(run({"slurm", "drain", "gpu-07"}).code, 2);  // the reason is required
  // One node per call: a bracket range, which Slurm would expand to 64 nodes, is refused as a
  // name. This exits 1, unlike the missing reason, which is a usage error and exits 2.
  o = run({"slurm", "drain", "gpu-[01-64]", "--reason", "x"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("invalid node name"), std::string::npos) << o.err;
  // Only the good drain and the resume reached scontrol; the two refused commands ended before it
  // was run.
  EXPECT_EQ(tools.calls("scontrol").size(), 2u);

  tools.add_canned("scontrol", {.err = "slurm_update error: Invalid node name specified\n", .exit_code = 1});
  o = run({"slurm", "drain", "gpu-99", "--reason", "x"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("Invalid node name specified"), std::string::npos) << o.err;
  std::filesystem::remove(tools.bin() / "scontrol");
  o = run({"slurm", "resume", "gpu-07"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("scontrol not found on PATH"), std::string::npos) << o.err;
}

// Without a checkpoint directory, the script and the job's log go to a private directory in
// the home (shared with the compute nodes on a cluster, unlike /tmp), and submit says where.
TEST_F(SlurmCommands, SubmitWithoutACheckpointDirectoryKeepsEverythingPrivateInTheHome) {
  tools.add_recorder("sbatch", {.out = "271\n"});
  auto env = tools.activate();
  const fs::path home = tools.home();
  // The process id keeps the name apart from those of other runs, so the search of the shared
  // directories below does not stumble over their files.
  const std::string name = "private-" + std::to_string(::getpid());
  auto o = run({"slurm", "submit", "--job-name", name, "--", "hostname"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "271\n");
  const fs::path jobs = home / ".corvane" / "slurm";
  // The message has the real id in place of %j, so the path can be used as it is, while the
  // #SBATCH line checked below keeps the pattern.
  EXPECT_EQ(o.err, "Job 271 writes its output to " + (jobs / "logs" / (name + "-271.out")).string() +
                       " (corvane slurm tail 271 --follow)\n");
  // Each level is checked by itself, since a parent made along the way could end up with wider
  // permissions than the directory inside it.
  for (const fs::path& d : {home / ".corvane", jobs, jobs / "logs", jobs / "scripts"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  const auto calls = tools.calls("sbatch");
  ASSERT_EQ(calls.size(), 1u);
  const fs::path script = calls[0].args.at(1);
  EXPECT_EQ(script.parent_path(), jobs / "scripts");
  const std::string text = testing_support::read_file(script);
  EXPECT_NE(text.find("#SBATCH --output=" + (jobs / "logs" / name).string() + "-%j.out\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("=/tmp/logs/"), std::string::npos) << text;
  // Nothing of this job under /tmp, where a former default put scripts and logs for all to read.
  for (const char* shared : {"/tmp/scripts", "/tmp/logs"}) {
    // With an error code the iterator does not throw for a directory that is missing; it equals
    // the end iterator, so the loop body is skipped.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(shared, ec)) {
      EXPECT_EQ(entry.path().filename().string().find(name), std::string::npos) << entry.path();
    }
  }

  // A private directory of ours left open to others is narrowed again; `script` renders the same
  // default and creates nothing.
  ASSERT_EQ(::chmod((jobs / "logs").c_str(), 0755), 0);
  o = run({"slurm", "submit", "--job-name", name, "--", "true"});
  ASSERT_EQ(o.code, 0) << o.err;
  struct stat st {};
  ASSERT_EQ(::stat((jobs / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Everything is removed first; otherwise the last check could not tell whether script had
  // created the directory or submit had left it.
  fs::remove_all(home / ".corvane");
  o = run({"slurm", "script", "--job-name", name, "--", "true"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("#SBATCH --output=" + (jobs / "logs" / name).string() + "-%j.out\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / ".corvane"));
}

// YAML reads an unquoted 30:00 as the number 1800: the refusal says how to write it.
TEST_F(SlurmCommands, AnUnquotedTimeLimitIsRefusedWithTheQuotedForm) {
  // YAML counts such values in base 60: 30:00 is 30*60 = 1800, 1:30:00 is 3600+1800 = 5400 and
  // 2:00:05 is 7200+5 = 7205. The advice turns the number back into the time that was written. 1.5
  // is no such number, so it gets the general example.
  const struct {
    std::string yaml_value;
    std::string shown;
    std::string advice;
  } cases[] = {
      {"30:00", "1800",
       R"(put the time in quotes, e.g. time_limit: "30:00" (YAML reads an unquoted 30:00 as the number 1800))"},
      {"1:30:00", "5400", R"(e.g. time_limit: "1:30:00" (YAML reads an unquoted 1:30:00 as the number 5400))"},
      {"2:00:05", "7205", R"(e.g. time_limit: "2:00:05")"},
      {"1.5", "1.5", R"(put the time in quotes, e.g. time_limit: "30:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml_value);
    const auto o = run(
        {"--config", config("cluster:\n  slurm:\n    time_limit: " + c.yaml_value + "\n"), "slurm", "script", "true"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("invalid configuration key cluster.slurm.time_limit: '" + c.shown +
                         "' is no Slurm time limit ([days-]hours:minutes[:seconds]); "),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(c.advice), std::string::npos) << o.err;
  }
  // A text that is no time gets no advice about quoting.
  const auto o = run({"--config", config("cluster:\n  slurm:\n    time_limit: soon\n"), "slurm", "script", "true"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.find("quotes"), std::string::npos) << o.err;
}

// A queued job's output file does not exist yet: follow waits (saying so once) as long as Slurm
// lists the job, and gives up at once when the job ended without one.
TEST_F(SlurmCommands, FollowWaitsForAQueuedJob) {
  auto env = tools.activate();
  auto path = isolated_path(tools);
  const fs::path out = dir.path() / "job-77.out";
  // Holds the number of squeue calls so far. The file must not exist at the start, because the
  // fake counts a missing one as 0 and so makes its first call number 1.
  const fs::path polls = dir.path() / "polls";
  // squeue as Slurm answers it: pending (held) twice, then running once the file is there, then
  // the job is gone and sacct knows how it ended.
  tools.add("squeue", "n=$(( $(cat '" + polls.string() + "' 2>/dev/null || echo 0) + 1 )); echo $n > '" +
                          polls.string() +
                          "'\n"
                          "case $n in\n"
                          "  1|2) echo 'PENDING|(JobHeldUser)|' ;;\n"
                          "  3) printf 'first\\nsecond\\n' > '" +
                          out.string() +
                          "'; echo 'RUNNING|node01|node01' ;;\n"
                          "  *) echo 'slurm_load_jobs error: Invalid job id specified' >&2; exit 1 ;;\n"
                          "esac\n");
  // Reached once squeue refuses the job, from the fourth call on. The finished state is what lets
  // the follow end.
  tools.add_canned("sacct", {.out = "77|COMPLETED|0:0|node01\n77.batch|COMPLETED|0:0|node01\n"});
  auto o = run({"slurm", "tail", "77", "--follow", "--file", out.string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "first\nsecond\n");
  // Two polls find the job pending but the line appears once. The comparison is exact, so a
  // repeated notice would fail here.
  EXPECT_EQ(o.err, "Waiting for job 77 to start (PENDING, JobHeldUser); its output goes to " + out.string() + "\n");

  // Ended without the file: no minute-long wait for it.
  const auto start = std::chrono::steady_clock::now();
  // The counter already stands past 3, so squeue refuses the job from the first call of this run
  // and does not write a file. sacct still says COMPLETED.
  o = run({"slurm", "tail", "77", "--follow", "--file", (dir.path() / "never.out").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("did not appear"), std::string::npos) << o.err;
  // The limit is loose enough for a slow machine and still well below a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A controller that stops answering for a moment (squeue and sacct both fail) does not end a
// follow: the lines the job writes after it are shown too.
TEST_F(SlurmCommands, FollowOutlastsAMomentWithoutSlurm) {
  auto env = tools.activate();
  auto path = isolated_path(tools);
  const fs::path out = dir.path() / "job-78.out";
  const fs::path polls = dir.path() / "polls";
  testing_support::write_file(out, "first\n");
  // Running; then the controller and the accounting daemon are away while the job writes a line;
  // running again and another line; then the job has ended and sacct knows how.
  tools.add("squeue", "n=$(( $(cat '" + polls.string() + "' 2>/dev/null || echo 0) + 1 )); echo $n > '" +
                          polls.string() +
                          "'\n"
                          "case $n in\n"
                          "  1) echo 'RUNNING|node01|node01' ;;\n"
                          "  2) echo second >> '" +
                          out.string() +
                          "'; echo 'slurm_load_jobs error: Unable to contact slurm controller (connect failure)' >&2; "
                          "exit 1 ;;\n"
                          "  3) echo third >> '" +
                          out.string() +
                          "'; echo 'RUNNING|node01|node01' ;;\n"
                          "  *) echo 'slurm_load_jobs error: Invalid job id specified' >&2; exit 1 ;;\n"
                          "esac\n");
  // sacct reads the counter that squeue has just raised, so both tools fail in the same round, the
  // second. A failure of squeue alone would be answered by sacct and would not test the gap.
  tools.add("sacct", "if [ \"$(cat '" + polls.string() +
                         "')\" = 2 ]; then echo 'sacct: error: Problem talking to the database: Connection refused' "
                         ">&2; exit 1; fi\n"
                         "echo '78|COMPLETED|0:0|node01'; echo '78.batch|COMPLETED|0:0|node01'\n");
  const auto o = run({"slurm", "tail", "78", "--follow", "--file", out.string()});
  ASSERT_EQ(o.code, 0) << o.err;
  // "second" is written while neither tool answers and "third" in the round after it, so a follow
  // that stopped at the failure would lose at least the last line.
  EXPECT_EQ(o.out, "first\nsecond\nthird\n");
  // Exactly four polls: running, no answer, running, ended. A retry of squeue within a round would
  // shift the fake's steps and change this count.
  EXPECT_EQ(testing_support::read_file(polls), "4\n");
}

}  // namespace
}  // namespace corvane::slurm::commands_test
