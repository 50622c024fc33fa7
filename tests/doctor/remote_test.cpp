// The remote-access phase with fake ssh and Slurm tools: which findings each mode appends, in
// which order, what the Slurm commands are asked, and the node sweep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "doctor/doctor.hpp"
#include "environment/config.hpp"
#include "environment/node.hpp"
#include "fake_host.hpp"

namespace corvane::doctor::remote_test {
namespace {

using common::Json;
using Args = std::vector<std::string>;

// Runs the remote-access phase against scripted command-line tools and compares the findings it
// appends, their order included. A test sets up the tools on a FakeHost, calls the phase through a
// small wrapper that returns the findings, and then reads the recorded calls to see which commands
// ran and with which arguments. Slurm tests start from a full set of working tools and afterwards
// remove or replace single ones. Findings about client tools and the partition come before those
// of the nodes, so several checks rely on fixed positions.
std::vector<std::string> names_of(const std::vector<DoctorCheck>& findings) {
  std::vector<std::string> names;
  for (const auto& check : findings) names.push_back(check.name);
  return names;
}

// Every call starts with an empty list, so positions count from 0 even when a test runs the phase
// several times. Without a callback the sweep reports no progress.
std::vector<DoctorCheck> remote_phase(const std::string& mode, const Json& config, bool all_nodes,
                                      const NodeProgress& progress = {}) {
  std::vector<DoctorCheck> findings;
  check_remote_access(mode, config, all_nodes, findings, progress);
  return findings;
}

// Every Slurm client tool present; sinfo answers the partition line, or the time limit for "%l".
void fake_slurm(FakeHost& host, const std::string& limit = "1:00:00") {
  // These are not recorded. A test that counts srun calls has to install a recorder over this one.
  for (const char* tool : {"srun", "sbatch", "sacct"}) host.tools.add(tool, "exit 0");
  // The script searches all its arguments for %l, so one fake answers both the partition and the
  // time query. The limit is placed inside single quotes and must not contain one itself.
  host.tools.add_recorder("sinfo", {},
                          "case \"$*\" in *%l*) echo '" + limit + "' ;; *) echo 'gpu* up 4' ;; esac; exit 0", false);
  // Recorded so that tests can tell a tool that was merely found from one that was run.
  host.tools.add_recorder("scontrol", {.out = "Configuration data as of 2026-12-17T10:00:00\nClusterName = test\n"}, "",
                          false);
}

TEST(RemoteAccess, SshMode) {
  FakeHost host;
  // Both names mean this machine, so the sweep has no remote node left to ask.
  const Json nodes_here{{"cluster", {{"nodes", {environment::local_hostname(), "localhost"}}}}};
  // No ssh client: only the failure, even when every node was asked for.
  EXPECT_EQ(remote_phase("ssh", nodes_here, true), (std::vector<DoctorCheck>{canned::kSshMissing.with_value("ssh")}));
  // Any use of this client would fail with 255 and be recorded.
  host.tools.add_recorder("ssh", {.exit_code = 255});
  EXPECT_EQ(remote_phase("ssh", nodes_here, false), (std::vector<DoctorCheck>{canned::kSshFound.with_value("ssh")}));
  EXPECT_EQ(
      remote_phase("ssh", nodes_here, true),
      (std::vector<DoctorCheck>{canned::kSshFound.with_value("ssh"), canned::kLocalOnly.with_value("local only")}));
  // A missing node list gives the same finding as a list of local names.
  EXPECT_EQ(remote_phase("ssh", Json{{"cluster", Json::object()}}, true).back(),
            canned::kLocalOnly.with_value("local only"));
  // The client was reported as found in three runs without being started once.
  EXPECT_TRUE(host.tools.calls("ssh").empty());
  // Modes other than ssh and slurm check nothing remote; asked for every node, they say so.
  for (const std::string mode : {"local", "", "kubernetes", " ssh", "SSH"}) {
    EXPECT_TRUE(remote_phase(mode, nodes_here, false).empty()) << mode;
    EXPECT_EQ(
        remote_phase(mode, nodes_here, true),
        (std::vector<DoctorCheck>{canned::kNoRemoteMode.with_value("remote.mode: " + (mode.empty() ? "\"\"" : mode))}))
        << mode;
  }
}

TEST(RemoteAccess, SshSweepReportsEachNodeAndRefusesOptionLikeIds) {
  FakeHost host;
  host.tools.add_recorder("ssh", {.err = "ssh: connect to host gpu-b port 22: Connection refused\n", .exit_code = 255},
                          "", false);
  // The second id begins with a dash, which ssh would read as an option rather than a host. The
  // local name drops out of the sweep, leaving two nodes.
  const Json config{{"cluster", {{"nodes", {"gpu-b", "-oProxyCommand=touch /tmp/owned", "localhost"}}}},
                    {"remote", {{"mode", "ssh"}}}};
  std::vector<std::string> progress;
  // The index starts at 1, and the total counts only the swept nodes, hence "1/2" and not "1/3".
  const auto findings = remote_phase("ssh", config, true, [&](const std::string& node, std::size_t i, std::size_t n) {
    progress.push_back(node + " " + std::to_string(i) + "/" + std::to_string(n));
  });
  ASSERT_EQ(names_of(findings), (Args{"ssh_client", "gpus:gpu-b", "gpus:-oProxyCommand=touch /tmp/owned"}));
  EXPECT_EQ(findings[1], (DoctorCheck{.name = "gpus:gpu-b",
                                      .status = "WARN",
                                      .summary = "Node not reachable via ssh",
                                      .value = "ssh: connect to host gpu-b port 22: Connection refused"}));
  // A refused id becomes an ordinary warning with its own finding, not an exception that ends the
  // sweep.
  EXPECT_EQ(findings[2].status, "WARN");
  EXPECT_EQ(findings[2].summary, "Node not reachable via ssh");
  EXPECT_THAT(findings[2].value, testing::HasSubstr("node id"));
  // Only gpu-b reached the ssh client.
  const auto calls = host.tools.calls("ssh");
  // Stops the test before calls[0] is read from a list that may be empty.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].args, testing::Contains("gpu-b"));
  // The refused id takes its turn in the progress as well.
  EXPECT_EQ(progress, (Args{"gpu-b 1/2", "-oProxyCommand=touch /tmp/owned 2/2"}));
}

TEST(RemoteAccess, SlurmWithoutSrunStopsAtOnce) {
  FakeHost host;
  fake_slurm(host);
  // Removed after the full set was installed, so the other tools are still present and only srun
  // can be the reason for stopping.
  std::filesystem::remove(host.tools.bin() / "srun");
  // Asks for a node and a time limit, to show that both steps are dropped along with the rest.
  const Json config{{"cluster", {{"nodes", {"gpu-a"}}, {"slurm", {{"time_limit", "1:00:00"}}}}}};
  EXPECT_EQ(remote_phase("slurm", config, true), (std::vector<DoctorCheck>{canned::kSrunMissing.with_value("srun")}));
  EXPECT_TRUE(host.tools.calls("sinfo").empty());
}

TEST(RemoteAccess, SlurmFiveFindingsInOrderWithDefaultPartition) {
  FakeHost host;
  fake_slurm(host);
  // No slurm section at all: the partition falls back to "gpu", and neither the time nor the drain
  // step is run.
  const auto findings = remote_phase("slurm", Json{{"cluster", Json::object()}}, false);
  EXPECT_EQ(
      findings,
      (std::vector<DoctorCheck>{
          canned::kSrunFound.with_value("srun"),
          {.name = "slurm_partition", .status = "PASS", .summary = "Partition 'gpu' is visible", .value = "gpu* up 4"},
          canned::kSbatchFound.with_value("sbatch"),
          canned::kScontrolFound.with_value("scontrol"),
          canned::kSacctFound.with_value("sacct")}));
  const auto calls = host.tools.calls("sinfo");
  ASSERT_EQ(calls.size(), 1u);
  // The format string with its spaces has to arrive as a single argument.
  EXPECT_EQ(calls[0].args, (Args{"-p", "gpu", "--noheader", "-o", "%P %a %D"}));
  // Being present on the PATH is enough for the scontrol finding; it is run only for the drain
  // check.
  EXPECT_TRUE(host.tools.calls("scontrol").empty());
}

TEST(RemoteAccess, SlurmTimeLimitAndDrainPermission) {
  FakeHost host;
  fake_slurm(host);
  // Requested and partition limits are only shown side by side, never compared.
  const Json timed{{"cluster", {{"slurm", {{"time_limit", " 04:00:00 "}}}}}};
  const auto findings = remote_phase("slurm", timed, false);
  ASSERT_EQ(findings.size(), 6u);
  EXPECT_EQ(findings[5], (DoctorCheck{.name = "slurm_partition_time",
                                      .status = "PASS",
                                      .summary = "Partition 'gpu' max time visible",
                                      .value = "requested=04:00:00 partition_max=1:00:00"}));
  const auto calls = host.tools.calls("sinfo");
  // The partition query comes first, the time query second.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, (Args{"-p", "gpu", "-h", "-o", "%l"}));

  // Blank, false and null time limits skip the step.
  for (const char* limit : {R"("   ")", "false", "null", R"("")"}) {
    // Parsing the text gives real JSON types, so false and null are tested as such and not as
    // strings. Five findings instead of six mean the time step was left out.
    const Json config{{"cluster", {{"slurm", {{"time_limit", Json::parse(limit)}}}}}};
    EXPECT_EQ(remote_phase("slurm", config, false).size(), 5u) << limit;
  }

  // The drain check reads the scheduler's configuration; its failure only warns.
  const Json draining{{"cluster", {{"slurm", {{"partition", "h100"}, {"auto_drain_on_quarantine", true}}}}}};
  // The drain finding is appended last, after the five basic ones; with no time limit set, nothing
  // stands between them.
  auto with_drain = remote_phase("slurm", draining, false);
  EXPECT_EQ(with_drain.back(), canned::kDrainPermitted.with_value("scontrol show config"));
  EXPECT_EQ(host.tools.calls("scontrol").back().args, (Args{"show", "config"}));
  EXPECT_EQ(with_drain[1].summary, "Partition 'h100' is visible");
  // Replaces the recorder with a silent failure. With no output to quote, the value becomes
  // "unavailable"; the error text printed by the next script is quoted instead.
  host.tools.add("scontrol", "exit 1");
  with_drain = remote_phase("slurm", draining, false);
  EXPECT_EQ(with_drain.back(), canned::kDrainUnconfirmed.with_value("unavailable"));
  host.tools.add("scontrol", "echo 'scontrol: error: Access/permission denied' >&2; exit 1");
  EXPECT_EQ(remote_phase("slurm", draining, false).back().value, "scontrol: error: Access/permission denied");
}

TEST(RemoteAccess, SlurmFailuresAreFindingsAndDoNotEndThePhase) {
  FakeHost host;
  // Only srun and sinfo are installed, so the other three tools are reported missing while the
  // phase carries on to the time limit.
  host.tools.add("srun", "exit 0");
  host.tools.add("sinfo", "echo 'sinfo: error: Unable to contact slurm controller (connect failure)' >&2; exit 1");
  const Json config{{"cluster", {{"slurm", {{"partition", "a100"}, {"time_limit", "2:00:00"}}}}}};
  const auto findings = remote_phase("slurm", config, false);
  const std::string sinfo_error = "sinfo: error: Unable to contact slurm controller (connect failure)";
  // The same sinfo error appears twice because the partition and time steps each run the command
  // and report on their own.
  EXPECT_EQ(findings, (std::vector<DoctorCheck>{canned::kSrunFound.with_value("srun"),
                                                {.name = "slurm_partition",
                                                 .status = "WARN",
                                                 .summary = "Partition 'a100' not found or sinfo failed",
                                                 .value = sinfo_error},
                                                canned::kSbatchMissing.with_value("sbatch"),
                                                canned::kScontrolMissing.with_value("scontrol"),
                                                canned::kSacctMissing.with_value("sacct"),
                                                {.name = "slurm_partition_time",
                                                 .status = "WARN",
                                                 .summary = "Could not read partition 'a100' max time",
                                                 .value = sinfo_error}}));
  // Exit 0 without output is not a visible partition either.
  host.tools.add("sinfo", "exit 0");
  // With neither output nor error text there is nothing to quote.
  EXPECT_EQ(remote_phase("slurm", config, false)[1].value, "unavailable");
}

TEST(RemoteAccess, SlurmSweepPassesTheGpusPerNodeToEveryNode) {
  const std::string a100 = "NVIDIA A100-SXM4-80GB";
  struct Case {
    Json gpus_per_node;  // null: absent
    std::string status;
    std::string summary;
    std::string value;
  };
  // Each node reports four GPUs. Only the figure 8 is a shortfall; an absent figure and 0 both
  // turn the comparison off. The text "4" is accepted here, unlike a word such as "eight", which
  // ends the run.
  for (const Case& c : std::vector<Case>{{8, "WARN", "Fewer GPUs than expected via srun", "4/8 x " + a100},
                                         {nullptr, "PASS", "GPUs visible via srun", "4 x " + a100},
                                         {0, "PASS", "GPUs visible via srun", "4 x " + a100},
                                         {"4", "PASS", "GPUs visible via srun", "4 x " + a100}}) {
    SCOPED_TRACE(common::dumps(c.gpus_per_node));
    FakeHost host;
    fake_slurm(host);
    // Takes the place of the plain srun, so the calls can be counted and each one prints four
    // names.
    host.tools.add_recorder("srun", {.out = a100 + "\n" + a100 + "\n" + a100 + "\n" + a100 + "\n"}, "", false);
    Json slurm = Json::object();
    // A null in the table stands for a key that is left out, not for one written as null.
    if (!c.gpus_per_node.is_null()) slurm["gpus_per_node"] = c.gpus_per_node;
    // The local name is skipped but the repeated n1 is not merged: it is asked twice, giving three
    // findings and three srun calls in the order of the list.
    const Json config{{"cluster", {{"nodes", {"n1", "localhost", "n2", "n1"}}, {"slurm", slurm}}},
                      {"remote", {{"mode", "slurm"}}}};
    const auto findings = remote_phase("slurm", config, true);
    ASSERT_EQ(names_of(findings), (Args{"slurm_client", "slurm_partition", "slurm_sbatch", "slurm_scontrol",
                                        "slurm_sacct", "gpus:n1", "gpus:n2", "gpus:n1"}));
    // The first five findings concern Slurm itself, so those of the nodes begin at index 5.
    for (std::size_t i = 5; i < findings.size(); ++i) {
      EXPECT_EQ(findings[i].status, c.status);
      EXPECT_EQ(findings[i].summary, c.summary);
      EXPECT_EQ(findings[i].value, c.value);
    }
    const auto calls = host.tools.calls("srun");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_THAT(calls[0].args, testing::Contains("n1"));
    EXPECT_THAT(calls[1].args, testing::Contains("n2"));
    EXPECT_THAT(calls[2].args, testing::Contains("n1"));
  }
}

TEST(RemoteAccess, UnusableGpusPerNodeEndsTheRun) {
  FakeHost host;
  fake_slurm(host);
  // Sets no remote.mode: the phase goes by the mode passed to it.
  const Json config{{"cluster", {{"nodes", {"n1"}}, {"slurm", {{"gpus_per_node", "eight"}}}}}};
  // The error leaves the phase as an exception, so the findings gathered up to then do not reach
  // the caller of the wrapper.
  EXPECT_THROW(remote_phase("slurm", config, true), environment::ConfigError);
  // Without the sweep the figure is not read.
  EXPECT_EQ(remote_phase("slurm", config, false).size(), 5u);
}

}  // namespace
}  // namespace corvane::doctor::remote_test
