#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "isolated_path.hpp"
#include "slurm/control.hpp"
#include "support/fake_tools.hpp"

namespace corvane::slurm::control_test {
namespace {

using testing_support::FakeTools;
using Args = std::vector<std::string>;

struct Control : testing::Test {
  FakeTools tools;
  testing_support::ScopedEnv env = tools.activate();
  testing_support::ScopedEnv path = isolated_path(tools);
};

TEST_F(Control, CancelAlwaysCancelsAndTerminatesFirstWhenGivenAReason) {
  tools.add_recorder("scancel", {.out = "", .err = ""});
  const CancelResult plain = cancel_job("4711");
  EXPECT_TRUE(plain.succeeded());
  EXPECT_FALSE(plain.terminate.has_value());
  EXPECT_EQ(plain.cancel.command, (Args{"scancel", "4711"}));

  const CancelResult reasoned = cancel_job("4711_3", "node gpu-07 \"hot\"; rm -rf /");
  ASSERT_TRUE(reasoned.terminate.has_value());
  EXPECT_EQ(reasoned.terminate->command, (Args{"scancel", "--signal", "TERM", "--full", "4711_3"}));
  EXPECT_EQ(reasoned.cancel.command, (Args{"scancel", "4711_3"}));
  EXPECT_TRUE(reasoned.succeeded());

  const auto calls = tools.calls("scancel");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (Args{"4711"}));
  EXPECT_EQ(calls[1].args, (Args{"--signal", "TERM", "--full", "4711_3"}));
  EXPECT_EQ(calls[2].args, (Args{"4711_3"}));  // the reason itself reached nobody
}

TEST_F(Control, CancelFailuresComeBackAndOptionLikeIdsNeverRun) {
  // The TERM failing (a pending job, say) does not stop the cancellation.
  tools.add("scancel",
            "if [ \"$1\" = --signal ]; then echo 'scancel: error: Job is pending execution' >&2; exit 1; fi; exit 0");
  const CancelResult pending = cancel_job("12", "why");
  EXPECT_EQ(pending.terminate->returncode, 1);
  EXPECT_EQ(pending.terminate->stderr_text, "scancel: error: Job is pending execution");
  EXPECT_TRUE(pending.succeeded());

  tools.add_canned("scancel", {.err = "scancel: error: Invalid job id\n", .exit_code = 1});
  const CancelResult refused = cancel_job("12");
  EXPECT_FALSE(refused.succeeded());
  EXPECT_EQ(refused.cancel.returncode, 1);
  EXPECT_EQ(refused.cancel.stderr_text, "scancel: error: Invalid job id");

  std::filesystem::remove(tools.bin() / "scancel");
  const CancelResult missing = cancel_job("12");
  EXPECT_EQ(missing.cancel.returncode, 1);
  EXPECT_NE(missing.cancel.stderr_text.find("scancel"), std::string::npos) << missing.cancel.stderr_text;

  tools.add_recorder("scancel");
  for (const char* bad : {"--user=root", "-1", "", "12 13", "12;x", "all"}) {
    EXPECT_THROW(cancel_job(bad), std::invalid_argument) << bad;
  }
  EXPECT_TRUE(tools.calls("scancel").empty());
}

TEST_F(Control, DrainAndResumeCommands) {
  tools.add_recorder("scontrol", {.out = "  \n", .err = ""});
  const DrainResult d = drain_node("gpu-07", "xid 79");
  EXPECT_TRUE(d.succeeded);
  EXPECT_EQ(d.returncode, 0);
  EXPECT_EQ(d.command, (Args{"scontrol", "update", "NodeName=gpu-07", "State=drain", "Reason=\"xid 79\""}));
  EXPECT_EQ(d.reason, "xid 79");
  EXPECT_TRUE(d.extra.empty());

  const DrainResult quoted = drain_node("gpu-07", "said \"hot\" twice");
  EXPECT_EQ(quoted.command.back(), "Reason=\"said 'hot' twice\"");
  EXPECT_EQ(quoted.reason, "said \"hot\" twice");
  EXPECT_EQ(drain_node("gpu-07", "").command.back(), "Reason=\"\"");

  const DrainResult r = resume_node("gpu-07");
  EXPECT_EQ(r.command, (Args{"scontrol", "update", "NodeName=gpu-07", "State=resume"}));
  EXPECT_EQ(r.reason, "");

  const auto calls = tools.calls("scontrol");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (Args{"update", "NodeName=gpu-07", "State=drain", "Reason=\"xid 79\""}));
  EXPECT_EQ(calls[3].args, (Args{"update", "NodeName=gpu-07", "State=resume"}));

  EXPECT_EQ(to_json(d).dump(), R"({"node_id":"gpu-07","succeeded":true,"returncode":0,"stdout":"","stderr":"",)"
                               R"("command":["scontrol","update","NodeName=gpu-07","State=drain","Reason=\"xid 79\""],)"
                               R"("reason":"xid 79","extra":{}})");
}

TEST_F(Control, DrainFailuresAndNodeNamesThatNameManyNodes) {
  tools.add_canned(
      "scontrol", {.out = " partial \n", .err = " slurm_update error: Invalid node name specified \n", .exit_code = 1});
  const DrainResult rejected = drain_node("gpu-99", "r");
  EXPECT_FALSE(rejected.succeeded);
  EXPECT_EQ(rejected.returncode, 1);
  EXPECT_EQ(rejected.stdout_text, "partial");
  EXPECT_EQ(rejected.stderr_text, "slurm_update error: Invalid node name specified");
  EXPECT_TRUE(rejected.extra.empty());

  std::filesystem::remove(tools.bin() / "scontrol");
  const DrainResult missing = drain_node("gpu-07", "xid 79");
  EXPECT_EQ(missing,
            (DrainResult{.node_id = "gpu-07",
                         .succeeded = false,
                         .returncode = 127,
                         .stdout_text = "",
                         .stderr_text = "scontrol not found on PATH",
                         .command = {"scontrol", "update", "NodeName=gpu-07", "State=drain", "Reason=\"xid 79\""},
                         .reason = "xid 79",
                         .extra = {{"missing_binary", "scontrol"}}}));
  EXPECT_EQ(resume_node("gpu-07").returncode, 127);

  tools.add_recorder("scontrol");
  for (const char* bad : {"gpu-[01-64]", "gpu-01,gpu-02", "gpu-01 State=resume", "", "a\tb", "a\nb"}) {
    EXPECT_THROW(drain_node(bad, "r"), std::invalid_argument) << bad;
    EXPECT_THROW(resume_node(bad), std::invalid_argument) << bad;
  }
  EXPECT_TRUE(tools.calls("scontrol").empty());
}

}  // namespace
}  // namespace corvane::slurm::control_test
