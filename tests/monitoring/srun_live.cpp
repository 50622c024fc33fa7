// A supervised run wrapped in srun on the real single-node cluster of the slurm_cluster fixture.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "monitoring/driver.hpp"
#include "registry/registry.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/slurm_cluster.hpp"
#include "support/tempdir.hpp"

using namespace corvane::monitoring;
using corvane::common::Json;

namespace {

class NoRegistry : public RunRegistry {
 public:
  void ensure_node(const std::string&, const std::string&) override {}
  void start_job(const std::string&, const std::string& command, const Json&) override { command_text = command; }
  void record_event(const corvane::registry::EventRecord&) override {}
  void record_recovery_event(const corvane::registry::RecoveryEventRecord&) override {}
  void finish_job(const std::string&, const std::string& s, const std::vector<std::string>&) override { status = s; }
  std::string command_text, status;
};

// Which nodes the run made known and recorded its events and its end against.
class NodeRecorder : public NoRegistry {
 public:
  void ensure_node(const std::string& node, const std::string&) override { known.push_back(node); }
  void record_event(const corvane::registry::EventRecord& e) override { events.push_back({e.node_id, e.event_type}); }
  void finish_job(const std::string&, const std::string&, const std::vector<std::string>& nodes) override {
    finished_on = nodes;
  }
  std::vector<std::string> known;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> finished_on;
};

Json monitor_config(const corvane::testing_support::SlurmClusterInfo& cluster) {
  return Json{{"cluster", {{"scheduler", "slurm"}, {"slurm", {{"partition", cluster.partition}}}}},
              {"monitor",
               {{"poll_interval", "1s"},
                {"hang_detection_timeout", "120s"},
                {"thermal", {{"warn", 85}, {"critical", 95}}},
                {"ecc", {{"sbe_rate_warn", 100}}}}},
              {"recovery", {{"enabled", false}}}};
}

// A host named `hostname` with neither GPUs nor a kernel log to read, writing to `out`.
DriverPlatform quiet_host(std::ostringstream& out, const std::string& hostname = "login-7") {
  return DriverPlatform{.host_snapshot =
                            [hostname] {
                              return Json{{"hostname", hostname}, {"disk_free_gb", 100.0}};
                            },
                        .inventory = [] { return std::vector<corvane::environment::GpuInfo>{}; },
                        .telemetry = {.build_backend = [] { return TelemetryBackend{.mode = "none"}; }},
                        .kernel_log = {.follow_commands = {{"sleep", "600"}}},
                        .out = &out};
}

// The step's own lines of a run's output: srun's notes ("srun: job 2 queued and waiting for
// resources" while another test holds the node) share the stream.
std::vector<std::string> step_lines(const std::vector<std::string>& output) {
  std::vector<std::string> lines;
  for (const std::string& line : output) {
    if (line.rfind("srun: ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Under srun the command runs on the allocation's node, not on the host that runs corvane: the
// findings of its output and the job's end are recorded against that node, and those of this
// host's own readings (here: no GPU telemetry) against this host.
TEST(SrunWrap, FindingsLandOnTheAllocationsNode) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  corvane::testing_support::TempDir dir;
  NodeRecorder registry;
  std::ostringstream out;
  for (const bool quick : {false, true}) {
    registry = NodeRecorder{};
    // A quick command has left the queue (squeue) by the time the run asks: sacct has it then.
    const std::string body = quick ? "echo 'ecc dbe on GPU 0'" : "sleep 2; echo 'ecc dbe on GPU 0'; sleep 2";
    const auto result = run_monitored_command(LaunchRequest{.command = {"bash", "-c", body},
                                                            .config = monitor_config(cluster),
                                                            .registry = registry,
                                                            .checkpoint_dir = dir.path()},
                                              quiet_host(out));
    EXPECT_EQ(result.returncode, 0) << out.str();
    ASSERT_FALSE(registry.events.empty()) << out.str();
    EXPECT_NE(std::find(registry.events.begin(), registry.events.end(),
                        std::pair<std::string, std::string>{cluster.node, "ecc_dbe"}),
              registry.events.end())
        << out.str();
    for (const auto& [node, type] : registry.events) {
      EXPECT_EQ(node, type == "telemetry_unavailable" ? "login-7" : cluster.node) << type << "\n" << out.str();
    }
    EXPECT_EQ(registry.finished_on, std::vector<std::string>{cluster.node});
    EXPECT_EQ(registry.known, (std::vector<std::string>{"login-7", cluster.node}));
  }
}

TEST(SrunWrap, RunsTheCommandAsAJobStep) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  corvane::testing_support::TempDir dir;
  const Json config = monitor_config(cluster);
  NoRegistry registry;
  std::ostringstream out;
  const auto result = run_monitored_command(
      LaunchRequest{.command = {"bash", "-c", "echo step=$SLURM_STEP_ID job=$SLURM_JOB_ID; echo $CORVANE_JOB_ID"},
                    .config = config,
                    .registry = registry,
                    .checkpoint_dir = dir.path()},
      quiet_host(out, "node01"));
  EXPECT_EQ(result.returncode, 0) << out.str();
  EXPECT_EQ(registry.command_text.rfind("srun --partition " + cluster.partition + " bash -c ", 0), 0u)
      << registry.command_text;
  const std::vector<std::string> lines = step_lines(result.output_lines);
  ASSERT_EQ(lines.size(), 2u) << out.str();
  EXPECT_EQ(lines[0].rfind("step=0 job=", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], result.job_id);  // the step gets the run's environment
  EXPECT_EQ(registry.status, "completed");
}

// cluster.slurm.gpus_per_node is a per-node request under srun, as in the batch script: Slurm
// records the job's GPUs per node (TresPerNode), not a total for the job (TresPerJob).
TEST(SrunWrap, GpusPerNodeAsTheBatchScriptAsks) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  corvane::testing_support::TempDir dir;
  Json config = monitor_config(cluster);
  config["cluster"]["slurm"]["gpus_per_node"] = 2;
  config["cluster"]["slurm"]["extra_args"] = Json::array({"--nodes=1"});
  NoRegistry registry;
  std::ostringstream out;
  const auto result = run_monitored_command(
      LaunchRequest{.command = {"bash", "-c", "scontrol show job -o $SLURM_JOB_ID | grep -o 'TresPer[A-Za-z]*=[^ ]*'"},
                    .config = config,
                    .registry = registry,
                    .checkpoint_dir = dir.path()},
      quiet_host(out, "node01"));
  EXPECT_EQ(result.returncode, 0) << out.str();
  EXPECT_EQ(registry.command_text.rfind("srun --partition " + cluster.partition + " --gpus-per-node=2 --nodes=1 ", 0),
            0u)
      << registry.command_text;
  const std::vector<std::string> lines = step_lines(result.output_lines);
  EXPECT_EQ(lines, std::vector<std::string>{"TresPerNode=gres:gpu:2"}) << out.str();
}

// The time a job waits in the queue for its allocation is not the command's silence: no hang is
// found in it, and one found later is the command's own.
TEST(SrunWrap, TimeInTheQueueIsNoHang) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  corvane::testing_support::TempDir dir;
  Json config = monitor_config(cluster);
  config["monitor"]["hang_detection_timeout"] = "3s";
  // The allocation is granted no sooner than six seconds from now (twice the hang time-out): the
  // job waits in the queue.
  config["cluster"]["slurm"]["extra_args"] = Json::array({"--begin=now+6"});
  struct Case {
    const char* body;
    bool hangs;
  };
  for (const Case c : {Case{"echo started", false}, Case{"echo started; sleep 6; echo done", true}}) {
    NodeRecorder registry;
    std::ostringstream out;
    const auto result = run_monitored_command(
        LaunchRequest{
            .command = {"bash", "-c", c.body}, .config = config, .registry = registry, .checkpoint_dir = dir.path()},
        quiet_host(out));
    EXPECT_EQ(result.returncode, 0) << out.str();
    std::vector<std::pair<std::string, std::string>> hangs;
    for (const auto& event : registry.events) {
      if (event.second == "training_hang") hangs.push_back(event);
    }
    if (c.hangs) {
      EXPECT_EQ(hangs, (std::vector<std::pair<std::string, std::string>>{{cluster.node, "training_hang"}}))
          << c.body << "\n"
          << out.str();
    } else {
      EXPECT_EQ(hangs, (std::vector<std::pair<std::string, std::string>>{})) << c.body << "\n" << out.str();
    }
  }
}

namespace {

std::string this_host() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

// `corvane launch --slurm` on a host whose GPU is at its critical temperature, with srun placing
// the command on the cluster's node (not this host): the hot GPU is this host's reading. It is
// recorded against this host, never against the node the command ran on, and it starts no
// recovery of that node (no drain, no restart); the summary says whose GPUs were watched. A
// finding of the command's own output is still the node's.
TEST(SrunWrap, ThisHostsReadingsStayWithThisHost) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const std::string host = this_host();
  ASSERT_NE(host, cluster.node);
  corvane::testing_support::TempDir dir;
  corvane::testing_support::FakeTools tools;
  tools.add("nvidia-smi", R"(
case "$*" in
  *name*) printf '0, NVIDIA H100 80GB HBM3, 99, 550.54, 00000000:3B:00.0, GPU-a\n' ;;
  *) printf '0, 00000000:3B:00.0, 99, 97, 70000, 81920, 650.00, 700.00, 0x0000000000000000, 0, 0\n' ;;
esac)");
  tools.add("dmesg", "exec sleep 600");
  dir.write("c.yaml", "cluster: {gpu_type: H100, scheduler: slurm, slurm: {partition: " + cluster.partition +
                          "}}\n"
                          "monitor: {poll_interval: 1s, hang_detection_timeout: 120s, thermal: {warn: 85, critical: "
                          "95}, ecc: {sbe_rate_warn: 100}}\n"
                          "recovery: {mode: auto, live_execute: false, post_recovery_verify_steps: 2}\n");
  const auto db = dir.path() / "trust.db";
  for (const bool output_fault : {false, true}) {
    SCOPED_TRACE(output_fault ? "with an Xid in the command's output" : "the hot GPU alone");
    const std::string job_id = std::string("hot-") + (output_fault ? "xid" : "gpu") + "-" + std::to_string(::getpid());
    const std::string body = output_fault ? "sleep 4; echo 'Xid 79 from the training loop'; sleep 2" : "sleep 4";
    const auto run = corvane::testing_support::run_capture(
        {corvane::testing_support::corvane_program(), "--config", (dir.path() / "c.yaml").string(), "--registry",
         db.string(), "launch", "--slurm", "--job-id", job_id, "--checkpoint-dir", (dir.path() / "ck").string(), "--",
         "bash", "-c", body},
        {.env = tools.env_overrides(), .timeout = std::chrono::seconds(120)});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("CRITICAL] thermal_warning"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("GPUs watched: " + host + ": trust "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(this host; the command ran on " + cluster.node + ")"), std::string::npos) << run.out;

    corvane::registry::TrustRegistry trust(db, corvane::registry::RegistryAccess::read_only);
    const auto events = trust.connect()
                            .execute("SELECT node_id, event_type FROM events WHERE job_id = ? ORDER BY id", {job_id})
                            .fetchall();
    std::vector<std::pair<std::string, std::string>> recorded;
    for (const auto& row : events) recorded.emplace_back(*row.text("node_id"), *row.text("event_type"));
    const std::pair<std::string, std::string> hot{host, "thermal_warning"};
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), hot), recorded.end()) << run.out;
    for (const auto& [node, type] : recorded) {
      // The readings of this host's GPUs are its own; the command's output is the node's.
      if (type == "thermal_warning" || type.starts_with("telemetry_")) {
        EXPECT_EQ(node, host) << type << "\n" << run.out;
      }
      if (type == "xid_critical") {
        EXPECT_EQ(node, cluster.node) << run.out;
      }
    }
    const auto recoveries =
        trust.connect().execute("SELECT node_id, status FROM recovery_events WHERE job_id = ?", {job_id}).fetchall();
    if (output_fault) {
      // The command's own critical finding is the node's, and recovers it (simulated).
      ASSERT_EQ(recoveries.size(), 1u) << run.out;
      EXPECT_EQ(recoveries[0].text("node_id"), cluster.node);
      EXPECT_NE(run.out.find("Recovery simulated: drain "), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(recoveries.size(), 0u) << run.out;
      EXPECT_EQ(run.out.find("Recovery simulated"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("critical finding (thermal_warning) read on " + host +
                             " (this host), not where the command runs: no recovery for it"),
                std::string::npos)
          << run.out;
      const auto node = trust.get_node(cluster.node, 0);
      ASSERT_TRUE(node) << run.out;
      EXPECT_EQ(node->node.status, "ok") << run.out;
      EXPECT_EQ(node->node.trust_score, 1.0) << run.out;
    }
  }
}
