#include "monitoring/driver.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli/config_hint.hpp"
#include "common/fd.hpp"
#include "environment/config.hpp"
#include "monitor_support.hpp"
#include "monitoring/delivery.hpp"
#include "monitoring/run_state.hpp"
#include "registry/registry.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace driver_test {

using namespace corvane::monitoring;
using corvane::common::Json;
using corvane::environment::GpuInfo;
using corvane::monitoring_test::ManualClock;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::TempDir;

namespace {

// Every registry call of a run, in order, as one text each.
class RecordingRegistry : public RunRegistry {
 public:
  explicit RecordingRegistry(std::vector<std::string>& log) : log_(log) {}
  void ensure_node(const std::string& node, const std::string& gpu_type) override {
    log_.push_back("ensure_node " + node + " " + gpu_type);
  }
  void start_job(const std::string& job, const std::string& command, const Json& metadata) override {
    job_id = job;
    command_text = command;
    this->metadata = metadata;
    log_.push_back("start_job");
  }
  void record_event(const corvane::registry::EventRecord& e) override {
    if (fail_events || e.event_type == fail_on) throw std::runtime_error("database is locked");
    events.push_back(e);
    log_.push_back("record_event " + e.event_type + " " + e.node_id + " " + e.job_id.value_or("") + " " +
                   e.gpu_type.value_or(""));
  }
  void record_recovery_event(const corvane::registry::RecoveryEventRecord&) override {
    log_.push_back("record_recovery_event");
  }
  void finish_job(const std::string& job, const std::string& status, const std::vector<std::string>& nodes) override {
    log_.push_back("finish_job " + status + " " + (job == job_id ? "same-job" : job) + " " + nodes.at(0));
  }
  std::string job_id, command_text;
  Json metadata;
  std::vector<corvane::registry::EventRecord> events;
  bool fail_events = false;
  std::string fail_on;  // an event type whose recording fails

 private:
  std::vector<std::string>& log_;
};

class RecordingBridge : public TrackingBridge {
 public:
  explicit RecordingBridge(std::vector<std::string>& log) : log_(log) {}
  bool active() const override { return true; }
  void log_gpu_metrics(const std::vector<Json>&, std::optional<int64_t>, std::optional<std::string>) override {}
  void log_finding(const std::string& type, const std::string&, const std::string&, const Json&,
                   std::optional<int64_t> step, std::optional<std::string>) override {
    log_.push_back("bridge " + type + " step=" + (step ? std::to_string(*step) : "none"));
  }

 private:
  std::vector<std::string>& log_;
};

Json run_config(const std::string& hang = "5s") {
  return Json{{"cluster", {{"gpu_type", "H100"}}},
              {"monitor",
               {{"poll_interval", "1s"},
                {"hang_detection_timeout", hang},
                {"thermal", {{"warn", 85}, {"critical", 95}}},
                {"ecc", {{"sbe_rate_warn", 100}}}}},
              {"recovery", {{"enabled", false}}}};
}

// A run against fakes: an instant clock (with a short real pause per pass), a fixed host, a
// GPU inventory the test controls, no GPU telemetry and a kernel-log follower that stays silent.
struct FakeRun {
  TempDir dir;
  ManualClock clock{1000.0, 0.02};
  std::atomic<double> disk_free_gb{100.0};
  std::function<size_t(int)> gpu_count = [](int) { return size_t{0}; };
  std::atomic<int> inventory_calls{0};
  std::vector<std::string> log;
  RecordingRegistry registry{log};
  std::ostringstream out;
  Json config = run_config();

  DriverPlatform platform() {
    return DriverPlatform{
        .clock = &clock,
        .host_snapshot =
            [this] {
              return Json{{"hostname", "node7"}, {"disk_free_gb", disk_free_gb.load()}};
            },
        .inventory =
            [this] {
              const size_t n = gpu_count(inventory_calls++);
              std::vector<GpuInfo> gpus;
              for (size_t i = 0; i < n; ++i)
                gpus.push_back(GpuInfo{.index = static_cast<int64_t>(i), .name = "NVIDIA H100"});
              return gpus;
            },
        .telemetry = {.build_backend = [] { return TelemetryBackend{.mode = "none"}; },
                      .inventory = [] { return std::vector<GpuInfo>{}; }},
        .kernel_log = {.follow_commands = {{"sleep", "600"}}, .inventory = [] { return std::vector<GpuInfo>{}; }},
        .out = &out,
    };
  }
  // The bash `script` on `on`, a platform the test changed (where the output goes, say).
  LaunchResult launch_on(const DriverPlatform& on, const std::string& script);
  LaunchResult launch(std::vector<std::string> command, std::map<std::string, std::string> extra_env = {},
                      TrackingBridge* bridge = nullptr, std::optional<Json> pre_check = std::nullopt,
                      RecoveryService* recovery = nullptr) {
    return run_monitored_command(LaunchRequest{.command = std::move(command),
                                               .config = config,
                                               .registry = registry,
                                               .checkpoint_dir = dir.path() / "ckpt",
                                               .pre_check_result = std::move(pre_check),
                                               .extra_env = std::move(extra_env),
                                               .bridge = bridge,
                                               .recovery = recovery},
                                 platform());
  }
  std::vector<std::string> delivered(const LaunchResult& r) const {
    std::vector<std::string> types;
    for (const auto& f : r.findings) types.push_back(f.event_type);
    return types;
  }
};

std::vector<std::string> bash(const std::string& script) { return {"/bin/bash", "-c", script}; }

LaunchResult FakeRun::launch_on(const DriverPlatform& on, const std::string& script) {
  return run_monitored_command(
      LaunchRequest{
          .command = bash(script), .config = config, .registry = registry, .checkpoint_dir = dir.path() / "ckpt"},
      on);
}

}  // namespace

TEST(SupervisedRun, EchoesKeepsLinesAndPassesTheEnvironment) {
  FakeRun run;
  ScopedEnv env;
  env.set("CORVANE_TOKEN", "secret-token").set("CORVANE_KESTRANE_API_KEY", "k1").set("CORVANE_VAST_API_KEY", "k2");
  env.set("CORVANE_METRICS_TOKEN", "scrape-secret");
  env.unset("SLURM_JOB_ID");
  const auto result = run.launch(
      bash("printf 'one\\ntwo\\r\\nthree\\rfour\\n'; "
           "echo \"$CORVANE_JOB_ID|$CORVANE_HOOK_FILE|${CORVANE_TOKEN-unset}|${CORVANE_KESTRANE_API_KEY-unset}|"
           "${CORVANE_VAST_API_KEY-unset}|${CORVANE_METRICS_TOKEN-unset}|$EXTRA\"; printf 'no line end'"),
      {{"EXTRA", "x"}, {"CORVANE_VAST_API_KEY", "handed-on"}});
  ASSERT_TRUE(std::regex_match(result.job_id, std::regex("job-[0-9a-f]{8}"))) << result.job_id;
  const std::string hook = (run.dir.path() / "ckpt" / (result.job_id + "-hooks.jsonl")).string();
  EXPECT_EQ(result.output_lines,
            (std::vector<std::string>{"one", "two", "four",
                                      result.job_id + "|" + hook + "|unset|unset|handed-on|unset|x", "no line end"}));
  EXPECT_EQ(result.returncode, 0);
  EXPECT_TRUE(std::filesystem::is_directory(run.dir.path() / "ckpt"));
  const std::string out = run.out.str();
  EXPECT_EQ(out.rfind("[corvane] monitoring job " + result.job_id + " on node7 (poll=1s, hang_timeout=5s)\n", 0), 0u)
      << out;
  // The command's bytes reach the terminal as it wrote them (a refresh stays one); the record
  // above kept the refresh's last state. The run's own notices ("[hh:mm:ss WARN] ...") are
  // written between reads, each on a line of its own: compare the command's own lines only.
  std::string echoed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, std::regex(R"(^\[\d\d:\d\d:\d\d [A-Z]+\] )"))) echoed += line + "\n";
  }
  EXPECT_NE(echoed.find("one\ntwo\r\nthree\rfour\n"), std::string::npos) << out;
  EXPECT_FALSE(result.recovery || result.sbatch_job_id || result.sbatch_exit_code);

  EXPECT_EQ(run.log.front(), "ensure_node node7 H100");
  EXPECT_EQ(run.log.at(1), "start_job");
  EXPECT_EQ(run.log.back(), "finish_job completed same-job node7");
  EXPECT_EQ(run.registry.job_id, result.job_id);
  EXPECT_EQ(run.registry.command_text, "/bin/bash -c 'printf '\"'\"'one\\ntwo\\r\\nthree\\rfour\\n'\"'\"'; " +
                                           run.registry.command_text.substr(run.registry.command_text.find("echo")));
  EXPECT_EQ(corvane::common::dumps(run.registry.metadata), R"({"node_id": "node7", "pre_check": []})");
}

// A run that keeps no tail (the launch command's) counts and classifies every line as one that
// keeps it: the same count, the same findings, the same bytes echoed; only the tail is empty.
TEST(SupervisedRun, WithoutATailEveryLineIsStillCountedAndClassified) {
  const std::string script =
      "printf 'one\\ntwo\\r\\nthree\\rfour\\n'; echo 'NVRM: Xid (PCI:0000:3b:00): 79, GPU has fallen off the bus'; "
      "for i in $(seq 1 3000); do echo step $i; done; printf '\\r\\n\\rlast refresh\\rno line end'";
  struct Outcome {
    LaunchResult result;
    std::string echoed;
  };
  std::vector<Outcome> outcomes;
  for (const bool keep : {true, false}) {
    FakeRun run;
    LaunchResult result = run_monitored_command(LaunchRequest{.command = bash(script),
                                                              .config = run.config,
                                                              .registry = run.registry,
                                                              .checkpoint_dir = run.dir.path() / "ckpt",
                                                              .keep_output_lines = keep},
                                                run.platform());
    // The command's own bytes (the run's notices are lines of their own).
    std::string echoed;
    std::istringstream lines(run.out.str());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("[")) echoed += line + "\n";
    }
    outcomes.push_back({std::move(result), echoed});
  }
  const LaunchResult& kept = outcomes.front().result;
  const LaunchResult& unkept = outcomes.back().result;
  EXPECT_EQ(kept.output_line_count, 3009u);
  EXPECT_EQ(unkept.output_line_count, kept.output_line_count);
  EXPECT_EQ(kept.output_lines.back(), "no line end");
  EXPECT_TRUE(unkept.output_lines.empty());
  std::vector<std::string> kept_types, unkept_types;
  for (const auto& f : kept.findings) kept_types.push_back(f.event_type);
  for (const auto& f : unkept.findings) unkept_types.push_back(f.event_type);
  EXPECT_NE(std::find(kept_types.begin(), kept_types.end(), "xid_critical"), kept_types.end());
  EXPECT_EQ(unkept_types, kept_types);
  EXPECT_EQ(outcomes.back().echoed, outcomes.front().echoed);
}

TEST(SupervisedRun, StartMetadata) {
  FakeRun run;
  ScopedEnv env;
  env.set("SLURM_JOB_ID", "4242");
  run.launch(bash("true"), {}, nullptr, Json::array({Json{{"name", "gpu_visibility"}, {"status", "PASS"}}}));
  EXPECT_EQ(
      corvane::common::dumps(run.registry.metadata),
      R"({"node_id": "node7", "pre_check": [{"name": "gpu_visibility", "status": "PASS"}], "slurm_job_id": "4242"})");
}

TEST(SupervisedRun, KeepsTheLastLinesAndEndsLeftoverProcesses) {
  FakeRun run;
  // A crash trace written at the last moment, and a helper left running that holds the pipe.
  const auto result =
      run.launch(bash("for i in $(seq 1 2000); do echo step $i; done; (sleep 60; echo late) & "
                      "echo $! > '" +
                      (run.dir.path() / "helper.pid").string() +
                      "'; echo 'Traceback (most recent call last):'; echo 'RuntimeError: CUDA error'; exit 1"));
  ASSERT_GE(result.output_lines.size(), 2002u);
  EXPECT_EQ(result.output_lines.back(), "RuntimeError: CUDA error");
  EXPECT_EQ(result.returncode, 1);
  EXPECT_EQ(run.log.back(), "finish_job failed same-job node7");
  const int helper = std::stoi(run.dir.read("helper.pid"));
  EXPECT_TRUE(corvane::testing_support::wait_until([&] { return !corvane::testing_support::process_alive(helper); },
                                                   std::chrono::seconds(5)));
}

TEST(SupervisedRun, SignalExitIsANegativeCodeAndFailed) {
  FakeRun run;
  const auto result = run.launch(bash("echo bye; kill -TERM $$"));
  EXPECT_EQ(result.returncode, -15);
  EXPECT_EQ(result.output_lines, (std::vector<std::string>{"bye"}));
  EXPECT_EQ(run.log.back(), "finish_job failed same-job node7");
}

TEST(SupervisedRun, HangShrinkAndDiskFindings) {
  FakeRun run;
  run.config = run_config("2s");
  run.disk_free_gb = 0.5;
  // 8 GPUs at the start, 7 and then 6 later.
  run.gpu_count = [](int call) { return call < 3 ? size_t{8} : call < 6 ? size_t{7} : size_t{6}; };
  std::vector<std::string> sinks;
  RecordingBridge bridge(sinks);
  const auto result = run.launch(bash("echo start; sleep 1.5; echo loss=nan"), {}, &bridge);
  const auto types = run.delivered(result);
  auto count = [&](const std::string& t) { return std::count(types.begin(), types.end(), t); };
  EXPECT_EQ(count("training_hang"), 1);  // repeated hangs share one signature
  EXPECT_EQ(count("metric_disappearance"), 1);
  EXPECT_EQ(count("filesystem_lost"), 1);
  EXPECT_EQ(count("training_divergence"), 1);
  EXPECT_EQ(count("telemetry_unavailable"), 1);
  for (const auto& f : result.findings) {
    if (f.event_type == "metric_disappearance") {
      EXPECT_EQ(f.summary, "GPU inventory shrank during launch monitoring");
      EXPECT_EQ(corvane::common::dumps(f.details), R"({"before": 8, "after": 7})");
    }
    if (f.event_type == "training_hang") {
      EXPECT_EQ(f.summary, "No command output observed within hang timeout");
      EXPECT_EQ(corvane::common::dumps(f.details), R"({"hang_timeout_s": 2})");
    }
    if (f.event_type == "filesystem_lost") {
      EXPECT_EQ(f.details["disk_free_gb"], 0.5);
    }
  }
  // Each delivered finding went to the bridge and was recorded, once.
  EXPECT_EQ(run.registry.events.size(), result.findings.size());
  EXPECT_EQ(sinks.size(), result.findings.size());
  EXPECT_EQ(run.registry.events.at(0).gpu_type, "H100");
}

TEST(SupervisedRun, SettingsAreCheckedBeforeAnythingStarts) {
  const auto marker = [](FakeRun& run) { return run.dir.path() / "started"; };
  const std::pair<std::function<void(Json&)>, std::string> cases[] = {
      {[](Json& c) { c["monitor"].erase("hang_detection_timeout"); }, "monitor.hang_detection_timeout"},
      {[](Json& c) { c["monitor"]["thermal"].erase("critical"); }, "monitor.thermal.critical"},
      {[](Json& c) { c["monitor"]["poll_interval"] = "soon"; }, "monitor.poll_interval"},
      {[](Json& c) {
         c["recovery"] = Json{{"enabled", true}};
       },
       "recovery.mode"},
      {[](Json& c) { c["recovery"] = Json::object(); }, "recovery.mode"},
      {[](Json& c) { c["monitor"]["stop_grace_period"] = "0s"; }, "monitor.stop_grace_period"},
      {[](Json& c) { c["monitor"]["structural_monitoring"] = "maybe"; }, "monitor.structural_monitoring"},
      {[](Json& c) { c["monitor"]["rank_straggler_threshold"] = "slow"; }, "monitor.rank_straggler_threshold"},
      {[](Json& c) { c["cluster"]["gpu_hourly_rate"] = "cheap"; }, "cluster"},
      {[](Json& c) {
         c["cluster"]["slurm"] = "gpu";
         c["cluster"]["scheduler"] = "slurm";
       },
       "cluster.slurm"},
  };
  for (const auto& [change, key] : cases) {
    FakeRun run;
    change(run.config);
    try {
      run.launch(bash("touch '" + marker(run).string() + "'"));
      ADD_FAILURE() << "no error for " << key;
    } catch (const corvane::environment::ConfigError& error) {
      EXPECT_EQ(error.key_path(), key);
    }
    EXPECT_TRUE(run.log.empty()) << key;
    EXPECT_FALSE(std::filesystem::exists(marker(run))) << key;
  }
}

TEST(SupervisedRun, AProgramThatCannotStartClosesTheJob) {
  FakeRun run;
  EXPECT_THROW(run.launch({"/nonexistent/train.sh"}), std::system_error);
  ASSERT_EQ(run.log.size(), 3u);
  EXPECT_EQ(run.log.back(), "finish_job failed same-job node7");
}

// A stop signal taken before the command is attached is held, never dropped: one that came
// before the start keeps the command from starting (the job is recorded as stopped); one that
// came while it was being started reaches it as it is attached (SIGHUP as SIGTERM). After
// detach nothing is sent any more.
TEST(ChildSignals, AStopSignalBeforeTheStartIsHeld) {
  std::vector<std::string> notices;
  ChildSignals signals(10.0, [&](const std::string& notice) { notices.push_back(notice); });
  signals.forward(SIGHUP);
  signals.forward(SIGINT);  // the first one counts
  EXPECT_EQ(signals.before_start(), SIGHUP);
  EXPECT_FALSE(signals.signalled());
  std::vector<int> sent;
  signals.attach([&](int sig) { sent.push_back(sig); });
  EXPECT_EQ(sent, std::vector<int>{SIGTERM});
  EXPECT_TRUE(signals.signalled());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("SIGHUP received: SIGTERM sent to the command"), std::string::npos) << notices[0];
  signals.detach();
  signals.forward(SIGTERM);
  EXPECT_EQ(sent, std::vector<int>{SIGTERM});
  EXPECT_EQ(signals.before_start(), SIGHUP);

  FakeRun run;
  ChildSignals early;
  early.forward(SIGTERM);
  DriverPlatform platform = run.platform();
  platform.child_signals = &early;
  const auto marker = run.dir.path() / "ran";
  const LaunchResult result = run.launch_on(platform, "touch '" + marker.string() + "'");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(result.command_started);
  EXPECT_EQ(result.stopped_before_start, SIGTERM);
  EXPECT_EQ(result.returncode, -SIGTERM);
  EXPECT_EQ(run.log.back(), "finish_job stopped same-job node7");
  EXPECT_NE(run.out.str().find("[corvane] SIGTERM received before the command started: the command was not started\n"),
            std::string::npos)
      << run.out.str();
}

// The GPU tool answers the start's query while the run is recorded: a stop signal that comes
// meanwhile still keeps the command from starting at all. The tool's answer waits for a file the
// test writes once the signal is taken (at most 30 s).
TEST(SupervisedRun, AStopSignalWhileTheGpuToolAnswersTheStartKeepsTheCommandUnstarted) {
  FakeRun run;
  corvane::testing_support::FakeTools tools;
  const std::string asked = (run.dir.path() / "asked").string();
  const std::string go = (run.dir.path() / "go").string();
  tools.add("nvidia-smi",
            "case \"$*\" in\n"
            "  *name*utilization*)\n"
            "    echo asked > '" +
                asked + ".tmp' && mv '" + asked + ".tmp' '" + asked +
                "'\n"
                "    for i in $(seq 1500); do [ -e '" +
                go +
                "' ] && break; sleep 0.02; done\n"
                "    printf '0, NVIDIA H100 80GB HBM3, 40, 550.54, 00000000:3B:00.0, GPU-a\\n' ;;\n"
                "  *) exit 2 ;;\n"
                "esac");
  const auto active = tools.activate();
  ChildSignals signals(10.0, {});
  DriverPlatform platform = run.platform();
  platform.inventory = nullptr;  // the tool on PATH is asked
  platform.child_signals = &signals;
  const auto marker = run.dir.path() / "ran";
  std::thread releaser([&] {
    // Waits for the tool's call (its file is written whole), then signals and lets it answer.
    corvane::testing_support::wait_until([&] { return std::filesystem::exists(asked); }, std::chrono::seconds(30));
    signals.forward(SIGTERM);
    std::ofstream(go) << "go\n";
  });
  const auto result = run.launch_on(platform, ": > '" + marker.string() + "'");
  releaser.join();
  EXPECT_TRUE(std::filesystem::exists(asked));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(result.command_started);
  EXPECT_EQ(result.stopped_before_start, SIGTERM);
  EXPECT_NE(run.out.str().find("[corvane] SIGTERM received before the command started: the command was not started\n"),
            std::string::npos)
      << run.out.str();
}

// A registry that refuses a finding's event never costs the training command its run: the
// finding is shown and returned, the refusal told, and the command ends by itself.
TEST(SupervisedRun, ARegistryErrorLeavesTheCommandRunning) {
  FakeRun run;
  run.registry.fail_on = "training_divergence";
  const auto result = run.launch(bash("echo loss=nan; sleep 1; echo still training; exit 3"));
  EXPECT_EQ(result.returncode, 3);
  ASSERT_FALSE(result.output_lines.empty());
  EXPECT_EQ(result.output_lines.back(), "still training");
  const auto types = run.delivered(result);
  EXPECT_NE(std::find(types.begin(), types.end(), "training_divergence"), types.end());
  EXPECT_EQ(run.log.back(), "finish_job failed same-job node7");
  const std::string shown = run.out.str();
  EXPECT_NE(shown.find("[corvane] could not record findings in the trust registry (kept, tried again): "
                       "database is locked; the command runs on, untouched\n"),
            std::string::npos)
      << shown;
  // The refused event and those after it, kept in order behind it.
  EXPECT_NE(shown.find(" finding(s) of this run could not be recorded in the trust registry\n"), std::string::npos)
      << shown;
}

TEST(FindingDelivery, OnePerSignatureInSinkOrder) {
  std::vector<std::string> log;
  RecordingRegistry registry(log);
  RecordingBridge bridge(log);
  std::ostringstream out;
  MonitoredRunState state;
  state.registry = &registry;
  state.bridge = &bridge;
  state.node_id = "node7";
  state.job_id = "job-00000001";
  state.finding_target = corvane::display::plain_target(out);
  state.training_state.set_step(12);
  MonitorFinding a{"pcie_aer", "WARN", "Kernel reported PCIe/AER bus issues"};
  a.details["line"] = "first";
  MonitorFinding a_again = a;
  a_again.details["line"] = "second";
  state.findings.append(a);
  state.findings.append(a_again);
  state.findings.append({"pcie_aer", "CRITICAL", "Kernel reported PCIe/AER bus issues"});
  flush_new_findings(state);
  flush_new_findings(state);  // nothing new: no output, no calls
  EXPECT_EQ(log,
            (std::vector<std::string>{"bridge pcie_aer step=12", "record_event pcie_aer node7 job-00000001 UNKNOWN",
                                      "bridge pcie_aer step=12", "record_event pcie_aer node7 job-00000001 UNKNOWN"}));
  ASSERT_EQ(state.delivered_findings.size(), 2u);
  EXPECT_EQ(state.delivered_findings[0].details["line"], "first");
  const std::string shown = out.str();
  EXPECT_NE(shown.find(" WARN] pcie_aer - Kernel reported PCIe/AER bus issues\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" CRITICAL] pcie_aer - Kernel reported PCIe/AER bus issues\n"), std::string::npos) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2);

  // A failing registry: both findings are shown and delivered, their events kept in order and
  // the refusal told once; once the registry takes writes again they are recorded, in order,
  // before the next new finding.
  registry.fail_events = true;
  state.findings.append({"x", "WARN", "one"});
  state.findings.append({"y", "WARN", "two"});
  EXPECT_NO_THROW(flush_new_findings(state));
  EXPECT_NO_THROW(flush_new_findings(state));
  ASSERT_EQ(state.delivered_findings.size(), 4u);
  EXPECT_EQ(state.delivered_findings.back().summary, "two");
  EXPECT_EQ(state.unrecorded_events.size(), 2u);
  const std::string told = out.str();
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 5) << told;
  EXPECT_NE(told.find("[corvane] could not record findings in the trust registry (kept, tried again): "
                      "database is locked; the command runs on, untouched\n"),
            std::string::npos)
      << told;
  registry.fail_events = false;
  state.findings.append({"z", "WARN", "three"});
  flush_new_findings(state);
  EXPECT_TRUE(state.unrecorded_events.empty());
  ASSERT_EQ(registry.events.size(), 5u);
  EXPECT_EQ(registry.events[2].summary, "one");
  EXPECT_EQ(registry.events[3].summary, "two");
  EXPECT_EQ(registry.events[4].summary, "three");
}

namespace {

class CountingRecovery : public RecoveryService {
 public:
  RecoveryPlanView build_recovery_plan(const Json&, const std::string&, const std::string&, const std::string&,
                                       const std::filesystem::path&) override {
    ++plans;
    return RecoveryPlanView{.checkpoint_path = "/ck", .drain_command = "drain", .restart_command = "restart"};
  }
  RecoveryResult execute_recovery(const RecoveryPlanView& plan, const Json&, RunRegistry&, bool simulate) override {
    return RecoveryResult{.status = "completed", .summary = simulate ? "simulated" : "live", .plan = plan};
  }
  int plans = 0;
};

}  // namespace

TEST(SupervisedRun, ExactlyOneHandOverAtTheFirstCritical) {
  FakeRun run;
  run.config["recovery"] = Json{{"mode", "auto"}, {"post_recovery_verify_steps", 1}};
  run.config["cluster"]["scheduler"] = "none";
  CountingRecovery recovery;
  const auto result =
      run.launch(bash("echo 'Xid 79 on gpu0'; sleep 0.3; echo 'ECC dbe detected'; sleep 0.3; echo 'xid 48'"), {},
                 nullptr, std::nullopt, &recovery);
  EXPECT_EQ(recovery.plans, 1);
  ASSERT_TRUE(result.recovery);
  EXPECT_EQ(result.recovery->summary, "simulated");
}

TEST(SupervisedRun, HookRecordsFromTheTrainingRanks) {
  FakeRun run;
  const auto result = run.launch(
      bash("printf '%s\\n' '{\"rank\": 0, \"step\": 40, \"phase\": \"train\", \"step_time\": 1.0}' "
           "'{\"rank\": 1, \"step_time\": 1.0}' '{\"rank\": 2, \"step_time\": 2.5}' >> \"$CORVANE_HOOK_FILE\"; "
           "sleep 1.5; echo done"));
  const auto types = run.delivered(result);
  ASSERT_NE(std::find(types.begin(), types.end(), "rank_straggler"), types.end());
  for (const auto& f : result.findings) {
    if (f.event_type == "rank_straggler") {
      EXPECT_EQ(f.summary, "Rank 2 is consistently slower than peers");
    }
  }
}

namespace {

// A recovery service whose plan works and whose execution fails, as a full disk or a broken
// registry would make it.
class FailingRecovery : public CountingRecovery {
 public:
  RecoveryResult execute_recovery(const RecoveryPlanView&, const Json&, RunRegistry&, bool) override {
    throw std::runtime_error("cannot write the checkpoint marker: No space left on device\x1b[2J");
  }
};

}  // namespace

// An error of the hand-over never reaches the command: it is a finding and a notice, the run
// goes on to the command's own end and returns its exit status.
TEST(SupervisedRun, AHandOverErrorLeavesTheCommandAlone) {
  FakeRun run;
  run.config["recovery"] = Json{{"mode", "auto"}, {"post_recovery_verify_steps", 1}};
  run.config["cluster"]["scheduler"] = "none";
  FailingRecovery recovery;
  const auto marker = run.dir.path() / "finished";
  const auto result = run.launch(bash("echo 'Xid 79 on gpu0'; sleep 1; echo done > '" + marker.string() + "'; exit 4"),
                                 {}, nullptr, std::nullopt, &recovery);
  EXPECT_EQ(result.returncode, 4);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(result.recovery);
  EXPECT_EQ(recovery.plans, 1);
  const auto types = run.delivered(result);
  ASSERT_NE(std::find(types.begin(), types.end(), "recovery_failed"), types.end());
  for (const auto& f : result.findings) {
    if (f.event_type == "recovery_failed") {
      EXPECT_EQ(f.severity, "INFO");
      EXPECT_EQ(f.summary,
                "Recovery hand-over failed: cannot write the checkpoint marker: No space left on device\\x1b[2J");
    }
  }
  EXPECT_EQ(run.log.back(), "finish_job failed same-job node7");
  EXPECT_NE(run.out.str().find("[corvane] recovery hand-over failed: "), std::string::npos) << run.out.str();
  EXPECT_EQ(run.out.str().find('\x1b'), std::string::npos);
}

// The whole recovery section is read before the start; with recovery off nothing of it is.
TEST(RunSettings, RecoveryIsReadOnlyWhenAskedFor) {
  Json config = run_config();
  config.erase("recovery");
  EXPECT_FALSE(read_run_settings(config).recovery.enabled);
  config["recovery"] = Json{{"enabled", false}, {"mode", 7}, {"standby_pool", "x"}};
  EXPECT_FALSE(read_run_settings(config).recovery.enabled);
  config["recovery"] = Json{{"mode", "confirm"},
                            {"post_recovery_verify_steps", "3"},
                            {"live_execute", "yes"},
                            {"standby_pool", Json::array({"spare-1", "spare-2"})}};
  config["cluster"]["scheduler"] = "slurm";
  const RunSettings settings = read_run_settings(config);
  EXPECT_TRUE(settings.recovery.enabled);
  EXPECT_EQ(settings.recovery.mode, "confirm");
  EXPECT_TRUE(settings.recovery.live_execute);
  EXPECT_EQ(settings.recovery.verify_steps, 3);
  EXPECT_EQ(settings.recovery.scheduler, "slurm");
  EXPECT_EQ(settings.recovery.standby_pool, (std::vector<std::string>{"spare-1", "spare-2"}));
  EXPECT_EQ(settings.stop_grace_seconds, 10);
  EXPECT_EQ(settings.poll_interval_text, "1s");
  EXPECT_EQ(settings.hang_timeout, 5);

  const std::pair<std::function<void(Json&)>, std::string> bad[] = {
      {[](Json& c) { c["recovery"]["post_recovery_verify_steps"] = -1; }, "recovery.post_recovery_verify_steps"},
      {[](Json& c) { c["recovery"]["mode"] = ""; }, "recovery.mode"},
      {[](Json& c) { c["recovery"]["live_execute"] = "perhaps"; }, "recovery.live_execute"},
      {[](Json& c) {
         c["recovery"]["standby_pool"] = Json::array({"a", Json::array()});
       },
       "recovery.standby_pool[1]"},
      {[](Json& c) { c["recovery"]["failure_scope"] = Json::array({"rack"}); }, "recovery.failure_scope"},
      {[](Json& c) { c["cluster"].erase("scheduler"); }, "cluster.scheduler"},
      {[](Json& c) { c["monitor"]["hang_detection_timeout"] = "0"; }, "monitor.hang_detection_timeout"},
  };
  for (const auto& [change, key] : bad) {
    Json broken = config;
    change(broken);
    try {
      read_run_settings(broken);
      ADD_FAILURE() << "no error for " << key;
    } catch (const corvane::environment::ConfigError& error) {
      EXPECT_EQ(error.key_path(), key);
    }
  }
}

TEST(RunSettings, YamlHintShowsWhereTheKeyGoes) {
  EXPECT_EQ(corvane::cli::yaml_hint("monitor.thermal.critical"),
            "Write it in the configuration file (--config), e.g.:\n  monitor:\n    thermal:\n      critical: 90\n");
  EXPECT_EQ(
      corvane::cli::yaml_hint("recovery.standby_pool[3]"),
      "Write it in the configuration file (--config), e.g.:\n  recovery:\n    standby_pool: [spare-01, spare-02]\n");
  EXPECT_EQ(corvane::cli::yaml_hint("cluster.slurm.partition"),
            "Write it in the configuration file (--config), e.g.:\n  cluster:\n    slurm:\n      partition: <value>\n");
  EXPECT_EQ(corvane::cli::yaml_hint("monitor.thermal"),
            "Write it in the configuration file (--config), e.g.:\n  monitor:\n    thermal:\n      warn: 83\n"
            "      critical: 90\n");
  EXPECT_EQ(corvane::cli::yaml_hint("cluster.slurm"),
            "Write it in the configuration file (--config), e.g.:\n  cluster:\n    slurm: <value>\n");
  EXPECT_EQ(corvane::cli::yaml_hint(""), "");
}

// Output larger than the kept tail: every line counted and classified (a critical line deep
// inside is delivered), only the last lines kept.
TEST(SupervisedRun, KeepsABoundedTailOfLongOutput) {
  FakeRun run;
  const auto result =
      run.launch(bash("seq 1 100000 | sed 's/^/step /'; echo 'NVRM: Xid 48, ecc page retired'; "
                      "seq 100001 300000 | sed 's/^/step /'; echo last"));
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.output_line_count, 300002u);
  ASSERT_FALSE(result.output_lines.empty());
  EXPECT_EQ(result.output_lines.back(), "last");
  EXPECT_EQ(result.output_lines[result.output_lines.size() - 2], "step 300000");
  EXPECT_LT(result.output_lines.size(), 300002u);
  std::size_t kept_bytes = 0;
  for (const auto& line : result.output_lines) kept_bytes += line.size() + 1;
  EXPECT_LE(kept_bytes, kOutputTailBytes);
  const auto types = run.delivered(result);
  EXPECT_NE(std::find(types.begin(), types.end(), "xid_critical"), types.end());
}

namespace {

// A terminal that takes none of the command's output until the command has ended (the file
// `released_by` exists), then everything; it keeps what it got. So the echo's backlog overflows
// however fast or slow the machine is. The command waits for the terminal only a moment, so the
// wait ends with the command; the two-minute limit is only a safety net for a broken build.
class StalledTerminal : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Starts over: stalls again on the next command's first line, until `marker` exists.
  void release_when(std::filesystem::path marker) {
    std::lock_guard lock(mutex_);
    text_.clear();
    stalled_ = false;
    released_by_ = std::move(marker);
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // The command's output begins "1\n" (seq); nothing else the run writes does.
    std::filesystem::path wait_for;
    {
      std::lock_guard lock(mutex_);
      if (!stalled_ && n >= 2 && s[0] == '1' && s[1] == '\n') {
        stalled_ = true;
        wait_for = released_by_;
      }
    }
    if (!wait_for.empty()) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!std::filesystem::exists(wait_for) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  int overflow(int c) override {
    if (c == EOF) return 0;
    const char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  bool stalled_ = false;
  std::filesystem::path released_by_;
};

// A run of the bash `script` whose output and findings go to `out`, a terminal of the test's own.
LaunchResult launch_onto(FakeRun& run, std::ostream& out, const std::string& script) {
  auto platform = run.platform();
  platform.out = &out;
  platform.out_interactive = true;
  platform.finding_target = corvane::display::plain_target(out);
  return run.launch_on(platform, script);
}

}  // namespace

// A terminal slower than the command but taking its output steadily holds the command up
// instead of missing lines: every line is shown, in order, and none is counted as not shown.
TEST(SupervisedRun, ASteadyTerminalGetsEveryLine) {
  class SteadyTerminal : public std::streambuf {
   public:
    std::string text;

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::this_thread::sleep_for(std::chrono::microseconds(n / 64));  // about 64 MB/s
      text.append(s, static_cast<size_t>(n));
      return n;
    }
    int overflow(int c) override {
      if (c != EOF) text.push_back(static_cast<char>(c));
      return c == EOF ? 0 : c;
    }
  };
  FakeRun run;
  static SteadyTerminal terminal;  // the echo thread may outlive the run's wait for it
  static std::ostream out(&terminal);
  const int64_t total = 6'000'000;  // about 53 MB: more than the echo's backlog
  const auto result = launch_onto(run, out, "seq 1 " + std::to_string(total));
  EXPECT_EQ(result.output_line_count, static_cast<uint64_t>(total));
  EXPECT_EQ(result.lines_not_shown, 0u);
  std::istringstream shown(terminal.text);
  int64_t expected = 1;
  for (std::string line; std::getline(shown, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    if (line != std::to_string(expected)) {
      ADD_FAILURE() << "line " << expected << " shown as " << line;
      break;
    }
    ++expected;
  }
  EXPECT_EQ(expected - 1, total);
}

// Lines the terminal cannot take in time are never dropped silently: the terminal is told how
// many it missed, the result counts them, and shown plus not shown is every line.
TEST(SupervisedRun, LinesATerminalCannotTakeAreCounted) {
  FakeRun run;
  static StalledTerminal terminal;  // the echo thread may outlive the run's wait for it
  static std::ostream out(&terminal);
  const int64_t total = 6'000'000;  // about 53 MB: more than the echo's backlog
  const std::filesystem::path ended = run.dir.path() / "command-ended";
  terminal.release_when(ended);
  const auto result = launch_onto(run, out, "seq 1 " + std::to_string(total) + "; : > '" + ended.string() + "'");
  EXPECT_EQ(result.output_line_count, static_cast<uint64_t>(total));
  EXPECT_GT(result.lines_not_shown, 0u);
  std::istringstream shown(terminal.text());
  int64_t echoed = 0;
  uint64_t told = 0;
  for (std::string line; std::getline(shown, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ++echoed;
    if (line.rfind("[corvane] ", 0) == 0 && line.find(" output line(s) not shown") != std::string::npos) {
      told += std::stoull(line.substr(10));
    }
  }
  EXPECT_EQ(echoed + static_cast<int64_t>(result.lines_not_shown), total);
  EXPECT_EQ(told, result.lines_not_shown);
}

namespace {

std::vector<std::string> numbers(int64_t count) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int64_t i = 1; i <= count; ++i) out.push_back(std::to_string(i));
  return out;
}

// A run whose output goes to the descriptor `fd` (a real pipe or terminal), not to a stream.
LaunchResult launch_to_fd(FakeRun& run, int fd, const std::string& script) {
  auto platform = run.platform();
  platform.out = nullptr;
  platform.out_fd = fd;
  return run.launch_on(platform, script);
}

}  // namespace

// A pipe gets every line, in order, however its reader pauses: the command is held up meanwhile,
// as if it wrote into the pipe itself, and no line is counted as not shown.
TEST(SupervisedRun, APipeWhoseReaderPausesGetsEveryLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  corvane::common::Fd read_end(fds[0]);
  corvane::common::Fd write_end(fds[1]);
  std::string shown;
  std::thread reader([&] {
    std::vector<char> buffer(1 << 16);
    std::size_t pauses = 0;
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      shown.append(buffer.data(), static_cast<std::size_t>(n));
      // A second's pause at 1, 8 and 15 MB: each with the echo's backlog and the pipe full.
      if (pauses < 3 && shown.size() > (1 + 7 * pauses) * 1'000'000) {
        ++pauses;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
  });
  FakeRun run;
  const int64_t total = 3'000'000;
  const auto result = launch_to_fd(run, write_end.get(), "seq 1 " + std::to_string(total));
  write_end.reset();
  reader.join();
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.output_line_count, static_cast<uint64_t>(total));
  EXPECT_EQ(result.lines_not_shown, 0u);
  EXPECT_EQ(corvane::monitoring_test::first_difference(shown, numbers(total)), "");
}

// A destination that takes nothing (a FIFO nobody reads, a terminal stopped with Ctrl-S) holds up
// neither the findings nor the end: the outcome is recorded and the run returns within seconds
// of the command's end, the lines never written counted as not shown. An interactive terminal
// that takes nothing falls back to counting lines after a few seconds, so the command is not
// held up for good either.
TEST(SupervisedRun, ADestinationThatTakesNothingHoldsUpNoEnd) {
  struct Case {
    std::string name;
    bool terminal;
    int64_t lines;
  };
  for (const Case& c : {Case{"a pipe nobody reads", false, 200'000}, Case{"a stopped terminal", true, 3'000'000}}) {
    SCOPED_TRACE(c.name);
    corvane::common::Fd reader;
    corvane::common::Fd writer;
    if (c.terminal) {
      int master = -1;
      int slave = -1;
      ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      reader.reset(master);
      writer.reset(slave);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      reader.reset(fds[0]);
      writer.reset(fds[1]);
    }
    FakeRun run;
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        launch_to_fd(run, writer.get(), "seq 1 " + std::to_string(c.lines) + "; echo 'loss=nan'; echo 'last line'");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(result.output_line_count, static_cast<uint64_t>(c.lines + 2));
    EXPECT_GT(result.lines_not_shown, 0u);
    EXPECT_LE(result.lines_not_shown, static_cast<uint64_t>(c.lines + 2));
    const auto types = run.delivered(result);
    EXPECT_NE(std::find(types.begin(), types.end(), "training_divergence"), types.end());
    EXPECT_EQ(run.log.back(), "finish_job completed same-job node7");
    // Five seconds without progress on the terminal, five more at the end, and the run's own
    // waits: far less than the command would wait on it.
    EXPECT_LT(took, 30.0);
  }
}

}  // namespace driver_test
