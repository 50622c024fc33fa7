// The built `corvane` program on AMD nodes: fake amd-smi and rocm-smi on the program's own PATH
// (and the test HOME's login profile), answering as current releases do (every reading
// {"value": v, "unit": u} or "N/A"; amd-smi 25's {"gpu_data": [...]}), as older ones do, and
// failing as they fail. The GPU checks judge what the tools said, and say so when a tool failed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "environment/amd_smi_samples.hpp"
#include "environment/process.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::amd_gpus_test {
namespace {

using common::Json;
namespace amd = amd_smi_samples;

struct Answer {
  std::string out{}, err{};
  int rc = 0;
};

// One AMD host: what its amd-smi answers to the inventory's two queries (no amd-smi when
// `amd_smi` is false), and its rocm-smi's answer (no rocm-smi when empty).
struct AmdHost {
  Answer static_report{}, temperatures{};
  std::optional<Answer> rocm_smi{};
  bool amd_smi = true;
};

// rocm-smi --showallinfo --json of a ROCm 6 node with four MI210 boards: the cards carry no
// driver version of their own; the report names it once, in its "system" member.
std::string four_mi210_rocm_json() {
  std::string out = "{";
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    out += "\"card" + n + "\": {\"Device Name\": \"Aldebaran/MI200 [Instinct MI210]\", \"Device ID\": \"0x740f\", " +
           "\"Device Rev\": \"0x02\", \"Subsystem ID\": \"0x0c34\", \"GUID\": \"1" + n + "582\", " +
           "\"Unique ID\": \"0x2b4f6a3c5d1e7f0" + n + "\", \"VBIOS version\": \"113-D67301-063\", " +
           "\"Temperature (Sensor edge) (C)\": \"3" + n + ".0\", \"Temperature (Sensor junction) (C)\": \"3" + n +
           ".0\", \"Temperature (Sensor memory) (C)\": \"39.0\", \"Average Graphics Package Power (W)\": \"42.0\", " +
           "\"Max Graphics Package Power (W)\": \"300.0\", \"GPU use (%)\": \"0\", " +
           "\"Card Series\": \"AMD Instinct MI210\", \"Card Model\": \"0x740f\", " +
           "\"Card Vendor\": \"Advanced Micro Devices, Inc. [AMD/ATI]\", \"Card SKU\": \"D67301\", " +
           "\"Node ID\": \"" + std::to_string(i + 2) +
           "\", \"GFX Version\": \"gfx90a\", \"PCI Bus\": \"0000:" + (i < 2 ? "0" : "8") + std::to_string(3 + i % 2) +
           ":00.0\"}, ";
  }
  return out + "\"system\": {\"Driver version\": \"6.7.0\"}}";
}

class AmdGpus : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nvidia-smi", "amd-smi", "rocm-smi"}) {
      if (environment::command_exists(tool)) GTEST_SKIP() << tool << " is installed on this host";
    }
  }

  // Runs `corvane <args>` on a host answering as `host` does.
  testing_support::RunResult run(const AmdHost& host, std::vector<std::string> args, int expected_gpus = 8) {
    testing_support::FakeTools tools;
    std::optional<testing_support::AnsweringFake> amd_smi;
    if (host.amd_smi) {
      amd_smi.emplace(tools, "amd-smi",
                      testing_support::AnsweringFakeOptions{
                          .keys = {{"static --json", "static"}, {"metric --temperature --json", "temperature"}}});
      amd_smi->set("static", host.static_report.out, host.static_report.err, host.static_report.rc);
      amd_smi->set("temperature", host.temperatures.out, host.temperatures.err, host.temperatures.rc);
    }
    std::optional<testing_support::AnsweringFake> rocm_smi;
    if (host.rocm_smi) {
      rocm_smi.emplace(tools, "rocm-smi",
                       testing_support::AnsweringFakeOptions{
                           .keys = {{"--showallinfo --json", "all"}, {"--showproductname --json", "all"}}});
      rocm_smi->set("all", host.rocm_smi->out, host.rocm_smi->err, host.rocm_smi->rc);
    }
    const auto cfg = dir_.write("corvane.yaml", "cluster:\n  expected_gpu_count: " + std::to_string(expected_gpus) +
                                                    "\ntest:\n  quick:\n    idle_temp_warn: 65\n"
                                                    "    idle_temp_fail: 75\n");
    std::vector<std::string> argv = {testing_support::corvane_program(), "--registry",
                                     (dir_.path() / "trust.db").string(), "--config", cfg.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run_capture(
        argv,
        {.env = {{"HOME", tools.home().string()}, {"PATH", tools.bin().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}},
         .timeout = std::chrono::seconds(120)});
  }

  testing_support::TempDir dir_{"corvane-amd"};
};

std::map<std::string, Json> checks_by_name(const Json& result) {
  std::map<std::string, Json> out;
  for (const Json& check : result["checks"]) out[check["name"].get<std::string>()] = check;
  return out;
}

const std::vector<std::string> kQuickGpuChecks = {"test",           "--quick",   "--node",          "localhost",
                                                  "--json",         "--include", "gpu_visibility",  "--include",
                                                  "driver_version", "--include", "idle_temperature"};

// The three checks that judge the inventory, on boards and releases of both kinds, and on tools
// that fail: a cool GPU passes at its own temperature, a hot one is caught, and a failing tool
// never passes for a GPU it did not read.
TEST_F(AmdGpus, QuickGpuChecks) {
  const std::vector<double> cool = {36, 37, 38, 36, 39, 40, 37, 36};
  std::vector<double> one_hot = cool;
  one_hot[5] = 96;
  const std::string wrapped_static = amd::mi300x_static(amd::Layout::gpu_data);
  const std::string kBusyThenRocm =
      "amd-smi static --json failed with status 1: 30 | AMDSMI_STATUS_BUSY - Device busy; rocm-smi "
      "--showproductname --json failed with status 2";
  const std::string driver_said =
      "failed with status 1: ERROR:root:Unable to detect any GPU devices, check amdgpu version and module status "
      "(sudo modprobe amdgpu)";
  struct Row {
    const char* what;
    AmdHost host;
    int expected_gpus;
    int exit_code;
    // status and value of gpu_visibility, driver_version, idle_temperature
    std::vector<std::pair<std::string, std::string>> checks;
    std::string inventory_error{};
  };
  const std::vector<Row> rows = {
      {"eight MI300X, amd-smi 25",
       {{wrapped_static}, {amd::mi300x_temperatures(amd::Layout::gpu_data, cool)}},
       8,
       0,
       {{"PASS", "8/8"}, {"PASS", "amdgpu"}, {"PASS", "40.0C"}}},
      {"eight MI300X, one at 96 C",
       {{wrapped_static}, {amd::mi300x_temperatures(amd::Layout::gpu_data, one_hot)}},
       8,
       1,
       {{"PASS", "8/8"}, {"PASS", "amdgpu"}, {"FAIL", "96.0C"}}},
      {"eight MI300X, ROCm 6.1's bare list",
       {{amd::mi300x_static(amd::Layout::bare_list)}, {amd::mi300x_temperatures(amd::Layout::bare_list, one_hot)}},
       8,
       1,
       {{"PASS", "8/8"}, {"PASS", "amdgpu"}, {"FAIL", "96.0C"}}},
      {"a workstation board at 36 C",
       {{amd::radeon_static(amd::Layout::bare_list)}, {amd::radeon_temperatures(amd::Layout::bare_list, 36)}},
       1,
       0,
       {{"PASS", "1/1"}, {"PASS", "amdgpu"}, {"PASS", "36.0C"}}},
      {"a workstation board at 70 C, amd-smi 25",
       {{amd::radeon_static(amd::Layout::gpu_data)}, {amd::radeon_temperatures(amd::Layout::gpu_data, 70)}},
       1,
       0,
       {{"PASS", "1/1"}, {"PASS", "amdgpu"}, {"WARN", "70.0C"}}},
      {"an older release's plain numbers",
       {{amd::radeon_static(amd::Layout::bare_list)},
        {R"j([{"gpu": 0, "temperature": {"edge": 81, "hotspot": 90, "mem": 84}}])j"}},
       1,
       1,
       {{"PASS", "1/1"}, {"PASS", "amdgpu"}, {"FAIL", "81.0C"}}},
      // rocm-smi reads the MI300X's junction (its edge is "N/A"): 42 C, GPU 2 at 78 C.
      {"amd-smi answering in a form it cannot read: rocm-smi",
       {{amd::keyed_by_number(wrapped_static)}, {}, Answer{gpu_samples::mi300x_rocm_json()}},
       8,
       1,
       {{"PASS", "8/8"}, {"PASS", "6.8.5"}, {"FAIL", "78.0C"}}},
      {"temperatures in a form it cannot read: rocm-smi's",
       {{wrapped_static},
        {amd::keyed_by_number(amd::mi300x_temperatures(amd::Layout::gpu_data, cool))},
        Answer{gpu_samples::mi300x_rocm_json()}},
       8,
       1,
       {{"PASS", "8/8"}, {"PASS", "amdgpu"}, {"FAIL", "78.0C"}}},
      // A ROCm 6 node without amd-smi: the driver is named in rocm-smi's "system" member only.
      {"four MI210, rocm-smi alone",
       {.rocm_smi = Answer{four_mi210_rocm_json()}, .amd_smi = false},
       4,
       0,
       {{"PASS", "4/4"}, {"PASS", "6.7.0"}, {"PASS", "33.0C"}}},
      {"amd-smi failing, no rocm-smi",
       {{"", amd::kDriverNotLoaded, 1}},
       8,
       1,
       {{"FAIL", "0/8"},
        {"SKIP", std::string("amd-smi static --json ") + driver_said},
        {"SKIP", std::string("amd-smi static --json ") + driver_said}},
       std::string("amd-smi static --json ") + driver_said},
      {"amd-smi cut short, rocm-smi failing",
       {{amd::cut_short(wrapped_static), amd::kCutShortError, 1}, {}, Answer{"", "", 2}},
       8,
       1,
       {{"FAIL", "0/8"}, {"SKIP", kBusyThenRocm}, {"SKIP", kBusyThenRocm}},
       kBusyThenRocm},
      {"temperatures failing, no rocm-smi",
       {{wrapped_static}, {"", amd::kDriverNotLoaded, 1}},
       8,
       0,
       {{"PASS", "8/8"},
        {"PASS", "amdgpu"},
        {"SKIP", std::string("amd-smi metric --temperature --json ") + driver_said}}},
  };
  const char* names[] = {"gpu_visibility", "driver_version", "idle_temperature"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto r = run(row.host, kQuickGpuChecks, row.expected_gpus);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
    Json results;
    ASSERT_NO_THROW(results = Json::parse(r.out)) << r.out << r.err;
    ASSERT_EQ(results.size(), 1u) << r.out;
    auto checks = checks_by_name(results[0]);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(checks[names[i]]["status"], row.checks[i].first) << names[i] << "\n" << r.out;
      EXPECT_EQ(checks[names[i]]["value"], row.checks[i].second) << names[i] << "\n" << r.out;
    }
    if (!row.inventory_error.empty()) {
      EXPECT_EQ(checks["gpu_visibility"]["details"]["inventory_error"], row.inventory_error) << r.out;
    }
    if (row.checks[2].first == "SKIP") {
      EXPECT_EQ(checks["idle_temperature"]["summary"], "No GPU temperature source available");
    }
  }
}

// `detect` counts the GPUs of amd-smi 25's wrapped list, not the wrapper.
TEST_F(AmdGpus, DetectCountsTheWrappedList) {
  const auto r = run({{amd::mi300x_static(amd::Layout::gpu_data)},
                      {amd::mi300x_temperatures(amd::Layout::gpu_data, std::vector<double>(8, 36))}},
                     {"detect", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json detected = Json::parse(r.out);
  EXPECT_EQ(detected["gpu_count"], 8);
  EXPECT_EQ(detected["gpu_type"], "AMD Instinct MI300X");
}

}  // namespace
}  // namespace corvane::qualification::amd_gpus_test
