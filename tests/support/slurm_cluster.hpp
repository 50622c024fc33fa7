#pragma once
#include <optional>
#include <string>

namespace corvane::testing_support {

// The single-node Slurm cluster that the `slurm_cluster` CTest fixture starts once for every test
// that needs real Slurm (tests/support/slurm/ctest-fixture.sh). Register such tests with
// `FIXTURES_REQUIRED slurm_cluster`.
struct SlurmClusterInfo {
  std::string conf{};       // SLURM_CONF of the cluster
  std::string dir{};        // the cluster's directory (daemon logs under log/)
  std::string node{};       // its one node, e.g. node01 (not this host's name)
  std::string partition{};  // its default partition
  std::string name{};       // its ClusterName
};

// The running fixture cluster, with SLURM_CONF set in this process's environment so that every
// Slurm command the test runs reaches it; nullopt with `why_not` filled when there is none (the
// fixture could not start it, or the test runs outside CTest).
std::optional<SlurmClusterInfo> shared_slurm_cluster(std::string& why_not);

}  // namespace corvane::testing_support

// Declares `var` (SlurmClusterInfo) for the fixture cluster, or skips the test saying why.
#define CORVANE_SLURM_CLUSTER_OR_SKIP(var)                                                        \
  ::corvane::testing_support::SlurmClusterInfo var;                                               \
  do {                                                                                            \
    std::string corvane_slurm_why;                                                                \
    if (auto corvane_slurm = ::corvane::testing_support::shared_slurm_cluster(corvane_slurm_why)) \
      (var) = *corvane_slurm;                                                                     \
    else                                                                                          \
      GTEST_SKIP() << corvane_slurm_why;                                                          \
  } while (0)
