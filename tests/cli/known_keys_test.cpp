// Keys of a configuration file that no command reads: found with the nearest known key, and
// warned about once per run on standard error while the command goes on unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/config_loader.hpp"
#include "cli/known_keys.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace known_keys_test {

namespace {

using corvane::testing_support::RunResult;
using corvane::testing_support::TempDir;
using testing::HasSubstr;
using testing::Not;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(UnknownKeys, AreFoundWithTheNearestKnownKey) {
  struct Case {
    const char* yaml;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"cluster: {name: c1, expectd_gpu_count: 8}",
       {"unknown configuration key cluster.expectd_gpu_count; did you mean expected_gpu_count?"}},
      {"monitr: {poll_interval: 5s}", {"unknown configuration key monitr; did you mean monitor?"}},
      {"monitor: {thermal: {warm: 80, critical: 95}}",
       {"unknown configuration key monitor.thermal.warm; did you mean warn?"}},
      // Documented once, never read: the key that does the work.
      {"cluster: {slurm: {nodes: 4, mem: 8G, job_name: x, partition: gpu}}",
       {"unknown configuration key cluster.slurm.nodes; did you mean cluster.expected_node_count?",
        "unknown configuration key cluster.slurm.mem; did you mean cluster.slurm.memory?",
        "unknown configuration key cluster.slurm.job_name; did you mean slurm submit --job-name?"}},
      // Nothing near: no guess.
      {"frobnicate: 1\ncluster: {name: c1}", {"unknown configuration key frobnicate"}},
      // Free maps take any key; a known key that is no map has nothing below it checked.
      {"topology: {racks: {r1: {nodes: [a], anything: 1}}}\nproviders: {vast: {api_base: x}}\n"
       "skypilot: {cluster_name: s, num_nodes: 2}\ncluster: {nodes: [a, b], slurm: 5}",
       {}},
      {"", {}},
      // A key that would reorder the line (U+202E) or act on the terminal (ESC) is shown cleaned.
      {"\"gpu\u202eevil\\e[2J\": 1", {"unknown configuration key gpu?evil?[2J"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::vector<std::string> warnings;
    for (const auto& key : corvane::cli::unknown_configuration_keys(corvane::cli::load_config_text(c.yaml))) {
      warnings.push_back(corvane::cli::unknown_key_warning(key));
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The program: standard output as without the misspelt key, one warning on standard error.
TEST(UnknownKeys, WarnOnceOnStandardErrorAndTheRunGoesOn) {
  TempDir dir;
  const auto good = dir.write("good.yaml", "cluster:\n  name: c1\n  slurm:\n    partition: gpu\n");
  const auto bad =
      dir.write("bad.yaml", "cluster:\n  name: c1\n  expectd_gpu_count: 8\n  slurm:\n    partition: gpu\n");
  auto run = [&](const std::filesystem::path& config, std::vector<std::string> args) {
    std::vector<std::string> argv = {corvane::testing_support::corvane_program(), "--config", config.string(),
                                     "--registry", (dir.path() / "trust.db").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return corvane::testing_support::run_capture(
        argv, {.env = {{"HOME", dir.path().string()}, {"CORVANE_CONFIG_KEYS_CHECKED", std::nullopt}}});
  };
  const std::vector<std::string> script = {"slurm", "script",  "--checkpoint-dir", dir.path().string(),
                                           "--",    "python3", "train.py"};
  const RunResult expected = run(good, script);
  const RunResult warned = run(bad, script);
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_EQ(warned.out, expected.out);
  EXPECT_EQ(expected.err, "");
  EXPECT_EQ(warned.err,
            "Warning: unknown configuration key cluster.expectd_gpu_count; did you mean expected_gpu_count?\n");

  // A run that starts this program again on the same file (the local drain of a live recovery)
  // warns once in all.
  const auto recover = dir.write("recover.yaml",
                                 "cluster: {name: c1, scheduler: none, expectd_gpu_count: 8}\n"
                                 "recovery: {mode: auto, live_execute: true, post_recovery_verify_steps: 1}\n");
  const RunResult r = run(recover, {"recover", "gpu-07", "--job", "j1", "--command", "true", "--checkpoint-dir",
                                    dir.path().string(), "--execute"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  drain exit=0\n"));
  EXPECT_EQ(count(r.out + r.err, "unknown configuration key"), 1u) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("drain stderr:")));
}

// The program: a key that came from the file reaches standard error with nothing that would act
// on the terminal or reorder the line (a right-to-left override, an escape sequence).
TEST(UnknownKeys, AKeyThatWouldActOnTheTerminalIsWarnedAboutCleaned) {
  TempDir dir;
  // The override as it stands in the file (UTF-8), the escape written as YAML's "\e".
  const auto config = dir.write("bidi.yaml",
                                "cluster: {name: c1}\n"
                                "\"gpu\xe2\x80\xae"
                                "evil\\e[2J\": 1\n");
  const RunResult r = corvane::testing_support::run_capture(
      {corvane::testing_support::corvane_program(), "--config", config.string(), "--registry",
       (dir.path() / "trust.db").string(), "slurm", "script", "--checkpoint-dir", dir.path().string(), "--", "python3",
       "train.py"},
      {.env = {{"HOME", dir.path().string()}, {"CORVANE_CONFIG_KEYS_CHECKED", std::nullopt}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Warning: unknown configuration key gpu?evil?[2J\n");
  EXPECT_THAT(r.err, Not(HasSubstr("\xe2\x80\xae")));
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
}

}  // namespace

}  // namespace known_keys_test
