// The bootstrap script end to end on a stand-in for a fresh node: nothing but the package
// manager and the GPU tools is faked. The script builds and installs this tree into a prefix of
// the node (through $CORVANE_BUILD_DIR, this build), writes the configuration it names, runs the
// installed program's doctor, and the next step it prints runs as printed. It runs in a mount
// namespace of its own with a private /mnt, where the provider's checkpoint directory lies, so
// that nothing of the node is left on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/text.hpp"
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

TEST(BootstrapNode, AFreshNodeEndsReadyAndItsNextStepRuns) {
  TempDir root("corvane-fresh-node");
  const fs::path bin = root.path() / "bin";
  const std::string calls = (root.path() / "apt-calls").string();
  root.write("bin/apt-get", "#!/bin/sh\necho \"apt-get $*\" >> '" + calls + "'\n", true);
  root.write("bin/apt-cache", "#!/bin/sh\necho 'E: No packages found' >&2\nexit 100\n", true);
  root.write("bin/nvidia-smi", kNvidiaSmi, true);
  root.write("bin/dcgmi", "#!/bin/sh\n[ \"$1 $2\" = 'discovery -l' ] && echo '1 GPU found.'\nexit 0\n", true);
  root.write("bin/nv-hostengine", "#!/bin/sh\nexit 0\n", true);
  fs::create_directories(root.path() / "home");
  fs::create_directories(root.path() / "work");
  const fs::path prefix = root.path() / "opt" / "corvane";

  // quandrel keeps its checkpoints in /mnt/checkpoints: /mnt is private to the run.
  // The script as the operator gets it, for the default configuration path (corvane.yaml).
  const fs::path script_file = root.path() / "bootstrap.sh";
  const auto rendered = run_capture({testing_support::corvane_program(), "bootstrap", "quandrel", "--prefix",
                                     prefix.string(), "--output", script_file.string()},
                                    {.env = {{"HOME", (root.path() / "home").string()}}, .cwd = root.path()});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  const std::string out = (root.path() / "out").string();
  const std::string run =
      "mount -t tmpfs corvane-node /mnt || exit 90\n"
      "cd '" +
      (root.path() / "work").string() +
      "'\n"
      "bash '" +
      script_file.string() + "' > '" + out + "-1' 2> '" + out + "-1.err'; echo $? > '" + out +
      "-1.rc'\n"
      "next=$(sed -n 's/^Bootstrap complete. Next: //p' '" +
      out +
      "-1')\n"
      "[ -n \"$next\" ] || exit 0\n"
      "eval \"$next\" > '" +
      out + "-2' 2> '" + out + "-2.err'; echo $? > '" + out + "-2.rc'\n";
  const auto done = run_capture({"unshare", "--mount", "--propagation", "private", "--", "/bin/bash", "-c", run},
                                {.env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                         {"HOME", (root.path() / "home").string()},
                                         {"CORVANE_BUILD_DIR", testing_support::binary_dir()},
                                         {"CORVANE_REGISTRY", std::nullopt}},
                                 .timeout = std::chrono::minutes(10)});
  if (done.exit_code == 90 || (done.exit_code != 0 && done.err.find("unshare") != std::string::npos)) {
    GTEST_SKIP() << "no private mount namespace here: " << done.err;
  }
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;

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
  // No check FAILs but what this host's live pressure readings judge (a busy build machine
  // stalls), and the run exits 1 only for that.
  std::size_t fails = 0;
  for (const std::string& line : common::splitlines(second)) {
    if (line.find("-> FAIL") == std::string::npos) continue;
    ++fails;
    EXPECT_THAT(line, HasSubstr("resource_pressure -> FAIL")) << second;
  }
  EXPECT_EQ(read_file(out + "-2.rc"), fails > 0 ? "1\n" : "0\n") << second << read_file(out + "-2.err");
}

}  // namespace
}  // namespace corvane::bootstrap_node_test
