// GPU visibility, driver version and idle temperature, judged from the node's GPU inventory.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "environment/process.hpp"
#include "qualification/gpu/gpu_fixture.hpp"
#include "support/ssh_server.hpp"

namespace corvane::qualification::gpu::test::inventory_checks_test {
namespace {

using common::Json;

// Each test stores an nvidia-smi answer under the key "inventory", runs a check against localhost
// and compares the whole outcome. The checks start the tool by name, so the fake answers only
// while the environment from activate() is in force. The fake keeps the stored answer until the
// next set(), which is why one test can walk through a table of rows. The ssh tests below use the
// same fakes but build them as locals, because they must decide about skipping first.
class InventoryChecksTest : public testing::Test {
 protected:
  // Declaration order matters: smi and env are both built from tools, so tools must come first.
  // Destruction runs in reverse, which ends the changed environment before the fake tools go away.
  FakeTools tools;
  SmiFake smi{tools};
  testing_support::ScopedEnv env = tools.activate();
};

// The check passes when found >= expected, so a surplus is fine: 9/8 passes and 7/8 fails. The "No
// GPUs expected" wording needs both counts to be exactly 0; 2/0 and 0/-1 pass with the ordinary
// summary.
TEST_F(InventoryChecksTest, VisibilityComparesFoundWithExpected) {
  struct Row {
    std::vector<std::string> temps;  // one entry per GPU in the inventory
    std::int64_t expected;
    std::string status, summary, value;
  };
  const std::vector<std::string> eight(8, "31");
  const std::vector<Row> rows = {
      {eight, 8, "PASS", "GPU inventory matches expectation", "8/8"},
      {std::vector<std::string>(7, "31"), 8, "FAIL", "GPU inventory below expected count", "7/8"},
      {std::vector<std::string>(9, "31"), 8, "PASS", "GPU inventory matches expectation", "9/8"},
      {{}, 8, "FAIL", "GPU inventory below expected count", "0/8"},
      {{}, 0, "PASS", "No GPUs expected on this host", "0/0"},
      {{"30", "31"}, 0, "PASS", "GPU inventory matches expectation", "2/0"},
      {{}, -1, "PASS", "GPU inventory matches expectation", "0/-1"},
  };
  const Json config = base_config();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.temps.size()) + " of " + std::to_string(row.expected));
    // One line is printed per temperature, so the length of temps is the GPU count. In the row of
    // nine, the last GPU repeats bus address 18 (8 % 8 = 0) but has its own index and UUID, and it
    // still counts.
    smi.set("inventory", h100_inventory(row.temps));
    // The expected count is the argument, not the configuration: config keeps expected_gpu_count
    // at 8 for every row, yet the 0/0 row passes.
    const CheckResult r = check_gpu_visibility("localhost", config, row.expected);
    expect_outcome(r, "gpu_visibility", "gpu", row.status, row.summary, row.value);
    // Details stay empty even at 0/8, because an empty answer is still an answer. A failed query
    // adds inventory_error, as the ssh test at the end shows.
    EXPECT_EQ(r.details, Json::object());
  }
}

// A blank driver field on the first GPU yields "unknown" and still passes; the check does not move
// on to the second GPU's 535.161.08. Text that does not parse as an inventory line counts as no
// GPU, so it skips just like empty output.
TEST_F(InventoryChecksTest, DriverComesFromTheFirstGpuOnly) {
  struct Row {
    std::string name, inventory, status, summary, value;
  };
  const std::vector<Row> rows = {
      {"h100 node", h100_inventory(std::vector<std::string>(8, "33")), "PASS", "Driver detected", "550.54.15"},
      {"a100 node",
       "0, NVIDIA A100-SXM4-80GB, 34, 535.161.08, 00000000:07:00.0, GPU-1\n"
       "1, NVIDIA A100-SXM4-80GB, 35, 535.161.08, 00000000:0F:00.0, GPU-2\n",
       "PASS", "Driver detected", "535.161.08"},
      {"first reports no driver",
       "0, NVIDIA A100-SXM4-80GB, 34, , 00000000:07:00.0, GPU-1\n"
       "1, NVIDIA A100-SXM4-80GB, 35, 535.161.08, 00000000:0F:00.0, GPU-2\n",
       "PASS", "Driver detected", "unknown"},
      {"no gpus", "", "SKIP", "nvidia-smi unavailable or no GPUs detected", ""},
      {"only malformed lines", "No devices were found\n", "SKIP", "nvidia-smi unavailable or no GPUs detected", ""},
  };
  const Json config = base_config();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    smi.set("inventory", row.inventory);
    expect_outcome(check_driver_version("localhost", config), "driver_version", "gpu", row.status, row.summary,
                   row.value);
  }
}

// The hottest reading decides, wherever it stands in the list: 44 in the first row, 74 from the
// second GPU in the fourth. Both thresholds are inclusive, so 65 already warns and 75 already
// fails.
TEST_F(InventoryChecksTest, IdleTemperatureAgainstThresholds) {
  struct Row {
    std::vector<std::string> temps;
    // Held as Json so that a row can put an integer, a real or a text into the configuration
    // unchanged.
    Json warn, fail;
    std::string status, summary, value;
    Json metric;
  };
  const std::string pass = "Idle thermals healthy";
  const std::string warned = "Idle GPU temperature above warn threshold";
  const std::string failed = "Idle GPU temperature above fail threshold";
  // The 75.9 row shows the truncation: the threshold becomes 75, so a reading of 75 fails, where a
  // comparison with 75.9 would only warn. In the 80/70 row, 72 is below warn but above fail, so
  // testing warn first as a gate would let it pass.
  const std::vector<Row> rows = {
      {{"41", "44", "39", "40", "42", "38", "41", "43"}, 65, 75, "PASS", pass, "44.0C", 44.0},
      {{"64", "40"}, 65, 75, "PASS", pass, "64.0C", 64.0},
      {{"65", "40"}, 65, 75, "WARN", warned, "65.0C", 65.0},
      {{"40", "74"}, 65, 75, "WARN", warned, "74.0C", 74.0},
      {{"75"}, 65, 75, "FAIL", failed, "75.0C", 75.0},
      {{"83"}, 65, 75, "FAIL", failed, "83.0C", 83.0},
      {{"75"}, 65, 75.9, "FAIL", failed, "75.0C", 75.0},  // real thresholds are truncated
      {{"75"}, 65, "75", "FAIL", failed, "75.0C", 75.0},  // a text of digits reads as its number
      {{"72"}, 80, 70, "FAIL", failed, "72.0C", 72.0},    // fail is tested before warn
      {{"50", ""}, 65, 75, "PASS", pass, "50.0C", 50.0},  // a GPU without a reading is left out
      {{"", "82"}, 65, 75, "FAIL", failed, "82.0C", 82.0},
      {{"0"}, 65, 0, "FAIL", failed, "0.0C", 0},  // a reading of 0 is a reading: a whole 0
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.temps.front() + " warn " + row.warn.dump() + " fail " + row.fail.dump());
    Json config = base_config();
    config["test"]["quick"]["idle_temp_warn"] = row.warn;
    config["test"]["quick"]["idle_temp_fail"] = row.fail;
    smi.set("inventory", h100_inventory(row.temps));
    const CheckResult r = check_idle_temperature("localhost", config);
    expect_outcome(r, "idle_temperature", "gpu", row.status, row.summary, row.value);
    // The extra parentheses keep the macro from splitting the braced value at its commas.
    EXPECT_EQ(r.details, (Json{{"metrics", {{"temperature_c", row.metric}}}}));
    // Json equality treats 0 and 0.0 as equal, so the number's type needs its own comparison; the
    // last row expects an integer, the others a real.
    EXPECT_EQ(r.details["metrics"]["temperature_c"].is_number_integer(), row.metric.is_number_integer());
  }
}

// A GPU reading NaN must not hide a hot neighbour; with no finite reading the check skips.
TEST_F(InventoryChecksTest, NonFiniteTemperaturesAreIgnored) {
  Json config = base_config();
  config["test"]["quick"]["idle_temp_warn"] = 65;
  config["test"]["quick"]["idle_temp_fail"] = 75;
  // Comparisons with NaN are false, so a maximum that started from NaN would never be replaced by
  // 80. The list is therefore tried with NaN first and, below, with NaN last.
  smi.set("inventory", h100_inventory({"nan", "80", "41"}));
  CheckResult r = check_idle_temperature("localhost", config);
  expect_outcome(r, "idle_temperature", "gpu", "FAIL", "Idle GPU temperature above fail threshold", "80.0C");
  smi.set("inventory", h100_inventory({"80", "nan"}));
  r = check_idle_temperature("localhost", config);
  EXPECT_EQ(r.status, "FAIL");
  // Nothing reported is no temperature, never 0.0: even a warn threshold of 0 is not reached.
  config["test"]["quick"]["idle_temp_warn"] = 0;
  // Infinity is dropped too; kept, it would exceed the fail threshold instead of skipping. The
  // first element spells out its type because bare inner braces give the loop nothing to deduce
  // from.
  for (const std::vector<std::string>& temps :
       {std::vector<std::string>{"nan", "NaN"}, {"inf", "nan"}, {"", "[N/A]"}, {"", ""}}) {
    smi.set("inventory", h100_inventory(temps));
    r = check_idle_temperature("localhost", config);
    expect_outcome(r, "idle_temperature", "gpu", "SKIP", "No GPU temperature source available", "");
  }
}

TEST_F(InventoryChecksTest, IdleTemperatureReadsThresholdsOnlyWithAReading) {
  // No GPU: SKIP without touching the (absent) thresholds.
  smi.set("inventory", "");
  // The same empty configuration raises a ConfigError in the first row below, once there is a
  // reading. Getting SKIP here proves that the thresholds were not looked up.
  const Json bare = Json::object();
  const CheckResult skipped = check_idle_temperature("localhost", bare);
  expect_outcome(skipped, "idle_temperature", "gpu", "SKIP", "No GPU temperature source available", "");
  EXPECT_EQ(skipped.details, Json::object());

  smi.set("inventory", h100_inventory({"40"}));
  struct Row {
    std::string name;
    Json config;
    std::string key_path;
  };
  // The error names the first level that is missing: "test", then "test.quick", then the key
  // itself. A reading of 40 is below every numeric threshold here, yet a missing or unreadable one
  // is still an error, not a pass.
  const std::vector<Row> rows = {
      {"no test section", Json::object(), "test"},
      {"no quick map", Json{{"test", Json::object()}}, "test.quick"},
      {"no warn key", Json{{"test", {{"quick", {{"idle_temp_fail", 75}}}}}}, "test.quick.idle_temp_warn"},
      {"no fail key", Json{{"test", {{"quick", {{"idle_temp_warn", 65}}}}}}, "test.quick.idle_temp_fail"},
      {"unreadable", Json{{"test", {{"quick", {{"idle_temp_warn", "hot"}, {"idle_temp_fail", 75}}}}}},
       "test.quick.idle_temp_warn"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      check_idle_temperature("localhost", row.config);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "expected a configuration error";
    } catch (const environment::ConfigError& e) {
      EXPECT_EQ(e.key_path(), row.key_path);
      EXPECT_NE(std::string(e.what()).find(row.key_path), std::string::npos) << e.what();
    }
  }
}

// rocm-smi --showallinfo --json of a ROCm 5 node, which spells its temperature keys "(c)".
constexpr const char* kOlderRocmSmiJson = R"j({"card0": {"GPU ID": "0x740c", "Unique ID": "0x5e7a1d0f8e9b2c31",
  "VBIOS version": "113-D65201-X02", "Temperature (Sensor edge) (c)": "77.0",
  "Temperature (Sensor junction) (c)": "103.0", "Temperature (Sensor memory) (c)": "81.0",
  "Average Graphics Package Power (W)": "92.0", "sclk clock speed:": "(800Mhz)", "mclk clock speed:": "(1600Mhz)",
  "GPU use (%)": "0", "GPU memory use (%)": "0", "PCI Bus": "0000:C1:00.0", "Card series": "AMD INSTINCT MI250X",
  "Card model": "0x740c", "Card vendor": "Advanced Micro Devices, Inc. [AMD/ATI]", "Card SKU": "D65201"},
  "system": {"Driver version": "5.16.9.22.20"}})j";

// AMD answers read as a careful operator reads them: an older rocm-smi's "(c)" keys are the
// card's temperatures (77 C edge is above the fail threshold of 75, never "0.0C"), and amd-smi
// answering {} or its "No AMD GPUs found" with exit status 0 lists no GPU at all.
TEST_F(InventoryChecksTest, AmdAnswers) {
  // With no NVIDIA GPU listed, the checks go on to the AMD tools.
  smi.set("inventory", "");
  const Json config = base_config(1);
  tools.add_canned("rocm-smi", {.out = kOlderRocmSmiJson});
  // Edge 77, junction 103 and memory 81 are all above 75, so only the value "77.0C" shows that the
  // edge sensor was the one used.
  expect_outcome(check_idle_temperature("localhost", config), "idle_temperature", "gpu", "FAIL",
                 "Idle GPU temperature above fail threshold", "77.0C");
  expect_outcome(check_gpu_visibility("localhost", config, 1), "gpu_visibility", "gpu", "PASS",
                 "GPU inventory matches expectation", "1/1");
  // The card must be gone before amd-smi is tried, or rocm-smi could still supply it and the count
  // would not be 0.
  std::filesystem::remove(tools.bin() / "rocm-smi");
  for (const char* answer : {"{}", "{\"error\": \"No AMD GPUs found\"}\n"}) {
    SCOPED_TRACE(answer);
    tools.add_canned("amd-smi", {.out = answer});
    expect_outcome(check_gpu_visibility("localhost", config, 1), "gpu_visibility", "gpu", "FAIL",
                   "GPU inventory below expected count", "0/1");
    expect_outcome(check_gpu_visibility("localhost", config, 0), "gpu_visibility", "gpu", "PASS",
                   "No GPUs expected on this host", "0/0");
    expect_outcome(check_idle_temperature("localhost", config), "idle_temperature", "gpu", "SKIP",
                   "No GPU temperature source available", "");
  }
}

TEST_F(InventoryChecksTest, UnreachableRemoteNodeGivesTheInventorySkip) {
  // remote.mode "local" cannot reach another node: every inventory check hands back the
  // inventory's own result, and no threshold is read.
  const Json config = Json{{"remote", {{"mode", "local"}}}};
  const std::string error = "Node gpu-node-7 is not local and remote.mode=local";
  for (const CheckResult& r :
       {check_gpu_visibility("gpu-node-7", config, 8), check_driver_version("gpu-node-7", config),
        check_idle_temperature("gpu-node-7", config)}) {
    expect_outcome(r, "node_access", "system", "SKIP", "Remote GPU inventory could not be collected", error);
  }
  // No query ran here at all; an answer from this host would describe the wrong node.
  EXPECT_TRUE(smi.take_calls().empty());
}

TEST(InventoryChecksOverSsh, RemoteH100NodeThroughLoopbackSshd) {
  // Must come before the fakes and the server are set up, since the test cannot run without sshd.
  CORVANE_SKIP_WITHOUT_SSHD();
  FakeTools tools;
  SmiFake smi{tools};
  // Five columns, as the remote query does not ask for the UUID. Seven lines give 7/8, and GPU 6
  // at 66 lies between warn at 65 and fail at 75.
  smi.set("inventory5",
          "0, NVIDIA H100 80GB HBM3, 36, 550.54.15, 00000000:18:00.0\n"
          "1, NVIDIA H100 80GB HBM3, 39, 550.54.15, 00000000:2A:00.0\n"
          "2, NVIDIA H100 80GB HBM3, 35, 550.54.15, 00000000:3A:00.0\n"
          "3, NVIDIA H100 80GB HBM3, 37, 550.54.15, 00000000:5D:00.0\n"
          "4, NVIDIA H100 80GB HBM3, 38, 550.54.15, 00000000:9A:00.0\n"
          "5, NVIDIA H100 80GB HBM3, 36, 550.54.15, 00000000:AB:00.0\n"
          "6, NVIDIA H100 80GB HBM3, 66, 550.54.15, 00000000:BA:00.0\n");
  testing_support::SshServer server({.remote_home = tools.home()});
  server.route(tools, "gpu-node-3");
  auto env = tools.activate();
  Json config = base_config();
  // Replaces the whole "remote" object, including mode "local". The port is known only once the
  // server exists.
  config["remote"] = {{"mode", "ssh"}, {"ssh_port", server.port()}, {"ssh_multiplex", false}};

  expect_outcome(check_gpu_visibility("gpu-node-3", config, 8), "gpu_visibility", "gpu", "FAIL",
                 "GPU inventory below expected count", "7/8");
  expect_outcome(check_driver_version("gpu-node-3", config), "driver_version", "gpu", "PASS", "Driver detected",
                 "550.54.15");
  expect_outcome(check_idle_temperature("gpu-node-3", config), "idle_temperature", "gpu", "WARN",
                 "Idle GPU temperature above warn threshold", "66.0C");
  // Each of the three checks sends the query exactly once, and always the five-column remote form.
  EXPECT_EQ(smi.take_calls(), std::vector<std::string>(3, kRemoteInventoryArgs));
}

// A node reached over ssh whose shell finds no nvidia-smi, or whose nvidia-smi cannot talk to
// its driver: the node answered, so its GPUs are not visible (FAIL, as on this host), and the
// other inventory checks skip with the reason in plain words, never the shell's raw line.
TEST(InventoryChecksOverSsh, RemoteNodeWithoutAWorkingDriver) {
  CORVANE_SKIP_WITHOUT_SSHD();
  // Asked before the fake environment is active, so it sees the host's own tools. A real
  // nvidia-smi could answer in the row that expects none.
  if (environment::command_exists("nvidia-smi")) GTEST_SKIP() << "nvidia-smi is installed on this host";
  FakeTools tools;
  testing_support::SshServer server({.remote_home = tools.home()});
  server.route(tools, "gpu-node-4");
  auto env = tools.activate();
  Json config = base_config();
  config["remote"] = {{"mode", "ssh"}, {"ssh_port", server.port()}, {"ssh_multiplex", false}};
  const std::string no_driver =
      "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the latest NVIDIA "
      "driver is installed and running.";
  struct Row {
    std::string name;
    std::optional<FakeOutput> smi;  // none: no nvidia-smi on the node
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"no nvidia-smi", std::nullopt, "nvidia-smi not found"},
      {"driver not loaded", FakeOutput{.out = no_driver + "\n", .exit_code = 9}, no_driver},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what an earlier row left behind; removing a file that does not exist is not an error,
    // so the first row is fine.
    std::filesystem::remove(tools.bin() / "nvidia-smi");
    if (row.smi) tools.add_canned("nvidia-smi", *row.smi);
    const CheckResult visibility = check_gpu_visibility("gpu-node-4", config, 8);
    expect_outcome(visibility, "gpu_visibility", "gpu", "FAIL", "GPU inventory below expected count", "0/8");
    // The reason is the tool's message without its trailing newline. Visibility keeps it in the
    // details, because its value holds the count; the two skipping checks below return it as their
    // value.
    EXPECT_EQ(visibility.details, (Json{{"inventory_error", row.reason}}));
    expect_outcome(check_driver_version("gpu-node-4", config), "driver_version", "gpu", "SKIP",
                   "nvidia-smi unavailable or no GPUs detected", row.reason);
    expect_outcome(check_idle_temperature("gpu-node-4", config), "idle_temperature", "gpu", "SKIP",
                   "No GPU temperature source available", row.reason);
    // Expecting no GPUs passes even though the inventory could not be read, since 0 found meets 0
    // expected.
    expect_outcome(check_gpu_visibility("gpu-node-4", config, 0), "gpu_visibility", "gpu", "PASS",
                   "No GPUs expected on this host", "0/0");
  }
}

}  // namespace
}  // namespace corvane::qualification::gpu::test::inventory_checks_test
