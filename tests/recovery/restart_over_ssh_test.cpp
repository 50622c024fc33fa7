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
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "environment/child.hpp"
#include "environment/node.hpp"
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
using corvane::testing_support::RunResult;
using corvane::testing_support::SshServer;
using corvane::testing_support::TempDir;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

const std::string kProgram = corvane::testing_support::corvane_program();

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

// A recovery started from within the job's own supervised command never stops the supervisor it
// runs under (that would end the recovery with it): the restart is prepared, not run.
TEST_F(RestartOverSsh, ARecoveryFromWithinTheJobLeavesItsSupervisorAlone) {
  std::vector<std::string> recover = recover_argv("run-3", "true");
  std::vector<std::string> command = {"launch", "--job-id", "run-3", "--checkpoint-dir", (dir_.path() / "ck").string(),
                                      "--"};
  command.insert(command.end(), recover.begin(), recover.end());
  const RunResult r =
      corvane::testing_support::run_capture(argv(command), {.env = env(), .timeout = std::chrono::seconds(90)});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("restart prepared, not run: this recovery runs inside job run-3 (its supervisor, pid "));
  EXPECT_THAT(r.out, Not(HasSubstr("stopping it before the restart")));
  const auto events = registry().list_recovery_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().status, "prepared");
}

// Ctrl-C or a dropped terminal while the restart runs: the command on the node is stopped, the
// recovery recorded as interrupted with what had run, the summary shown, and the exit says which.
TEST_F(RestartOverSsh, AnInterruptedRestartIsStoppedOnTheNodeRecordedAndSummarised) {
  struct Case {
    int signal;
    const char* name;
    int exit_code;
  };
  for (const Case c : {Case{SIGINT, "SIGINT", 130}, Case{SIGHUP, "SIGHUP", 129}}) {
    SCOPED_TRACE(c.name);
    const std::string job = std::string("job-") + c.name;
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

}  // namespace

}  // namespace restart_over_ssh_test
