// The bootstrap script end to end on a stand-in for a fresh node: nothing but the package
// manager and the GPU tools is faked. The script builds and installs this tree into a prefix of
// the node (through $CORVANE_BUILD_DIR, this build), writes the configuration it names, runs the
// installed program's doctor, and the next step it prints runs as printed. It runs in a mount
// namespace of its own with a private /mnt, where the provider's checkpoint directory lies, so
// that nothing of the node is left on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/host_verdicts.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::bootstrap_node_test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::read_file;
using testing_support::run_capture;
using testing_support::TempDir;

// One H100 as nvidia-smi describes it: each --query-gpu field answered in the order asked, in
// its csv,noheader,nounits form; `-L`, `topo -m` and the bare banner as the real tool prints them.
constexpr const char* kNvidiaSmi = R"SMI(#!/bin/bash
value() {
  case "$1" in
    index) echo 0 ;;
    name) echo "NVIDIA H100 80GB HBM3" ;;
    uuid) echo "GPU-4a3f0c2e-91d7-6b1e-8c55-0d2b7e1f3a10" ;;
    pci.bus_id) echo "00000000:18:00.0" ;;
    driver_version) echo "550.54.15" ;;
    temperature.gpu) echo 34 ;;
    power.draw) echo 68.35 ;;
    power.limit|enforced.power.limit|power.max_limit|power.default_limit) echo 700.00 ;;
    clocks.sm|clocks.current.sm|clocks.max.sm|clocks.max.graphics|clocks.gr) echo 1980 ;;
    memory.total) echo 81559 ;;
    memory.used) echo 1 ;;
    memory.free) echo 81558 ;;
    clocks_throttle_reasons.active|clocks_event_reasons.active) echo 0x0000000000000000 ;;
    pstate) echo P0 ;;
    *) echo 0 ;;
  esac
}
for arg in "$@"; do
  case "$arg" in
    --query-gpu=*)
      IFS=, read -ra fields <<< "${arg#--query-gpu=}"
      row=""
      for f in "${fields[@]}"; do row+="${row:+, }$(value "$f")"; done
      echo "$row"; exit 0 ;;
    -L) echo "GPU 0: NVIDIA H100 80GB HBM3 (UUID: GPU-4a3f0c2e-91d7-6b1e-8c55-0d2b7e1f3a10)"; exit 0 ;;
  esac
done
case "${1:-}" in
  topo) printf '\tGPU0\tCPU Affinity\tNUMA Affinity\nGPU0\t X \t0-7\t0\n'; exit 0 ;;
  nvlink) exit 0 ;;
esac
echo "NVIDIA-SMI 550.54.15   Driver Version: 550.54.15   CUDA Version: 12.4"
)SMI";

// A fresh node: the package manager and the GPU tools as stand-ins in bin/, a HOME, a working
// directory that is no source checkout, and the prefix the script installs into.
struct FreshNode {
  FreshNode() {
    root.write("bin/apt-get", "#!/bin/sh\necho \"apt-get $*\" >> '" + calls + "'\n", true);
    root.write("bin/apt-cache", "#!/bin/sh\necho 'E: No packages found' >&2\nexit 100\n", true);
    root.write("bin/nvidia-smi", kNvidiaSmi, true);
    root.write("bin/dcgmi", "#!/bin/sh\n[ \"$1 $2\" = 'discovery -l' ] && echo '1 GPU found.'\nexit 0\n", true);
    root.write("bin/nv-hostengine", "#!/bin/sh\nexit 0\n", true);
    fs::create_directories(home);
    fs::create_directories(work);
  }

  // `corvane bootstrap quandrel` with `extra` options, written to bootstrap.sh by this build's program.
  fs::path render(const std::vector<std::string>& extra = {}) const {
    fs::path script_file = root.path() / "bootstrap.sh";
    std::vector<std::string> argv = {testing_support::corvane_program(),
                                     "bootstrap",
                                     "quandrel",
                                     "--prefix",
                                     prefix.string(),
                                     "--output",
                                     script_file.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto rendered = run_capture(argv, {.env = {{"HOME", home.string()}}, .cwd = root.path()});
    EXPECT_EQ(rendered.exit_code, 0) << rendered.err;
    return script_file;
  }

  // Runs `commands` by bash in the working directory, in a mount namespace of its own whose /mnt
  // is a private tmpfs (quandrel keeps its checkpoints in /mnt/checkpoints); nullopt when this
  // machine gives no such namespace.
  std::optional<testing_support::RunResult> run(const std::string& commands,
                                                std::map<std::string, std::optional<std::string>> env) const {
    env.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    env.emplace("HOME", home.string());
    env.emplace("CORVANE_REGISTRY", std::nullopt);
    const std::string script = "mount -t tmpfs corvane-node /mnt || exit 90\ncd '" + work.string() + "'\n" + commands;
    auto done = run_capture({"unshare", "--mount", "--propagation", "private", "--", "/bin/bash", "-c", script},
                            {.env = env, .timeout = std::chrono::minutes(20)});
    if (done.exit_code == 90 || (done.exit_code != 0 && done.err.find("unshare") != std::string::npos)) {
      return std::nullopt;
    }
    return done;
  }

  TempDir root{"corvane-fresh-node"};
  const fs::path bin = root.path() / "bin";
  const fs::path home = root.path() / "home";
  const fs::path work = root.path() / "work";
  const fs::path prefix = root.path() / "opt" / "corvane";
  const std::string calls = (root.path() / "apt-calls").string();
};

TEST(BootstrapNode, AFreshNodeEndsReadyAndItsNextStepRuns) {
  FreshNode node;
  const TempDir& root = node.root;
  const fs::path& prefix = node.prefix;
  const std::string& calls = node.calls;

  // The script as the operator gets it, for the default configuration path (corvane.yaml).
  const fs::path script_file = node.render();
  const std::string out = (root.path() / "out").string();
  const std::string run = "bash '" + script_file.string() + "' > '" + out + "-1' 2> '" + out + "-1.err'; echo $? > '" +
                          out +
                          "-1.rc'\n"
                          "next=$(sed -n 's/^Bootstrap complete. Next: //p' '" +
                          out +
                          "-1')\n"
                          "[ -n \"$next\" ] || exit 0\n"
                          "eval \"$next\" > '" +
                          out + "-2' 2> '" + out + "-2.err'; echo $? > '" + out + "-2.rc'\n";
  const auto done = node.run(run, {{"CORVANE_BUILD_DIR", testing_support::binary_dir()}});
  if (!done) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(done->exit_code, 0) << done->out << done->err;

  const std::string first = read_file(out + "-1");
  EXPECT_EQ(read_file(out + "-1.rc"), "0\n") << first << read_file(out + "-1.err");
  EXPECT_THAT(read_file(calls), HasSubstr("apt-get update\napt-get install -y python3 "));
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / "corvane"));
  // The configuration the doctor read is the one the script wrote from the profile.
  const fs::path config = root.path() / "work" / "corvane.yaml";
  EXPECT_THAT(read_file(config), HasSubstr("provider: \"quandrel\""));
  EXPECT_THAT(first, HasSubstr("Applied the quandrel profile to " + config.string()));
  EXPECT_THAT(first, HasSubstr("\"status\": \"PASS\""));
  EXPECT_THAT(read_file(out + "-1.err"), Not(HasSubstr("configuration file not found")));
  EXPECT_THAT(first, HasSubstr("Bootstrap complete. Next: " + (prefix / "bin" / "corvane").string() + " --config " +
                               config.string() + " test --quick\n"));

  // The next step, run as printed.
  const std::string second = read_file(out + "-2");
  EXPECT_THAT(second, HasSubstr("gpu_visibility -> PASS"));
  // No check FAILs but what this host's live pressure readings judge, and the run exits 1 only
  // for that.
  const testing_support::FailLines fails = testing_support::fail_lines(second);
  EXPECT_EQ(fails.unexpected, std::vector<std::string>{}) << second;
  EXPECT_EQ(read_file(out + "-2.rc"), fails.all > 0 ? "1\n" : "0\n") << second << read_file(out + "-2.err");
}

// A bare node: no source checkout where the script runs. Without a source the script says what
// it needs and stops before installing anything; made with --source (an archive of this tree),
// it fetches the source, builds it (served by this build's compiler cache: the same build type)
// and installs it into the prefix, whose doctor then runs.
TEST(BootstrapNode, ABareNodeBuildsFromTheSourceGivenWithTheScript) {
  FreshNode node;
  const std::string out = (node.root.path() / "out").string();
  const std::string run_script = "bash '" + (node.root.path() / "bootstrap.sh").string() + "' > '" + out + "' 2> '" +
                                 out + ".err'; echo $? > '" + out + ".rc'\n";
  node.render();
  const auto bare = node.run(run_script, {{"CORVANE_BUILD_DIR", std::nullopt}});
  if (!bare) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(bare->exit_code, 0) << bare->err;
  EXPECT_EQ(read_file(out + ".rc"), "1\n");
  EXPECT_THAT(read_file(out + ".err"), HasSubstr(node.work.string() + " is no corvane source checkout"));
  EXPECT_THAT(read_file(out + ".err"), HasSubstr("corvane bootstrap quandrel --source GIT-URL-OR-ARCHIVE"));
  EXPECT_FALSE(fs::exists(node.calls));  // nothing was installed
  EXPECT_FALSE(fs::exists(node.prefix));

  // The source as an archive with one top directory, copied to the node beforehand.
  const fs::path archive = node.root.path() / "corvane-src.tar.gz";
  const auto packed =
      run_capture({"tar", "-czf", archive.string(), "-C", testing_support::source_dir(), "--exclude=__pycache__",
                   "--transform=s,^,corvane/,", "CMakeLists.txt", "cmake", "src"});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  node.render({"--source", archive.string()});
  // The compiler cache of this build, whatever HOME the node has.
  const auto cache = run_capture({"ccache", "-k", "cache_dir"});
  std::map<std::string, std::optional<std::string>> env = {{"CORVANE_BUILD_DIR", std::nullopt},
                                                           {"CORVANE_BUILD_TYPE", "RelWithDebInfo"}};
  if (cache.exit_code == 0) env.emplace("CCACHE_DIR", common::strip(cache.out));
  const auto built = node.run(run_script, env);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->exit_code, 0) << built->err;
  const std::string printed = read_file(out);
  EXPECT_EQ(read_file(out + ".rc"), "0\n") << printed << read_file(out + ".err");
  EXPECT_TRUE(fs::is_regular_file(node.work / "corvane-src" / "corvane" / "build" / "CMakeCache.txt"));
  EXPECT_TRUE(fs::is_regular_file(node.prefix / "bin" / "corvane"));
  EXPECT_TRUE(fs::is_regular_file(node.prefix / "lib" / "corvane" / "corvane-http-listener.so"));
  const auto version = run_capture({(node.prefix / "bin" / "corvane").string(), "--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_THAT(printed, HasSubstr(common::strip(version.out) + "\n"));  // the installed program's --version
  EXPECT_THAT(printed, HasSubstr("\"status\": \"PASS\""));
  EXPECT_THAT(printed, HasSubstr("Bootstrap complete. Next: " + (node.prefix / "bin" / "corvane").string()));
}

}  // namespace
}  // namespace corvane::bootstrap_node_test
