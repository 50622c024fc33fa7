// `corvane doctor`: the JSON form is the run's map, the table form shows every finding, and the
// exit status follows the overall status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "doctor/cli/commands.hpp"
#include "doctor/doctor.hpp"
#include "fake_host.hpp"
#include "support/frontend_run.hpp"

namespace corvane::doctor::cli_test {
namespace {

using common::Json;
using testing::HasSubstr;

using Outcome = testing_support::CliOutcome;

// Builds a new front end for each call and adds the doctor commands to it, so one run's parsed
// options cannot reach the next through it. `args` is what follows the program name: global
// options such as --config first, then the command and its own options.
Outcome run_cli(const std::vector<std::string>& args) {
  cli::FrontEnd frontend("corvane");
  add_commands(frontend);
  return testing_support::run_frontend(frontend, args);
}

TEST(DoctorCommand, JsonIsTheRunsMapAndExitFollowsTheStatus) {
  FakeHost host;
  host.python("3.11.7");
  host.nvidia_smi({"NVIDIA H100 80GB HBM3", "NVIDIA H100 80GB HBM3"});
  // There already, so that the command and the direct run find it alike.
  const std::string ckpt = (host.dir.path() / "ckpt").string();
  std::filesystem::create_directories(ckpt);
  // Each pair is the expected GPU count and the exit code. The fake nvidia-smi lists two GPUs, so
  // 2 is met and the run exits 0, while 8 is not met and it exits 1.
  for (const auto& [expected, code] : std::vector<std::pair<int, int>>{{2, 0}, {8, 1}}) {
    SCOPED_TRACE(expected);
    const std::string cfg =
        host.dir
            .write("cluster.yaml",
                   "cluster:\n  provider: quandrel\n  expected_gpu_count: " + std::to_string(expected) + "\n")
            .string();
    const Outcome run = run_cli({"--config", cfg, "doctor", "--json", "--checkpoint-dir", ckpt});
    EXPECT_EQ(run.code, code) << run.err;
    const Json printed = common::parse_json(run.out);
    // This literal has to say the same as cluster.yaml above, and the checkpoint path has to be
    // the same too. A setting added on one side only can make the two maps differ.
    const Json direct =
        run_doctor(Json{{"cluster", {{"provider", "quandrel"}, {"expected_gpu_count", expected}}}}, ckpt).to_json();
    EXPECT_EQ(printed, direct);
    // Pins the order of the keys and not just their values: in a map sorted by key, "checks" would
    // come before "provider".
    EXPECT_EQ(printed.begin().key(), "provider");
    EXPECT_EQ(printed["status"], code == 0 ? "PASS" : "FAIL");
  }
}

TEST(DoctorCommand, TableAndCheckpointDefaults) {
  FakeHost host;
  host.python("3.10.14");
  const std::string from_config = (host.dir.path() / "from-config").string();
  // The cluster key is there though empty, because a configuration without it is refused, as
  // ErrorsExitOne shows. No expected GPU count is set, so finding no GPU does not fail the run.
  const std::string cfg =
      host.dir.write("c.yaml", "cluster: {}\npaths:\n  checkpoint_dir: " + from_config + "\n").string();
  const Outcome run = run_cli({"--config", cfg, "doctor"});
  EXPECT_EQ(run.code, 0) << run.err;
  // "dcgmi missing" holds on any machine, since the fake host's PATH has no dcgmi. It is shown as
  // a row and the overall status is still PASS.
  for (const char* text : {"python", "3.10.14", "dcgmi missing", "Checkpoint path", "Overall status: PASS"}) {
    EXPECT_THAT(run.out, HasSubstr(text));
  }
  EXPECT_THAT(run.out, HasSubstr(from_config));
  // The test only names this directory and never creates it, so its presence shows that the run
  // made it.
  EXPECT_TRUE(std::filesystem::is_directory(from_config));

  // Without a configuration file the host checks still run, against /tmp by default.
  const Outcome bare = run_cli({"doctor", "--json"});
  EXPECT_EQ(bare.code, 0) << bare.err;
  // The checkpoint finding is looked up by position, the eighth in the list. A check added or
  // moved ahead of it changes this index.
  EXPECT_EQ(common::parse_json(bare.out)["checks"][7]["value"], "/tmp");
}

TEST(DoctorCommand, ErrorsExitOne) {
  FakeHost host;
  host.python("3.11.7");
  const std::string file = host.dir.write("in-the-way", "x").string();
  // A checkpoint path that is a file: the report is shown with its FAIL row, exit 1.
  const Outcome blocked = run_cli({"doctor", "--checkpoint-dir", file});
  EXPECT_EQ(blocked.code, 1);
  // An unusable checkpoint path is a finding, so it is told in the table on standard output and
  // standard error stays empty. The missing key below is an error and goes to standard error
  // instead.
  EXPECT_EQ(blocked.err, "");
  EXPECT_THAT(blocked.out, HasSubstr("Checkpoint path is not writable"));
  EXPECT_THAT(blocked.out, HasSubstr("is a regular file, not a directory"));
  EXPECT_THAT(blocked.out, HasSubstr("Overall status: FAIL"));

  const std::string cfg = host.dir.write("bad.yaml", "remote:\n  mode: ssh\n").string();
  const Outcome no_cluster = run_cli({"--config", cfg, "doctor", "--json"});
  EXPECT_EQ(no_cluster.code, 1);
  EXPECT_THAT(no_cluster.err, HasSubstr("Error: missing required configuration key: cluster\n"
                                        "Write it in the configuration file (--config), e.g.:\n  cluster:\n"));
}

// The cases hand made-up findings straight to doctor_advice, so they do not depend on any host.
// Only the run at the end goes through the command.
TEST(DoctorCommand, AdviceForWhatNeedsTheOperator) {
  struct Case {
    const char* what;
    std::vector<DoctorCheck> checks;
    std::vector<std::string> starts;  // each advice line's beginning, in order
  };
  const DoctorCheck python_ok{"python", "PASS", "Python runtime", "3.11.7"};
  const DoctorCheck smi_missing{"nvidia_smi", "WARN", "nvidia-smi visibility", "missing"};
  const DoctorCheck smi_ok{"nvidia_smi", "PASS", "nvidia-smi visibility", "available"};
  // The value reads found/expected. With no count configured it is 0/0 and a WARN; with 8
  // configured it is 0/8 and a FAIL.
  const DoctorCheck no_gpus_unset{"gpu_inventory", "WARN", "No GPUs detected locally", "0/0"};
  const DoctorCheck no_gpus_set{"gpu_inventory", "FAIL", "Fewer GPUs detected than expected", "0/8"};
  const DoctorCheck gpus{"gpu_inventory", "PASS", "Detected local GPUs", "8 x NVIDIA H100 80GB HBM3"};
  const DoctorCheck no_dcgm{"dcgm", "SKIP", "DCGM CLI access", "dcgmi missing"};
  const DoctorCheck no_topo{"topology", "WARN", "Topology matrix", "unavailable"};
  // The CPU host has four findings that are not PASS but five advice lines: no_gpus_unset gives
  // two, one on the absent GPU and one on the unset count. With the count set, only the first of
  // these remains.
  const Case cases[] = {
      {"a CPU host",
       {python_ok, smi_missing, no_gpus_unset, no_dcgm, no_topo},
       {"nvidia-smi is not on PATH", "No GPU was found on this host", "cluster.expected_gpu_count is not set",
        "dcgmi is not installed", "nvidia-smi topo -m gave no matrix"}},
      {"a GPU node that lost its GPUs", {python_ok, smi_ok, no_gpus_set}, {"No GPU was found on this host"}},
      {"a healthy GPU node", {python_ok, smi_ok, gpus}, {}},
      {"an old Python", {{"python", "WARN", "Python runtime", "3.6.9"}}, {"Python 3 is missing or too old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> advice = doctor_advice(DoctorReport{"generic", c.checks, "PASS"});
    // Stops the test on a different size, because the loop below runs over `advice` and would read
    // past the end of `starts` if there were more lines than expected.
    ASSERT_EQ(advice.size(), c.starts.size());
    for (std::size_t i = 0; i < advice.size(); ++i) EXPECT_THAT(advice[i], testing::StartsWith(c.starts[i]));
  }

  // This host as the fake shows it: no nvidia-smi, no GPU. The table ends with the advice.
  FakeHost host;
  host.python("3.11.7", "2.3.1");
  const Outcome run = run_cli({"doctor", "--checkpoint-dir", (host.dir.path() / "ckpt").string()});
  EXPECT_EQ(run.code, 0) << run.err;
  // The match runs across the line breaks, so the advice must follow the status line directly,
  // with the nvidia-smi line first. WARN and SKIP findings bring advice while the status stays
  // PASS.
  EXPECT_THAT(run.out, HasSubstr("Overall status: PASS (provider generic)\nAdvice:\n  - nvidia-smi is not on PATH"));
  EXPECT_THAT(run.out, HasSubstr("  - No GPU was found on this host"));
  // The JSON form stays the run's map.
  EXPECT_FALSE(common::parse_json(run_cli({"doctor", "--json"}).out).contains("advice"));
}

}  // namespace
}  // namespace corvane::doctor::cli_test
