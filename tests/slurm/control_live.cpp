// Job status, cancellation and draining against the real cluster of the slurm_cluster fixture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "environment/process.hpp"
#include "printers.hpp"
#include "slurm/batch_script.hpp"
#include "slurm/cli/commands.hpp"
#include "slurm/control.hpp"
#include "slurm/job_status.hpp"
#include "slurm/submission.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/frontend_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/slurm_cluster.hpp"
#include "support/tempdir.hpp"

namespace corvane::slurm {
namespace {

using common::Json;
using namespace std::chrono_literals;

bool active(const JobStatus& s) { return s.phase == kPhaseQueued || s.phase == kPhaseRunning; }
// The job has left squeue and its accounting record has reached sacct. slurmctld sends the
// record to slurmdbd in the background, so for a moment (longer on a busy machine) after a job
// leaves the queue, sacct has no row for it yet; a held job that is cancelled leaves the queue
// at once, so it meets that gap every time.
bool accounted(const JobStatus& s) { return s.source == "sacct" && !s.raw_state.empty(); }

struct LiveControl : testing::Test {
  testing_support::TempDir dir{"corvane-slurmctl"};
  std::vector<std::string> jobs;

  ~LiveControl() override {
    for (const auto& id : jobs) environment::run_command({"scancel", id});
  }

  std::string submit(const testing_support::SlurmClusterInfo& cluster, const std::string& name,
                     const std::string& command) {
    const Json cfg{{"cluster", Json{{"slurm", Json{{"partition", cluster.partition}}}}}};
    const auto script = render_sbatch_script(cfg, command, {.job_name = name, .checkpoint_dir = dir.path()});
    ensure_log_dirs(cfg, dir.path(), name);
    const auto r = submit_sbatch(cfg, script, {.script_dir = dir.path() / "scripts", .job_name = name});
    EXPECT_EQ(r.returncode, 0) << r.stderr_text;
    EXPECT_FALSE(r.job_id.empty()) << r.stdout_text;
    if (!r.job_id.empty()) jobs.push_back(r.job_id);
    return r.job_id;
  }

  // Polls until `done` holds for the job's status (60 s at most) and returns the last status.
  JobStatus poll_until(const std::string& job_id, const std::function<bool(const JobStatus&)>& done) {
    JobStatus last;
    testing_support::wait_until(
        [&] {
          last = poll_job_status(job_id);
          return done(last);
        },
        60s, 100ms);
    return last;
  }

  // A job of `sleep 120` submitted with sbatch alone, once it runs; "" when sbatch failed.
  std::string start_running_job(const testing_support::SlurmClusterInfo& cluster) {
    const environment::CommandResult started = environment::run_command(
        {"sbatch", "--parsable", "--partition", cluster.partition, "--output", "/dev/null", "--wrap", "sleep 120"});
    EXPECT_EQ(started.returncode, 0) << started.stderr_text;
    std::string id = parse_sbatch_job_id(started.stdout_text);
    EXPECT_FALSE(id.empty()) << started.stdout_text;
    if (id.empty()) return id;
    jobs.push_back(id);
    poll_until(id, [](const JobStatus& s) { return s.raw_state == "RUNNING"; });
    return id;
  }

  int run_cli(std::vector<std::string> args, std::string& out, std::string& err) {
    cli::FrontEnd fe;
    add_commands(fe);
    auto outcome = testing_support::run_frontend(fe, std::move(args));
    out = std::move(outcome.out);
    err = std::move(outcome.err);
    return outcome.code;
  }
};

TEST_F(LiveControl, FinishedJobsReadFromSacct) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const std::string failing = submit(cluster, "exit-two", "echo failing; exit 2");
  const std::string passing = submit(cluster, "exit-zero", "true");
  ASSERT_FALSE(failing.empty());
  ASSERT_FALSE(passing.empty());

  // sacct may lag squeue a little: wait for a final state.
  const auto final_state = [](const JobStatus& s) { return s.phase == kPhaseDone || s.phase == kPhaseFailed; };
  // The accounting record can show the final state a moment before its exit code.
  const JobStatus failed = poll_until(failing, [](const JobStatus& s) {
    return s.phase == kPhaseDone || (s.phase == kPhaseFailed && s.exit_code.value_or(0) != 0);
  });
  EXPECT_EQ(failed, (JobStatus{"FAILED", "failed", 2, cluster.node, "", "sacct"}));
  EXPECT_EQ(sacct_exit_code(failing), 2);
  const JobStatus done = poll_until(passing, final_state);
  EXPECT_EQ(done, (JobStatus{"COMPLETED", "done", 0, cluster.node, "", "sacct"}));

  std::string out, err;
  ASSERT_EQ(run_cli({"slurm", "status", failing}, out, err), 0) << err;
  EXPECT_EQ(out, "job " + failing + ": failed (FAILED), exit code 2, nodes " + cluster.node + " [sacct]\n");
  // A job Slurm never had: squeue refuses the id, sacct prints nothing and says nothing.
  EXPECT_EQ(poll_job_status("999999"), (JobStatus{"", "unknown", std::nullopt, "", "", "sacct"}));
  EXPECT_EQ(run_cli({"slurm", "status", "999999"}, out, err), 1);
  EXPECT_EQ(err, "Error: Slurm knows no job 999999 (neither squeue nor sacct lists it)\n");
}

TEST_F(LiveControl, ArrayJobReportsItsTasks) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  // Three tasks; the second exits 3.
  const auto r = environment::run_command({"sbatch", "--parsable", "--array=1-3", "--partition", cluster.partition,
                                           "--output", (dir.path() / "array-%A_%a.out").string(), "--wrap",
                                           "test \"$SLURM_ARRAY_TASK_ID\" != 2 || exit 3"});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  const std::string id = common::strip(common::split(r.stdout_text, ";").front());
  jobs.push_back(id);
  const JobStatus finished = poll_until(id, [](const JobStatus& s) {
    return s.source == "sacct" && s.array_tasks == 3 && !active(s) && s.exit_code.value_or(0) == 3;
  });
  EXPECT_EQ(finished.phase, "failed");
  EXPECT_EQ(finished.raw_state, "FAILED");
  EXPECT_EQ(finished.exit_code, 3);
  EXPECT_EQ(finished.array_tasks, 3);
  EXPECT_EQ(finished.reason, "2 COMPLETED, 1 FAILED");  // sacct lists the tasks in order
  // One task by its own id stays what it is.
  const JobStatus second = poll_job_status(id + "_2");
  EXPECT_EQ(second.raw_state, "FAILED");
  EXPECT_EQ(second.array_tasks, std::nullopt);
  std::string out, err;
  ASSERT_EQ(run_cli({"slurm", "status", id}, out, err), 0) << err;
  EXPECT_TRUE(out.starts_with("job " + id + ": failed (FAILED), array of 3 tasks, exit code 3")) << out;
}

TEST_F(LiveControl, RunningJobsAreCancelled) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const std::string plain = submit(cluster, "sleeper", "sleep 300");
  // The shell waits until its own TERM comes: slurmstepd signals the job's processes one by one,
  // and a shell that ended with its sleep (killed first) would take its TERM after it had gone.
  const std::string reasoned = submit(cluster, "sleeper-trap",
                                      "trap 'echo got TERM; kill $! 2>/dev/null; exit 143' TERM; echo started; "
                                      "while :; do sleep 300 & wait; done");
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(reasoned.empty());

  for (const auto& id : {plain, reasoned}) {
    const JobStatus running = poll_until(id, [](const JobStatus& s) { return s.phase == kPhaseRunning; });
    EXPECT_EQ(running, (JobStatus{"RUNNING", "running", std::nullopt, cluster.node, cluster.node, "squeue"}));
    EXPECT_EQ(sacct_exit_code(id), std::nullopt);  // squeue still lists it
  }
  // Let the trap be set before the signal comes.
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        return testing_support::run_bash("grep -qs started '" + dir.path().string() + "/logs/sleeper-trap-" + reasoned +
                                         ".out'")
                   .exit_code == 0;
      },
      20s, 50ms));

  const CancelResult a = cancel_job(plain);
  EXPECT_TRUE(a.succeeded()) << a.cancel.stderr_text;
  const CancelResult b = cancel_job(reasoned, "node is going away");
  EXPECT_TRUE(b.succeeded()) << b.cancel.stderr_text;
  ASSERT_TRUE(b.terminate.has_value());
  EXPECT_EQ(b.terminate->returncode, 0) << b.terminate->stderr_text;

  // Both are gone from the queue and accounted as ended by a failure phase.
  const JobStatus cancelled = poll_until(plain, [](const JobStatus& s) { return accounted(s) && !active(s); });
  EXPECT_EQ(cancelled.raw_state, "CANCELLED");
  EXPECT_EQ(cancelled.phase, "failed");
  const JobStatus terminated = poll_until(reasoned, [](const JobStatus& s) { return accounted(s) && !active(s); });
  EXPECT_EQ(terminated.phase, "failed") << terminated.raw_state;
  const auto squeue = environment::run_command({"squeue", "--noheader", "--job", plain + "," + reasoned});
  EXPECT_EQ(common::strip(squeue.stdout_text), "");
  // The batch shell itself got the TERM. slurmstepd writes its own notices into the same file,
  // before or after the shell's line (a busy node: "failed signal 15 … No such process" once the
  // shell has gone): the shell's own lines are these two.
  const std::string output = testing_support::read_file(dir.path() / "logs" / ("sleeper-trap-" + reasoned + ".out"));
  std::vector<std::string> own;
  for (const std::string& line : common::splitlines(output)) {
    if (!line.starts_with("slurmstepd")) own.push_back(line);
  }
  EXPECT_EQ(own, (std::vector<std::string>{"started", "got TERM"})) << output;
}

// scancel exits 0 for a job it did not cancel; the command says what Slurm said and exits 1.
// A held job has no process: cancelling it with a reason sends no TERM and does not wait.
TEST_F(LiveControl, CancelOfAnUnknownJobFailsAndAQueuedJobIsCancelledAtOnce) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  std::string out, err;
  EXPECT_EQ(run_cli({"slurm", "cancel", "99999"}, out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("Invalid job id specified"), std::string::npos) << err;

  const environment::CommandResult held =
      environment::run_command({"sbatch", "--parsable", "--hold", "--partition", cluster.partition, "--output",
                                "/dev/null", "--wrap", "sleep 60"});
  ASSERT_EQ(held.returncode, 0) << held.stderr_text;
  const std::string id = parse_sbatch_job_id(held.stdout_text);
  ASSERT_FALSE(id.empty()) << held.stdout_text;
  jobs.push_back(id);
  poll_until(id, [](const JobStatus& s) { return s.raw_state == "PENDING"; });
  const auto started = std::chrono::steady_clock::now();
  const int code = run_cli({"slurm", "cancel", id, "--reason", "not needed after all"}, out, err);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Job " + id + " is pending: no process to send SIGTERM to\nCancelled job " + id + "\n");
  EXPECT_EQ(err, "");
  // scancel --signal would have waited on the queued job for the whole 15 s time-out.
  EXPECT_LT(took, 10s);
  // The accounting database takes the cancellation a moment after the controller: sacct may still
  // say PENDING, or nothing, at first.
  const JobStatus cancelled = poll_until(
      id, [](const JobStatus& s) { return s.source == "sacct" && !s.raw_state.empty() && s.raw_state != "PENDING"; });
  EXPECT_TRUE(cancelled.raw_state.starts_with("CANCELLED")) << cancelled.raw_state;

  // Cancelling it again: Slurm says it has ended, and that is no cancellation.
  EXPECT_EQ(run_cli({"slurm", "cancel", id}, out, err), 1);
  EXPECT_NE(err.find("job " + id + " was not cancelled"), std::string::npos) << err;
}

// Every task of a job array is shown, labelled, with the failed one named; once Slurm has
// forgotten the job, the path `slurm submit` recorded still finds its output.
TEST_F(LiveControl, TailShowsEveryTaskAndWorksAfterSlurmForgetsTheJob) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  testing_support::ScopedEnv home;
  home.set("HOME", (dir.path() / "home").string());
  const auto config = dir.path() / "corvane.yaml";
  testing_support::write_file(
      config, "cluster:\n  slurm:\n    partition: " + cluster.partition + "\n    extra_args: [\"--array=1-3\"]\n");
  std::string out, err;
  ASSERT_EQ(run_cli({"--config", config.string(), "slurm", "submit", "--job-name", "arr", "--checkpoint-dir",
                     dir.path().string(), "--", "bash", "-c",
                     "echo task $SLURM_ARRAY_TASK_ID; [ $SLURM_ARRAY_TASK_ID = 2 ] && exit 2; echo ok"},
                    out, err),
            0)
      << err;
  const std::string id = common::strip(out);
  jobs.push_back(id);
  // Follows each task in turn until the whole array has ended.
  ASSERT_EQ(run_cli({"slurm", "tail", id, "--follow"}, out, err), 0) << err;
  const common::Regex header(R"(==> job \d+ task (\d) \((\w+)\): \S+ <==)");
  std::vector<std::string> tasks;
  for (const std::string& line : common::splitlines(out)) {
    if (auto m = header.search(line)) tasks.push_back(m->str(1));
  }
  EXPECT_EQ(tasks, (std::vector<std::string>{"1", "2", "3"})) << out;
  for (const char* line : {"task 1\nok\n", "task 2\n", "task 3\nok\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  EXPECT_NE(err.find("Job " + id + ": failed task: 2 (FAILED)"), std::string::npos) << err;

  // A stock cluster forgets a finished job within minutes, this one within seconds.
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        return environment::run_command({"scontrol", "show", "job", id}).returncode != 0;
      },
      60s, 500ms));
  ASSERT_EQ(run_cli({"slurm", "tail", id}, out, err), 0) << err;
  // sacct still knows the job, as `slurm status` says: so does the tail.
  EXPECT_NE(err.find("Slurm's controller no longer holds job " + id +
                     " (sacct has it FAILED); its output file is from the submission record"),
            std::string::npos)
      << err;
  for (const char* line : {"task 1\nok\n", "task 2\n", "task 3\nok\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
}

TEST_F(LiveControl, DrainShowsTheReasonUntilResumed) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  // Whatever happens below, the shared node takes work again.
  struct Resume {
    std::string node;
    ~Resume() { resume_node(node); }
  } resume_at_end{cluster.node};

  const DrainResult drained = drain_node(cluster.node, "xid 79 \"hot\" GPU");
  ASSERT_TRUE(drained.succeeded) << drained.stderr_text;
  const auto show = [&] { return environment::run_command({"scontrol", "show", "node", cluster.node}).stdout_text; };
  std::string text = show();
  EXPECT_TRUE(common::Regex(R"(State=\S*DRAIN)").contains_match(text)) << text;
  EXPECT_NE(text.find("Reason=xid 79 'hot' GPU ["), std::string::npos) << text;

  std::string out, err;
  ASSERT_EQ(run_cli({"slurm", "resume", cluster.node}, out, err), 0) << err;
  text = show();
  EXPECT_FALSE(common::Regex(R"(State=\S*DRAIN)").contains_match(text)) << text;

  // Through the command too, and a node Slurm does not know is Slurm's error.
  ASSERT_EQ(run_cli({"slurm", "drain", cluster.node, "--reason", "cli drain"}, out, err), 0) << err;
  EXPECT_NE(show().find("Reason=cli drain ["), std::string::npos);
  EXPECT_TRUE(resume_node(cluster.node).succeeded);
  EXPECT_EQ(run_cli({"slurm", "drain", "no-such-node", "--reason", "x"}, out, err), 1);
  EXPECT_NE(err.find("Error: scontrol update NodeName=no-such-node"), std::string::npos) << err;
}

// The built program, with HOME in the test's directory (where `slurm submit` keeps its records).
testing_support::RunResult run_program(const testing_support::TempDir& dir, std::vector<std::string> args,
                                       std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), testing_support::corvane_program());
  env.emplace("HOME", (dir.path() / "home").string());
  return testing_support::run_capture(args, {.env = std::move(env), .timeout = 120s});
}

// Once the controller has forgotten a finished job, `slurm tail` says what `slurm status` says:
// sacct still knows it. Run on the built program.
TEST_F(LiveControl, TailOfAJobTheControllerForgotAgreesWithStatus) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const auto config = dir.write("corvane.yaml", "cluster:\n  slurm:\n    partition: " + cluster.partition + "\n");
  const auto submitted = run_program(dir, {"--config", config.string(), "slurm", "submit", "--job-name", "gone",
                                           "--checkpoint-dir", dir.path().string(), "--", "echo", "all done"});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  const std::string id = common::strip(submitted.out);
  jobs.push_back(id);
  poll_until(id, [](const JobStatus& s) { return accounted(s) && s.raw_state == "COMPLETED"; });
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        return environment::run_command({"scontrol", "show", "job", id}).returncode != 0;
      },
      60s, 500ms));
  const auto status = run_program(dir, {"slurm", "status", id});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "job " + id + ": done (COMPLETED), exit code 0, nodes " + cluster.node + " [sacct]\n");
  const auto tail = run_program(dir, {"slurm", "tail", id});
  ASSERT_EQ(tail.exit_code, 0) << tail.err;
  EXPECT_EQ(tail.out, "all done\n");
  EXPECT_EQ(tail.err, "Slurm's controller no longer holds job " + id +
                          " (sacct has it COMPLETED); its output file is from the submission record\n");
}

// A pending job cancelled while `slurm tail --follow` waits for its output: the follow ends
// saying it was cancelled. Run on the built program.
TEST_F(LiveControl, FollowOfAPendingJobThatIsCancelledSaysSo) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const auto config = dir.write(
      "corvane.yaml", "cluster:\n  slurm:\n    partition: " + cluster.partition + "\n    extra_args: [\"--hold\"]\n");
  const auto submitted = run_program(dir, {"--config", config.string(), "slurm", "submit", "--job-name", "never",
                                           "--checkpoint-dir", dir.path().string(), "--", "echo", "ran"});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  const std::string id = common::strip(submitted.out);
  jobs.push_back(id);
  poll_until(id, [](const JobStatus& s) { return s.raw_state == "PENDING"; });
  // Its error output goes to a file the test reads while it runs.
  const auto err_file = dir.path() / "follow.err";
  auto follow = std::async(std::launch::async, [&] {
    return testing_support::run_capture({"/bin/sh", "-c", "exec \"$0\" slurm tail \"$1\" --follow 2>\"$2\"",
                                         testing_support::corvane_program(), id, err_file.string()},
                                        {.env = {{"HOME", (dir.path() / "home").string()}}, .timeout = 120s});
  });
  // The follow waits for the held job (it says so); then the job is cancelled before it ever ran.
  const auto err = [&] { return std::filesystem::exists(err_file) ? testing_support::read_file(err_file) : ""; };
  EXPECT_TRUE(testing_support::wait_until([&] { return err().find("Waiting for job ") != std::string::npos; }, 60s))
      << err();
  const auto cancelled = environment::run_command({"scancel", id});
  ASSERT_EQ(cancelled.returncode, 0) << cancelled.stderr_text;
  ASSERT_EQ(follow.wait_for(90s), std::future_status::ready);
  const auto o = follow.get();
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  const std::string output = (dir.path() / "logs" / ("never-" + id + ".out")).string();
  EXPECT_EQ(err(), "Waiting for job " + id + " to start (PENDING, JobHeldUser); its output goes to " + output +
                       "\nError: job " + id + " was cancelled (CANCELLED) before it wrote its output file " + output +
                       "\n");
}

// `slurm resume` of a node that is not drained says so, not Slurm's "Invalid node state
// specified". Run on the built program.
TEST_F(LiveControl, ResumeOfANodeThatIsNotDrainedSaysSo) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  resume_node(cluster.node);  // a drain of another test, undone (they hold the same lock)
  const auto o = run_program(dir, {"slurm", "resume", cluster.node});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  // IDLE, or MIXED / ALLOCATED while other tests' jobs run, with flags such as NOT_RESPONDING on
  // a busy machine.
  EXPECT_TRUE(common::Regex("^Error: node " + cluster.node +
                            R"( is not drained \(Slurm has it [A-Z_+*]+\): there is nothing to resume\n$)")
                  .contains_match(o.err))
      << o.err;
  EXPECT_EQ(o.err.find("slurm_update error"), std::string::npos) << o.err;
  // A drained node is resumed as before.
  ASSERT_TRUE(drain_node(cluster.node, "resume test").succeeded);
  const auto resumed = run_program(dir, {"slurm", "resume", cluster.node});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "Resumed node " + cluster.node + "\n");
  EXPECT_FALSE(drain_flagged(node_state(cluster.node).value_or("DRAIN")));
}

// A job requeued (`scontrol requeue`) while the controller does not answer (squeue fails): sacct
// alone shows the run that was stopped, REQUEUED with "0:0", which `slurm status` names instead
// of an exit code. Run on the built program.
TEST_F(LiveControl, ARequeuedJobSeenThroughSacctAloneSaysSo) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const std::string id = start_running_job(cluster);
  ASSERT_FALSE(id.empty());
  testing_support::FakeTools tools;
  tools.add("squeue", "echo 'slurm_load_jobs error: Unable to contact slurm controller (connect failure)' >&2; exit 1");
  auto env = tools.env_overrides();
  env.erase("HOME");
  const auto requeued = environment::run_command({"scontrol", "requeue", id});
  ASSERT_EQ(requeued.returncode, 0) << requeued.stderr_text;
  // sacct shows the stopped run as REQUEUED for a few seconds, until the next one is recorded.
  std::vector<std::string> seen;
  testing_support::wait_until(
      [&] {
        const auto o = run_program(dir, {"slurm", "status", id}, env);
        seen.push_back(o.out + o.err);
        return o.out.find("(REQUEUED)") != std::string::npos;
      },
      30s, 50ms);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(),
            "job " + id + ": queued (REQUEUED), requeued: it waits to run again, nodes " + cluster.node + " [sacct]\n")
      << common::join(seen, "");
}

}  // namespace
}  // namespace corvane::slurm

namespace corvane::slurm {
namespace {

// `slurm script` of a job on GPU nodes asks Slurm for cluster.slurm.gpus_per_node GPUs on each
// node: real sbatch reads the script's directive as a request per node (TresPerNode), takes eight
// on the fixture's eight-GPU node and refuses nine, which no node has. Run on the built program.
TEST_F(LiveControl, ScriptAsksForGpusOnEachNode) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const auto node = environment::run_command({"scontrol", "show", "node", "-o", cluster.node});
  if (node.stdout_text.find("Gres=gpu:8") == std::string::npos) {
    GTEST_SKIP() << "the fixture's node has no eight GPUs: " << node.stdout_text;
  }
  // A node resumed a moment ago (by another test) reads NOT_RESPONDING until its slurmd
  // registers again, and sbatch places nothing there until then.
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        const auto state = node_state(cluster.node);
        return state && !drain_flagged(*state) && state->find("NOT_RESPONDING") == std::string::npos;
      },
      60s, 100ms))
      << node_state(cluster.node).value_or("no state");
  const auto script_for = [&](int gpus) {
    const auto config =
        dir.write("gpus.yaml", "cluster:\n  expected_node_count: 1\n  slurm:\n    partition: " + cluster.partition +
                                   "\n    gpus_per_node: " + std::to_string(gpus) + "\n");
    auto file = dir.path() / ("gpus-" + std::to_string(gpus) + ".sh");
    const auto made =
        run_program(dir, {"--config", config.string(), "slurm", "script", "--job-name", "gpus", "--checkpoint-dir",
                          dir.path().string(), "--output", file.string(), "--", "nvidia-smi", "-L"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return file;
  };
  const auto eight = script_for(8);
  EXPECT_NE(testing_support::read_file(eight).find("\n#SBATCH --gpus-per-node=8\n"), std::string::npos)
      << testing_support::read_file(eight);
  const auto tested = environment::run_command({"sbatch", "--test-only", eight.string()});
  EXPECT_EQ(tested.returncode, 0) << tested.stderr_text;
  const auto held = environment::run_command({"sbatch", "--parsable", "--hold", eight.string()});
  ASSERT_EQ(held.returncode, 0) << held.stderr_text;
  const std::string id = parse_sbatch_job_id(held.stdout_text);
  ASSERT_FALSE(id.empty()) << held.stdout_text;
  jobs.push_back(id);
  const auto shown = environment::run_command({"scontrol", "show", "job", "-o", id});
  EXPECT_NE(shown.stdout_text.find(" TresPerNode=gres:gpu:8"), std::string::npos) << shown.stdout_text;
  EXPECT_EQ(shown.stdout_text.find("TresPerJob="), std::string::npos) << shown.stdout_text;
  const auto nine = environment::run_command({"sbatch", "--test-only", script_for(9).string()});
  EXPECT_NE(nine.returncode, 0) << nine.stderr_text;
}

// A job requeued while it ran waits as PENDING again (its reason BeginTime): `slurm status` read
// from squeue says it was requeued, as it does from sacct. Run on the built program.
TEST_F(LiveControl, ARequeuedJobSeenThroughSqueueSaysSo) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const std::string id = start_running_job(cluster);
  ASSERT_FALSE(id.empty());
  const auto running = run_program(dir, {"slurm", "status", id});
  EXPECT_EQ(running.out.find("requeued"), std::string::npos) << running.out;
  const auto requeued = environment::run_command({"scontrol", "requeue", id});
  ASSERT_EQ(requeued.returncode, 0) << requeued.stderr_text;
  std::vector<std::string> seen;
  testing_support::wait_until(
      [&] {
        const auto o = run_program(dir, {"slurm", "status", id});
        seen.push_back(o.out + o.err);
        return o.out.find("queued (PENDING)") != std::string::npos;
      },
      60s, 50ms);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().rfind("job " + id + ": queued (PENDING), requeued: it waits to run again", 0), 0u)
      << common::join(seen, "");
  EXPECT_NE(seen.back().find(" [squeue]\n"), std::string::npos) << seen.back();
  const auto json = run_program(dir, {"slurm", "status", id, "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json record = Json::parse(json.out);
  if (record["raw_state"] == "PENDING") {
    EXPECT_EQ(record["restarts"], 1) << json.out;
  }
}

}  // namespace
}  // namespace corvane::slurm
