// The doctor's Slurm checks and node sweep against the real single-node cluster of the
// slurm_cluster fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "doctor/doctor.hpp"
#include "environment/process.hpp"
#include "support/fake_tools.hpp"
#include "support/slurm_cluster.hpp"

namespace corvane::doctor {
namespace {

using common::Json;

// Gives the first line of the command's standard output, stripped, or an empty string when it
// printed nothing. The exit status is not looked at, so a caller has to check for an empty result
// itself.
std::string first_line_of(const std::vector<std::string>& command) {
  const auto result = environment::run_command(command, 10);
  const auto lines = common::splitlines(result.stdout_text);
  return lines.empty() ? std::string() : common::strip(lines.front());
}

TEST(DoctorOnSlurm, SlurmChecksAndSweepThroughSrun) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  // The job step runs `bash -lc` with our environment, so the node's login shell finds the fake.
  testing_support::FakeTools tools;
  // Prints two names whatever it is asked, which the sweep must count as "2 x" in the last
  // finding.
  tools.add("nvidia-smi", "echo 'NVIDIA H100 80GB HBM3'; echo 'NVIDIA H100 80GB HBM3'");
  const auto vars = tools.activate();

  const Json config{{"cluster",
                     {{"nodes", {cluster.node}},
                      {"slurm",
                       {{"partition", cluster.partition},
                        {"time_limit", "00:05:00"},
                        {"auto_drain_on_quarantine", true},
                        {"queue_timeout", 60}}}}},
                    {"remote", {{"mode", "slurm"}}}};
  std::vector<DoctorCheck> findings;
  check_remote_access("slurm", config, true, findings);

  std::vector<std::string> names;
  for (const auto& f : findings) names.push_back(f.name);
  // An ASSERT, since the lines below pick findings 1, 5 and 7 by position and rely on exactly this
  // order.
  ASSERT_EQ(names, (std::vector<std::string>{"slurm_client", "slurm_partition", "slurm_sbatch", "slurm_scontrol",
                                             "slurm_sacct", "slurm_partition_time", "slurm_auto_drain_perms",
                                             "gpus:" + cluster.node}));
  for (const auto& f : findings) EXPECT_EQ(f.status, "PASS") << f.name << ": " << f.value;

  // The expected text is asked of the cluster with sinfo and not written down here, as it depends
  // on how the fixture set the cluster up.
  const std::string line = first_line_of({"sinfo", "-p", cluster.partition, "--noheader", "-o", "%P %a %D"});
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(findings[1].value, line);
  // Only the beginning is compared because sinfo's %P adds a "*" to the default partition: one
  // named "debug" may show as "debug* up 1".
  EXPECT_THAT(findings[1].value, testing::StartsWith(cluster.partition));
  const std::string limit = first_line_of({"sinfo", "-p", cluster.partition, "-h", "-o", "%l"});
  EXPECT_EQ(findings[5].value, "requested=00:05:00 partition_max=" + limit);
  EXPECT_EQ(findings[7].summary, "GPUs visible via srun");
  EXPECT_EQ(findings[7].value, "2 x NVIDIA H100 80GB HBM3");
}

TEST(DoctorOnSlurm, UnknownPartitionWarns) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const Json config{{"cluster", {{"slurm", {{"partition", "no-such-partition"}}}}}};
  std::vector<DoctorCheck> findings;
  check_remote_access("slurm", config, false, findings);
  // Guards the index 1 below; how many findings follow the partition check is left open.
  ASSERT_GE(findings.size(), 2u);
  EXPECT_EQ(findings[1].name, "slurm_partition");
  EXPECT_EQ(findings[1].status, "WARN");
  // The summary is the same for an unknown partition and a failing sinfo, so this test does not
  // tell the two apart.
  EXPECT_EQ(findings[1].summary, "Partition 'no-such-partition' not found or sinfo failed");
}

}  // namespace
}  // namespace corvane::doctor
