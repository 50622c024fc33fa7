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

Outcome run_cli(const std::vector<std::string>& args) {
  cli::FrontEnd frontend("corvane");
  add_commands(frontend);
  return testing_support::run_frontend(frontend, args);
}

TEST(DoctorCommand, JsonIsTheRunsMapAndExitFollowsTheStatus) {
  FakeHost host;
  host.python("3.11.7");
  host.nvidia_smi({"NVIDIA H100 80GB HBM3", "NVIDIA H100 80GB HBM3"});
  const std::string ckpt = (host.dir.path() / "ckpt").string();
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
    const Json direct =
        run_doctor(Json{{"cluster", {{"provider", "quandrel"}, {"expected_gpu_count", expected}}}}, ckpt).to_json();
    EXPECT_EQ(printed, direct);
    EXPECT_EQ(printed.begin().key(), "provider");
    EXPECT_EQ(printed["status"], code == 0 ? "PASS" : "FAIL");
  }
}

TEST(DoctorCommand, TableAndCheckpointDefaults) {
  FakeHost host;
  host.python("3.10.14");
  const std::string from_config = (host.dir.path() / "from-config").string();
  const std::string cfg =
      host.dir.write("c.yaml", "cluster: {}\npaths:\n  checkpoint_dir: " + from_config + "\n").string();
  const Outcome run = run_cli({"--config", cfg, "doctor"});
  EXPECT_EQ(run.code, 0) << run.err;
  for (const char* text :
       {"python", "3.10.14", "dcgmi missing", "Checkpoint path is writable", "Overall status: PASS"}) {
    EXPECT_THAT(run.out, HasSubstr(text));
  }
  EXPECT_THAT(run.out, HasSubstr(from_config));
  EXPECT_TRUE(std::filesystem::is_directory(from_config));

  // Without a configuration file the host checks still run, against /tmp by default.
  const Outcome bare = run_cli({"doctor", "--json"});
  EXPECT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(common::parse_json(bare.out)["checks"][6]["value"], "/tmp");
}

TEST(DoctorCommand, ErrorsExitOne) {
  FakeHost host;
  host.python("3.11.7");
  const std::string file = host.dir.write("in-the-way", "x").string();
  // A checkpoint path that is a file: the report is shown with its FAIL row, exit 1.
  const Outcome blocked = run_cli({"doctor", "--checkpoint-dir", file});
  EXPECT_EQ(blocked.code, 1);
  EXPECT_EQ(blocked.err, "");
  EXPECT_THAT(blocked.out, HasSubstr("Checkpoint path is not writable"));
  EXPECT_THAT(blocked.out, HasSubstr("is a regular file, not a directory"));
  EXPECT_THAT(blocked.out, HasSubstr("Overall status: FAIL"));

  const std::string cfg = host.dir.write("bad.yaml", "remote:\n  mode: ssh\n").string();
  const Outcome no_cluster = run_cli({"--config", cfg, "doctor", "--json"});
  EXPECT_EQ(no_cluster.code, 1);
  EXPECT_THAT(no_cluster.err, HasSubstr("cluster"));
}

}  // namespace
}  // namespace corvane::doctor::cli_test
