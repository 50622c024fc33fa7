// `corvane recover`, run as the built program: the plan, a simulated execution, and live ones
// whose drain is the program's own local-drain against the given registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/process_identity.hpp"
#include "common/shell.hpp"
#include "environment/child.hpp"
#include "environment/node.hpp"
#include "registry/registry.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace recover_command_test {

namespace {

namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::testing_support::FakeTools;
using corvane::testing_support::RunResult;
using corvane::testing_support::TempDir;
using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const std::string kProgram = ::corvane::testing_support::corvane_program();

class RecoverCommand : public testing::Test {
 protected:
  // Runs `corvane recover` in the test directory; `registry` is given as it is (relative to it).
  RunResult run(const std::string& config_yaml, std::vector<std::string> args,
                const std::string& registry = "trust.db") {
    dir_.write("config.yaml", config_yaml);
    std::vector<std::string> argv{kProgram,     "--config", (dir_.path() / "config.yaml").string(),
                                  "--registry", registry,   "recover"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = tools_.env_overrides();
    env["PATH"] = tools_.bin().string() + ":/usr/bin:/bin";
    env["CORVANE_REGISTRY"] = std::nullopt;
    return corvane::testing_support::run_capture(argv,
                                                 {.env = env, .cwd = dir_.path(), .timeout = std::chrono::seconds(30)});
  }
  static std::string live(std::string config) {
    config.replace(config.find("  mode: confirm\n"), 0, "  live_execute: true\n");
    return config;
  }
  // The node's status in a registry of the test directory ("" when it holds no such node).
  std::string node_status(const std::string& registry, const std::string& node) const {
    if (!fs::exists(dir_.path() / registry)) return "";
    const auto detail = corvane::registry::TrustRegistry(dir_.path() / registry).get_node(node);
    return detail ? detail->node.status : "";
  }
  std::vector<std::string> recovery_statuses() const {
    std::vector<std::string> statuses;
    for (const auto& entry : corvane::registry::TrustRegistry(dir_.path() / "trust.db").list_recovery_events()) {
      statuses.push_back(entry.status);
    }
    return statuses;
  }
  TempDir dir_;
  FakeTools tools_;
};

const std::string kConfig =
    "cluster:\n  scheduler: none\n"
    "recovery:\n  mode: confirm\n  post_recovery_verify_steps: 2\n  standby_pool: [gpu-07, gpu-12]\n"
    "topology:\n  racks:\n    r4:\n      nodes: [gpu-07, gpu-12]\n      switch: s2\n";

TEST_F(RecoverCommand, ShowsThePlanWithoutRunningAnything) {
  tools_.add_recorder("corvane");
  RunResult r = run(kConfig, {"gpu-07", "--job", "job-42", "--command", "./train.sh", "--checkpoint-dir", "/ckpt/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Recovery plan for job job-42 on node gpu-07\n"
            "  mode:         confirm\n"
            "  scheduler:    none\n"
            "  replacement:  gpu-12 (score 7: same rack r4; same switch s2)\n"
            "  checkpoint:   /ckpt/job-42-latest.json\n"
            "  drain:        " +
                kProgram + " --registry " + (dir_.path() / "trust.db").string() + " --config " +
                (dir_.path() / "config.yaml").string() +
                " local-drain gpu-07\n"
                "  restart:      ./train.sh\n"
                "  verification: 2 steps\n");
  r = run(kConfig, {"gpu-07", "--job", "job-42", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json plan = corvane::common::parse_json(r.out);
  EXPECT_EQ(plan.at("checkpoint_path"), "/tmp/job-42-latest.json");
  EXPECT_EQ(plan.at("replacement_reasons"), Json::array({"same rack r4", "same switch s2"}));
  EXPECT_TRUE(tools_.calls("corvane").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "trust.db"));

  r = run(kConfig, {"gpu-07", "--job", "../x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: invalid job id"));
  r = run("cluster:\n  scheduler: none\n", {"gpu-07", "--job", "j"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("recovery"));
}

TEST_F(RecoverCommand, ExecutesSimulatedOrLiveAndFailsOnAFailedCommand) {
  const std::string ckpt = (dir_.path() / "ckpt").string();
  RunResult r =
      run(kConfig, {"gpu-07", "--job", "job-42", "--command", "./train.sh", "--checkpoint-dir", ckpt, "--execute"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The downtime is the measured time plus 3.2 s; a loaded machine may add a few hundredths.
  EXPECT_THAT(r.out, HasSubstr("  recovery executed in simulated mode\nSimulated: recovered job-42 by isolating gpu-07 "
                               "(nothing drained or restarted) (downtime 3."));
  EXPECT_NE(node_status("trust.db", "gpu-07"), "quarantine");  // simulated: nothing drained

  // Live: the drain is this program's own local-drain (no `corvane` on PATH). The restart belongs
  // on the standby node, which this cluster (no remote.mode) cannot reach: prepared, not run, and
  // the exit says the restart could not be placed.
  r = run(live(kConfig),
          {"gpu-07", "--job", "job-42", "--command", "echo restarted", "--checkpoint-dir", ckpt, "--execute"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.err,
            "Error: the restart of job-42 was not run: it can run only on gpu-12, the standby node chosen (set "
            "remote.mode: ssh to let corvane run it there); nothing of the job was stopped\n");
  EXPECT_THAT(r.out, HasSubstr("  drain exit=0\n  drain stdout: Node gpu-07 drained: "));
  EXPECT_THAT(r.out, HasSubstr("  restart prepared, not run: run it on gpu-12, the standby node chosen (set "
                               "remote.mode: ssh to let corvane run it there)\n"));
  EXPECT_THAT(r.out,
              HasSubstr("\nDrained gpu-07 from job-42; restart prepared, not run: run `echo restarted` on gpu-12"));
  EXPECT_THAT(r.out, Not(HasSubstr("restart exit=")));
  EXPECT_EQ(node_status("trust.db", "gpu-07"), "quarantine");

  // Without a standby node the restart runs here, on a host that is not the faulty node. The
  // node is in quarantine from the run before: the summary says so rather than "drained".
  std::string no_standby = live(kConfig);
  const std::string pool = "  standby_pool: [gpu-07, gpu-12]\n";
  no_standby.replace(no_standby.find(pool), pool.size(), "");
  r = run(no_standby,
          {"gpu-07", "--job", "job-42", "--command", "echo restarted", "--checkpoint-dir", ckpt, "--execute"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  restart runs on this host ("));
  EXPECT_THAT(r.out, HasSubstr("  restart exit=0\n  restart stdout: restarted\n"));
  EXPECT_THAT(r.out, HasSubstr("  drain stdout: Node gpu-07 is already in quarantine; nothing recorded.\n"));
  EXPECT_THAT(r.out, HasSubstr("\nRecovered job-42: gpu-07 was already in quarantine, restarted on this host ("));

  // Another job (job-42 was restarted, and is not restarted again) whose restart fails.
  r = run(no_standby,
          {"gpu-07", "--job", "job-43", "--command", "exit 4", "--checkpoint-dir", ckpt, "--execute", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              StartsWith("Error: Recovery of job-43 on gpu-07 failed (drain exit=0, restart exit=4 on this host ("));
  const Json out = corvane::common::parse_json(r.out);
  EXPECT_EQ(out.at("status"), "failed");
}

// What the restart (or a scheduler's tool) prints reaches the action log on the terminal in the
// outside-text line form: an escape sequence, a C1 control and a bidirectional override each
// become "?", line by line; the JSON form keeps the text as it came.
TEST_F(RecoverCommand, TheActionLogShowsOutsideTextSafely) {
  std::string no_standby = live(kConfig);
  const std::string pool = "  standby_pool: [gpu-07, gpu-12]\n";
  no_standby.replace(no_standby.find(pool), pool.size(), "");
  const std::string restart =
      "printf 'one \\033[31mred\\033[0m\\n\\302\\233two \\342\\200\\256evil\\n'; printf 'said \\033]0;title\\007 so' "
      ">&2";
  const std::string ckpt = (dir_.path() / "ckpt").string();
  RunResult r =
      run(no_standby, {"gpu-07", "--job", "job-42", "--command", restart, "--checkpoint-dir", ckpt, "--execute"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("\n  restart stdout: one ?[31mred?[0m\n?two ?evil\n  restart stderr: said ?]0;title? so\n"));
  for (const char* raw : {"\x1b", "\xc2\x9b", "\xe2\x80\xae", "\x07"}) EXPECT_THAT(r.out, Not(HasSubstr(raw)));
  r = run(no_standby,
          {"gpu-07", "--job", "job-43", "--command", restart, "--checkpoint-dir", ckpt, "--execute", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string log = corvane::common::parse_json(r.out).at("plan").at("action_log").dump();
  EXPECT_THAT(log, HasSubstr("restart stdout: one \\u001b[31mred\\u001b[0m\\n\xc2\x9btwo \xe2\x80\xae"
                             "evil"));
}

// A key the recovery needs and the configuration lacks: the error, then the YAML to write (the
// same hint `launch` gives), and without --config that a configuration file is to be given.
TEST_F(RecoverCommand, AMissingKeySaysWhatToWriteAndWhere) {
  struct Case {
    std::optional<std::string> config;  // nullopt: no --config at all
    std::string err;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       "Error: missing required configuration key: cluster\n"
       "Give a configuration file with --config FILE that holds it, e.g.:\n"
       "  cluster:\n    scheduler: slurm        # or kubernetes, or none\n    gpu_type: H100\n"},
      {"cluster:\n  scheduler: none\n",
       "Error: missing required configuration key: recovery\n"
       "Write it in the configuration file (--config), e.g.:\n  recovery:\n"
       "    mode: confirm      # or auto; --recovery off switches recovery off\n    enabled: true\n"
       "    live_execute: false\n    post_recovery_verify_steps: 3\n    standby_pool: [spare-01, spare-02]\n"
       "    failure_scope: isolated_node\n"},
      {"cluster:\n  scheduler: none\nrecovery:\n  mode: auto\n",
       "Error: missing required configuration key: recovery.post_recovery_verify_steps\n"
       "Write it in the configuration file (--config), e.g.:\n  recovery:\n    post_recovery_verify_steps: 3\n"},
      {"cluster:\n  name: c1\nrecovery:\n  mode: auto\n  post_recovery_verify_steps: 1\n",
       "Error: missing required configuration key: cluster.scheduler\n"
       "Write it in the configuration file (--config), e.g.:\n  cluster:\n"
       "    scheduler: slurm        # or kubernetes, or none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.value_or("no --config"));
    RunResult r;
    if (c.config) {
      r = run(*c.config, {"gpu-07", "--job", "job-42", "--execute"});
    } else {
      auto env = tools_.env_overrides();
      env["CORVANE_REGISTRY"] = std::nullopt;
      r = corvane::testing_support::run_capture(
          {kProgram, "--registry", "trust.db", "recover", "gpu-07", "--job", "j1"},
          {.env = env, .cwd = dir_.path(), .timeout = std::chrono::seconds(30)});
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The drain reaches the registry and configuration the recovery was given, not the default
// registry of whatever `corvane` is first on PATH.
TEST_F(RecoverCommand, LiveDrainMarksTheNodeInTheGivenRegistryOnly) {
  tools_.add_recorder("corvane");  // a stray program on PATH must not be what drains
  const fs::path default_registry = tools_.home() / ".corvane" / "trust.db";
  {
    corvane::registry::TrustRegistry other(default_registry);
    other.ensure_node("gpu-07");
  }
  const std::string ckpt = (dir_.path() / "ckpt").string();
  // A relative --registry: the drain gets it as an absolute path.
  const RunResult r =
      run(live(kConfig),
          {"gpu-07", "--job", "job-42", "--command", "true", "--checkpoint-dir", ckpt, "--execute", "--json"}, "r2.db");
  ASSERT_EQ(r.exit_code, 3) << r.out << r.err;  // the restart cannot be placed (see above)
  const Json out = corvane::common::parse_json(r.out);
  const std::string drain = out.at("plan").at("drain_command");
  EXPECT_EQ(drain, corvane::common::shell_quote(kProgram) + " --registry " +
                       corvane::common::shell_quote((dir_.path() / "r2.db").string()) + " --config " +
                       corvane::common::shell_quote((dir_.path() / "config.yaml").string()) + " local-drain gpu-07");
  EXPECT_EQ(out.at("status"), "prepared");  // the restart belongs on the standby node, out of reach
  EXPECT_EQ(node_status("r2.db", "gpu-07"), "quarantine");
  EXPECT_EQ(corvane::registry::TrustRegistry(default_registry).get_node("gpu-07")->node.status, "ok");
  EXPECT_TRUE(tools_.calls("corvane").empty());
}

// A drain that failed stops the recovery: the job is not restarted while the node may still
// be in service. The drain here is kubectl's, which answers like the real one for an unknown node.
TEST_F(RecoverCommand, FailedDrainStopsBeforeTheRestart) {
  tools_.add_recorder("kubectl", {.err = "Error from server (NotFound): nodes \"gpu-07\" not found\n", .exit_code = 1});
  std::string config = live(kConfig);
  config.replace(config.find("scheduler: none"), 15, "scheduler: kubernetes");
  const RunResult r =
      run(config, {"gpu-07", "--job", "job-42", "--checkpoint-dir", (dir_.path() / "ckpt").string(), "--execute"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Recovery of job-42 on gpu-07 failed (drain exit=1; nothing restarted)\n");
  EXPECT_THAT(r.out,
              HasSubstr("  drain exit=1\n  drain stderr: Error from server (NotFound): nodes \"gpu-07\" not found\n"
                        "  restart skipped: the drain failed\n"));
  const auto calls = tools_.calls("kubectl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].args, ElementsAre("taint", "nodes", "gpu-07", "corvane/fault=true:NoSchedule"));
  EXPECT_EQ(recovery_statuses(), (std::vector<std::string>{"failed"}));
}

// Without a restart command a recovery only isolates the node: never "completed", and a live
// one is refused before anything is drained, written or recorded.
TEST_F(RecoverCommand, NothingToRestartIsNeverCompleted) {
  const std::string ckpt = (dir_.path() / "ckpt").string();
  RunResult r = run(kConfig, {"gpu-07", "--job", "job-42", "--checkpoint-dir", ckpt});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  restart:      none (nothing to restart: give --command TEXT)\n"));

  r = run(kConfig, {"gpu-07", "--job", "job-42", "--checkpoint-dir", ckpt, "--execute", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = corvane::common::parse_json(r.out);
  EXPECT_EQ(out.at("status"), "drained");
  EXPECT_EQ(out.at("summary"), "Simulated: isolated gpu-07 from job-42; nothing restarted (no restart command)");
  EXPECT_EQ(recovery_statuses(), (std::vector<std::string>{"drained"}));

  fs::remove_all(dir_.path() / "ckpt");
  fs::remove(dir_.path() / "trust.db");
  // A SkyPilot cluster name alone gives nothing to relaunch either.
  const std::string sky =
      "cluster:\n  scheduler: none\n  provider: skypilot\nskypilot:\n  cluster_name: c1\n"
      "recovery:\n  mode: auto\n  post_recovery_verify_steps: 1\n  live_execute: true\n";
  // Slurm with no batch script recorded for the job (and no --command): nothing to resubmit.
  std::string slurm = live(kConfig);
  slurm.replace(slurm.find("scheduler: none"), 15, "scheduler: slurm");
  tools_.add_recorder("scontrol");
  for (const std::string& config : {live(kConfig), sky, slurm}) {
    r = run(config, {"gpu-07", "--job", "job-42", "--checkpoint-dir", ckpt, "--execute"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: a live recovery needs something to restart"));
    EXPECT_THAT(r.err, HasSubstr("--command TEXT"));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir_.path() / "ckpt"));
    EXPECT_FALSE(fs::exists(dir_.path() / "trust.db"));
  }
  EXPECT_THAT(r.err, HasSubstr("no batch script is recorded for job job-42"));
  EXPECT_TRUE(tools_.calls("scontrol").empty());
}

// Bad node or job ids are refused before any drain runs or anything is written.
TEST_F(RecoverCommand, ValidatesBeforeAnyDrain) {
  tools_.add_recorder("corvane");
  const std::string ckpt = (dir_.path() / "ckpt").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"", "--job", "j"}, "Error: the node id must not be empty"},
      {{"gpu-07", "--job", ""}, "Error: invalid job id"},
      {{"gpu-07", "--job", "a/b"}, "Error: invalid job id"},
  };
  for (const auto& [args, error] : cases) {
    std::vector<std::string> argv = args;
    argv.insert(argv.end(), {"--command", "true", "--checkpoint-dir", ckpt, "--execute"});
    const RunResult r = run(live(kConfig), argv);
    EXPECT_EQ(r.exit_code, 1) << error;
    EXPECT_THAT(r.err, HasSubstr(error));
    EXPECT_FALSE(fs::exists(dir_.path() / "trust.db")) << error;
    EXPECT_FALSE(fs::exists(dir_.path() / "ckpt")) << error;
  }
  EXPECT_TRUE(tools_.calls("corvane").empty());
}

// Without a standby node the restart runs here, on a host that is not the faulty node.
const std::string kHereConfig =
    "cluster:\n  scheduler: none\n"
    "recovery:\n  mode: auto\n  live_execute: true\n  post_recovery_verify_steps: 1\n";

// A job recorded as running whose supervisor pid in the record is not the supervisor's: never
// signalled. -1 would reach every process there is, 0 recover's own group, 1 init; they run in a
// PID namespace of their own here (so a fault would stop only what runs in it: a sleeper beside
// recover there, whose end shows it), with the job kept open by that sleeper as its guard. The
// restart is prepared, not run, with the reason.
TEST_F(RecoverCommand, ARecordedPidThatIsNoSingleProcessIsNeverSignalled) {
  const auto probe = corvane::testing_support::run_bash("unshare --pid --fork --mount-proc true && command -v sqlite3");
  if (probe.exit_code != 0) GTEST_SKIP() << "needs unshare (a PID namespace) and sqlite3: " << probe.err;
  dir_.write("config.yaml", kHereConfig);
  const corvane::common::ProcessIdentity self = corvane::common::current_process_identity();
  const std::string host = corvane::environment::local_hostname();
  for (const int pid : {-1, 0, 1}) {
    const std::string job = "job-pid" + std::to_string(pid);
    SCOPED_TRACE(job);
    {
      Json record = corvane::common::identity_to_json(self);
      record["pid"] = pid;
      corvane::registry::TrustRegistry(dir_.path() / "trust.db")
          .start_job(job, "true", Json{{"supervisor", record}, {"guard", record}});
    }
    // In the namespace: the sleeper becomes the job's guard, pid 1 gets its real start time.
    const std::string db = corvane::common::shell_quote((dir_.path() / "trust.db").string());
    const std::string script =
        "sleep 300 & s=$!\n"
        "ticks() { sed 's/.*) //' /proc/$1/stat | cut -d' ' -f20; }\n"
        "sqlite3 " +
        db +
        " \"UPDATE jobs SET metadata_json = json_set(metadata_json, '$.guard.pid', $s, "
        "'$.guard.start_ticks', $(ticks $s), '$.supervisor.start_ticks', $(ticks 1)) WHERE job_id = '" +
        job + "'\"\n" + corvane::common::shell_quote(kProgram) + " --config " +
        corvane::common::shell_quote((dir_.path() / "config.yaml").string()) + " --registry " + db +
        " recover gpu-07 --job " + job + " --command true --checkpoint-dir " +
        corvane::common::shell_quote((dir_.path() / "ckpt").string()) +
        " --execute\necho \"exit=$?\"\n"
        "kill -0 $s && echo 'sleeper alive'; kill $s\n";
    const RunResult r = corvane::testing_support::run_capture(
        {"unshare", "--pid", "--fork", "--mount-proc", "bash", "-c", script},
        {.env = tools_.env_overrides(), .cwd = dir_.path(), .timeout = std::chrono::seconds(60)});
    // The restart did not run: the documented "not run" status.
    EXPECT_THAT(r.out, HasSubstr("\nexit=3\nsleeper alive\n")) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: the restart of " + job + " was not run: job " + job));
    const std::string why = "job " + job + "'s recorded supervisor (pid " + std::to_string(pid) +
                            ") is no process this recovery may stop; the record is damaged";
    EXPECT_THAT(r.out, HasSubstr("\n  " + why + "\n  restart prepared, not run: " + why + "\n"));
    // The node is drained by the first case and found in quarantine by the others.
    EXPECT_THAT(r.out, ContainsRegex("\n(Drained gpu-07 from " + job + "|Node gpu-07 of " + job +
                                     " was already in quarantine); restart prepared, not run: "));
    EXPECT_THAT(r.out, HasSubstr("; restart prepared, not run: " + why + "; run `true` on this host (" + host +
                                 ") once that is resolved\n"));
    // Nothing of the job was stopped and nothing restarted: no downtime, shown or recorded.
    EXPECT_THAT(r.out, Not(HasSubstr("(downtime ")));
    EXPECT_THAT(r.out, Not(HasSubstr("restart exit=")));
  }
  EXPECT_EQ(recovery_statuses(), (std::vector<std::string>{"prepared", "prepared", "prepared"}));
  const auto downtimes = corvane::registry::TrustRegistry(dir_.path() / "trust.db").list_recovery_events();
  for (const auto& event : downtimes) EXPECT_EQ(event.downtime_seconds, std::nullopt) << event.summary;
}

// A recorded supervisor whose pid and start time are those of a live process that is not this
// program (the pid taken over, or a record edited by hand) is never signalled either.
TEST_F(RecoverCommand, ARecordedSupervisorThatRunsAnotherProgramIsNeverSignalled) {
  corvane::environment::ChildProcess other({"sleep", "300"});
  const auto identity = corvane::common::process_identity(other.pid());
  ASSERT_TRUE(identity.has_value());
  {
    const Json record = corvane::common::identity_to_json(*identity);
    corvane::registry::TrustRegistry(dir_.path() / "trust.db")
        .start_job("job-other", "true", Json{{"supervisor", record}, {"guard", record}});
  }
  const RunResult r = run(kHereConfig, {"gpu-07", "--job", "job-other", "--command", "true", "--checkpoint-dir",
                                        (dir_.path() / "ckpt").string(), "--execute"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const std::string pid = std::to_string(other.pid());
  EXPECT_THAT(r.out, HasSubstr("  job job-other still runs under its supervisor (pid " + pid +
                               "): stopping it before the restart\n  job job-other's supervisor (pid " + pid +
                               ") was not signalled: pid " + pid + " runs "));
  EXPECT_THAT(r.out, HasSubstr("sleep, not this program\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("restart exit=")));
  EXPECT_TRUE(corvane::testing_support::process_alive(other.pid()));
  EXPECT_FALSE(other.wait_for(0.5).has_value());
  EXPECT_EQ(recovery_statuses(), (std::vector<std::string>{"prepared"}));
  other.terminate(1.0);
}

}  // namespace

}  // namespace recover_command_test
