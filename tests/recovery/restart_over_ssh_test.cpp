// `corvane recover --execute` restarting a job on its standby node over the loopback sshd: the
// job still running here under `corvane launch` is stopped first, the restart's output is shown
// as it comes and kept bounded in the record, the standby node is recorded, and an interrupted
// restart is stopped on the node and recorded as such.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "environment/child.hpp"
#include "environment/node.hpp"
#include "recovery/restart_steps.hpp"
#include "registry/registry.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace restart_over_ssh_test {

namespace {

namespace fs = std::filesystem;
using corvane::environment::ChildProcess;
using corvane::testing_support::FakeTools;
using corvane::testing_support::random_pause;
using corvane::testing_support::RunResult;
using corvane::testing_support::SshServer;
using corvane::testing_support::TempDir;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

const std::string kProgram = corvane::testing_support::corvane_program();

// What `child` prints until `text` has come (or its output ends, or the time-out passes).
std::string read_until_text(ChildProcess& child, const std::string& text,
                            std::chrono::seconds timeout = std::chrono::seconds(60)) {
  return corvane::testing_support::read_until(
      child.output_fd(), [&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

std::string read_all(ChildProcess& child, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  return corvane::testing_support::read_until(
      child.output_fd(), [](const std::string&) { return false; }, timeout);
}

// This host as the faulty node, the loopback sshd as its standby "spare-1".
class RestartOverSsh : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SshServer::unavailable_reason()) GTEST_SKIP() << *why;
    tools_.add("nvidia-smi", "exit 127");
    tools_.add("dmesg", "exec python3 -c 'import select; p = select.poll(); p.register(1, 0); p.poll()'");
    server_.emplace(corvane::testing_support::SshServerOptions{.remote_home = tools_.home()});
    server_->route(tools_, "spare-1");
    node_ = corvane::environment::local_hostname();
    dir_.write("c.yaml",
               "cluster: {name: c1, gpu_type: H100, scheduler: none}\n"
               "monitor: {poll_interval: 1s, hang_detection_timeout: 5m}\n"
               "recovery: {mode: auto, live_execute: true, post_recovery_verify_steps: 1, "
               "standby_pool: [spare-1]}\n"
               "remote: {mode: ssh, ssh_port: " +
                   std::to_string(server_->port()) + ", ssh_multiplex: false}\n");
  }

  std::vector<std::string> argv(std::vector<std::string> tail) const {
    std::vector<std::string> a = {kProgram, "--config", (dir_.path() / "c.yaml").string(), "--registry",
                                  (dir_.path() / "trust.db").string()};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
  std::vector<std::string> recover_argv(const std::string& job, const std::string& command) const {
    return argv({"recover", node_, "--job", job, "--command", command, "--checkpoint-dir",
                 (dir_.path() / "ck").string(), "--execute"});
  }
  std::map<std::string, std::optional<std::string>> env() const {
    auto env = tools_.env_overrides();
    env["CORVANE_REGISTRY"] = std::nullopt;
    return env;
  }
  // The whole environment of a child started directly.
  std::vector<std::string> child_env() const {
    std::map<std::string, std::optional<std::string>> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env()) all[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : all) {
      if (value) out.push_back(name + "=" + *value);
    }
    return out;
  }
  // `corvane launch --job-id JOB -- bash SCRIPT`, its output merged on one pipe.
  std::unique_ptr<ChildProcess> start_launch(const std::string& job, const fs::path& script) const {
    return std::make_unique<ChildProcess>(
        argv({"launch", "--job-id", job, "--checkpoint-dir", (dir_.path() / "ck").string(), "--", "bash",
              script.string()}),
        corvane::environment::ChildOptions{.merge_stderr = true, .environment = child_env()});
  }
  // JOB.sh: a training command that logs each copy's start to JOB.copies ("start here", or
  // "start ssh" on the standby), then runs `here` on this host and `there` on the standby.
  fs::path copy_logging_command(const std::string& job, const std::string& here, const std::string& there = ":") const {
    return dir_.write(job + ".sh", "where=here; [ -n \"$SSH_CONNECTION\" ] && where=ssh\necho \"start $where\" >> '" +
                                       (dir_.path() / (job + ".copies")).string() + "'\nif [ $where = here ]; then " +
                                       here + "\nelse " + there + "\nfi\n");
  }
  corvane::registry::TrustRegistry registry() const {
    return corvane::registry::TrustRegistry(dir_.path() / "trust.db");
  }

  TempDir dir_;
  FakeTools tools_;
  std::optional<SshServer> server_;
  std::string node_;
};

// A job supervised here still runs: recover stops its supervisor, waits for it, and only then
// starts the copy on the standby node. The command logs its own starts and ends.
TEST_F(RestartOverSsh, StopsTheSupervisedJobBeforeTheCopyOnTheStandbyStarts) {
  const fs::path copies = dir_.path() / "copies.log";
  const fs::path train = dir_.write("train.sh",
                                    "where=here; [ -n \"$SSH_CONNECTION\" ] && where=ssh\n"
                                    "echo \"start $where\" >> '" +
                                        copies.string() +
                                        "'\n"
                                        "trap 'echo \"end $where\" >> \"" +
                                        copies.string() +
                                        "\"; exit 143' TERM\n"
                                        "echo \"training on $where\"\n"
                                        "if [ $where = here ]; then sleep 120 & wait; fi\n"
                                        "for i in 1 2 3; do echo \"step $i on $where\"; sleep 0.3; done\n"
                                        "echo \"end $where\" >> '" +
                                        copies.string() + "'\n");
  const auto launch_child = start_launch("run-1", train);
  ChildProcess& launch = *launch_child;
  ASSERT_TRUE(corvane::testing_support::wait_until(
      [&] { return fs::exists(copies) && corvane::testing_support::read_file(copies) == "start here\n"; },
      std::chrono::seconds(30)));
  ASSERT_TRUE(corvane::testing_support::wait_until(
      [&] {
        const auto job = registry().find_job("run-1");
        return job && job->status == "running";
      },
      std::chrono::seconds(30)));

  const RunResult r = corvane::testing_support::run_capture(recover_argv("run-1", "bash " + train.string()),
                                                            {.env = env(), .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(launch.wait_for(30).has_value());
  // One copy after the other, never both.
  EXPECT_EQ(corvane::testing_support::read_file(copies), "start here\nend here\nstart ssh\nend ssh\n");

  // Said in the action log and the summary; the output came as it came, before the log.
  EXPECT_THAT(r.out, HasSubstr("  job run-1 still runs under its supervisor (pid " + std::to_string(launch.pid()) +
                               "): stopping it before the restart\n"));
  EXPECT_THAT(r.out, HasSubstr("\nRecovered run-1: drained " + node_ +
                               ", stopped the supervised job run-1, restarted on spare-1 over ssh (exit 0)"));
  const auto echoed = r.out.find("\nstep 3 on ssh\n");
  ASSERT_NE(echoed, std::string::npos) << r.out;
  EXPECT_LT(echoed, r.out.find("Action log:")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("  restart output: training on ssh\nstep 1 on ssh\nstep 2 on ssh\nstep 3 on ssh\n"));

  // The standby node is in the job and in the registry's nodes.
  const auto trust = registry();
  const auto job = trust.find_job("run-1");
  ASSERT_TRUE(job.has_value());
  EXPECT_NE(job->status, "running");
  EXPECT_THAT(job->node_ids.dump(), HasSubstr("\"spare-1\""));
  EXPECT_TRUE(trust.get_node("spare-1").has_value());
  const RunResult nodes = corvane::testing_support::run_capture(argv({"nodes"}), {.env = env()});
  EXPECT_THAT(nodes.out, HasSubstr("spare-1")) << nodes.err;
}

// A restart that fails on the standby after the job here was stopped for it is a failure, and
// its summary says the job is stopped and how to start it again.
TEST_F(RestartOverSsh, ARestartThatFailsAfterTheJobWasStoppedSaysHowToStartItAgain) {
  const fs::path train = dir_.write("fails.sh",
                                    "if [ -n \"$SSH_CONNECTION\" ]; then echo 'no checkpoint here'; exit 4; fi\n"
                                    "echo training; sleep 120 & wait\n");
  const auto launch_child = start_launch("run-f", train);
  ChildProcess& launch = *launch_child;
  ASSERT_THAT(
      corvane::testing_support::read_until(
          launch.output_fd(), [](const std::string& text) { return text.find("training\n") != std::string::npos; },
          std::chrono::seconds(30)),
      HasSubstr("training\n"));
  ASSERT_TRUE(corvane::testing_support::wait_until(
      [&] {
        const auto job = registry().find_job("run-f");
        return job && job->status == "running";
      },
      std::chrono::seconds(30)));
  const RunResult r = corvane::testing_support::run_capture(recover_argv("run-f", "bash " + train.string()),
                                                            {.env = env(), .timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(launch.wait_for(30).has_value());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string summary = "Recovery of run-f on " + node_ +
                              " failed (drain exit=0, restart exit=4 on spare-1 over ssh); job run-f is stopped "
                              "(stopped the supervised job run-f): start it again with `bash " +
                              train.string() + "` on spare-1 over ssh";
  EXPECT_EQ(r.err, "Error: " + summary + "\n");
  EXPECT_THAT(r.out, HasSubstr("\n" + summary + " (downtime "));
  const auto events = registry().list_recovery_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().status, "failed");
}

// A recovery started from within the job's own supervised command never stops the supervisor it
// runs under (that would end the recovery with it): the restart is prepared, not run.
TEST_F(RestartOverSsh, ARecoveryFromWithinTheJobLeavesItsSupervisorAlone) {
  std::vector<std::string> recover = recover_argv("run-3", "true");
  std::vector<std::string> command = {"launch", "--job-id", "run-3", "--checkpoint-dir", (dir_.path() / "ck").string(),
                                      "--"};
  command.insert(command.end(), recover.begin(), recover.end());
  const RunResult r =
      corvane::testing_support::run_capture(argv(command), {.env = env(), .timeout = std::chrono::seconds(90)});
  // The restart did not run: the documented "not run" status, passed on by the launch.
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("restart prepared, not run: this recovery runs inside job run-3 (its supervisor, pid "));
  EXPECT_THAT(r.out, Not(HasSubstr("stopping it before the restart")));
  const auto events = registry().list_recovery_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().status, "prepared");
}

// Ctrl-C or a dropped terminal while the restart runs: the command on the node is stopped, the
// recovery recorded as interrupted with what had run, the summary shown, and the exit says which.
// A second Ctrl-C while the node's command is being stopped is the same request.
TEST_F(RestartOverSsh, AnInterruptedRestartIsStoppedOnTheNodeRecordedAndSummarised) {
  struct Case {
    int signal;
    const char* name;
    int exit_code;
    bool twice = false;
  };
  for (const Case c : {Case{SIGINT, "SIGINT", 130}, Case{SIGHUP, "SIGHUP", 129}, Case{SIGINT, "SIGINT", 130, true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.twice ? " twice" : ""));
    const std::string job = std::string("job-") + c.name + (c.twice ? "-twice" : "");
    const fs::path pid_file = dir_.path() / (job + ".pid");
    ChildProcess recover(
        recover_argv(job, "sleep 300 & echo $! > '" + pid_file.string() + "'; echo restart is running; wait"),
        {.merge_stderr = true, .environment = child_env()});
    std::string out = corvane::testing_support::read_until(
        recover.output_fd(),
        [](const std::string& text) { return text.find("restart is running\n") != std::string::npos; },
        std::chrono::seconds(60));
    ASSERT_THAT(out, HasSubstr("restart is running\n"));
    const int remote_pid = std::stoi(corvane::testing_support::read_file(pid_file));
    ASSERT_TRUE(corvane::testing_support::process_alive(remote_pid));
    ::kill(recover.pid(), c.signal);
    if (c.twice) {
      // While the command on the node is being stopped over a login of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(recover.pid(), c.signal);
    }
    out += corvane::testing_support::read_until(
        recover.output_fd(), [](const std::string&) { return false; }, std::chrono::seconds(60));
    const auto code = recover.wait_for(30);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.exit_code) << out;

    EXPECT_FALSE(corvane::testing_support::process_alive(remote_pid)) << "the remote command lives on";
    EXPECT_THAT(out, HasSubstr("  restart interrupted by " + std::string(c.name) +
                               " after 1 line of output; its command on spare-1 was stopped\n"));
    EXPECT_THAT(out, Not(HasSubstr("restart exit=")));
    // The node is drained by the first case and found drained by the second.
    EXPECT_THAT(out,
                ContainsRegex("\nRecovery of " + job + " interrupted by " + c.name +
                              " during the restart on spare-1 over ssh: (drained " + node_ + "|" + node_ +
                              " was already in quarantine), the restart printed 1 line and was stopped \\(downtime "));
    const auto events = registry().list_recovery_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().job_id, job);
    EXPECT_EQ(events.front().status, "interrupted");
    EXPECT_THAT(events.front().details.dump(), HasSubstr("restart output: restart is running"));
  }
}

// The same inside `launch`: its own restart step, after the command with the fault has failed.
TEST_F(RestartOverSsh, AnInterruptedRestartOfASupervisedRunIsRecordedAndEndsTheRunAsTheSignalSays) {
  const fs::path pid_file = dir_.path() / "restart.pid";
  const fs::path train = dir_.write("train.sh",
                                    "if [ -n \"$SSH_CONNECTION\" ]; then\n"
                                    "  sleep 300 & echo $! > '" +
                                        pid_file.string() +
                                        "'\n"
                                        "  echo restart is running; wait\n"
                                        "else\n"
                                        "  echo 'ecc dbe on GPU 0'; sleep 1; exit 1\n"
                                        "fi\n");
  const auto launch_child = start_launch("run-2", train);
  ChildProcess& launch = *launch_child;
  std::string out = corvane::testing_support::read_until(
      launch.output_fd(),
      [](const std::string& text) { return text.find("restart is running\n") != std::string::npos; },
      std::chrono::seconds(90));
  ASSERT_THAT(out, HasSubstr("now the restart step of the plan"));
  ASSERT_THAT(out, HasSubstr("restart is running\n"));
  const int remote_pid = std::stoi(corvane::testing_support::read_file(pid_file));
  ::kill(launch.pid(), SIGINT);
  out += corvane::testing_support::read_until(
      launch.output_fd(), [](const std::string&) { return false; }, std::chrono::seconds(60));
  const auto code = launch.wait_for(30);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 130) << out;
  EXPECT_FALSE(corvane::testing_support::process_alive(remote_pid)) << "the remote command lives on";
  EXPECT_THAT(out, HasSubstr("Recovery interrupted: Recovery of run-2 interrupted by SIGINT during the restart on "
                             "spare-1 over ssh: "));
  const auto events = registry().list_recovery_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().status, "interrupted");
}

// The marker line the restart prints on the node names its process group only with the run's
// token, exactly; anything else (a login banner's line, a number of 1 or less) names none.
TEST(RestartMarker, OnlyTheRunsOwnExactLineNamesTheGroup) {
  namespace steps = corvane::recovery::steps;
  const std::string token = steps::new_marker_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_NE(steps::new_marker_token(), token);
  const std::string head = std::string(steps::kGroupMarker) + token + " ";
  const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
      {head + "4242", 4242},
      {head + "2", 2},
      {head + "2147483647", 2147483647},
      {head + "1", std::nullopt},
      {head + "0", std::nullopt},
      {head + "-1", std::nullopt},
      {head + "-4242", std::nullopt},
      {head + "+4242", std::nullopt},
      {head + "04242", std::nullopt},
      {head + "2147483648", std::nullopt},
      {head + "99999999999", std::nullopt},
      {head + "4242 ", std::nullopt},
      {head + " 4242", std::nullopt},
      {head + "4242\r", std::nullopt},
      {head + "42x", std::nullopt},
      {head, std::nullopt},
      {std::string(steps::kGroupMarker) + token + "4242", std::nullopt},
      {std::string(steps::kGroupMarker) + "4242", std::nullopt},  // the old form: no token
      {std::string(steps::kGroupMarker) + std::string(32, '0') + " 4242", std::nullopt},
      {" " + head + "4242", std::nullopt},
      {"corvane-restart-group: " + token + " 4242", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, group] : cases) EXPECT_EQ(steps::parse_group_marker(line, token), group) << line;
  EXPECT_EQ(steps::parse_group_marker(std::string(steps::kGroupMarker) + " 4242", ""), std::nullopt);
}

// A login banner on the standby node that prints a marker-like line naming another process
// group (here one of this host's own, a stand-in for any process on the node) is shown as output
// and never taken for the restart's: Ctrl-C stops the restart's own group, the other lives on.
TEST_F(RestartOverSsh, ALoginBannerCannotNameTheGroupAnInterruptedRestartStops) {
  ChildProcess bystander({"sleep", "300"});
  const std::string other_group = std::to_string(bystander.group());
  tools_.add_profile_line("echo 'corvane-restart-group " + other_group + "'");
  tools_.add_profile_line("echo 'corvane-restart-group " + std::string(32, 'a') + " " + other_group + "'");
  const fs::path pid_file = dir_.path() / "remote.pid";
  ChildProcess recover(
      recover_argv("job-banner", "sleep 300 & echo $! > '" + pid_file.string() + "'; echo restart is running; wait"),
      {.merge_stderr = true, .environment = child_env()});
  std::string out = corvane::testing_support::read_until(
      recover.output_fd(),
      [](const std::string& text) { return text.find("restart is running\n") != std::string::npos; },
      std::chrono::seconds(60));
  ASSERT_THAT(out, HasSubstr("restart is running\n"));
  const int remote_pid = std::stoi(corvane::testing_support::read_file(pid_file));
  ::kill(recover.pid(), SIGINT);
  out += read_all(recover);
  const auto code = recover.wait_for(30);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 130) << out;
  EXPECT_FALSE(corvane::testing_support::process_alive(remote_pid)) << "the restart's own group lives on";
  EXPECT_TRUE(corvane::testing_support::process_alive(bystander.pid())) << "another group was stopped";
  EXPECT_THAT(out, HasSubstr("\ncorvane-restart-group " + other_group + "\n"));
  EXPECT_THAT(out, HasSubstr("its command on spare-1 was stopped\n"));
  bystander.terminate(1.0);
}

// With live recovery a critical finding drains the node at once and leaves the restart for the
// end of the command: a command that its operator (or scheduler) stopped, with Ctrl-C, SIGTERM or
// a hung-up terminal at any moment after the hand-over, or that succeeded, is not rerun on the
// standby; the summary and the record say why. A command that failed by itself is (the run
// before each signal round shows the restart does run there).
TEST_F(RestartOverSsh, ACommandStoppedByItsOperatorOrThatSucceededIsNotRerunOnTheStandby) {
  struct Case {
    int signal;        // sent to the launch; 0: none
    const char* ends;  // how the copy here ends without a signal
    int exit_code;
    std::string reason;  // "" when restarted
  };
  const std::vector<Case> cases = {
      {0, "exit 3", 3, ""},
      {0, "exit 0", 0, "the command ended successfully"},
      {SIGINT, "sleep 60", 130, "the command was stopped by SIGINT"},
      {SIGTERM, "sleep 60", 143, "the command was stopped by SIGTERM"},
      {SIGHUP, "sleep 60", 143, "the command was stopped by SIGHUP"},  // passed on as SIGTERM
      {SIGINT, "sleep 60", 130, "the command was stopped by SIGINT"},
      {SIGTERM, "sleep 60", 143, "the command was stopped by SIGTERM"},
      {SIGHUP, "sleep 60", 143, "the command was stopped by SIGHUP"},
      {SIGINT, "sleep 60", 130, "the command was stopped by SIGINT"},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string job = "run-" + std::to_string(++round);
    SCOPED_TRACE(job + " " + c.ends + " signal " + std::to_string(c.signal));
    const fs::path copies = dir_.path() / (job + ".copies");
    const fs::path train = dir_.write(job + ".sh",
                                      "where=here; [ -n \"$SSH_CONNECTION\" ] && where=ssh\n"
                                      "echo \"start $where\" >> '" +
                                          copies.string() +
                                          "'\n"
                                          "echo 'ecc dbe on GPU 0'\n"
                                          "if [ $where = here ]; then sleep 1; " +
                                          c.ends + "; fi\n");
    const auto launch_child = start_launch(job, train);
    ChildProcess& launch = *launch_child;
    std::string out = corvane::testing_support::read_until(
        launch.output_fd(),
        [](const std::string& text) { return text.find("waits until its command has ended") != std::string::npos; },
        std::chrono::seconds(60));
    ASSERT_THAT(out, HasSubstr("waits until its command has ended")) << out;
    if (c.signal != 0) {
      random_pause(600);
      ::kill(launch.pid(), c.signal);
    }
    out += read_all(launch, std::chrono::seconds(90));
    const auto code = launch.wait_for(30);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.exit_code) << out;
    const auto events = registry().list_recovery_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().job_id, job);
    if (c.reason.empty()) {
      EXPECT_EQ(corvane::testing_support::read_file(copies), "start here\nstart ssh\n");
      EXPECT_THAT(out, HasSubstr("now the restart step of the plan"));
      EXPECT_EQ(events.front().status, "completed");
      continue;
    }
    EXPECT_EQ(corvane::testing_support::read_file(copies), "start here\n") << out;
    EXPECT_THAT(out, Not(HasSubstr("now the restart step of the plan")));
    EXPECT_THAT(out, ContainsRegex("\nRecovery drained: (Drained " + node_ + " from " + job + "|Node " + node_ +
                                   " of " + job + " was already in quarantine); not restarted: " + c.reason + "\n"));
    EXPECT_THAT(out, HasSubstr("\n  not restarted: " + c.reason + "\n"));
    EXPECT_EQ(events.front().status, "drained");
    EXPECT_THAT(events.front().summary, HasSubstr("; not restarted: " + c.reason));
    EXPECT_THAT(events.front().details.dump(), HasSubstr("\"not restarted: " + c.reason + "\""));
  }
}

// Ctrl-C (or SIGTERM, SIGHUP) while `recover --execute` waits for the job it replaces to stop
// (the supervisor was sent SIGTERM; its command holds out for the grace period) ends the wait at
// once: the recovery is recorded as interrupted with its action log, the summary is shown, the
// exit says which signal, and nothing is restarted. The signal comes at a random moment of the
// wait, several times.
TEST_F(RestartOverSsh, AStopSignalWhileTheOldJobIsWaitedForIsRecordedAndSummarised) {
  std::string config = corvane::testing_support::read_file(dir_.path() / "c.yaml");
  config.replace(config.find("monitor: {"), 10, "monitor: {stop_grace_period: 60s, ");
  dir_.write("c.yaml", config);
  struct Case {
    int signal;
    const char* name;
    int exit_code;
  };
  const std::vector<Case> cases = {{SIGINT, "SIGINT", 130},
                                   {SIGTERM, "SIGTERM", 143},
                                   {SIGHUP, "SIGHUP", 129},
                                   {SIGINT, "SIGINT", 130},
                                   {SIGINT, "SIGINT", 130}};
  int round = 0;
  for (const Case& c : cases) {
    const std::string job = "held-" + std::to_string(++round);
    SCOPED_TRACE(job + " " + c.name);
    const fs::path copies = dir_.path() / (job + ".copies");
    // The copy here holds out against SIGTERM; a copy on the standby would say so.
    const fs::path train = dir_.write(job + ".sh",
                                      "where=here; [ -n \"$SSH_CONNECTION\" ] && where=ssh\n"
                                      "echo \"start $where\" >> '" +
                                          copies.string() +
                                          "'\n"
                                          "trap '' TERM; echo holding out\n"
                                          "while :; do sleep 0.2; done\n");
    const auto launch_child = start_launch(job, train);
    ChildProcess& launch = *launch_child;
    std::string launch_out = corvane::testing_support::read_until(
        launch.output_fd(), [](const std::string& text) { return text.find("holding out\n") != std::string::npos; },
        std::chrono::seconds(60));
    ASSERT_THAT(launch_out, HasSubstr("holding out\n"));
    ASSERT_TRUE(corvane::testing_support::wait_until(
        [&] {
          const auto recorded = registry().find_job(job);
          return recorded && recorded->status == "running";
        },
        std::chrono::seconds(30)));

    ChildProcess recover(recover_argv(job, "bash " + train.string()),
                         {.merge_stderr = true, .environment = child_env()});
    // The supervisor says when the SIGTERM reached it: recover waits from then on.
    launch_out += corvane::testing_support::read_until(
        launch.output_fd(), [](const std::string& text) { return text.find("SIGTERM received") != std::string::npos; },
        std::chrono::seconds(60));
    ASSERT_THAT(launch_out, HasSubstr("SIGTERM received"));
    random_pause(1500);
    ::kill(recover.pid(), c.signal);
    const std::string out = read_all(recover, std::chrono::seconds(30));
    const auto code = recover.wait_for(10);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.exit_code) << out;
    const std::string pid = std::to_string(launch.pid());
    EXPECT_THAT(out, HasSubstr("  job " + job + " still runs under its supervisor (pid " + pid +
                               "): stopping it before the restart\n"));
    EXPECT_THAT(out, ContainsRegex("\n  the wait for job " + job + " to stop was interrupted by " + c.name +
                                   " [0-9.]+ s after SIGTERM; SIGTERM sent to its supervisor \\(pid " + pid +
                                   "\\), which had not ended\n"));
    EXPECT_THAT(out, ContainsRegex("\nRecovery of " + job + " interrupted by " + c.name + " while job " + job +
                                   " was being stopped: (drained " + node_ + "|" + node_ +
                                   " was already in quarantine), SIGTERM sent to its supervisor \\(pid " + pid +
                                   "\\), which had not ended; the restart did not run \\(downtime "));
    EXPECT_THAT(out, Not(HasSubstr("restart runs on")));
    const auto events = registry().list_recovery_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().job_id, job);
    EXPECT_EQ(events.front().status, "interrupted");
    EXPECT_THAT(events.front().details.dump(), HasSubstr("interrupted by " + std::string(c.name)));
    // The supervisor ends its command (killed once the grace period is over); not waited for here.
    ::kill(launch.pid(), SIGKILL);
    EXPECT_TRUE(launch.wait_for(30).has_value());
    EXPECT_EQ(corvane::testing_support::read_file(copies), "start here\n");
  }
}

// `recover` applies the hand-over's rule to a job the registry records as ended: one that
// succeeded under its supervisor is not started again on the standby (the node is still drained,
// and the summary, the record and the "not run" exit say why); one that failed by itself is.
TEST_F(RestartOverSsh, OnlyAJobThatFailedByItselfIsStartedAgainOnTheStandby) {
  struct Case {
    const char* job;
    const char* command;  // what the supervised run ran
    bool restarted;
  };
  for (const Case& c : {Case{"ended-ok", "true", false}, Case{"ended-failed", "exit 3", true}}) {
    SCOPED_TRACE(c.job);
    const RunResult launched =
        corvane::testing_support::run_capture(argv({"launch", "--job-id", c.job, "--checkpoint-dir",
                                                    (dir_.path() / "ck").string(), "--", "bash", "-c", c.command}),
                                              {.env = env(), .timeout = std::chrono::seconds(60)});
    ASSERT_EQ(registry().find_job(c.job)->status, c.restarted ? "failed" : "completed") << launched.out << launched.err;
    const fs::path copies = dir_.path() / (std::string(c.job) + ".copies");
    const fs::path train = dir_.write(std::string(c.job) + ".sh", "echo started >> '" + copies.string() + "'\n");
    const RunResult r = corvane::testing_support::run_capture(recover_argv(c.job, "bash " + train.string()),
                                                              {.env = env(), .timeout = std::chrono::seconds(60)});
    const auto events = registry().list_recovery_events();
    ASSERT_FALSE(events.empty());
    if (c.restarted) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(corvane::testing_support::read_file(copies), "started\n");
      EXPECT_EQ(events.front().status, "completed");
      continue;
    }
    const std::string why = "job ended-ok ended successfully (recorded completed)";
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_EQ(r.err, "Error: the restart of ended-ok was not run: " + why + "\n");
    EXPECT_THAT(
        r.out, HasSubstr("\n  job ended-ok is recorded as completed: nothing to stop\n  not restarted: " + why + "\n"));
    EXPECT_THAT(r.out, ContainsRegex("\n(Drained " + node_ + " from ended-ok|Node " + node_ +
                                     " of ended-ok was already in quarantine); not restarted: " +
                                     why.substr(0, why.find('(')) + "\\(recorded completed\\)\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("restart runs on")));
    EXPECT_FALSE(fs::exists(copies));
    EXPECT_EQ(events.front().status, "drained");
    EXPECT_EQ(events.front().downtime_seconds, std::nullopt);
  }
}

// A job record that names another job's supervisor (its pid, start time and this program: a
// record copied or edited) never gets that supervisor stopped: the process must be the
// supervisor of this very job, with the job's command under it. The other job runs on; the
// restart is prepared, not run, and says why.
TEST_F(RestartOverSsh, ARecordNamingAnotherJobsSupervisorNeverStopsThatJob) {
  const fs::path train = dir_.write("other.sh", "echo training; sleep 120 & wait\n");
  const auto launch_child = start_launch("other-1", train);
  ChildProcess& launch = *launch_child;
  ASSERT_THAT(
      corvane::testing_support::read_until(
          launch.output_fd(), [](const std::string& text) { return text.find("training\n") != std::string::npos; },
          std::chrono::seconds(30)),
      HasSubstr("training\n"));
  std::optional<corvane::registry::JobRecord> other;
  ASSERT_TRUE(corvane::testing_support::wait_until(
      [&] {
        other = registry().find_job("other-1");
        return other && other->status == "running";
      },
      std::chrono::seconds(30)));
  registry().start_job("copied-1", "bash " + train.string(), other->metadata);

  const RunResult r = corvane::testing_support::run_capture(recover_argv("copied-1", "bash " + train.string()),
                                                            {.env = env(), .timeout = std::chrono::seconds(60)});
  const std::string pid = std::to_string(launch.pid());
  const std::string why =
      "job copied-1's supervisor (pid " + pid + ") was not signalled: it supervises job other-1, not copied-1";
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n  " + why + "\n  restart prepared, not run: " + why + "\n"));
  EXPECT_EQ(r.err, "Error: the restart of copied-1 was not run: " + why + "\n");
  EXPECT_THAT(r.out, Not(HasSubstr("stopped the supervised job")));
  EXPECT_THAT(r.out, Not(HasSubstr("restart runs on")));
  // The other job was never signalled: its supervisor and its command run on.
  EXPECT_FALSE(launch.wait_for(0.5).has_value());
  EXPECT_EQ(registry().find_job("other-1")->status, "running");
  EXPECT_EQ(registry().list_recovery_events().front().status, "prepared");
  launch.terminate(10.0);
}

// Peak resident memory (KiB) of `command`, its output thrown away.
std::optional<long> peak_kib(const std::vector<std::string>& command, const fs::path& scratch,
                             const std::map<std::string, std::optional<std::string>>& env, int& exit_code) {
  std::string line = "/usr/bin/time -f %M -o " + scratch.string();
  for (const auto& word : command) line += " '" + word + "'";
  const RunResult r =
      corvane::testing_support::run_bash(line + " > /dev/null 2>&1", {.env = env, .timeout = std::chrono::minutes(5)});
  exit_code = r.exit_code;
  const std::string text = corvane::common::strip(corvane::testing_support::read_file(scratch));
  const auto last = text.rfind('\n');
  try {
    return std::stol(last == std::string::npos ? text : text.substr(last + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A restart printing 3 million lines: memory stays within twice what `launch` takes for the same
// output, and the record keeps the head and tail with the count left out, under 1 MiB.
TEST_F(RestartOverSsh, ALongRestartOutputKeepsMemoryFlatAndTheRecordBounded) {
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "/usr/bin/time (package time) is not installed";
  constexpr const char* kLines = "seq 3000000";
  int launch_exit = -1;
  const auto launch_peak = peak_kib(argv({"launch", "--job-id", "big-launch", "--checkpoint-dir",
                                          (dir_.path() / "ck").string(), "--", "bash", "-c", kLines}),
                                    dir_.path() / "launch.time", env(), launch_exit);
  ASSERT_TRUE(launch_peak.has_value());
  EXPECT_EQ(launch_exit, 0);
  int recover_exit = -1;
  const auto recover_peak = peak_kib(recover_argv("big", kLines), dir_.path() / "recover.time", env(), recover_exit);
  ASSERT_TRUE(recover_peak.has_value());
  EXPECT_EQ(recover_exit, 0);
  RecordProperty("launch_peak_kib", std::to_string(*launch_peak));
  RecordProperty("recover_peak_kib", std::to_string(*recover_peak));
  EXPECT_LE(*recover_peak, 2 * *launch_peak)
      << "recover " << *recover_peak << " KiB, launch " << *launch_peak << " KiB";

  const auto events = registry().list_recovery_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().status, "completed");
  const std::string log = events.front().details.at("action_log").dump();
  EXPECT_LT(log.size(), std::size_t{1} << 20);
  EXPECT_THAT(log, HasSubstr("restart output: 1\\n2\\n3\\n"));
  EXPECT_THAT(log, HasSubstr("\\n… 2999600 lines left out …\\n2999801\\n"));
  EXPECT_THAT(log, HasSubstr("\\n3000000\""));
}

// A run its operator stopped (Ctrl-C, SIGTERM or a dropped terminal reaching `launch`, passed on to
// the command) is recorded "stopped" with the signal, and `recover` drains as planned but never
// starts it again on the standby: "not restarted: J was stopped by SIGINT", exit 3. A command
// that fails, or ends itself by a signal, stays "failed" and is restarted.
TEST_F(RestartOverSsh, ARunItsOperatorStoppedIsRecordedStoppedAndNeverRestarted) {
  struct Case {
    int signal;        // sent to the launch once the command runs; 0: none
    const char* name;  // its name
    const char* ends;  // how the copy here ends
  };
  const std::vector<Case> cases = {{SIGINT, "SIGINT", "sleep 120 & wait"},
                                   {SIGTERM, "SIGTERM", "sleep 120 & wait"},
                                   {SIGHUP, "SIGHUP", "sleep 120 & wait"},
                                   {0, "", "kill -TERM $$"},
                                   {0, "", "exit 4"}};
  int round = 0;
  for (const Case& c : cases) {
    const std::string job = "op-" + std::to_string(++round);
    SCOPED_TRACE(job + " " + c.ends + " " + c.name);
    const fs::path copies = dir_.path() / (job + ".copies");
    const fs::path train = copy_logging_command(job, std::string("echo ready; ") + c.ends);
    const auto launch_child = start_launch(job, train);
    ChildProcess& launch = *launch_child;
    std::string out = read_until_text(launch, "ready\n");
    ASSERT_THAT(out, HasSubstr("ready\n"));
    if (c.signal != 0) ::kill(launch.pid(), c.signal);
    out += read_all(launch);
    ASSERT_TRUE(launch.wait_for(30).has_value()) << out;
    const auto recorded = registry().find_job(job);
    ASSERT_TRUE(recorded.has_value());
    const RunResult status = corvane::testing_support::run_capture(argv({"status", "--job", job}), {.env = env()});
    const RunResult r = corvane::testing_support::run_capture(recover_argv(job, "bash " + train.string()),
                                                              {.env = env(), .timeout = std::chrono::seconds(60)});
    if (c.signal == 0) {
      EXPECT_EQ(recorded->status, "failed") << out;
      EXPECT_THAT(status.out, HasSubstr("\nStatus: failed\n"));
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(corvane::testing_support::read_file(copies), "start here\nstart ssh\n");
      continue;
    }
    EXPECT_EQ(recorded->status, "stopped") << out;
    EXPECT_EQ(recorded->metadata.value("stop_signal", ""), c.name);
    EXPECT_EQ(recorded->metadata.value("end_reason", ""), std::string("the command was stopped by ") + c.name);
    EXPECT_THAT(status.out, HasSubstr("\nStatus: stopped\n"));
    const std::string why = job + " was stopped by " + c.name;
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_EQ(r.err, "Error: the restart of " + job + " was not run: " + why + "\n");
    EXPECT_THAT(r.out, HasSubstr("\n  drain exit=0\n"));
    EXPECT_THAT(r.out, HasSubstr("\n  not restarted: " + why + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("restart runs on")));
    EXPECT_EQ(corvane::testing_support::read_file(copies), "start here\n");
    const auto events = registry().list_recovery_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().status, "drained");
  }
}

// A job that an earlier recovery stopped and restarted on the standby is not restarted again by
// a later one: it says where and when the first restarted it, exit 3. The run the first stopped
// is recorded as failed (its recovery, not its operator, stopped it), and `status --job` says it
// was recovered and where.
TEST_F(RestartOverSsh, ASecondRecoveryOfARestartedJobDoesNotRestartItAgain) {
  const fs::path copies = dir_.path() / "twice.copies";
  const fs::path train = copy_logging_command("twice", "echo ready; sleep 120 & wait");
  const auto launch_child = start_launch("twice", train);
  ChildProcess& launch = *launch_child;
  const std::string out = read_until_text(launch, "ready\n");
  ASSERT_THAT(out, HasSubstr("ready\n"));
  const RunResult first = corvane::testing_support::run_capture(recover_argv("twice", "bash " + train.string()),
                                                                {.env = env(), .timeout = std::chrono::seconds(90)});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ASSERT_TRUE(launch.wait_for(30).has_value());
  const auto recorded = registry().find_job("twice");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->status, "failed");
  EXPECT_THAT(recorded->metadata.value("end_reason", ""), testing::StartsWith("stopped by the recovery of "));
  const RunResult status = corvane::testing_support::run_capture(argv({"status", "--job", "twice"}), {.env = env()});
  const std::string at = "20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:.]+\\+00:00";
  EXPECT_THAT(status.out, ContainsRegex("\nStatus: recovered: restarted on spare-1 over ssh at " + at +
                                        " \\(this run: failed\\)\n"));

  for (const char* later : {"at once", "again"}) {
    SCOPED_TRACE(later);
    const RunResult r = corvane::testing_support::run_capture(recover_argv("twice", "bash " + train.string()),
                                                              {.env = env(), .timeout = std::chrono::seconds(60)});
    const std::string why = "job twice was already recovered at " + at + ": restarted on spare-1 over ssh";
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_THAT(r.err, ContainsRegex("^Error: the restart of twice was not run: " + why + "\n$"));
    EXPECT_THAT(r.out, ContainsRegex("\n  not restarted: " + why + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("restart runs on")));
  }
  EXPECT_EQ(corvane::testing_support::read_file(copies), "start here\nstart ssh\n");
}

// Two `recover --execute` of one job started together (two operators on the same alert): exactly
// one acts; the other says which process on which host recovers the job since when, changes
// nothing and exits 3. The copy on the standby waits until the test has seen the second end, so
// the two overlap every round; started together, either may win.
TEST_F(RestartOverSsh, OfTwoRecoveriesStartedTogetherExactlyOneActs) {
  for (int round = 1; round <= 5; ++round) {
    const std::string job = "both-" + std::to_string(round);
    SCOPED_TRACE(job);
    const fs::path copies = dir_.path() / (job + ".copies");
    const fs::path release = dir_.path() / (job + ".release");
    const fs::path train = copy_logging_command(job, "echo ready; sleep 120 & wait; exit 1",
                                                "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done");
    const auto launch_child = start_launch(job, train);
    ChildProcess& launch = *launch_child;
    const std::string out = read_until_text(launch, "ready\n");
    ASSERT_THAT(out, HasSubstr("ready\n"));
    std::vector<std::unique_ptr<ChildProcess>> recovers;
    for (int i = 0; i < 2; ++i) {
      recovers.push_back(std::make_unique<ChildProcess>(
          recover_argv(job, "bash " + train.string()),
          corvane::environment::ChildOptions{.merge_stderr = true, .environment = child_env()}));
    }
    std::optional<int64_t> codes[2];
    const bool one_ended = corvane::testing_support::wait_until(
        [&] {
          for (int i = 0; i < 2; ++i) {
            if (!codes[i]) codes[i] = recovers[i]->poll();
          }
          return codes[0] || codes[1];
        },
        std::chrono::seconds(60));
    // Whatever happened, the copy on the standby may end now.
    dir_.write(job + ".release", "");
    ASSERT_TRUE(one_ended) << "neither recovery ended while the other's restart ran";
    const int loser = codes[0] ? 0 : 1;
    const std::string lost = read_all(*recovers[loser]);
    const std::string won = read_all(*recovers[1 - loser]);
    const auto won_code = recovers[1 - loser]->wait_for(60);
    ASSERT_TRUE(won_code.has_value());
    EXPECT_EQ(*codes[loser], 3) << lost;
    EXPECT_EQ(*won_code, 0) << won;
    EXPECT_THAT(lost, ContainsRegex("Error: job " + job + " is being recovered by " +
                                    std::to_string(recovers[1 - loser]->pid()) + " on " + node_ + " since 20"));
    EXPECT_THAT(lost, Not(HasSubstr("Action log:")));
    EXPECT_THAT(lost, Not(HasSubstr("stopping it before the restart")));
    EXPECT_THAT(won, HasSubstr("\nRecovered " + job + ": "));
    ASSERT_TRUE(launch.wait_for(30).has_value());
    EXPECT_EQ(corvane::testing_support::read_file(copies), "start here\nstart ssh\n");
    // One recovery recorded, and its claim given up.
    int recorded = 0;
    for (const auto& event : registry().list_recovery_events()) recorded += event.job_id == job ? 1 : 0;
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(registry()
                  .connect()
                  .execute("SELECT COUNT(*) AS n FROM recovery_claims WHERE job_id = ?", {job})
                  .fetchall()
                  .at(0)
                  .integer("n"),
              0);
  }
}

// A supervised run's own hand-over holds the job from its drain to the restart after the
// command: a manual `recover` of the same job meanwhile changes nothing and exits 3, and the run's
// own restart follows its command's failure as before.
TEST_F(RestartOverSsh, AManualRecoveryWhileTheRunsOwnHandOverWaitsChangesNothing) {
  const fs::path copies = dir_.path() / "handover.copies";
  const fs::path release = dir_.path() / "handover.release";
  const fs::path train = copy_logging_command(
      "handover", "echo 'ecc dbe on GPU 0'; while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done; exit 3");
  const auto launch_child = start_launch("handover", train);
  ChildProcess& launch = *launch_child;
  std::string out = read_until_text(launch, "waits until its command has ended");
  ASSERT_THAT(out, HasSubstr("waits until its command has ended"));
  const RunResult r = corvane::testing_support::run_capture(recover_argv("handover", "bash " + train.string()),
                                                            {.env = env(), .timeout = std::chrono::seconds(60)});
  dir_.write("handover.release", "");
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_THAT(r.err, testing::StartsWith("Error: job handover is being recovered by " + std::to_string(launch.pid()) +
                                         " on " + node_ + " since "));
  EXPECT_THAT(r.out, Not(HasSubstr("Action log:")));
  out += read_all(launch, std::chrono::seconds(90));
  const auto code = launch.wait_for(30);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3) << out;
  EXPECT_THAT(out, HasSubstr("now the restart step of the plan"));
  EXPECT_EQ(corvane::testing_support::read_file(copies), "start here\nstart ssh\n");
  const auto events = registry().list_recovery_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front().status, "completed");
}

// `recover NODE --job J` when the registry records where J ran and NODE is not one of its nodes
// (one letter wrong): nothing is drained, written or recorded, and the usage status says so.
TEST_F(RestartOverSsh, ARecoveryOfAJobFromANodeItNeverRanOnChangesNothing) {
  const RunResult launched =
      corvane::testing_support::run_capture(argv({"launch", "--job-id", "elsewhere", "--checkpoint-dir",
                                                  (dir_.path() / "ck").string(), "--", "bash", "-c", "exit 3"}),
                                            {.env = env(), .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(registry().find_job("elsewhere")->status, "failed") << launched.out << launched.err;
  const std::string other = node_ + "x";
  const RunResult r =
      corvane::testing_support::run_capture(argv({"recover", other, "--job", "elsewhere", "--command", "true",
                                                  "--checkpoint-dir", (dir_.path() / "ck").string(), "--execute"}),
                                            {.env = env(), .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_THAT(r.err, testing::StartsWith("Error: job elsewhere runs on " + node_ + ", not " + other + "\n"));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(registry().list_recovery_events().empty());
  EXPECT_FALSE(registry().get_node(other).has_value());
  EXPECT_FALSE(fs::exists(dir_.path() / "ck" / "elsewhere-latest.json"));
}

}  // namespace

}  // namespace restart_over_ssh_test
