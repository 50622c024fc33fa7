/*
 * Checks the plain record types of corvane::environment by value: what an aggregate holds when
 * only its leading members are given, and how == and != treat two records. Each test builds its
 * own records, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "environment/environment.hpp"

namespace records_test {

namespace env = corvane::environment;

TEST(Records, DefaultsOfOptionalFields) {
  env::GpuInfo info{0, "NVIDIA H100 80GB HBM3"};
  EXPECT_EQ(info.vendor, "nvidia");
  // Each optional is tested for presence, not for its value, so a field defaulting to 0 would fail
  // here too.
  EXPECT_FALSE(info.temperature_c || info.driver_version || info.pci_bus_id || info.uuid);

  env::GpuTelemetry t{1, "AMD Instinct MI300X", "amd"};
  EXPECT_EQ(t, (env::GpuTelemetry{.index = 1, .name = "AMD Instinct MI300X", .vendor = "amd"}));
  EXPECT_FALSE(t.uuid || t.temperature_c || t.power_watts || t.power_limit_watts || t.sm_clock_mhz || t.mem_clock_mhz ||
               t.memory_used_bytes || t.memory_total_bytes || t.gpu_utilization_pct || t.mem_utilization_pct ||
               t.pcie_link_gen || t.pcie_link_width || t.fan_speed_pct || t.ecc_ce_volatile_total ||
               t.ecc_ue_volatile_total || t.ecc_ce_aggregate_total || t.ecc_ue_aggregate_total || t.throttle_reasons);

  // Byte counts of large GPUs do not fit 32 bits.
  t.memory_total_bytes = 192LL * 1024 * 1024 * 1024;
  EXPECT_EQ(*t.memory_total_bytes, 206158430208LL);
}

TEST(Records, ClusterDetectionGetsAFreshMetadataMapAndGenericProvider) {
  env::ClusterDetection a{"c", "none", {"n1"}, "n1", 0, "UNKNOWN", false};
  env::ClusterDetection b{"c", "none", {"n1"}, "n1", 0, "UNKNOWN", false};
  EXPECT_EQ(a.provider, "generic");
  EXPECT_EQ(b.provider, "generic");
  EXPECT_TRUE(a.metadata.is_object());
  EXPECT_EQ(a, b);
  // Writing through a must leave b untouched; a shared default map would make b non-empty and the
  // two still equal.
  a.metadata["slurm_job_id"] = "42";
  EXPECT_TRUE(b.metadata.empty());
  EXPECT_NE(a, b);
}

TEST(Records, EqualityComparesEveryField) {
  env::CommandResult real_exit{{"false"}, 1, "", ""};
  // Same command and exit code 1 as real_exit, so stderr alone tells them apart.
  env::CommandResult runner_failure{{"false"}, 1, "", "[Errno 2] No such file or directory: 'false'"};
  EXPECT_EQ(real_exit, (env::CommandResult{{"false"}, 1, "", ""}));
  EXPECT_NE(real_exit, runner_failure);
  EXPECT_NE(real_exit, (env::CommandResult{{"false", "x"}, 1, "", ""}));

  EXPECT_EQ((env::HostEccCounters{2, 5, 0}), (env::HostEccCounters{2, 5, 0}));
  EXPECT_NE((env::HostEccCounters{2, 5, 0}), (env::HostEccCounters{2, 5, 1}));
  EXPECT_NE((env::GpuInfo{0, "A"}), (env::GpuInfo{0, "A", 40.0}));
}

}  // namespace records_test
