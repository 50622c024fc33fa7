#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/numbers.hpp"
#include "environment/child.hpp"
#include "monitor_support.hpp"
#include "registry/registry.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace launch_cli_test {

using corvane::environment::ChildOptions;
using corvane::environment::ChildProcess;
using corvane::testing_support::FakeTools;
using corvane::testing_support::run_capture;
using corvane::testing_support::TempDir;

namespace {

constexpr const char* kConfig = R"(cluster: {gpu_type: H100}
monitor:
  poll_interval: 1s
  hang_detection_timeout: 30s
  thermal: {warn: 85, critical: 95}
  ecc: {sbe_rate_warn: 100}
)";

// A host without GPU tools whose kernel log follower stays silent. Like `dmesg -W`, which ends
// at its first write once nobody reads its output, the follower ends when its reader has gone
// (it waits for its standard output to report an error), so that a test that goes wrong
// leaves no follower behind for long.
struct Host {
  TempDir dir;
  FakeTools tools;
  Host() {
    tools.add("nvidia-smi", "exit 127");
    tools.add("dmesg", "exec python3 -c 'import select; p = select.poll(); p.register(1, 0); p.poll()'");
  }
  std::vector<std::string> argv(std::vector<std::string> tail) const {
    std::vector<std::string> a = {
        corvane::testing_support::corvane_program(), "--config", (dir.path() / "c.yaml").string(), "--registry",
        (dir.path() / "trust.db").string(),          "launch"};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
};

// Reads the child's merged output until it holds `text` or 30 s pass.
std::string read_until(ChildProcess& child, const std::string& text) {
  return corvane::testing_support::read_until(
      child.output_fd(), [&text](const std::string& out) { return out.find(text) != std::string::npos; },
      std::chrono::seconds(30));
}

std::optional<corvane::registry::JobRecord> latest_job(const Host& host) {
  corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
  return trust.latest_job();
}

// The latest job once it is no longer "running" (10 s at most), else as it then stands.
std::optional<corvane::registry::JobRecord> closed_job(const Host& host) {
  std::optional<corvane::registry::JobRecord> job;
  corvane::testing_support::wait_until(
      [&] {
        job = latest_job(host);
        return job && job->status != "running";
      },
      std::chrono::seconds(10));
  return job;
}

}  // namespace

TEST(LaunchCommand, RunsTheCommandAndRecordsTheJob) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  auto result = run_capture(host.argv({"--recovery", "off", "--checkpoint-dir", (host.dir.path() / "ck").string(), "--",
                                       "bash", "-c", "echo step 1 loss=nan; exit 3"}),
                            {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  EXPECT_NE(result.out.find("step 1 loss=nan\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("WARN] training_divergence - Detected NaN/Inf in training output"), std::string::npos);
  EXPECT_NE(result.out.find("Launch Summary"), std::string::npos);
  EXPECT_NE(result.out.find("Return code: 3"), std::string::npos);

  corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
  auto job = trust.latest_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "failed");
  EXPECT_EQ(job->command, "bash -c 'echo step 1 loss=nan; exit 3'");
  auto node = trust.get_node(job->node_ids[0].get<std::string>());
  ASSERT_TRUE(node);
  bool divergence = false;
  for (const auto& e : node->events) divergence |= e.event_type == "training_divergence";
  EXPECT_TRUE(divergence);
  // The summary says what the run left of the node: its trust and status as now recorded, the
  // score as `nodes` shows it (off a terminal: as the registry keeps it, 0.95 after the finding).
  EXPECT_DOUBLE_EQ(node->node.trust_score, 0.95);
  const std::string score = corvane::common::float_repr(node->node.trust_score);
  EXPECT_EQ(score, "0.95");
  EXPECT_NE(
      result.out.find("Node: " + node->node.node_id + ": trust " + score + ", status " + node->node.status + "\n"),
      std::string::npos)
      << result.out;
}

// A hook file an earlier run under the same job id left in the checkpoint directory is not this
// run's: its straggler (rank 2) is never reported, while the one this run appends (rank 4) is.
TEST(LaunchCommand, ReadsOnlyTheHookRecordsWrittenDuringTheRun) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  const auto checkpoints = host.dir.path() / "ck";
  const auto record = [](int rank, const char* step_time) {
    return R"({"rank": )" + std::to_string(rank) + R"(, "timestamp": 100.0, "step_time": )" + step_time + "}\n";
  };
  host.dir.write("ck/train-9-hooks.jsonl", record(0, "1.0") + record(1, "1.0") + record(2, "1.3"));
  const auto stale = checkpoints / "train-9-hooks.jsonl";
  std::filesystem::last_write_time(stale, std::filesystem::last_write_time(stale) - std::chrono::hours(24 * 7));
  const std::string fresh = record(3, "1.0") + record(4, "1.5") + record(5, "1.0");
  // The command ends once the test has seen the finding of its records (or after a minute).
  const auto seen = host.dir.path() / "seen";
  ChildProcess launch(
      host.argv({"--recovery", "off", "--job-id", "train-9", "--checkpoint-dir", checkpoints.string(), "--", "bash",
                 "-c",
                 "sleep 1.5; printf '%s' '" + fresh + "' >> \"$CORVANE_HOOK_FILE\"; for _ in $(seq 600); do [ -e '" +
                     seen.string() + "' ] && break; sleep 0.1; done"}),
      ChildOptions{.merge_stderr = true,
                   .environment = corvane::monitoring_test::environment_with(host.tools.env_overrides())});
  std::string out = read_until(launch, "rank_straggler - Rank 4 is consistently slower than peers");
  host.dir.write("seen", "");
  out += corvane::testing_support::read_until(
      launch.output_fd(), [](const std::string&) { return false; }, std::chrono::seconds(60));
  EXPECT_EQ(launch.wait_for(60), 0) << out;
  EXPECT_NE(out.find("rank_straggler - Rank 4 is consistently slower than peers"), std::string::npos) << out;
  EXPECT_EQ(out.find("Rank 2"), std::string::npos) << out;
  corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
  const auto node = trust.get_node(trust.latest_job()->node_ids[0].get<std::string>());
  ASSERT_TRUE(node);
  for (const auto& event : node->events) EXPECT_EQ(event.summary.find("Rank 2"), std::string::npos) << event.summary;
}

// Standard output a pipe, as under `| tee log`: every byte of the command comes through once,
// as it wrote them, between the start line and the summary, which starts on a line of its own.
TEST(LaunchCommand, EchoesEveryLineInOrderThroughAPipe) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  const int lines = 200000;
  auto result =
      run_capture(host.argv({"--recovery", "off", "--checkpoint-dir", (host.dir.path() / "ck").string(), "--", "bash",
                             "-c", "seq 1 " + std::to_string(lines) + "; printf 'crlf\\r\\ncr\\rlast'"}),
                  {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto first = result.out.find("\n1\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(result.out.rfind("[corvane] monitoring job ", first), 0u);
  std::vector<std::string> expected;
  for (int i = 1; i <= lines; ++i) expected.push_back(std::to_string(i));
  expected.push_back("crlf\r");
  expected.push_back("cr\rlast");
  const auto summary = result.out.find("\nLaunch Summary", first);
  ASSERT_NE(summary, std::string::npos);
  // The command's lines, compared line by line; the start line before them, the summary after
  // them on a line of its own.
  EXPECT_EQ(corvane::monitoring_test::first_difference(result.out.substr(first + 1, summary - first), expected), "");
}

// A reader that goes away (`corvane launch … | head -n 1`) harms neither the command nor what
// the run records: the command runs to its end, the job is recorded with its outcome, and the
// lines that could not be shown are counted on standard error.
TEST(LaunchCommand, AReaderThatGoesAwayIsToldHowManyLinesWereNotShown) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  std::string command;
  for (const auto& a :
       host.argv({"--recovery", "off", "--checkpoint-dir", (host.dir.path() / "ck").string(), "--", "bash", "-c",
                  "seq 1 300000; : > '" + (host.dir.path() / "ended").string() + "'; exit 4"})) {
    command += "'" + a + "' ";
  }
  auto result =
      corvane::testing_support::run_capture({"/bin/bash", "-c", command + "| head -n 1 > /dev/null"},
                                            {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(std::filesystem::exists(host.dir.path() / "ended"));
  EXPECT_NE(result.err.find("output line(s) of the command were not shown"), std::string::npos) << result.err;
  const auto job = latest_job(host);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "failed");
}

// Standard output a FIFO that is open but never read (a reader that hangs, a terminal stopped
// with Ctrl-S): the command's end is recorded with its outcome and corvane exits within
// seconds, saying on standard error how many lines it could not show.
TEST(LaunchCommand, AnOutputNobodyReadsHoldsUpNoExit) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  const auto fifo = host.dir.path() / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  corvane::common::Fd held(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // never read
  ASSERT_TRUE(held.open());
  std::string command;
  for (const auto& a : host.argv({"--recovery", "off", "--checkpoint-dir", (host.dir.path() / "ck").string(), "--",
                                  "bash", "-c", "seq 1 300000; echo loss=nan; exit 0"})) {
    command += "'" + a + "' ";
  }
  const auto started = std::chrono::steady_clock::now();
  auto result = run_capture({"/bin/bash", "-c", "exec " + command + "> '" + fifo.string() + "'"},
                            {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_LT(took, 20.0);  // the output's five seconds of grace twice, and the run's own waits
  EXPECT_NE(result.err.find("output line(s) of the command were not shown"), std::string::npos) << result.err;
  const auto job = latest_job(host);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "completed");
}

TEST(LaunchCommand, JobIdAndUsageErrors) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  auto ok =
      run_capture(host.argv({"--recovery", "off", "--job-id", "run-7", "true"}), {.env = host.tools.env_overrides()});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("[corvane] monitoring job run-7 on "), std::string::npos);
  auto bad_id = run_capture(host.argv({"--job-id", "a b", "true"}), {.env = host.tools.env_overrides()});
  EXPECT_EQ(bad_id.exit_code, 2);
  auto no_command = run_capture(host.argv({"--recovery", "off"}), {.env = host.tools.env_overrides()});
  EXPECT_EQ(no_command.exit_code, 2);
  // A recovery section turns recovery on, and then it needs its mode: refused before the start.
  host.dir.write("c.yaml", std::string(kConfig) + "recovery: {live_execute: false}\n");
  auto no_mode = run_capture(host.argv({"true"}), {.env = host.tools.env_overrides()});
  EXPECT_EQ(no_mode.exit_code, 1);  // a configuration that cannot be used, not a usage error
  EXPECT_EQ(no_mode.err,
            "Error: missing required configuration key: recovery.mode\n"
            "Write it in the configuration file (--config), e.g.:\n"
            "  recovery:\n"
            "    mode: confirm      # or auto; --recovery off switches recovery off\n");
}

TEST(LaunchCommand, InterruptReachesTheTrainingCommand) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  const auto marker = host.dir.path() / "interrupted";
  const auto env = corvane::monitoring_test::environment_with(host.tools.env_overrides());
  ChildProcess launch(host.argv({"--recovery", "off", "bash", "-c",
                                 "trap 'echo caught > " + marker.string() +
                                     "; exit 130' INT; echo ready; "
                                     "while true; do sleep 0.1; done"}),
                      ChildOptions{.environment = env});
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{launch.output_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(launch.output_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(out.find("ready\n"), std::string::npos) << out;
  ::kill(launch.pid(), SIGINT);  // as Ctrl-C does, to corvane itself
  const auto code = launch.wait_for(20);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 130);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A critical finding hands the run to recovery: in "auto" mode without live execution the
// plan is carried out simulated, its marker written and both records kept.
TEST(LaunchCommand, CriticalFindingRunsTheRecoveryPlan) {
  Host host;
  std::string config = kConfig;
  config.replace(0, config.find('\n'), "cluster: {gpu_type: H100, scheduler: local}");
  host.dir.write(
      "c.yaml",
      config + R"(recovery: {mode: auto, live_execute: false, post_recovery_verify_steps: 2, standby_pool: [spare-1]}
)");
  const auto checkpoints = host.dir.path() / "ck";
  auto result = run_capture(host.argv({"--job-id", "run-9", "--checkpoint-dir", checkpoints.string(), "--", "bash",
                                       "-c", "echo 'ecc dbe on GPU 0'; exit 1"}),
                            {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.out.find("CRITICAL] ecc_dbe"), std::string::npos) << result.out;
  // The drain is this program's own local-drain, against the run's registry and configuration.
  EXPECT_NE(result.out.find("Recovery simulated: drain `" + corvane::testing_support::corvane_program() +
                            " --registry " + (host.dir.path() / "trust.db").string() + " --config " +
                            (host.dir.path() / "c.yaml").string() + " local-drain vm`"),
            std::string::npos)
      << result.out;
  EXPECT_NE(
      result.out.find(", replacement spare-1 (nothing was drained or restarted; set recovery.live_execute to act)\n"),
      std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Recovery completed"), std::string::npos) << result.out;

  const std::string marker = host.dir.read("ck/run-9-latest.json");
  EXPECT_NE(marker.find("\"job_id\": \"run-9\""), std::string::npos) << marker;
  EXPECT_NE(marker.find("\"replacement_node\": \"spare-1\""), std::string::npos) << marker;

  corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
  auto events = trust.list_recovery_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].job_id, "run-9");
  EXPECT_EQ(events[0].status, "completed");
  EXPECT_EQ(events[0].mode, "auto");
  EXPECT_EQ(events[0].replacement_node, "spare-1");
  EXPECT_EQ(events[0].details["simulate"], true);
}

// A live recovery without a scheduler drains the node at once, and restarts the training command
// only once the first copy has ended: on the standby node over ssh where the cluster reaches it,
// else nowhere ("prepared, not run", with the command and where to run it). The command records
// each of its starts and ends, so two copies at once would show.
TEST(LaunchCommand, ALiveRecoveryNeverRunsASecondCopyBesideTheFirst) {
  CORVANE_SKIP_WITHOUT_SSHD();
  struct Case {
    bool ssh;
    std::vector<std::string> copies;  // where each copy ran, in order
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {true,
       {"here", "ssh"},
       "Recovery completed: Recovered run-1: vm was put in quarantine by this job's own finding (ecc_dbe), restarted "
       "on "
       "spare-1 over ssh (exit 0)\n"},
      {false,
       {"here"},
       "Recovery prepared: Node vm of run-1 was put in quarantine by this job's own finding (ecc_dbe); restart "
       "prepared, not run: run `bash TRAIN` on "
       "spare-1, the standby "
       "node chosen (set remote.mode: ssh to let corvane run it there)\n"},
  };
  for (const Case& c : cases) {
    Host host;
    corvane::testing_support::SshServer server({.remote_home = host.tools.home()});
    server.route(host.tools, "spare-1");
    const auto copies = host.dir.path() / "copies.log";
    // The first copy goes on after its fault only once the test has seen the drain (or after a
    // minute, when the drain never comes while it runs).
    const auto drain_seen = host.dir.path() / "drain-seen";
    const auto train = host.dir.write("train.sh",
                                      "where=here; [ -n \"$SSH_CONNECTION\" ] && where=ssh\n"
                                      "echo \"start $where\" >> '" +
                                          copies.string() +
                                          "'\n"
                                          "echo \"training on $where\"; echo 'ecc dbe on GPU 0'\n"
                                          "for _ in $(seq 600); do [ -e '" +
                                          drain_seen.string() +
                                          "' ] && break; sleep 0.1; done\n"
                                          "echo \"end $where\" >> '" +
                                          copies.string() +
                                          "'\necho \"training done on $where\"\n"
                                          // The first copy fails after its fault: only that is restarted.
                                          "if [ $where = here ]; then exit 3; fi\n");
    std::string config = kConfig;
    config.replace(0, config.find('\n'), "cluster: {gpu_type: H100, scheduler: none}");
    config += "recovery: {mode: auto, live_execute: true, post_recovery_verify_steps: 1, standby_pool: [spare-1]}\n";
    if (c.ssh) config += "remote: {mode: ssh, ssh_port: " + std::to_string(server.port()) + ", ssh_multiplex: false}\n";
    host.dir.write("c.yaml", config);
    ChildProcess launch(
        host.argv(
            {"--job-id", "run-1", "--checkpoint-dir", (host.dir.path() / "ck").string(), "--", "bash", train.string()}),
        ChildOptions{.merge_stderr = true,
                     .environment = corvane::monitoring_test::environment_with(host.tools.env_overrides())});
    // The drain comes at once, while the first copy still runs (it waits for the test to see
    // it). The run's own fault had put the node in quarantine already, which the drain says.
    const std::string drain =
        "[corvane] recovery: vm was put in quarantine by this job's own finding (ecc_dbe); the restart of run-1 "
        "waits until its command "
        "has ended; it is not started beside the running command\n";
    std::string out = read_until(launch, drain);
    const bool drained_while_running = out.find(drain) != std::string::npos;
    host.dir.write("drain-seen", "");
    out += corvane::testing_support::read_until(  // to the end of its output
        launch.output_fd(), [](const std::string&) { return false; }, std::chrono::seconds(90));
    const auto code = launch.wait_for(60);
    EXPECT_EQ(code, 3) << out;  // the command's own
    EXPECT_TRUE(drained_while_running) << out;
    EXPECT_LT(out.find(drain), out.find("training done on here")) << out;
    const std::string log = host.dir.read("copies.log");
    std::string expected;
    for (const auto& where : c.copies) expected += "start " + where + "\nend " + where + "\n";
    EXPECT_EQ(log, expected) << out;
    std::string outcome = c.outcome;
    if (auto at = outcome.find("TRAIN"); at != std::string::npos) outcome.replace(at, 5, train.string());
    EXPECT_NE(out.find(outcome), std::string::npos) << out;
    if (c.ssh) {
      // The restart's output is shown.
      EXPECT_NE(out.find("  restart output: training on ssh\n"), std::string::npos) << out;
    }

    corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
    EXPECT_EQ(trust.get_node("vm")->node.status, "quarantine");
    const auto events = trust.list_recovery_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, c.ssh ? "completed" : "prepared");
  }
}

// The orchestrator's restart text runs `corvane launch <training command>` through a shell; the
// training command reaches the launch unchanged, quoting and shell syntax included.
TEST(LaunchCommand, RestartTextReachesTheLaunchUnchanged) {
  Host host;
  host.dir.write("c.yaml", std::string(kConfig) + "recovery: {enabled: false}\n");
  host.tools.add("corvane", "exec '" + corvane::testing_support::corvane_program() + "' --config '" +
                                (host.dir.path() / "c.yaml").string() + "' --registry '" +
                                (host.dir.path() / "trust.db").string() + "' \"$@\"");
  const std::string command = "bash -c 'echo \"it'\"'\"'s\" && exit 0'";
  auto result = run_capture({"/bin/sh", "-c", "corvane launch " + command},
                            {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("it's\n"), std::string::npos) << result.out;
  corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
  auto job = trust.latest_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->command, command);
}

// --wandb-run: the bridge attaches before the command starts, raises an alert for the run's
// finding and finishes after it; the stored API key reaches the tracker's log-in.
TEST(LaunchCommand, WandbRunGetsFindingAlertsAndIsFinished) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  host.dir.write("stub/wandb.py", R"PY(
import json, os
def _record(*items):
    with open(os.environ["STUB_WANDB_LOG"], "a") as f:
        f.write(json.dumps(items) + "\n")
class AlertLevel:
    WARN = "WARN"
    ERROR = "ERROR"
class _Run:
    def log(self, metrics, **keywords): _record("log", metrics)
    def finish(self): _record("finish")
def login(key=None, relogin=None): _record("login", key == "stored-key", relogin)
def init(**keywords):
    _record("init", keywords["id"], keywords["project"])
    return _Run()
def alert(**keywords): _record("alert", keywords["title"], keywords["level"])
)PY");
  host.dir.write("home/.corvane/credentials.yaml", "wandb:\n  api_key: stored-key\n");
  auto env = host.tools.env_overrides();
  env["PYTHONPATH"] = (host.dir.path() / "stub").string();
  env["STUB_WANDB_LOG"] = (host.dir.path() / "calls.jsonl").string();
  env["HOME"] = (host.dir.path() / "home").string();
  env["CORVANE_WANDB_API_KEY"] = std::nullopt;
  auto result =
      run_capture(host.argv({"--recovery", "off", "--wandb-run", "run-42", "--wandb-project", "llm", "--checkpoint-dir",
                             (host.dir.path() / "ck").string(), "--", "bash", "-c", "echo step 1 loss=nan"}),
                  {.env = env, .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("[corvane] W&B bridge attached to run run-42\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("stored-key"), std::string::npos);
  const std::string calls = host.dir.read("calls.jsonl");
  // Log-in and attach first, the finish last; each WARN finding of the run in between as an alert
  // (this host has no GPU telemetry, which is a finding of its own).
  EXPECT_EQ(calls.rfind("[\"login\", true, true]\n[\"init\", \"run-42\", \"llm\"]\n", 0), 0u) << calls;
  EXPECT_NE(calls.find("[\"alert\", \"[corvane] training_divergence\", \"WARN\"]\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.substr(calls.size() - 11), "[\"finish\"]\n") << calls;
}

// Recovery asked for while a key its plan needs is missing or bad: refused before the start
// with the key and what to write, exit 2, nothing run and no job recorded.
TEST(LaunchCommand, RecoverySettingsAreCheckedBeforeTheStart) {
  Host host;
  const auto marker = host.dir.path() / "started";
  struct Case {
    std::vector<std::string> options;
    std::string config;
    std::string error;
  } cases[] = {
      {{"--recovery", "auto"},
       "cluster: {gpu_type: H100}\nrecovery: {post_recovery_verify_steps: 2}\n",
       "Error: missing required configuration key: cluster.scheduler\n"},
      {{"--recovery", "auto"},
       "cluster: {scheduler: local}\n",
       "Error: missing required configuration key: recovery.post_recovery_verify_steps\n"},
      {{},
       "cluster: {scheduler: local}\nrecovery: {post_recovery_verify_steps: 2}\n",
       "Error: missing required configuration key: recovery.mode\n"},
      {{"--recovery", "confirm"},
       "cluster: {scheduler: local}\nrecovery: {post_recovery_verify_steps: many}\n",
       "Error: invalid configuration key recovery.post_recovery_verify_steps: expected an integer, got 'many'\n"},
      {{"--recovery", "auto"},
       "cluster: {scheduler: local}\nrecovery: {post_recovery_verify_steps: 2, standby_pool: spare-1}\n",
       "Error: invalid configuration key recovery.standby_pool: expected a list of texts, got 'spare-1'\n"},
      {{"--recovery", "auto"},
       "cluster: {scheduler: none, provider: skypilot}\nremote: {ssh_user: -oProxyCommand=x}\n"
       "recovery: {post_recovery_verify_steps: 2}\n",
       "Error: the recovery plan cannot be made: remote.ssh_user must not begin with '-': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    host.dir.write("c.yaml", c.config);
    std::vector<std::string> args = c.options;
    for (const char* a : {"--checkpoint-dir", "ck", "touch"}) args.push_back(a);
    args.push_back(marker.string());
    auto result = run_capture(host.argv(args), {.env = host.tools.env_overrides(), .cwd = host.dir.path()});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("Run with --help"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(latest_job(host));
  }
  // The hint shows where the key goes.
  host.dir.write("c.yaml", "cluster: {gpu_type: H100}\nrecovery: {post_recovery_verify_steps: 2}\n");
  auto result = run_capture(host.argv({"--recovery", "auto", "true"}), {.env = host.tools.env_overrides()});
  EXPECT_NE(result.err.find("  cluster:\n    scheduler: slurm"), std::string::npos) << result.err;
}

// A plan step that fails mid-run (here the checkpoint marker cannot be written: a directory
// holds its name) is a finding and a notice; the command runs to its end and its exit status
// is the launch's.
TEST(LaunchCommand, AFailedHandOverLeavesTheCommandRunning) {
  Host host;
  host.dir.write("c.yaml", std::string(kConfig) + "recovery: {mode: auto, post_recovery_verify_steps: 2}\n");
  std::string config = host.dir.read("c.yaml");
  config.replace(0, config.find('\n'), "cluster: {gpu_type: H100, scheduler: local}");
  host.dir.write("c.yaml", config);
  const auto checkpoints = host.dir.path() / "ck";
  std::filesystem::create_directories(checkpoints / "run-5-latest.json");
  const auto finished = host.dir.path() / "finished";
  auto result =
      run_capture(host.argv({"--job-id", "run-5", "--checkpoint-dir", checkpoints.string(), "--", "bash", "-c",
                             "echo 'NVRM: Xid 79, GPU has fallen off the bus'; sleep 3; "
                             "echo done > '" +
                                 finished.string() + "'; exit 5"}),
                  {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(result.exit_code, 5) << result.err;
  EXPECT_TRUE(std::filesystem::exists(finished));
  EXPECT_NE(result.out.find("CRITICAL] xid_critical"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("[corvane] recovery hand-over failed: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("; the command runs on, untouched\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Recovery completed"), std::string::npos) << result.out;

  corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
  const auto job = trust.latest_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "failed");
  const auto node = trust.get_node(job->node_ids.at(0).get<std::string>());
  ASSERT_TRUE(node);
  bool recorded = false;
  for (const auto& e : node->events) recorded |= e.event_type == "recovery_failed" && e.severity == "INFO";
  EXPECT_TRUE(recorded);
  EXPECT_TRUE(trust.list_recovery_events().empty());
}

// A host without GPU tools has no telemetry backend: a fact about the monitoring, shown and
// recorded as INFO, never a fault of the node, however many clean runs it sees.
TEST(LaunchCommand, CleanRunsOnAHostWithoutGpusLeaveItsTrustAlone) {
  Host host;
  host.dir.write("c.yaml", std::string(kConfig) + "recovery: {enabled: false}\n");
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) {
    auto result = run_capture(host.argv({"--checkpoint-dir", (host.dir.path() / "ck").string(), "--", "sleep", "0.5"}),
                              {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(" INFO] telemetry_unavailable - GPU telemetry backend unavailable\n"), std::string::npos)
        << result.out;
  }
  corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
  const auto node = trust.get_node("vm");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->node.trust_score, 1.0);
  EXPECT_EQ(node->node.status, "ok");
  EXPECT_EQ(node->node.total_faults, 0);
  int unavailable = 0;
  for (const auto& e : trust.connect()
                           .execute("SELECT severity FROM events WHERE event_type = "
                                    "'telemetry_unavailable'")
                           .fetchall()) {
    EXPECT_EQ(e.text("severity"), "INFO");
    ++unavailable;
  }
  EXPECT_EQ(unavailable, kRuns);
}

// A healthy Megatron job's iteration lines and its own ECC reports are no finding; CUDA's error
// after them is.
TEST(LaunchCommand, HealthyTrainingOutputKeepsTheNodeTrusted) {
  const std::string healthy =
      "printf '%s\\n' "
      "' [2026-12-19 10:15:02] iteration      100/  500000 | consumed samples:        51200 | elapsed time per "
      "iteration (ms): 1234.5 | learning rate: 1.500000E-04 | global batch size:   512 | lm loss: 7.654321E+00 | "
      "loss scale: 1.0 | grad norm: 1.234 | number of skipped iterations:   0 | number of nan iterations:   0 |' "
      "'GPU check: no uncorrectable ECC errors found' 'step 100: 0 uncorrectable ECC errors' "
      "'Uncorrectable ECC errors: 0'";
  const std::string failing = healthy + "; echo 'RuntimeError: CUDA error: uncorrectable ECC error encountered'";
  for (const auto& [script, critical] : {std::pair{healthy, false}, std::pair{failing, true}}) {
    Host host;
    host.dir.write("c.yaml", std::string(kConfig) + "recovery: {enabled: false}\n");
    auto result = run_capture(host.argv({"--checkpoint-dir", (host.dir.path() / "ck").string(), "--", "bash", "-c",
                                         "for i in 1 2 3; do " + script + "; done"}),
                              {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("number of nan iterations:   0 |\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("training_divergence"), std::string::npos) << result.out;
    EXPECT_EQ(
        result.out.find("CRITICAL] ecc_dbe - Detected ECC uncorrectable signal in job output\n") != std::string::npos,
        critical)
        << result.out;
    const auto job = latest_job(host);
    ASSERT_TRUE(job);
    corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
    const auto node = trust.get_node(job->node_ids[0].get<std::string>());
    ASSERT_TRUE(node);
    EXPECT_EQ(node->node.status, critical ? "quarantine" : "ok") << script;
    EXPECT_EQ(node->node.trust_score, critical ? 0.65 : 1.0) << script;
  }
}

// GPUs a job leaves idle (loading its data, using 1 of 8) are shown and recorded, but they are
// the job's doing: twenty clean runs that each raise "low_gpu_util" leave the node trusted and
// out of the exclude list. Ten runs at a time, each twice as long as five idle polls take.
TEST(LaunchCommand, CleanRunsWithIdleGpusLeaveTheNodeTrusted) {
  Host host;
  host.dir.write("c.yaml", std::string(kConfig) + "recovery: {enabled: false}\n");
  host.tools.add("nvidia-smi", R"(
case "$*" in
  *name*) printf '0, NVIDIA H100 80GB HBM3, 40, 550.54, 00000000:3B:00.0, GPU-a\n1, NVIDIA H100 80GB HBM3, 38, 550.54, 00000000:3C:00.0, GPU-b\n' ;;
  *) printf '0, 00000000:3B:00.0, 40, 0, 512, 81920, 70.15, 700.00, 0x0000000000000000, 0, 0\n1, 00000000:3C:00.0, 38, 0, 512, 81920, 69.80, 700.00, 0x0000000000000000, 0, 0\n' ;;
esac)");
  constexpr int kRuns = 20, kAtOnce = 10;
  // The registry exists before the runs, as on a node that ran jobs before (ten processes that
  // create a new registry file at the same moment can meet its locks: not this test's point).
  { corvane::registry::TrustRegistry created(host.dir.path() / "trust.db"); }
  for (int round = 0; round < kRuns / kAtOnce; ++round) {
    std::vector<std::future<corvane::testing_support::RunResult>> runs;
    for (int i = 0; i < kAtOnce; ++i) {
      runs.push_back(std::async(std::launch::async, [&host, ck = host.dir.path() / ("ck" + std::to_string(i))] {
        return run_capture(host.argv({"--checkpoint-dir", ck.string(), "--", "sleep", "10"}),
                           {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(90)});
      }));
    }
    for (auto& run : runs) {
      const auto result = run.get();
      ASSERT_EQ(result.exit_code, 0) << result.err;
      EXPECT_NE(result.out.find("WARN] low_gpu_util - GPU 0 utilization stayed below 10%\n"), std::string::npos)
          << result.out;
    }
  }
  const auto job = latest_job(host);
  ASSERT_TRUE(job);
  const std::string node_id = job->node_ids[0].get<std::string>();
  corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
  const auto node = trust.get_node(node_id);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->node.trust_score, 1.0);
  EXPECT_EQ(node->node.status, "ok");
  EXPECT_EQ(node->node.total_faults, 0);
  const auto idle = trust.connect()
                        .execute(
                            "SELECT COUNT(DISTINCT job_id) AS jobs FROM events WHERE event_type = 'low_gpu_util' "
                            "AND severity = 'WARN'")
                        .fetchall();
  EXPECT_EQ(idle.at(0).integer("jobs"), kRuns);
  const auto excluded = run_capture({corvane::testing_support::corvane_program(), "--registry",
                                     (host.dir.path() / "trust.db").string(), "exclude-list", "--format", "lines"},
                                    {.env = host.tools.env_overrides()});
  EXPECT_EQ(excluded.exit_code, 0) << excluded.err;
  EXPECT_EQ(excluded.out, "");
}

// The GPU tool is asked once before the command starts, for the inventory and the telemetry's
// first reading together (an older driver that refuses the newer clock reasons' name, once more):
// the monitors beside the command take their first inventory and reading from that answer. The
// command starts once the kernel-log follower runs, which the watcher starts after its inventory.
TEST(LaunchCommand, AsksTheGpuToolOnceBeforeTheCommandStarts) {
  const auto gpu = [](const std::string& index, const std::string& bus) {
    return std::map<std::string, std::string>{{"index", index},
                                              {"name", "NVIDIA H100 80GB HBM3"},
                                              {"temperature.gpu", "40"},
                                              {"driver_version", "550.54.15"},
                                              {"pci.bus_id", "00000000:" + bus + ":00.0"},
                                              {"uuid", "GPU-" + bus},
                                              {"utilization.gpu", "0"},
                                              {"memory.used", "512"},
                                              {"memory.total", "81920"},
                                              {"power.draw", "70.15"},
                                              {"power.limit", "700.00"},
                                              {"clocks_event_reasons.active", "0x0000000000000000"},
                                              {"clocks_throttle_reasons.active", "0x0000000000000000"},
                                              {"ecc.errors.corrected.volatile.total", "0"},
                                              {"ecc.errors.uncorrected.volatile.total", "0"}};
  };
  for (const auto& [refused, before] : {std::pair{std::vector<std::string>{}, 1},
                                        std::pair{std::vector<std::string>{"clocks_event_reasons.active"}, 2}}) {
    SCOPED_TRACE(refused.empty() ? "current driver" : "older driver");
    Host host;
    // Polls far apart: nothing but the start asks the tool while the command starts.
    host.dir.write("c.yaml",
                   "cluster: {gpu_type: H100}\n"
                   "monitor: {poll_interval: 30s, thermal: {warn: 85, critical: 95}, ecc: {sbe_rate_warn: 100}}\n");
    const std::string log = (host.dir.path() / "calls").string();
    // Each call and event one append of its own.
    host.tools.add("nvidia-smi",
                   corvane::testing_support::nvidia_smi_query_fake({gpu("0", "3B"), gpu("1", "3C")}, refused,
                                                                   "echo \"nvidia-smi $*\" >> '" + log + "'"));
    host.tools.add("dmesg", "echo dmesg >> '" + log +
                                "'\nexec python3 -c 'import select; p = select.poll(); p.register(1, 0); p.poll()'");
    const std::string command = "for i in $(seq 600); do grep -qx dmesg '" + log + "' && break; sleep 0.05; done; " +
                                "echo command >> '" + log + "'; echo first line";
    auto result = run_capture(host.argv({"--recovery", "off", "--checkpoint-dir", (host.dir.path() / "ck").string(),
                                         "--", "sh", "-c", command}),
                              {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("first line\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" INFO] telemetry_ready - Telemetry backend shell attached to 2 GPU(s)\n"),
              std::string::npos)
        << result.out;
    const std::string calls = host.dir.read("calls");
    const auto command_at = calls.find("command\n");
    ASSERT_NE(command_at, std::string::npos) << calls;
    ASSERT_NE(calls.find("dmesg\n"), std::string::npos) << calls;
    const std::string before_command = calls.substr(0, command_at);
    std::size_t asked = 0;
    for (std::size_t at = before_command.find("nvidia-smi "); at != std::string::npos;
         at = before_command.find("nvidia-smi ", at + 1)) {
      ++asked;
    }
    EXPECT_EQ(asked, static_cast<std::size_t>(before)) << calls;
  }
}

// Polls far apart: only the start and the end of the run ask the GPU tool.
constexpr const char* kSlowPolls =
    "cluster: {gpu_type: H100}\n"
    "monitor: {poll_interval: 30s, thermal: {warn: 85, critical: 95}, ecc: {sbe_rate_warn: 100}}\n"
    "recovery: {enabled: false}\n";

// The GPU tool is asked before the start while the run is recorded, not before it: its answer
// waits for the job's row in the registry (at most 5 s; the run goes on either way).
TEST(LaunchCommand, TheGpuToolAnswersWhileTheRunIsRecorded) {
  Host host;
  host.dir.write("c.yaml", kSlowPolls);
  const std::string log = (host.dir.path() / "calls").string();
  const std::string db = (host.dir.path() / "trust.db").string();
  // The start's query (the inventory and the first reading together) waits for the row.
  host.tools.add("nvidia-smi", R"sh(
case "$*" in
  *name*utilization*)
    python3 -c 'import sqlite3, sys, time
for _ in range(100):
    try:
        if sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True).execute("SELECT COUNT(*) FROM jobs").fetchone()[0]:
            open(sys.argv[2], "a").write("asked while recorded\n")
            break
    except sqlite3.Error:
        pass
    time.sleep(0.05)' ')sh" + db + "' '" +
                                   log + R"sh('
    printf '0, NVIDIA H100 80GB HBM3, 40, 550.54, 00000000:3B:00.0, GPU-a\n' ;;
  *name*) printf '0, NVIDIA H100 80GB HBM3, 40, 550.54, 00000000:3B:00.0, GPU-a\n' ;;
  *) printf '0, 00000000:3B:00.0, 40, 0, 512, 81920, 70.15, 700.00, 0x0000000000000000, 0, 0\n' ;;
esac)sh");
  const auto result = run_capture(host.argv({"--checkpoint-dir", (host.dir.path() / "ck").string(), "--", "true"}),
                                  {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(host.dir.read("calls").find("asked while recorded\n"), std::string::npos);
}

// The pass after the end of the command's output reads the GPU inventory beside the command's
// end (the kernel-log follower is stopped meanwhile) and still finds the GPU lost at the end.
// The command closes its output and ends a moment later; the tool's answer at the end waits for
// the follower's stop (at most 5 s; the run goes on either way).
TEST(LaunchCommand, TheInventoryAtTheOutputsEndIsReadBesideTheEndOfTheRun) {
  Host host;
  host.dir.write("c.yaml", kSlowPolls);
  const std::string log = (host.dir.path() / "calls").string();
  host.tools.add("nvidia-smi", R"sh(
case "$*" in
  *name*)
    if grep -qx command ')sh" + log +
                                   R"sh('; then
      for i in $(seq 100); do grep -qx dmesg-stopped ')sh" +
                                   log + R"sh(' && break; sleep 0.05; done
      grep -qx dmesg-stopped ')sh" +
                                   log + R"sh(' && echo "read beside the end" >> ')sh" + log + R"sh('
      printf '0, NVIDIA H100 80GB HBM3, 40, 550.54, 00000000:3B:00.0, GPU-a\n'
    else
      printf '0, NVIDIA H100 80GB HBM3, 40, 550.54, 00000000:3B:00.0, GPU-a\n1, NVIDIA H100 80GB HBM3, 38, 550.54, 00000000:3C:00.0, GPU-b\n'
    fi ;;
  *) printf '0, 00000000:3B:00.0, 40, 0, 512, 81920, 70.15, 700.00, 0x0000000000000000, 0, 0\n1, 00000000:3C:00.0, 38, 0, 512, 81920, 69.80, 700.00, 0x0000000000000000, 0, 0\n' ;;
esac)sh");
  // The follower says when it is ready and when it is stopped, each one append of its own.
  host.tools.add("dmesg",
                 "exec python3 -c 'import signal, sys\n"
                 "def stop(*_):\n"
                 "    open(sys.argv[1], \"a\").write(\"dmesg-stopped\\n\")\n"
                 "    sys.exit(0)\n"
                 "signal.signal(signal.SIGTERM, stop)\n"
                 "open(sys.argv[1], \"a\").write(\"dmesg-ready\\n\")\n"
                 "while True: signal.pause()' '" +
                     log + "'");
  const std::string command = "for i in $(seq 600); do grep -qx dmesg-ready '" + log +
                              "' && break; sleep 0.05; done; echo command >> '" + log +
                              "'; echo last line; exec >&- 2>&-; sleep 1";
  const auto result =
      run_capture(host.argv({"--checkpoint-dir", (host.dir.path() / "ck").string(), "--", "sh", "-c", command}),
                  {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("last line\n"), std::string::npos) << result.out;
  const std::string calls = host.dir.read("calls");
  EXPECT_NE(calls.find("read beside the end\n"), std::string::npos) << calls;
  corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
  const auto lost =
      trust.connect().execute("SELECT COUNT(*) AS n FROM events WHERE event_type = 'metric_disappearance'").fetchall();
  EXPECT_EQ(lost.at(0).integer("n"), 1) << result.out;
}

// nvidia-smi that answered and then fails as it does for a GPU fallen off the bus: the run warns
// that GPU telemetry stopped answering (a host that never had telemetry gets the INFO above).
TEST(LaunchCommand, TelemetryThatStopsAnsweringIsAWarning) {
  Host host;
  host.dir.write("c.yaml", std::string(kConfig) + "recovery: {enabled: false}\n");
  const std::string calls = (host.dir.path() / "queries").string();
  host.tools.add("nvidia-smi", R"sh(
case "$*" in
  *name*) printf '0, NVIDIA H100 80GB HBM3, 40, 550.54, 00000000:3B:00.0, GPU-a\n' ;;
  *) echo >> ')sh" + calls + R"sh('
     if [ "$(wc -l < ')sh" + calls +
                                   R"sh(')" -gt 3 ]; then
       echo 'Unable to determine the device handle for GPU0000:3B:00.0: Unknown Error'; exit 15
     fi
     printf '0, 00000000:3B:00.0, 40, 97, 70000, 81920, 650.00, 700.00, 0x0000000000000000, 0, 0\n' ;;
esac)sh");
  auto result = run_capture(host.argv({"--checkpoint-dir", (host.dir.path() / "ck").string(), "--", "sleep", "8"}),
                            {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find(" INFO] telemetry_ready - Telemetry backend shell attached to 1 GPU(s)\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(" WARN] telemetry_unavailable - GPU telemetry stopped answering\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("GPU telemetry backend unavailable"), std::string::npos) << result.out;
}

// No --config at all: the built-in monitor settings run the command; recovery stays off.
TEST(LaunchCommand, RunsWithNoConfigurationFile) {
  Host host;
  auto result =
      run_capture({corvane::testing_support::corvane_program(), "--registry", (host.dir.path() / "trust.db").string(),
                   "launch", "--checkpoint-dir", (host.dir.path() / "ck").string(), "--", "sh", "-c",
                   "echo hi; echo \"id=$CORVANE_JOB_ID\"; exit 3"},
                  {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  EXPECT_NE(result.out.find("(poll=10s, hang_timeout=30m)\nhi\n"), std::string::npos) << result.out;
  const auto job = latest_job(host);
  ASSERT_TRUE(job);
  EXPECT_NE(result.out.find("id=" + job->job_id + "\n"), std::string::npos) << result.out;
  EXPECT_EQ(job->status, "failed");
}

// An operator's job id that is recorded already is refused before anything runs; the
// earlier record stays as it was.
TEST(LaunchCommand, AJobIdInUseIsRefused) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  auto first = run_capture(host.argv({"--job-id", "run-7", "true"}), {.env = host.tools.env_overrides()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto marker = host.dir.path() / "started";
  auto again =
      run_capture(host.argv({"--job-id", "run-7", "touch", marker.string()}), {.env = host.tools.env_overrides()});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err,
            "Error: job run-7 is already recorded in the trust registry; choose another --job-id\n"
            "Run with --help for more information.\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  const auto job = latest_job(host);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->command, "true");
  EXPECT_EQ(job->status, "completed");
}

// The GPU tool is asked while the registry is opened, before the launch knows it will run: a
// launch refused then stops the tool (which would answer only after a minute) instead of waiting
// for it, and leaves nothing of it running. Refused for a job id in use, and for a registry that
// cannot be opened (a directory in its place).
TEST(LaunchCommand, ALaunchRefusedAtItsStartStopsTheGpuToolItAsked) {
  for (const bool job_id_in_use : {true, false}) {
    SCOPED_TRACE(job_id_in_use ? "a job id in use" : "a registry that cannot be opened");
    Host host;
    host.dir.write("c.yaml", kConfig);
    if (job_id_in_use) {
      ASSERT_EQ(run_capture(host.argv({"--job-id", "run-7", "true"}), {.env = host.tools.env_overrides()}).exit_code,
                0);
    } else {
      std::filesystem::create_directories(host.dir.path() / "trust.db");
    }
    const std::string pids = (host.dir.path() / "tool-pids").string();
    host.tools.add("nvidia-smi", "echo $$ >> '" + pids + "'\nexec sleep 60");
    const auto marker = host.dir.path() / "started";
    const auto result = run_capture(host.argv({"--job-id", "run-7", "touch", marker.string()}),
                                    {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(result.exit_code, job_id_in_use ? 2 : 1) << result.err;
    EXPECT_NE(result.err.find(job_id_in_use ? "Error: job run-7 is already recorded" : "Error: "), std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::ifstream asked(pids);
    for (long pid = 0; asked >> pid;) {
      EXPECT_TRUE(corvane::testing_support::wait_until([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; },
                                                       std::chrono::seconds(10)))
          << "the tool runs on: " << pid;
    }
  }
}

// A host that cannot be read (the working directory's volume is gone, so its free space cannot
// be known) refuses the launch before anything is recorded or started, whether the registry is
// made by this launch or already holds runs.
TEST(LaunchCommand, AHostThatCannotBeReadRefusesTheLaunchBeforeAnythingIsRecorded) {
  for (const bool earlier_run : {false, true}) {
    SCOPED_TRACE(earlier_run ? "a registry with a run" : "no registry yet");
    Host host;
    host.dir.write("c.yaml", kConfig);
    if (earlier_run) {
      const auto first = run_capture(host.argv({"--job-id", "run-1", "true"}), {.env = host.tools.env_overrides()});
      ASSERT_EQ(first.exit_code, 0) << first.err;
    }
    const auto gone = host.dir.path() / "gone";
    std::filesystem::create_directories(gone);
    const auto marker = host.dir.path() / "started";
    std::vector<std::string> argv = {"bash", "-c", "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"", "bash",
                                     gone.string()};
    for (const std::string& word : host.argv(
             {"--checkpoint-dir", (host.dir.path() / "ck").string(), "--job-id", "run-2", "touch", marker.string()})) {
      argv.push_back(word);
    }
    const auto result = run_capture(argv, {.env = host.tools.env_overrides()});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.err, "Error: current working directory: No such file or directory\n");
    EXPECT_EQ(result.out.find("monitoring job"), std::string::npos) << result.out;
    EXPECT_FALSE(std::filesystem::exists(marker));
    corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
    EXPECT_FALSE(trust.job_exists("run-2"));
    EXPECT_EQ(trust.job_exists("run-1"), earlier_run);
  }
}

// Signals to the launcher reach the command's group; a command that ignores them is killed
// once the grace period has passed. SIGHUP (a dropped ssh session) counts as SIGTERM.
TEST(LaunchCommand, StopSignalsEndEvenAStubbornCommand) {
  struct Case {
    const char* label;
    int signal;
    std::string script;  // writes its pid to $PID_FILE, then "ready"
    int exit_code;
    bool killed;
    const char* notice;  // what the notice says was done with the signal
  } cases[] = {
      {"stubborn, SIGTERM", SIGTERM, "trap '' INT TERM HUP", 128 + SIGKILL, true,
       "SIGTERM received: passed on to the command"},
      {"stubborn, SIGINT", SIGINT, "trap '' INT TERM HUP", 128 + SIGKILL, true,
       "SIGINT received: passed on to the command"},
      {"SIGHUP passed on as SIGTERM", SIGHUP, "trap 'echo term > \"$PID_FILE.sig\"; exit 143' TERM", 143, false,
       "SIGHUP received: SIGTERM sent to the command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Host host;
    host.dir.write("c.yaml", std::string(kConfig) + "  stop_grace_period: 2s\n");
    const auto pid_file = host.dir.path() / "train.pid";
    auto overrides = host.tools.env_overrides();
    overrides["PID_FILE"] = pid_file.string();
    ChildProcess launch(
        host.argv({"--checkpoint-dir", (host.dir.path() / "ck").string(), "bash", "-c",
                   c.script + "; echo $$ > \"$PID_FILE\"; echo ready; while true; do sleep 0.2; done"}),
        ChildOptions{.merge_stderr = true, .environment = corvane::monitoring_test::environment_with(overrides)});
    std::string out = read_until(launch, "ready\n");
    ASSERT_NE(out.find("ready\n"), std::string::npos) << out;
    const int command_pid = std::stoi(host.dir.read("train.pid"));
    const auto start = std::chrono::steady_clock::now();
    ::kill(launch.pid(), c.signal);
    const auto code = launch.wait_for(20);
    ASSERT_TRUE(code);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    out += read_until(launch, "\x01");
    EXPECT_EQ(*code, c.exit_code) << out;
    EXPECT_FALSE(corvane::testing_support::process_alive(command_pid));
    EXPECT_EQ(out.find("killing it and all it started (SIGKILL)") != std::string::npos, c.killed) << out;
    EXPECT_NE(out.find(c.notice), std::string::npos) << out;
    if (!c.killed) {
      EXPECT_EQ(host.dir.read("train.pid.sig"), "term\n");
    }
    // Its operator stopped it: recorded so, with the signal, and no recovery reruns it.
    const auto job = latest_job(host);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, "stopped");
    EXPECT_EQ(job->metadata.value("stop_signal", ""), std::string("SIG") + sigabbrev_np(c.signal));
  }
}

// Ctrl-Z in a job-control shell suspends the command with corvane (its output stops), and the
// shell's SIGCONT (fg, bg) resumes both; a suspension longer than the hang time-out is no hang;
// Ctrl-C then ends the run as usual.
TEST(LaunchCommand, CtrlZSuspendsTheCommandWithTheSupervisor) {
  Host host;
  host.dir.write("c.yaml",
                 std::regex_replace(kConfig, std::regex("hang_detection_timeout: 30s"), "hang_detection_timeout: 3s"));
  const std::string script = R"SH(
set -m
work=$1; shift
"$@" -- bash -c 'trap "exit 130" INT; echo $$ > "$0/train.pid"; while :; do echo tick; sleep 0.5; done' "$work" \
  > "$work/out" 2>&1 &
pid=$!
state() { sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null; }
lines() { grep -c tick "$work/out"; }
for _ in $(seq 300); do [ "$(lines)" -gt 3 ] && break; sleep 0.05; done
kill -TSTP $pid
for _ in $(seq 200); do [ "$(state $pid)" = T ] && break; sleep 0.05; done
train=$(cat "$work/train.pid")
for _ in $(seq 200); do [ "$(state $train)" = T ] && break; sleep 0.05; done
echo "suspended $(state $pid) $(state $train)"
jobs -l | grep -q Stopped && echo "the shell sees it stopped"
before=$(lines); sleep 7; after=$(lines)
echo "while suspended: $before $after"
bg %1 >/dev/null
# New lines of the command's, not only what corvane held when it stopped.
for _ in $(seq 200); do [ "$(lines)" -gt $((after + 3)) ] && break; sleep 0.05; done
going() { [ "$(state $pid)" != T ] && [ "$(state $train)" != T ] && [ "$(lines)" -gt $((after + 3)) ]; }
going && echo "resumed, its output going on"
kill -INT $pid
wait $pid
echo "exit $?"
)SH";
  std::vector<std::string> argv = {"bash", "-c", script, "bash", host.dir.path().string()};
  for (const std::string& a : host.argv({"--recovery", "off", "--checkpoint-dir", (host.dir.path() / "ck").string()})) {
    argv.push_back(a);
  }
  const auto result = run_capture(argv, {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(90)});
  const std::string out = host.dir.read("out");
  EXPECT_NE(result.out.find("suspended T T\n"), std::string::npos) << result.out << out;
  EXPECT_NE(result.out.find("the shell sees it stopped\n"), std::string::npos) << result.out;
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(result.out, counts, std::regex("while suspended: (\\d+) (\\d+)\n"))) << result.out;
  EXPECT_EQ(counts[1], counts[2]) << "the command's output went on while suspended";
  EXPECT_NE(result.out.find("resumed, its output going on\n"), std::string::npos) << result.out << out;
  EXPECT_EQ(out.find("training_hang"), std::string::npos) << out;
  EXPECT_NE(result.out.find("exit 130\n"), std::string::npos) << result.out << out;
}

// A GPU query that never answers (a wedged driver) neither holds up the end of the run nor
// outlives it, and a query cut short is not reported as missing telemetry.
TEST(LaunchCommand, AHungGpuQueryEndsWithTheRun) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  const std::string pids = (host.dir.path() / "query.pids").string();
  // The inventory query answers with no GPU; the telemetry query hangs.
  host.tools.add("nvidia-smi",
                 "case \"$*\" in *pci.bus_id,temperature*) echo $$ >> '" + pids + "'; exec sleep 600;; esac\nexit 0");
  auto result = run_capture(
      host.argv({"--recovery", "off", "--checkpoint-dir", (host.dir.path() / "ck").string(), "--", "bash", "-c",
                 "for i in $(seq 600); do [ -s '" + pids + "' ] && break; sleep 0.05; done; echo done"}),
      {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("done\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("telemetry_unavailable"), std::string::npos) << result.out;
  ASSERT_TRUE(std::filesystem::exists(pids)) << "the telemetry query never started";
  const int query = std::stoi(host.dir.read("query.pids"));
  EXPECT_TRUE(corvane::testing_support::wait_until([&] { return !corvane::testing_support::process_alive(query); },
                                                   std::chrono::seconds(5)));
  if (corvane::testing_support::process_alive(query)) ::kill(query, SIGKILL);
}

// A supervisor killed outright (SIGKILL) takes its command with it, a stubborn one too, and
// the job it left "running" is closed as "failed" the next time the registry opens.
TEST(LaunchCommand, AKilledSupervisorLeavesNoCommandAndNoRunningJob) {
  for (const std::string trap : {"", "trap '' INT TERM HUP; "}) {
    SCOPED_TRACE(trap.empty() ? "cooperative" : "stubborn");
    Host host;
    host.dir.write("c.yaml", kConfig);
    const auto pid_file = host.dir.path() / "train.pid";
    auto overrides = host.tools.env_overrides();
    overrides["PID_FILE"] = pid_file.string();
    ChildProcess launch(
        host.argv({"--job-id", "run-k", "--checkpoint-dir", (host.dir.path() / "ck").string(), "bash", "-c",
                   trap + "echo $$ > \"$PID_FILE\"; echo ready; while true; do sleep 0.2; done"}),
        ChildOptions{.merge_stderr = true, .environment = corvane::monitoring_test::environment_with(overrides)});
    const std::string out = read_until(launch, "ready\n");
    ASSERT_NE(out.find("ready\n"), std::string::npos) << out;
    const int command_pid = std::stoi(host.dir.read("train.pid"));
    ::kill(launch.pid(), SIGKILL);
    EXPECT_EQ(launch.wait_for(10), -SIGKILL);
    EXPECT_TRUE(corvane::testing_support::wait_until(
        [&] { return !corvane::testing_support::process_alive(command_pid); }, std::chrono::seconds(10)));
    // A reader, which writes nothing, shows the job ended once nothing of it runs, its guard's
    // last moments included.
    std::string status;
    EXPECT_TRUE(corvane::testing_support::wait_until(
        [&] {
          status = run_capture({corvane::testing_support::corvane_program(), "--registry",
                                (host.dir.path() / "trust.db").string(), "status", "--job", "run-k"})
                       .out;
          return status.find("Status: failed\n") != std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(200)))
        << status;
    // A writer then closes it in the file.
    const std::optional<corvane::registry::JobRecord> job = closed_job(host);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->job_id, "run-k");
    EXPECT_EQ(job->status, "failed");
    EXPECT_TRUE(job->finished_at);
    EXPECT_EQ(job->metadata.value("end_reason", ""), "its supervising process ended without closing the job");
  }
}

namespace {

// The processes whose environment marks them as job `job_id`'s (what its command started keeps
// the mark wherever it went), from /proc.
std::vector<int> job_processes(const std::string& job_id) {
  const std::string entry = std::string(1, '\0') + "CORVANE_JOB_ID=" + job_id + std::string(1, '\0');
  std::vector<int> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    const std::string environment = std::string(1, '\0') + std::string(std::istreambuf_iterator<char>(in), {});
    if (environment.find(entry) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace

// A command whose processes leave its process group (coreutils `timeout` makes a group of its
// own; a worker started with setsid has a session of its own and here ignores SIGTERM) is still
// stopped whole: Ctrl-C ends every one of them within the grace period and a second, corvane
// exits non-zero and the job is "failed"; a SIGKILLed corvane leaves none of them running either,
// and its job is closed only once the last has gone.
TEST(LaunchCommand, ACommandThatLeavesItsGroupIsStoppedWhole) {
  struct Case {
    std::string name;
    std::string script;  // says "ready" once all its processes run
  };
  const std::vector<Case> cases = {
      {"timeout", "exec timeout 600 bash -c 'echo ready; exec sleep 600'"},
      {"a setsid worker ignoring SIGTERM",
       "setsid bash -c \"trap '' TERM; echo ready; while :; do sleep 0.2; done\" & wait"},
  };
  constexpr double kGrace = 2.0;
  for (const auto& c : cases) {
    for (const int stop : {SIGINT, SIGKILL}) {
      SCOPED_TRACE(c.name + (stop == SIGINT ? ", Ctrl-C" : ", corvane killed"));
      Host host;
      host.dir.write("c.yaml", std::string(kConfig) + "  stop_grace_period: 2s\n");
      const std::string job_id = "escape-" + std::to_string(stop) + "-" + std::to_string(::getpid());
      ChildProcess launch(
          host.argv(
              {"--job-id", job_id, "--checkpoint-dir", (host.dir.path() / "ck").string(), "bash", "-c", c.script}),
          ChildOptions{.merge_stderr = true,
                       .environment = corvane::monitoring_test::environment_with(host.tools.env_overrides())});
      std::string out = read_until(launch, "ready\n");
      ASSERT_NE(out.find("ready\n"), std::string::npos) << out;
      ASSERT_GE(job_processes(job_id).size(), 2u);
      const auto start = std::chrono::steady_clock::now();
      ::kill(launch.pid(), stop);
      if (stop == SIGKILL) {
        EXPECT_EQ(launch.wait_for(10), -SIGKILL);
        // While anything of the job runs, the registry keeps it open (the worker that ignores
        // SIGTERM runs on for the guard's two seconds of grace).
        const bool before = !job_processes(job_id).empty();
        const auto early = latest_job(host);
        ASSERT_TRUE(early);
        if (before && !job_processes(job_id).empty()) {
          EXPECT_EQ(early->status, "running");
        } else {
          EXPECT_EQ(c.name, "timeout") << "the worker was gone before its grace";
        }
      }
      EXPECT_TRUE(corvane::testing_support::wait_until([&] { return job_processes(job_id).empty(); },
                                                       std::chrono::seconds(10)));
      const double gone = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_LT(gone, kGrace + 1.0) << "all of the job gone after " << gone << " s";
      for (int p : job_processes(job_id)) ::kill(p, SIGKILL);
      if (stop == SIGINT) {
        const auto code = launch.wait_for(20);
        ASSERT_TRUE(code);
        EXPECT_NE(*code, 0);
      }
      // Ctrl-C is its operator's stop; corvane killed leaves the job to be closed as abandoned.
      const std::optional<corvane::registry::JobRecord> job = closed_job(host);
      ASSERT_TRUE(job);
      EXPECT_EQ(job->status, stop == SIGINT ? "stopped" : "failed");
    }
  }
}

// A command that cannot be started exits as in a shell: 127 when it is not found, 126 when it is
// there but cannot be run.
TEST(LaunchCommand, ACommandThatCannotStartExitsAsInAShell) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  host.dir.write("plain.txt", "not a program\n");
  host.dir.write("orphan.sh", "#!/nonexistent/interpreter\necho hi\n", true);
  const std::string dir = host.dir.path().string();
  const struct {
    std::string program;
    int exit_code;
    std::string error;
  } cases[] = {
      {"corvane-no-such-command", 127,
       "Error: cannot start corvane-no-such-command: command not found (not on PATH)\n"},
      {dir + "/missing", 127, "Error: cannot start " + dir + "/missing: No such file or directory\n"},
      {dir + "/plain.txt", 126, "Error: cannot start " + dir + "/plain.txt: Permission denied\n"},
      {dir, 126, "Error: cannot start " + dir + ": Permission denied\n"},
      {dir + "/orphan.sh", 126, "Error: cannot start " + dir + "/orphan.sh: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto result = run_capture(
        host.argv({"--recovery", "off", "--checkpoint-dir", (host.dir.path() / "ck").string(), "--", c.program, "x"}),
        {.env = host.tools.env_overrides(), .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_EQ(result.err, c.error);
    const auto job = latest_job(host);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, "failed");
  }
}

// A stop signal at a random moment of the first 50 ms, before or after the command has started
// (a scheduler's preemption right at the start): never lost. Signalled before the start, the
// command does not run (or gets the signal as it starts) and the job is recorded as stopped;
// after it, the command is stopped as usual. Every try exits 128 + N (SIGHUP is passed on as
// SIGTERM, so 143 once the command ran), no job is "completed", nothing of it is left running.
// The command writes its marker with a redirection, not a child: a bash that takes SIGINT while
// a child of its own is running goes on when that child ends normally (it takes the child to have
// handled the signal), which would be the command's choice, not a lost signal.
TEST(LaunchCommand, AStopSignalRightAtTheStartIsNeverLost) {
  constexpr int kTries = 60;
  Host host;
  host.dir.write("c.yaml", kConfig);
  std::mt19937 random(std::random_device{}());
  // Half the tries in the first 8 ms, where the start is on a machine with time to spare.
  std::uniform_int_distribution<int> early_us(0, 8'000);
  std::uniform_int_distribution<int> any_us(0, 50'000);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  int before_start = 0;
  int not_started = 0;
  for (int i = 0; i < kTries; ++i) {
    const int sig = signals[i % 3];
    const int delay = i % 2 == 0 ? early_us(random) : any_us(random);
    const std::string job_id = "early-" + std::to_string(i) + "-" + std::to_string(::getpid());
    const auto marker = host.dir.path() / (job_id + ".ran");
    SCOPED_TRACE(std::string(sigabbrev_np(sig)) + " " + std::to_string(delay) + " us after the start, try " +
                 std::to_string(i));
    ChildProcess launch(
        host.argv({"--recovery", "off", "--job-id", job_id, "--checkpoint-dir", (host.dir.path() / "ck").string(),
                   "bash", "-c", ": >'" + marker.string() + "'; sleep 5"}),
        ChildOptions{.merge_stderr = true,
                     .environment = corvane::monitoring_test::environment_with(host.tools.env_overrides())});
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(launch.pid(), sig);
    const auto code = launch.wait_for(20);
    const std::string out = read_until(launch, "\x01");
    ASSERT_TRUE(code) << out;
    EXPECT_TRUE(
        corvane::testing_support::wait_until([&] { return job_processes(job_id).empty(); }, std::chrono::seconds(10)))
        << out;
    corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
    const std::optional<corvane::registry::JobRecord> job = trust.find_job(job_id);
    // Before the job was recorded, the signal ends corvane at once (by its default action, before
    // corvane has set up its handling: a shell shows that as 128 + N too).
    if (!job) {
      EXPECT_TRUE(*code == 128 + sig || *code == -sig) << *code << ": " << out;
      EXPECT_FALSE(std::filesystem::exists(marker)) << out;
      continue;
    }
    EXPECT_NE(job->status, "completed") << out;
    const std::string reason = job->metadata.value("end_reason", "");
    if (job->status == "stopped" && reason == "the command was stopped by SIG" + std::string(sigabbrev_np(sig))) {
      // Passed on to the command once it ran: its operator stopped it.
      EXPECT_EQ(*code, sig == SIGHUP ? 128 + SIGTERM : 128 + sig) << out;
      EXPECT_EQ(job->metadata.value("stop_signal", ""), "SIG" + std::string(sigabbrev_np(sig))) << out;
    } else if (job->status == "stopped") {
      ++before_start;
      EXPECT_EQ(*code, 128 + sig) << out;
      EXPECT_NE(reason.find(std::string("SIG") + sigabbrev_np(sig) + " came before the command had started"),
                std::string::npos)
          << reason;
      if (reason.ends_with("the command was not started")) {
        ++not_started;
        EXPECT_FALSE(std::filesystem::exists(marker)) << out;
        EXPECT_NE(out.find("received before the command started: the command was not started"), std::string::npos)
            << out;
        EXPECT_NE(out.find("Return code: none: the command was not started"), std::string::npos) << out;
      }
    } else {
      EXPECT_EQ(job->status, "failed") << out;
      EXPECT_EQ(*code, sig == SIGHUP ? 128 + SIGTERM : 128 + sig) << out;
      EXPECT_EQ(reason, "") << out;
    }
  }
  // How many fell before the start depends on the machine's speed; shown, not required.
  std::cout << before_start << " of " << kTries << " tries signalled before the command started, " << not_started
            << " of them before it was started at all\n";
}

}  // namespace launch_cli_test

namespace launch_cli_test {
namespace {

// `corvane launch` of `command` under `job_id` with recovery off, its output and errors merged.
ChildProcess start_launch(const Host& host, const std::string& job_id, const std::vector<std::string>& command) {
  std::vector<std::string> args = {
      "--recovery", "off", "--job-id", job_id, "--checkpoint-dir", (host.dir.path() / "ck").string()};
  args.insert(args.end(), command.begin(), command.end());
  return ChildProcess(
      host.argv(args),
      ChildOptions{.merge_stderr = true,
                   .environment = corvane::monitoring_test::environment_with(host.tools.env_overrides())});
}

}  // namespace

// A stop signal that reaches corvane right as its command ends, or after it has ended while the
// run is being wrapped up (the job recorded, the summary written), never makes the exit status
// say more than the record: the exit status, the summary's return code and the job's status
// agree, whenever the signal comes.
TEST(LaunchCommand, AStopSignalAsTheRunEndsKeepsItsRecordedOutcome) {
  constexpr int kTries = 40;
  Host host;
  host.dir.write("c.yaml", kConfig);
  std::mt19937 random(std::random_device{}());
  // Half the tries from the command's last line on, half from the summary's first line on (the
  // last milliseconds of the run).
  std::uniform_int_distribution<int> from_the_end_us(0, 16'000);
  std::uniform_int_distribution<int> from_the_summary_us(0, 1'500);
  int after_the_end = 0;
  for (int i = 0; i < kTries; ++i) {
    const bool from_summary = i % 2 == 1;
    const int delay = from_summary ? from_the_summary_us(random) : from_the_end_us(random);
    const std::string job_id = "ending-" + std::to_string(i) + "-" + std::to_string(::getpid());
    SCOPED_TRACE("SIGTERM " + std::to_string(delay) + " us after " +
                 (from_summary ? "the summary's first line" : "the command's last line") + ", try " +
                 std::to_string(i));
    ChildProcess launch = start_launch(host, job_id, {"sh", "-c", "echo the-end"});
    std::string out = read_until(launch, "the-end\n");
    ASSERT_NE(out.find("the-end\n"), std::string::npos) << out;
    if (from_summary) out += read_until(launch, "Launch Summary");
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(launch.pid(), SIGTERM);
    const auto code = launch.wait_for(20);
    out += read_until(launch, "\x01");
    ASSERT_TRUE(code) << out;
    corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
    const std::optional<corvane::registry::JobRecord> job = trust.find_job(job_id);
    ASSERT_TRUE(job) << out;
    if (job->status == "completed") {
      // The command ended by itself with 0 before the signal could reach it.
      ++after_the_end;
      EXPECT_EQ(*code, 0) << out;
      EXPECT_NE(out.find("Return code: 0\n"), std::string::npos) << out;
    } else {
      // The signal reached the command before it had ended.
      EXPECT_EQ(job->status, "failed") << out;
      EXPECT_EQ(*code, 128 + SIGTERM) << out;
      EXPECT_EQ(out.find("Return code: 0\n"), std::string::npos) << out;
    }
  }
  std::cout << after_the_end << " of " << kTries << " tries signalled after the command had ended\n";
}

// A stop signal that comes while the run is being wrapped up (here: while the tracker's run is
// being finished, which waits until the test has signalled) is held, and corvane then exits with
// the status the run recorded, whichever stop signal it was and whatever the command returned.
TEST(LaunchCommand, AStopSignalDuringTheWrapUpEndsWithTheRecordedStatus) {
  Host host;
  host.dir.write("c.yaml", kConfig);
  host.dir.write("stub/wandb.py", R"PY(
import os, time
class AlertLevel:
    WARN = "WARN"
    ERROR = "ERROR"
class _Run:
    def log(self, metrics, **keywords): pass
    def finish(self):
        open(os.environ["STUB_FINISHING"], "w").close()
        deadline = time.monotonic() + 30
        while not os.path.exists(os.environ["STUB_GO"]) and time.monotonic() < deadline:
            time.sleep(0.01)
def login(key=None, relogin=None): pass
def init(**keywords): return _Run()
def alert(**keywords): pass
)PY");
  const struct {
    int sig;
    int returncode;
    const char* status;
  } cases[] = {{SIGTERM, 0, "completed"}, {SIGINT, 3, "failed"}, {SIGHUP, 0, "completed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SIG") + sigabbrev_np(c.sig) + ", the command returning " + std::to_string(c.returncode));
    const std::string job_id = "wrap-up-" + std::to_string(c.sig) + "-" + std::to_string(::getpid());
    const auto finishing = host.dir.path() / (job_id + ".finishing");
    const auto go = host.dir.path() / (job_id + ".go");
    auto env = host.tools.env_overrides();
    env["PYTHONPATH"] = (host.dir.path() / "stub").string();
    env["STUB_FINISHING"] = finishing.string();
    env["STUB_GO"] = go.string();
    env["CORVANE_WANDB_API_KEY"] = std::nullopt;
    ChildProcess launch(
        host.argv({"--recovery", "off", "--job-id", job_id, "--wandb-run", "run-7", "--checkpoint-dir",
                   (host.dir.path() / "ck").string(), "sh", "-c",
                   "echo the-end; exit " + std::to_string(c.returncode)}),
        ChildOptions{.merge_stderr = true, .environment = corvane::monitoring_test::environment_with(env)});
    std::string out = read_until(launch, "the-end\n");
    ASSERT_TRUE(corvane::testing_support::wait_until([&] { return std::filesystem::exists(finishing); },
                                                     std::chrono::seconds(30)))
        << out;
    ASSERT_EQ(::kill(launch.pid(), c.sig), 0);
    host.dir.write(go.filename().string(), "");
    const auto code = launch.wait_for(40);
    out += read_until(launch, "\x01");
    ASSERT_TRUE(code) << out;
    EXPECT_EQ(*code, c.returncode) << out;
    EXPECT_NE(out.find("Return code: " + std::to_string(c.returncode) + "\n"), std::string::npos) << out;
    corvane::registry::TrustRegistry trust(host.dir.path() / "trust.db");
    const std::optional<corvane::registry::JobRecord> job = trust.find_job(job_id);
    ASSERT_TRUE(job) << out;
    EXPECT_EQ(job->status, c.status) << out;
  }
}

}  // namespace launch_cli_test

namespace launch_cli_test {
namespace {

// The state letter of /proc/PID/stat ('T' when stopped), '?' when it is gone.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The arguments of a process, blank-separated.
std::string command_line(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

}  // namespace

// Ctrl-Z (SIGTSTP) stops the command with corvane whenever it comes: before the command starts,
// while it is being started, or once it runs. Every process of the job is stopped once corvane
// is; fg's SIGCONT and then SIGTERM end the run as usual.
TEST(LaunchCommand, CtrlZAroundTheStartStopsTheCommandToo) {
  constexpr int kTries = 40;
  Host host;
  host.dir.write("c.yaml", kConfig);
  // How long the command takes to appear on this machine (a sanitizer build starts slower): the
  // tries are spread over that time, two in three of them around the moments it is being started.
  int start_us = 0;
  {
    const std::string job_id = "tstp-first-" + std::to_string(::getpid());
    const auto begun = std::chrono::steady_clock::now();
    ChildProcess launch = start_launch(host, job_id, {"sleep", "37"});
    ASSERT_TRUE(corvane::testing_support::wait_until([&] { return !job_processes(job_id).empty(); },
                                                     std::chrono::seconds(30), std::chrono::milliseconds(1)));
    start_us = static_cast<int>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun).count());
    ::kill(launch.pid(), SIGTERM);
    ASSERT_TRUE(launch.wait_for(20));
    ASSERT_TRUE(
        corvane::testing_support::wait_until([&] { return job_processes(job_id).empty(); }, std::chrono::seconds(10)));
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> any_us(0, start_us * 3 / 2);
  std::uniform_int_distribution<int> near_the_start_us(start_us * 3 / 10, start_us * 8 / 10);
  int with_the_command = 0;
  for (int i = 0; i < kTries; ++i) {
    const int delay = i % 3 == 0 ? any_us(random) : near_the_start_us(random);
    const std::string job_id = "tstp-" + std::to_string(i) + "-" + std::to_string(::getpid());
    SCOPED_TRACE("SIGTSTP " + std::to_string(delay) + " us after the start, try " + std::to_string(i));
    ChildProcess launch = start_launch(host, job_id, {"sleep", "37"});
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(launch.pid(), SIGTSTP);
    EXPECT_TRUE(corvane::testing_support::wait_until([&] { return process_state(launch.pid()) == 'T'; },
                                                     std::chrono::seconds(10)));
    // Each process of the command that exists now is stopped too (the guard that started it is
    // corvane's, and waits on it).
    std::vector<int> command;
    for (const int pid : job_processes(job_id)) {
      if (!command_line(pid).starts_with("corvane-guard ")) command.push_back(pid);
    }
    if (!command.empty()) ++with_the_command;
    for (const int pid : command) {
      EXPECT_TRUE(
          corvane::testing_support::wait_until([&] { return process_state(pid) == 'T'; }, std::chrono::seconds(5)))
          << "pid " << pid << " is in state " << process_state(pid)
          << " while corvane is stopped: " << command_line(pid);
    }
    ::kill(launch.pid(), SIGCONT);
    ::kill(launch.pid(), SIGTERM);
    const auto code = launch.wait_for(20);
    const std::string out = read_until(launch, "\x01");
    ASSERT_TRUE(code) << out;
    EXPECT_TRUE(
        corvane::testing_support::wait_until([&] { return job_processes(job_id).empty(); }, std::chrono::seconds(10)))
        << out;
  }
  std::cout << with_the_command << " of " << kTries << " tries stopped corvane with its command started (it took "
            << start_us << " us to appear)\n";
}

}  // namespace launch_cli_test
