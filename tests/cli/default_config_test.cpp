// The built-in configuration and how a configuration file is read over it.
#include "cli/default_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/config_loader.hpp"
#include "cli/frontend.hpp"
#include "environment/config.hpp"
#include "support/fake_tools.hpp"
#include "support/frontend_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::cli::default_config_test {
namespace {

using common::Json;

TEST(DefaultConfig, HoldsEveryThresholdTheBuiltInChecksRequire) {
  const Json config = default_config();
  // Exactly the embedded source file.
  std::ifstream in(::corvane::testing_support::source_dir() + "/src/cli/default_config.yaml", std::ios::binary);
  std::ostringstream source;
  source << in.rdbuf();
  EXPECT_EQ(default_config_text(), source.str());

  const environment::ConfigView root(config);
  const auto test = environment::require_section(root, "test");
  const auto quick = environment::require_section(test, "quick");
  const std::int64_t warn = environment::require_int(quick, "idle_temp_warn");
  const std::int64_t fail = environment::require_int(quick, "idle_temp_fail");
  EXPECT_LT(warn, fail);
  EXPECT_GE(environment::require_int(quick, "ecc_dbe_threshold"), 0);
  EXPECT_GE(environment::require_int(environment::require_section(test, "full"), "max_ecc_sbe"), 0);
  const double stability =
      environment::require_real(environment::require_section(test, "burnin"), "perf_stability_threshold");
  EXPECT_GT(stability, 0.0);
  EXPECT_LE(stability, 1.0);
  // The monitor section lets `watch` and `launch` run with no file; its thresholds are ordered.
  const auto monitor = environment::require_section(root, "monitor");
  EXPECT_EQ(environment::require_text(monitor, "poll_interval"), "10s");
  EXPECT_EQ(environment::require_text(monitor, "hang_detection_timeout"), "30m");
  const auto thermal = environment::require_section(monitor, "thermal");
  EXPECT_LT(environment::require_real(thermal, "warn"), environment::require_real(thermal, "critical"));
  EXPECT_GT(environment::require_real(environment::require_section(monitor, "ecc"), "sbe_rate_warn"), 0.0);
  // Sections whose absence means something (no cluster file, recovery not asked for) stay
  // out, as does everything but the thresholds.
  EXPECT_EQ(config.size(), 2u) << config.dump();
  EXPECT_FALSE(config.contains("recovery"));
  EXPECT_FALSE(config.contains("cluster"));
}

TEST(DefaultConfig, AFileIsReadOverItKeyByKey) {
  const Json base = Json::parse(R"({"test":{"quick":{"warn":65,"fail":75},"full":{"sbe":5}},"a":1,"list":[1,2]})");
  struct Case {
    const char* name;
    const char* file;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"empty file", R"({})", R"({"test":{"quick":{"warn":65,"fail":75},"full":{"sbe":5}},"a":1,"list":[1,2]})"},
      {"one nested key wins, its siblings stay", R"({"test":{"quick":{"fail":80}}})",
       R"({"test":{"quick":{"fail":80,"warn":65},"full":{"sbe":5}},"a":1,"list":[1,2]})"},
      {"new sections and keys come in file order first", R"({"cluster":{"nodes":["n1"]},"test":{"burnin":{"t":0.5}}})",
       R"({"cluster":{"nodes":["n1"]},"test":{"burnin":{"t":0.5},"quick":{"warn":65,"fail":75},"full":{"sbe":5}},"a":1,"list":[1,2]})"},
      {"a list replaces a list", R"({"list":[3]})",
       R"({"list":[3],"test":{"quick":{"warn":65,"fail":75},"full":{"sbe":5}},"a":1})"},
      {"a scalar replaces a map", R"({"test":{"quick":"off"}})",
       R"({"test":{"quick":"off","full":{"sbe":5}},"a":1,"list":[1,2]})"},
      {"a map replaces a scalar", R"({"a":{"b":2}})",
       R"({"a":{"b":2},"test":{"quick":{"warn":65,"fail":75},"full":{"sbe":5}},"list":[1,2]})"},
      {"an explicit null wins", R"({"test":null})", R"({"test":null,"a":1,"list":[1,2]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_config(base, Json::parse(c.file)).dump(), Json::parse(c.want).dump()) << c.name;
  }
  EXPECT_EQ(merge_config(base, Json::parse("[1]")).dump(), "[1]");
}

// A front end with one command that reports the configuration it was given.
struct Probe {
  FrontEnd fe;
  Json seen;
  std::optional<std::string> path;
  Probe() {
    fe.add_command("probe", "").handler([this](Context& ctx) {
      seen = ctx.config();
      path = ctx.config_path();
      return common::kExitOk;
    });
  }
  int run(std::vector<std::string> args) { return testing_support::run_frontend(fe, std::move(args)).code; }
};

TEST(DefaultConfig, FrontEndReadsTheFileOverItsDefault) {
  testing_support::TempDir dir;
  Probe p;
  p.fe.set_default_config(default_config());
  ASSERT_EQ(p.run({"probe"}), 0);
  EXPECT_EQ(p.seen, default_config());
  EXPECT_EQ(p.path, std::nullopt);  // no file given: commands can still tell

  const auto file = dir.write("c.yaml", "cluster:\n  nodes: [gpu-1]\ntest:\n  quick:\n    idle_temp_fail: 80\n");
  ASSERT_EQ(p.run({"--config", file.string(), "probe"}), 0);
  EXPECT_EQ(p.seen["cluster"]["nodes"][0], "gpu-1");
  EXPECT_EQ(p.seen["test"]["quick"]["idle_temp_fail"], 80);
  EXPECT_EQ(p.seen["test"]["quick"]["idle_temp_warn"], default_config()["test"]["quick"]["idle_temp_warn"]);
  EXPECT_EQ(p.seen["test"]["burnin"], default_config()["test"]["burnin"]);
  EXPECT_EQ(p.path, file.string());

  // A file that does not load is still an error, default or not.
  const auto bad = dir.write("bad.yaml", "- a\n");
  EXPECT_EQ(p.run({"--config", bad.string(), "probe"}), 1);
}

// `corvane test` judging one GPU's idle temperature on this host, with a fake nvidia-smi.
class IdleTemperatureRun : public testing::Test {
 protected:
  // Status of the idle_temperature check for a GPU at `celsius`, with these program arguments
  // before "test".
  std::string status_at(int celsius, const std::vector<std::string>& global) {
    tools_.add("nvidia-smi",
               "case \"$*\" in\n"
               "  *--query-gpu=index,name,temperature.gpu*) echo '0, NVIDIA H100 80GB HBM3, " +
                   std::to_string(celsius) +
                   ", 550.54.15, 00000000:18:00.0, GPU-0';;\n"
                   "  *) exit 9;;\n"
                   "esac\n");
    std::vector<std::string> argv = {::corvane::testing_support::corvane_program(), "--registry",
                                     (dir_.path() / ("trust-" + std::to_string(++runs_) + ".db")).string()};
    argv.insert(argv.end(), global.begin(), global.end());
    for (const char* word : {"test", "--quick", "--include", "idle_temperature", "--json"}) argv.push_back(word);
    const auto r =
        testing_support::run_capture(argv, {.env = tools_.env_overrides(), .timeout = std::chrono::seconds(60)});
    const Json results = Json::parse(r.out, nullptr, false);
    if (!results.is_array() || results.empty() || results[0]["checks"].empty()) {
      ADD_FAILURE() << "exit " << r.exit_code << "\n" << r.out << r.err;
      return "";
    }
    return results[0]["checks"][0]["status"].get<std::string>() + " " +
           results[0]["checks"][0]["value"].get<std::string>();
  }

  testing_support::FakeTools tools_;
  testing_support::TempDir dir_{"corvane-defaults"};
  int runs_ = 0;
};

TEST_F(IdleTemperatureRun, BuiltInThresholdsApplyWithoutAFileAndAFileOverridesOneKey) {
  // No file: the built-in levels (WARN at 65, FAIL at 75) judge the GPU.
  EXPECT_EQ(status_at(60, {}), "PASS 60.0C");
  EXPECT_EQ(status_at(70, {}), "WARN 70.0C");
  EXPECT_EQ(status_at(80, {}), "FAIL 80.0C");
  // A file that only raises the warning level keeps the built-in failure level.
  const auto file = dir_.write("site.yaml", "cluster: {}\ntest:\n  quick:\n    idle_temp_warn: 72\n");
  EXPECT_EQ(status_at(70, {"--config", file.string()}), "PASS 70.0C");
  EXPECT_EQ(status_at(76, {"--config", file.string()}), "FAIL 76.0C");
  // A file's own failure level wins over the built-in one.
  const auto strict = dir_.write("strict.yaml", "cluster: {}\ntest:\n  quick:\n    idle_temp_fail: 68\n");
  EXPECT_EQ(status_at(70, {"--config", strict.string()}), "FAIL 70.0C");
}

}  // namespace
}  // namespace corvane::cli::default_config_test
