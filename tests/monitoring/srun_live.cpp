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

}  // namespace

TEST(SrunWrap, RunsTheCommandAsAJobStep) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  corvane::testing_support::TempDir dir;
  const Json config = Json{{"cluster", {{"scheduler", "slurm"}, {"slurm", {{"partition", cluster.partition}}}}},
                           {"monitor",
                            {{"poll_interval", "1s"},
                             {"hang_detection_timeout", "120s"},
                             {"thermal", {{"warn", 85}, {"critical", 95}}},
                             {"ecc", {{"sbe_rate_warn", 100}}}}},
                           {"recovery", {{"enabled", false}}}};
  NoRegistry registry;
  std::ostringstream out;
  const auto result = run_monitored_command(
      LaunchRequest{.command = {"bash", "-c", "echo step=$SLURM_STEP_ID job=$SLURM_JOB_ID; echo $CORVANE_JOB_ID"},
                    .config = config,
                    .registry = registry,
                    .checkpoint_dir = dir.path()},
      DriverPlatform{.host_snapshot =
                         [] {
                           return Json{{"hostname", "node01"}, {"disk_free_gb", 100.0}};
                         },
                     .inventory = [] { return std::vector<corvane::environment::GpuInfo>{}; },
                     .telemetry = {.build_backend = [] { return TelemetryBackend{.mode = "none"}; }},
                     .kernel_log = {.follow_commands = {{"sleep", "600"}}},
                     .out = &out});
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
