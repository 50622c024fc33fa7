// Every command on this host finds the GPU tools this process finds. nvidia-smi and dcgmi lie on
// our PATH only (the operator's login profile says nothing of them, and Debian's /etc/profile
// sets PATH afresh for a login shell), or on both: doctor, test, detect, watch and launch of the
// built program see the same eight GPUs, the same hot one and the same dcgmi either way.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "environment/child.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace same_gpus_test {
namespace {

using corvane::common::Json;
using corvane::testing_support::FakeTools;
using corvane::testing_support::run_capture;
using corvane::testing_support::TempDir;

enum class Placement { path_only, path_and_profile };

std::string placement_name(const testing::TestParamInfo<Placement>& info) {
  return info.param == Placement::path_only ? "OnOurPathOnly" : "OnOurPathAndInTheLoginProfile";
}

constexpr const char* kGpuName = "NVIDIA H100 80GB HBM3";

// nvidia-smi of an 8-GPU node whose GPU 5 runs at 95 C, answering as the real tool does: the
// inventory query, the telemetry query of the watchers (which also leaves `polled` behind), the
// power and clock query of the checks and the topology matrix; any other query is refused with
// the tool's own words and exit status.
std::string nvidia_smi(const std::filesystem::path& polled) {
  return R"sh(temp() { if [ "$1" = 5 ]; then echo 95; else echo 41; fi; }
case "$*" in
  --query-gpu=index,name,temperature.gpu,driver_version,pci.bus_id*)
    for i in 0 1 2 3 4 5 6 7; do
      printf '%s, NVIDIA H100 80GB HBM3, %s, 550.54.15, 00000000:%02X:00.0, GPU-5fd1a3c2-000%s\n' "$i" "$(temp $i)" $((0x18 + i)) "$i"
    done ;;
  --query-gpu=index,pci.bus_id,temperature.gpu,utilization.gpu*)
    : > ')sh" +
         polled.string() +
         R"sh('
    for i in 0 1 2 3 4 5 6 7; do
      printf '%s, 00000000:%02X:00.0, %s, 97, 61234, 81559, 512.31, 700.00, Not Active, 0, 0\n' "$i" $((0x18 + i)) "$(temp $i)"
    done ;;
  --query-gpu=index,power.draw,power.limit,clocks.gr,clocks.max.gr,clocks_event_reasons.active*)
    for i in 0 1 2 3 4 5 6 7; do printf '%s, 512.31, 700.00, 1980, 1980, 0x0000000000000000\n' "$i"; done ;;
  "topo -m")
    printf '\tGPU0\tGPU1\tGPU2\tGPU3\tGPU4\tGPU5\tGPU6\tGPU7\tCPU Affinity\tNUMA Affinity\n'
    for i in 0 1 2 3 4 5 6 7; do
      line="GPU$i"
      for j in 0 1 2 3 4 5 6 7; do if [ "$i" = "$j" ]; then line="$line\t X "; else line="$line\tNV18"; fi; done
      printf "$line\t0-47\t0\n"
    done ;;
  *)
    echo "Invalid combination of input arguments. Please run 'nvidia-smi -h' for help."
    exit 2 ;;
esac
)sh";
}

// dcgmi discovery as DCGM 3 prints it for the same eight GPUs.
std::string dcgmi() {
  return R"(if [ "$*" != "discovery -l" ]; then echo "Error: unexpected call: $*" >&2; exit 1; fi
echo "8 GPUs found."
echo "+--------+----------------------------------------------------------------------+"
echo "| GPU ID | Device Information                                                   |"
echo "+--------+----------------------------------------------------------------------+"
for i in 0 1 2 3 4 5 6 7; do
  echo "| $i      | Name: NVIDIA H100 80GB HBM3                                          |"
done
echo "+--------+----------------------------------------------------------------------+"
)";
}

// This host, its GPU tools placed as the test says, its kernel log quiet (the follower, like
// `dmesg -W`, ends once nobody reads it).
class SameGpus : public testing::TestWithParam<Placement> {
 protected:
  void SetUp() override {
    tools_.add("nvidia-smi", nvidia_smi(polled_));
    tools_.add("dcgmi", dcgmi());
    tools_.add("dmesg",
               "[ \"$1\" = -W ] || exit 0\n"
               "exec python3 -c 'import select; p = select.poll(); p.register(1, 0); p.poll()'");
    dir_.write("corvane.yaml",
               "cluster:\n  expected_gpu_count: 8\n"
               "monitor:\n  poll_interval: 1s\n  thermal: {warn: 83, critical: 90}\n  ecc: {sbe_rate_warn: 100}\n");
    env_ = tools_.env_overrides();
    if (GetParam() == Placement::path_only) {
      // The operator's own home: a profile of the usual kind, with no word of the tools' place.
      dir_.write("operator/.bash_profile", "[ -f ~/.bashrc ] && . ~/.bashrc\n");
      dir_.write("operator/.bashrc", "alias ll='ls -l'\n");
      env_["HOME"] = (dir_.path() / "operator").string();
      // The setting of the fault: a login shell of this host does not find the tools.
      const auto login = run_capture({"bash", "-lc", "command -v nvidia-smi dcgmi"}, {.env = env_});
      if (login.exit_code == 0) GTEST_SKIP() << "a login shell here finds GPU tools of its own: " << login.out;
    }
  }

  std::vector<std::string> corvane(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {corvane::testing_support::corvane_program(), "--config",
                                     (dir_.path() / "corvane.yaml").string(), "--registry",
                                     (dir_.path() / "trust.db").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  corvane::testing_support::RunResult run(const std::vector<std::string>& args) const {
    return run_capture(corvane(args), {.env = env_, .cwd = dir_.path(), .timeout = std::chrono::seconds(120)});
  }

  // Our environment with the test's changes, for a child's whole environment.
  std::vector<std::string> child_environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!env_.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : env_) {
      if (value) env.push_back(name + "=" + *value);
    }
    return env;
  }

  TempDir dir_{"corvane-same-gpus"};
  FakeTools tools_;
  std::filesystem::path polled_ = dir_.path() / "polled";
  std::map<std::string, std::optional<std::string>> env_;
};

std::map<std::string, Json> by_name(const Json& checks) {
  std::map<std::string, Json> out;
  for (const Json& check : checks) out[check["name"].get<std::string>()] = check;
  return out;
}

TEST_P(SameGpus, DoctorAndDetectSeeTheGpusAndDcgmi) {
  const auto doctor = run({"doctor", "--json"});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.out << doctor.err;
  auto checks = by_name(Json::parse(doctor.out)["checks"]);
  EXPECT_EQ(checks["nvidia_smi"]["value"], "available");
  EXPECT_EQ(checks["gpu_inventory"]["status"], "PASS");
  EXPECT_EQ(checks["gpu_inventory"]["value"], std::string("8 x ") + kGpuName);
  EXPECT_EQ(checks["dcgm"]["status"], "PASS") << checks["dcgm"];
  EXPECT_EQ(checks["dcgm"]["value"], "8 GPUs found.");
  EXPECT_EQ(checks["topology"]["status"], "PASS") << checks["topology"];
  EXPECT_EQ(checks["topology"]["value"], "GPU0\tGPU1\tGPU2\tGPU3\tGPU4\tGPU5\tGPU6\tGPU7\tCPU Affinity\tNUMA Affinity");

  const auto detect = run({"detect", "--json"});
  ASSERT_EQ(detect.exit_code, 0) << detect.out << detect.err;
  const Json found = Json::parse(detect.out);
  EXPECT_EQ(found["gpu_count"], 8);
  EXPECT_EQ(found["gpu_type"], kGpuName);
  EXPECT_EQ(found["dcgm_available"], true);
}

TEST_P(SameGpus, TestSeesTheGpusTheHotOneAndDcgmi) {
  const auto test =
      run({"test", "--quick", "--json", "--include", "gpu_visibility", "--include", "driver_version", "--include",
           "idle_temperature", "--include", "power_clock_health", "--include", "dcgm_access"});
  ASSERT_EQ(test.exit_code, 1) << test.out << test.err;  // the hot GPU fails the node
  const Json results = Json::parse(test.out);
  ASSERT_EQ(results.size(), 1u) << test.out;
  auto checks = by_name(results[0]["checks"]);
  EXPECT_EQ(checks["gpu_visibility"]["status"], "PASS") << checks["gpu_visibility"];
  EXPECT_EQ(checks["gpu_visibility"]["value"], "8/8");
  EXPECT_EQ(checks["driver_version"]["value"], "550.54.15") << checks["driver_version"];
  EXPECT_EQ(checks["idle_temperature"]["status"], "FAIL") << checks["idle_temperature"];
  EXPECT_EQ(checks["idle_temperature"]["value"], "95.0C") << checks["idle_temperature"];
  // A check that asks the tool through a command text (as the DCGM one does).
  EXPECT_EQ(checks["power_clock_health"]["status"], "PASS") << checks["power_clock_health"];
  EXPECT_EQ(checks["power_clock_health"]["value"],
            "gpu0 1980/1980MHz power=512.31/700.00W throttle=0x0000000000000000; "
            "gpu1 1980/1980MHz power=512.31/700.00W throttle=0x0000000000000000");
  EXPECT_EQ(checks["dcgm_access"]["status"], "PASS") << checks["dcgm_access"];
  EXPECT_EQ(checks["dcgm_access"]["value"], "8 GPUs found.");
}

TEST_P(SameGpus, WatchSeesTheGpusAndTheHotOne) {
  corvane::environment::ChildProcess watch(
      corvane({"watch", "--interval", "1"}),
      corvane::environment::ChildOptions{.merge_stderr = true, .environment = child_environment()});
  const std::string out = corvane::testing_support::read_until(
      watch.output_fd(),
      [](const std::string& o) {
        return o.find("temperature reached") != std::string::npos || o.find("unavailable") != std::string::npos;
      },
      std::chrono::seconds(30));
  watch.signal_group(SIGTERM);
  EXPECT_EQ(watch.wait_for(10), 0) << out;
  EXPECT_NE(out.find("INFO] telemetry_ready - Telemetry backend shell attached to 8 GPU(s)"), std::string::npos) << out;
  EXPECT_NE(out.find("CRITICAL] thermal_warning - GPU 5 temperature reached 95.0C"), std::string::npos) << out;
  EXPECT_EQ(out.find("GPU telemetry backend unavailable"), std::string::npos) << out;
}

TEST_P(SameGpus, LaunchSeesTheGpusAndTheHotOne) {
  // The command ends a second after the first telemetry poll (or after 30 s without one).
  const std::string wait_for_poll =
      "i=0; while [ ! -e '" + polled_.string() + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; sleep 1";
  const auto launch = run({"launch", "--recovery", "off", "--checkpoint-dir", (dir_.path() / "ck").string(), "--", "sh",
                           "-c", wait_for_poll});
  EXPECT_EQ(launch.exit_code, 0) << launch.out << launch.err;
  EXPECT_NE(launch.out.find("INFO] telemetry_ready - Telemetry backend shell attached to 8 GPU(s)"), std::string::npos)
      << launch.out;
  EXPECT_NE(launch.out.find("CRITICAL] thermal_warning - GPU 5 temperature reached 95.0C"), std::string::npos)
      << launch.out;
  EXPECT_EQ(launch.out.find("GPU telemetry backend unavailable"), std::string::npos) << launch.out;
}

INSTANTIATE_TEST_SUITE_P(Tools, SameGpus, testing::Values(Placement::path_only, Placement::path_and_profile),
                         placement_name);

}  // namespace
}  // namespace same_gpus_test
