// A supervised run wrapped in srun on the real single-node cluster of the slurm_cluster fixture.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "monitoring/driver.hpp"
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

}  // namespace

// Under srun the command runs on the allocation's node, not on the host that runs corvane: its
// findings and the job's end are recorded against that node.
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
    for (const auto& [node, type] : registry.events) EXPECT_EQ(node, cluster.node) << type << "\n" << out.str();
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
  // srun's own notes ("srun: job 2 queued and waiting for resources" while another test holds
  // the node) share the stream; the step's lines are the rest.
  std::vector<std::string> lines;
  for (const std::string& line : result.output_lines) {
    if (line.rfind("srun: ", 0) != 0) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << out.str();
  EXPECT_EQ(lines[0].rfind("step=0 job=", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], result.job_id);  // the step gets the run's environment
  EXPECT_EQ(registry.status, "completed");
}

// The time a job waits in the queue for its allocation is not the command's silence: no hang is
// found in it, and one found later is the command's own.
TEST(SrunWrap, TimeInTheQueueIsNoHang) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  corvane::testing_support::TempDir dir;
  Json config = monitor_config(cluster);
  config["monitor"]["hang_detection_timeout"] = "3s";
  // The allocation is granted no sooner than eight seconds from now: the job waits in the queue.
  config["cluster"]["slurm"]["extra_args"] = Json::array({"--begin=now+8"});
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
