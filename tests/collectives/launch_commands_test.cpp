/*
 * Checks the functions that turn benchmark settings into an argument vector: finding the program,
 * picking srun, mpirun or ssh from the environment, and building the command for one host or
 * several. Most expected vectors are compared whole, so the order of arguments counts as much as
 * their values. The multi-node cases share one list of trailing benchmark arguments and join each
 * launcher's own part in front of it.
 */
#include "collectives/launch_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace corvane::collectives::launch_commands_test {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using Argv = std::vector<std::string>;

// The launchers start one process per GPU, hence -g 1 here against -g 8 in the single-host sweep.
// Multiplying by 16 from 8192 gives 131072, 2097152 and 33554432; the next size, 536870912, is
// past the end.
const Argv kBenchArgsOneGpu{"-b", "8192", "-e", "134217728", "-f", "16", "-g", "1", "-n", "50", "-w", "5"};

// Takes head by value so that it can be extended and returned, which lets calls nest while a
// shared tail stays unchanged.
Argv concat(Argv head, const Argv& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The steps build on each other: the copy written to PATH early on must stay, as it is the
// fallback once the copy under the root becomes unusable.
TEST(ResolveBinary, RootFirstThenPath) {
  TempDir root, elsewhere, on_path;
  const std::string r = root.path().string();
  const std::string name = "corvane_fake_collective_perf";
  ScopedEnv env;
  env.set("PATH", on_path.path().string() + ":/usr/bin:/bin");

  // Found nowhere.
  EXPECT_EQ(resolve_binary(name, r), std::nullopt);

  // On PATH only.
  on_path.write(name, "#!/bin/sh\n", true);
  EXPECT_EQ(resolve_binary(name, r), (on_path.path() / name).string());

  // Under the root, with or without a trailing "/", the root wins over PATH.
  root.write(name, "#!/bin/sh\n", true);
  EXPECT_EQ(resolve_binary(name, r), r + "/" + name);
  // Compared as text, so a doubled slash in the result would fail.
  EXPECT_EQ(resolve_binary(name, r + "/"), r + "/" + name);

  // A candidate we may not execute, or a directory, is passed over.
  ::chmod((root.path() / name).c_str(), 0644);
  EXPECT_EQ(resolve_binary(name, r), (on_path.path() / name).string());
  std::filesystem::remove(root.path() / name);
  // Directories normally carry execute bits too, so a permission check alone would accept this
  // one.
  std::filesystem::create_directory(root.path() / name);
  EXPECT_EQ(resolve_binary(name, r), (on_path.path() / name).string());

  // An absolute name stands alone; a name with a slash is not searched on PATH.
  const auto absolute = elsewhere.write("prog", "#!/bin/sh\n", true);
  EXPECT_EQ(resolve_binary(absolute.string(), r), absolute.string());
  EXPECT_EQ(resolve_binary("sub/" + name, "/nonexistent"), std::nullopt);
}

TEST(BuildBinaryCommand, DefaultSweep) {
  EXPECT_EQ(build_binary_command("/opt/nccl-tests/build/all_reduce_perf", 8, LauncherConfig{}),
            (Argv{"/opt/nccl-tests/build/all_reduce_perf", "-b", "8192", "-e", "134217728", "-f", "16", "-g", "8", "-n",
                  "50", "-w", "5"}));
  // Zero is a value like any other: "-g 0" and "-w 0" must appear, not be dropped.
  const LauncherConfig small{.begin_bytes = 8, .end_bytes = 1024, .step_factor = 2, .iterations = 3, .warmup_iters = 0};
  EXPECT_EQ(build_binary_command("x", 0, small),
            (Argv{"x", "-b", "8", "-e", "1024", "-f", "2", "-g", "0", "-n", "3", "-w", "0"}));
}

TEST(SelectLauncherMode, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> slurm_job, skypilot_nodes;
    const char* mode;
  };
  // The Slurm job wins over the node count. An empty variable counts as unset, while "0" nodes
  // still counts as set.
  const Case cases[] = {
      {"123", "2", "srun"},          {"123", std::nullopt, "srun"},       {"", "2", "mpirun"},
      {std::nullopt, "0", "mpirun"}, {std::nullopt, std::nullopt, "ssh"}, {"", "", "ssh"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Unsetting matters as much as setting: a value inherited from a real job would change the
    // row's outcome.
    c.slurm_job ? env.set("SLURM_JOB_ID", *c.slurm_job) : env.unset("SLURM_JOB_ID");
    c.skypilot_nodes ? env.set("SKYPILOT_NUM_NODES", *c.skypilot_nodes) : env.unset("SKYPILOT_NUM_NODES");
    EXPECT_EQ(select_launcher_mode(), c.mode) << c.slurm_job.value_or("-") << " " << c.skypilot_nodes.value_or("-");
  }
}

TEST(BuildMultiNodeCommand, LauncherForms) {
  const std::string bin = "/opt/nccl-tests/build/all_reduce_perf";
  const Argv two{"10.0.0.1", "10.0.0.2"};
  // srun gets only the counts, 2 nodes times 8 making 16 tasks; the addresses appear nowhere.
  EXPECT_EQ(
      build_multi_node_command({.mode = "srun", .binary = bin, .node_ips = two, .gpus_per_node = 8, .total_ranks = 16}),
      concat({"srun", "--mpi=pmix", "--ntasks=16", "--ntasks-per-node=8", bin}, kBenchArgsOneGpu));
  const Argv mpirun_tail{"-H", "10.0.0.1:8,10.0.0.2:8", "-np", "16", "--allow-run-as-root", "--bind-to", "none",
                         "-x", "NCCL_DEBUG=WARN",       bin};
  EXPECT_EQ(build_multi_node_command(
                {.mode = "mpirun", .binary = bin, .node_ips = two, .gpus_per_node = 8, .total_ranks = 16}),
            concat(concat({"mpirun"}, mpirun_tail), kBenchArgsOneGpu));
  const Argv ssh_form = concat(concat({"mpirun", "--mca", "plm_rsh_agent", "ssh"}, mpirun_tail), kBenchArgsOneGpu);
  // Mode names are case-sensitive, and whatever is not recognised gets the ssh form.
  for (const char* mode : {"ssh", "SRUN", "pdsh", ""}) {
    EXPECT_EQ(
        build_multi_node_command({.mode = mode, .binary = bin, .node_ips = two, .gpus_per_node = 8, .total_ranks = 16}),
        ssh_form)
        << mode;
  }
  // The rank count is passed on as given; one node gives one host entry.
  const Argv one = build_multi_node_command(
      {.mode = "mpirun", .binary = bin, .node_ips = {"gpu-a7"}, .gpus_per_node = 4, .total_ranks = 5});
  // Skips the program name and compares the next four arguments. Five ranks on 4 slots shows that
  // the count is not derived from the hosts.
  EXPECT_EQ(Argv(one.begin() + 1, one.begin() + 5), (Argv{"-H", "gpu-a7:4", "-np", "5"}));
}

TEST(BuildMultiNodeCommand, RefusesHostEntriesMpirunCannotCarry) {
  // Entries end up in one "host:slots,host:slots" argument, so a comma or colon inside a name, as
  // in an IPv6 address, would change how the list splits.
  for (const char* bad : {"a,b", "a:8", "-oProxyCommand=touch /tmp/x", "", "gpu a7", "gpu\ta7", "fe80::1"}) {
    for (const char* mode : {"mpirun", "ssh"}) {
      EXPECT_THROW(
          build_multi_node_command(
              {.mode = mode, .binary = "b", .node_ips = {"gpu-a1", bad}, .gpus_per_node = 8, .total_ranks = 16}),
          std::invalid_argument)
          << bad;
    }
  }
  // srun does not use the addresses; names, IPv4 addresses and inner dashes are fine.
  EXPECT_NO_THROW(build_multi_node_command(
      {.mode = "srun", .binary = "b", .node_ips = {"a,b", "-x"}, .gpus_per_node = 8, .total_ranks = 16}));
  EXPECT_NO_THROW(validate_host_entries({"gpu-a7", "10.1.2.3", "node-01.cluster.local"}));
  // EXPECT_THROW cannot look at the message, which must quote the offending entry and not the good
  // one before it.
  try {
    validate_host_entries({"ok", "-oProxyCommand=x"});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "host entry -oProxyCommand=x starts with \"-\": give one host name or address per node");
  }
}

}  // namespace
}  // namespace corvane::collectives::launch_commands_test
