// `launch --pre-check` in this process, with a stand-in qualification: the command starts only
// after a passing pre-check.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/default_config.hpp"
#include "cli/frontend.hpp"
#include "monitoring/cli/commands.hpp"
#include "registry/registry.hpp"
#include "support/env.hpp"
#include "support/frontend_run.hpp"
#include "support/tempdir.hpp"

namespace launch_pre_check_test {

namespace {

using corvane::testing_support::TempDir;

struct LaunchRun {
  int code = 0;
  std::string out, err;
  int pre_checks = 0;
};

// Runs `touch <dir>/started` through a fresh front end, so that the file's existence tells whether
// the command started. The caller must have written c.yaml into `dir` first. An empty `pre_check`
// registers the commands with none, which is the "unavailable" case.
LaunchRun launch(const TempDir& dir,
                 const std::function<corvane::common::ExitStatus(corvane::cli::Context&)>& pre_check, bool flag) {
  LaunchRun run;
  // The monitors' login shells read a home of the test's, not this machine's.
  corvane::testing_support::ScopedEnv env;
  env.set("HOME", dir.path().string());
  corvane::cli::FrontEnd fe("corvane");
  fe.set_default_config([] { return corvane::cli::default_config(); });
  std::function<corvane::common::ExitStatus(corvane::cli::Context&, corvane::common::Json&)> counted;
  if (pre_check) {
    // `run` is captured by reference, so the front end may call this only while launch() is still
    // active; `pre_check` is copied.
    counted = [&run, pre_check](corvane::cli::Context& ctx, corvane::common::Json& results) {
      ++run.pre_checks;
      // Filled in before `pre_check` is called, so the results are there even when it fails or
      // throws. ResultsAreStoredWithTheJob reads this same entry back from the registry.
      results = corvane::common::Json::array({corvane::common::Json{{"name", "gpu_visibility"}, {"status", "PASS"}}});
      return pre_check(ctx);
    };
  }
  corvane::monitoring::add_commands(fe, {.pre_check = counted});
  std::vector<std::string> argv = {"--config",   (dir.path() / "c.yaml").string(),
                                   "--registry", (dir.path() / "trust.db").string(),
                                   "launch",     "--recovery",
                                   "off"};
  // Added ahead of `touch`, among launch's own options; further back it would stand among the
  // command's arguments.
  if (flag) argv.push_back("--pre-check");
  argv.push_back("touch");
  argv.push_back((dir.path() / "started").string());
  auto outcome = corvane::testing_support::run_frontend(fe, std::move(argv));
  run.code = outcome.code;
  run.out = std::move(outcome.out);
  run.err = std::move(outcome.err);
  return run;
}

}  // namespace

TEST(LaunchPreCheck, TheCommandStartsOnlyAfterAPassingPreCheck) {
  TempDir dir;
  dir.write("c.yaml",
            "cluster: {gpu_type: H100}\nmonitor:\n  poll_interval: 1s\n  hang_detection_timeout: 30s\n"
            "  thermal: {warn: 85, critical: 95}\n  ecc: {sbe_rate_warn: 100}\n");
  const auto started = dir.path() / "started";

  // "not asked" pairs a failing pre-check with no flag: exit code 0 and a count of 0 show that it
  // was not consulted at all.
  struct Case {
    const char* label;
    std::function<corvane::common::ExitStatus(corvane::cli::Context&)> pre_check;
    bool flag;
    int code, pre_checks;
    bool starts;
    std::string error;
  } cases[] = {
      {"failing", [](corvane::cli::Context&) { return corvane::common::kExitFailed; }, true, 1, 1, false,
       "Error: the pre-check of this host failed; the command was not started\n"},
      {"throwing",
       [](corvane::cli::Context&) -> corvane::common::ExitStatus { throw std::runtime_error("no registry"); }, true, 1,
       1, false, "Error: pre-check: no registry\n"},
      {"unavailable", nullptr, true, 1, 0, false, "Error: --pre-check is not available in this build\n"},
      {"passing", [](corvane::cli::Context&) { return corvane::common::kExitOk; }, true, 0, 1, true, ""},
      {"not asked", [](corvane::cli::Context&) { return corvane::common::kExitFailed; }, false, 0, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one directory. Without this, the file left by "passing" would let "not
    // asked" succeed even if its command never ran. Removing a file that is not there is no error.
    std::filesystem::remove(started);
    LaunchRun run = launch(dir, c.pre_check, c.flag);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.pre_checks, c.pre_checks);
    EXPECT_EQ(std::filesystem::exists(started), c.starts);
    // An expected error must be the whole of standard error; the two cases that start the command
    // leave that text unchecked.
    if (!c.error.empty()) {
      EXPECT_EQ(run.err, c.error);
    }
  }
}

// The pre-check's results are kept with the job's record.
TEST(LaunchPreCheck, ResultsAreStoredWithTheJob) {
  TempDir dir;
  dir.write("c.yaml", "cluster: {gpu_type: H100}\n");
  LaunchRun run = launch(
      dir, [](corvane::cli::Context&) { return corvane::common::kExitOk; }, true);
  ASSERT_EQ(run.code, 0) << run.err;
  // Opens the same trust.db that launch() passed as --registry, once the launch has returned.
  corvane::registry::TrustRegistry trust(dir.path() / "trust.db");
  const auto job = trust.latest_job();
  // Must stop the test here, since the next line dereferences `job`.
  ASSERT_TRUE(job);
  EXPECT_EQ(corvane::common::dumps(job->metadata["pre_check"]), R"([{"name": "gpu_visibility", "status": "PASS"}])");
}

}  // namespace launch_pre_check_test
