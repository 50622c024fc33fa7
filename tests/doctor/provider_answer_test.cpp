// `detect` and `doctor` of the built program give one answer for the provider: the one the
// configuration names (cluster.provider), also on a host another provider's variables claim;
// without one, detect names the provider that claims the host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::doctor::provider_answer_test {
namespace {

using common::Json;

struct ProviderAnswer : testing::Test {
  testing_support::TempDir dir{"corvane-provider"};

  testing_support::RunResult run(const std::string& config, const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env = {}) const {
    std::vector<std::string> argv = {testing_support::corvane_program(), "--registry",
                                     (dir.path() / "trust.db").string(), "--config",
                                     dir.write("corvane.yaml", config).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto options = env;
    options.emplace("HOME", dir.path().string());
    return testing_support::run_capture(argv, {.env = options, .timeout = std::chrono::seconds(120)});
  }
};

TEST_F(ProviderAnswer, DetectAndDoctorNameTheConfiguredProvider) {
  const std::string config =
      "cluster:\n  provider: ferolin\npaths:\n  checkpoint_dir: " + (dir.path() / "ckpt").string() + "\n";
  // On a plain host, and on one whose variables say a Vast container runs it.
  for (const auto& claimed : {std::optional<std::string>(), std::optional<std::string>("gpu-box-17")}) {
    SCOPED_TRACE(claimed ? "claimed by vast" : "claimed by none");
    const std::map<std::string, std::optional<std::string>> env = {{"VAST_CONTAINERLABEL", claimed}};
    const auto detected = run(config, {"detect", "--json"}, env);
    ASSERT_EQ(detected.exit_code, 0) << detected.err;
    EXPECT_EQ(Json::parse(detected.out)["provider"], "ferolin") << detected.out;
    const auto summary = run(config, {"detect"}, env);
    EXPECT_TRUE(common::contains(summary.out, "Provider:   ferolin\n")) << summary.out;
    const auto doctor = run(config, {"doctor", "--json"}, env);
    ASSERT_LE(doctor.exit_code, 1) << doctor.err;
    EXPECT_EQ(Json::parse(doctor.out)["provider"], "ferolin") << doctor.out;
  }
  // Without cluster.provider, detect names the provider that claims the host.
  const auto unnamed = run("cluster: {}\n", {"detect", "--json"}, {{"VAST_CONTAINERLABEL", "gpu-box-17"}});
  ASSERT_EQ(unnamed.exit_code, 0) << unnamed.err;
  EXPECT_EQ(Json::parse(unnamed.out)["provider"], "vast") << unnamed.out;
}

}  // namespace
}  // namespace corvane::doctor::provider_answer_test
