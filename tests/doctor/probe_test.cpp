// The per-node GPU query: over a loopback sshd with a fake nvidia-smi on the remote PATH, and
// the failures an execution path reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "doctor/doctor.hpp"
#include "fake_host.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace corvane::doctor::probe_test {
namespace {

using common::Json;
using testing_support::SshServer;
using testing_support::SshServerOptions;

// Checks the GPU query of a node along two routes: a real loopback sshd whose PATH holds a
// scripted nvidia-smi, and fake ssh or srun clients with fixed answers. For the first route the
// fixture starts one server per test and builds a configuration pointing at it; a test then swaps
// the script between queries while the server keeps running. Tests of the second route need no
// server and make their own host. Results are mostly compared as whole values, so a change in any
// field of a check or summary shows up.
class OverSshd : public testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the server is created, since nothing below can work on a machine without
    // sshd.
    CORVANE_SKIP_WITHOUT_SSHD();
    // Not read again, but held until SetUp returns, so its lifetime covers both the server's start
    // and the routing.
    const auto path = host_.system_path();
    server_.emplace(SshServerOptions{.remote_home = host_.tools.home()});
    server_->route(host_.tools, server_->host());
    // Built last because the port is known only once the server exists.
    config_ = {{"cluster", {{"nodes", {server_->host()}}}},
               {"remote", {{"mode", "ssh"}, {"ssh_port", server_->port()}, {"ssh_multiplex", false}}}};
  }
  // Resetting an empty optional does nothing, so this also works when no server was started or a
  // test has already stopped it.
  void TearDown() override { server_.reset(); }

  // Declared before the server, which uses its home directory, so it is destroyed after it.
  FakeHost host_;
  // Optional so that SetUp can create it late and a test can stop sshd halfway.
  std::optional<SshServer> server_;
  Json config_;
};

TEST_F(OverSshd, TwoGpusOfOneModelPass) {
  const std::string h100 = "NVIDIA H100 80GB HBM3";
  // The fake exits 7 unless its arguments, joined by spaces, are exactly this query, so a PASS
  // also proves the command line sent to the node.
  host_.tools.add("nvidia-smi",
                  "[ \"$*\" = '--query-gpu=name --format=csv,noheader' ] || exit 7\n"
                  "echo 'NVIDIA H100 80GB HBM3'; echo 'NVIDIA H100 80GB HBM3'");
  EXPECT_EQ(remote_gpu_summary(server_->host(), config_, 20),
            (GpuSummary{.count = 2, .first_name = h100, .detail = ""}));
  EXPECT_EQ(node_gpu_check(server_->host(), config_, {.via = "ssh", .timeout = 15}),
            (DoctorCheck{.name = "gpus:" + server_->host(),
                         .status = "PASS",
                         .summary = "GPUs visible via ssh",
                         .value = "2 x " + h100}));
  // The same through the doctor's sweep.
  std::vector<DoctorCheck> findings;
  // The sweep puts the ssh client's finding first, which makes two findings for one node and
  // places the node at index 1.
  check_remote_access("ssh", config_, true, findings);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[1].value, "2 x " + h100);
}

TEST_F(OverSshd, AnswersOfTheNode) {
  struct Case {
    std::string script;  // body of the remote fake nvidia-smi
    std::string status;
    std::string check_summary;
    std::string value;
  };
  const std::string a100 = "NVIDIA A100-SXM4-80GB";
  // Blank lines are not counted and names are trimmed, so the first script gives 2. Mixed models
  // are counted together under the first name: one A100 and two H100 give "3 x" the A100. Exit 0
  // with no names still means a reachable node; a nonzero exit does not, and its trimmed standard
  // output becomes the value, or "unreachable" when there is none.
  const std::vector<Case> cases = {
      {"printf '\\n   NVIDIA A100-SXM4-80GB  \\n\\n\\t\\nNVIDIA A100-SXM4-80GB\\n\\n'", "PASS", "GPUs visible via ssh",
       "2 x " + a100},
      {"echo 'NVIDIA A100-SXM4-80GB'; echo 'NVIDIA H100 80GB HBM3'; echo 'NVIDIA H100 80GB HBM3'", "PASS",
       "GPUs visible via ssh", "3 x " + a100},
      {"exit 0", "WARN", "Reachable via ssh but reported no GPUs", "0 GPUs"},
      // The tool's own error output is discarded on the node.
      {"echo 'NVIDIA-SMI has failed because it could not communicate with the NVIDIA driver' >&2; exit 9", "WARN",
       "Node not reachable via ssh", "unreachable"},
      {"echo '  No devices were found  '; exit 6", "WARN", "Node not reachable via ssh", "No devices were found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Adding the tool again replaces its body, so the next query over the same server gets the new
    // answer.
    host_.tools.add("nvidia-smi", c.script);
    EXPECT_EQ(
        node_gpu_check(server_->host(), config_, {.via = "ssh", .timeout = 20}),
        (DoctorCheck{
            .name = "gpus:" + server_->host(), .status = c.status, .summary = c.check_summary, .value = c.value}));
  }
}

// A node that answers ssh but whose login shell finds no nvidia-smi (the remote command's exit
// status 127) is reachable and cannot have its GPUs checked: the doctor does not pass it. Once
// its sshd is gone (ssh's own 255) it is unreachable, a warning as before.
TEST_F(OverSshd, ReachableNodeWithoutNvidiaSmiFailsAndAnUnreachableOneWarns) {
  testing_support::TempDir dir{"corvane-doctor-probe"};
  // This test adds no nvidia-smi, which is what makes the remote command end with 127.
  const DoctorReport report = run_doctor(config_, dir.path() / "ckpt", {.all_nodes = true});
  const std::string node = "gpus:" + server_->host();
  // The report holds the doctor's other checks too, so the node's entry is found by name, not by
  // position.
  const auto found = std::find_if(report.checks.begin(), report.checks.end(),
                                  [&node](const DoctorCheck& check) { return check.name == node; });
  // Must stop the test here, because the next line dereferences the iterator.
  ASSERT_NE(found, report.checks.end());
  EXPECT_EQ(*found, (DoctorCheck{.name = node,
                                 .status = "FAIL",
                                 .summary = "Reachable via ssh but nvidia-smi is missing",
                                 .value = "nvidia-smi not found on the node's login PATH (exit status 127)"}));
  EXPECT_EQ(report.status, "FAIL");
  // Only the start of the advice is compared, which leaves the rest of its wording free to change.
  EXPECT_THAT(doctor_advice(report),
              testing::Contains(
                  testing::StartsWith("Node " + server_->host() + " answers but has no nvidia-smi on its login PATH")));

  server_.reset();
  // The node's name comes from the configuration because the server object is already gone and may
  // not be dereferenced.
  const DoctorCheck gone = node_gpu_check(config_["cluster"]["nodes"][0], config_, {.via = "ssh", .timeout = 15});
  EXPECT_EQ(gone.status, "WARN");
  EXPECT_EQ(gone.summary, "Node not reachable via ssh");
  // Leaving out the first letter accepts both "connect" and "Connection" in ssh's message.
  EXPECT_THAT(gone.value, testing::HasSubstr("onnect")) << gone.value;
}

TEST(NodeGpuCheck, ErrorsOfTheExecutionPath) {
  FakeHost host;
  const Json config{{"remote", {{"mode", "ssh"}, {"ssh_multiplex", false}}}};
  // 5 + 295 = 300 characters. The value keeps the first 120: the prefix and 115 of the x's.
  const std::string long_error = "ssh: " + std::string(295, 'x');
  struct Case {
    std::string ssh;  // body of the fake ssh
    std::string value;
  };
  // The value is taken from standard error first, then from trimmed standard output, and is
  // "unreachable" when both are empty.
  for (const Case& c : std::vector<Case>{{"echo 'ssh: connect to host gpu-9 port 22: Connection refused' >&2; exit 255",
                                          "ssh: connect to host gpu-9 port 22: Connection refused"},
                                         {"echo '" + long_error + "' >&2; exit 255", long_error.substr(0, 120)},
                                         {"echo '   stdout only   '; exit 255", "stdout only"},
                                         {"exit 255", "unreachable"}}) {
    SCOPED_TRACE(c.ssh);
    host.tools.add("ssh", c.ssh);
    const DoctorCheck check = node_gpu_check("gpu-9", config, {.via = "ssh", .timeout = 15});
    EXPECT_EQ(check,
              (DoctorCheck{
                  .name = "gpus:gpu-9", .status = "WARN", .summary = "Node not reachable via ssh", .value = c.value}));
  }
  // A mode that reaches no node explains itself in the value.
  const Json no_mode = Json::object();
  // With no remote section the mode counts as local, although the options say ssh: the
  // configuration picks the execution path, not the via text.
  const DoctorCheck local = node_gpu_check("gpu-9", no_mode, {.via = "ssh", .timeout = 15});
  EXPECT_EQ(local.value, "Node gpu-9 is not local and remote.mode=local");
}

TEST(NodeGpuCheck, ExpectedCountThroughSrun) {
  const std::string name = "NVIDIA A100-SXM4-80GB";
  struct Case {
    int reported;
    std::int64_t expected;
    std::string status;
    std::string summary;
    std::string value;
  };
  // Only a shortfall is shown as a fraction: 4 of 8 warns, while 10 of 8 passes as a plain "10 x".
  // An expected count of 0 turns the comparison off, and a node with no GPUs gets its own summary
  // instead of "0/8".
  for (const Case& c : std::vector<Case>{{4, 8, "WARN", "Fewer GPUs than expected via srun", "4/8 x " + name},
                                         {8, 8, "PASS", "GPUs visible via srun", "8 x " + name},
                                         {10, 8, "PASS", "GPUs visible via srun", "10 x " + name},
                                         {1, 0, "PASS", "GPUs visible via srun", "1 x " + name},
                                         {0, 8, "WARN", "Reachable via srun but reported no GPUs", "0 GPUs"}}) {
    SCOPED_TRACE(c.reported);
    FakeHost host;
    std::string out;
    for (int i = 0; i < c.reported; ++i) out += name + "\n";
    host.tools.add_canned("srun", {.out = out});
    const Json config{{"remote", {{"mode", "slurm"}}}};
    EXPECT_EQ(node_gpu_check("gpu-3", config, {.via = "srun", .timeout = 45, .expected_per_node = c.expected}),
              (DoctorCheck{.name = "gpus:gpu-3", .status = c.status, .summary = c.summary, .value = c.value}));
  }
  FakeHost host;
  const Json config{{"remote", {{"mode", "slurm"}}}};
  host.tools.add_canned("srun", {.out = "\n  \n\t\n"});
  EXPECT_EQ(remote_gpu_summary("gpu-3", config, 45),
            (GpuSummary{.count = 0, .first_name = "", .detail = "no GPUs reported"}));
  // A failed command gives -1, which keeps it apart from the 0 of a node that answered without
  // GPUs. Output of blanks alone counts as none on both streams.
  host.tools.add_canned("srun", {.out = "  \n", .err = " \n", .exit_code = 1});
  EXPECT_EQ(remote_gpu_summary("gpu-3", config, 45),
            (GpuSummary{.count = -1, .first_name = "", .detail = "unreachable"}));
}

}  // namespace
}  // namespace corvane::doctor::probe_test
