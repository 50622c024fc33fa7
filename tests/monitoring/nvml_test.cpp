/*
 * Checks how GPU telemetry picks its source and what each reading holds, using a fake NVML library
 * and a fake nvidia-smi. The fixture loads the library once and shares it and its hooks through
 * static members, so the suite's set-up has to succeed before a test body runs. Tests steer the
 * fake through FAKE_NVML_* variables, build a backend, then read JSON snapshots from it. Bring-up
 * falls from "nvml" to "shell" to "none", and the later tests pin down what a snapshot keeps when
 * single queries fail.
 */
#include "monitoring/nvml.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "built_paths.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"

namespace nvml_test {

using namespace corvane::monitoring;
using corvane::common::Json;
using corvane::testing_support::FakeOutput;
using corvane::testing_support::FakeTools;
using corvane::testing_support::ScopedEnv;

namespace {

// Two rows, one per GPU, so a shell reading yields two snapshots.
constexpr const char* kTwoRows =
    "0, 00000000:3B:00.0, 45, 87, 512, 960, 250, 700, 0x0, 0, 0\n"
    "1, 00000000:3C:00.0, 46, 88, 512, 960, 251, 700, 0x0, 0, 0\n";

// The fake library, loaded once for the whole test program, and its test hooks.
class FakeNvml : public testing::Test {
 protected:
  // The library is released from its owning pointer, so it stays loaded across tests instead of
  // ending with this function.
  static void SetUpTestSuite() {
    library_ = NvmlLibrary::load(corvane::monitoring_test::kFakeNvmlPath).release();
    ASSERT_NE(library_, nullptr);
    // RTLD_NOLOAD only finds an object that is already loaded, so the hooks act on the same
    // instance, with the same state, as `library_`. The pointers taken below are usable only while
    // that object stays mapped, so `library_` has to outlive the tests.
    void* h = ::dlopen(corvane::monitoring_test::kFakeNvmlPath, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    reset_ = reinterpret_cast<void (*)()>(::dlsym(h, "fake_nvml_reset"));
    calls_ = reinterpret_cast<unsigned long (*)(const char*)>(::dlsym(h, "fake_nvml_calls"));
    initialised_ = reinterpret_cast<int (*)()>(::dlsym(h, "fake_nvml_initialised"));
    ::dlclose(h);
  }
  // Clears both the fake's own state and the variables, so neither an earlier test nor the
  // caller's environment can steer this one.
  void SetUp() override {
    reset_();
    for (const char* name :
         {"FAKE_NVML_INIT_RC", "FAKE_NVML_DEVICE_COUNT", "FAKE_NVML_FAIL", "FAKE_NVML_TEMP", "FAKE_NVML_MEM_USED",
          "FAKE_NVML_POWER_MW", "FAKE_NVML_THROTTLE", "FAKE_NVML_ACTIVE_LINKS"}) {
      env_.unset(name);
    }
  }
  const NvmlLibrary& nvml() const { return *library_; }
  // For tests that expect NVML to come up. Those that expect a fallback call build_nvml_backend()
  // directly, as the mode check here would fail them.
  TelemetryBackend backend() {
    TelemetryBackend b = build_nvml_backend(library_);
    EXPECT_EQ(b.mode, "nvml");
    return b;
  }
  // Builds a new backend on each call, so a device count changed since the last read is picked up.
  // Links are asked for by index from 0 up to, but not including, `link_count`.
  std::vector<GpuSnapshot> read(int64_t link_count = 18) {
    return collect_nvml_snapshots(nvml(), backend(), link_count);
  }

  static NvmlLibrary* library_;
  static void (*reset_)();
  static unsigned long (*calls_)(const char*);
  static int (*initialised_)();
  ScopedEnv env_;
};
NvmlLibrary* FakeNvml::library_ = nullptr;
void (*FakeNvml::reset_)() = nullptr;
unsigned long (*FakeNvml::calls_)(const char*) = nullptr;
int (*FakeNvml::initialised_)() = nullptr;

// Keys come in the object's own order, so comparing them with a list checks the order of the
// fields as well as their presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

}  // namespace

// A library that cannot be opened gives a null pointer rather than an exception.
TEST(NvmlLoad, MissingLibraryIsNoError) { EXPECT_EQ(NvmlLibrary::load("/nonexistent/libnvidia-ml.so.1"), nullptr); }

TEST_F(FakeNvml, WithoutNvmlTheShellQueryDecides) {
  FakeTools tools;
  tools.add_recorder("nvidia-smi", FakeOutput{.out = kTwoRows}, "", false);
  auto active = tools.activate();
  const TelemetryBackend shell = build_nvml_backend(nullptr);
  EXPECT_EQ(shell.mode, "shell");
  EXPECT_TRUE(shell.handles.empty());
  // Taken after bring-up, so that queries made while choosing the backend do not count as polls.
  const size_t probes = tools.calls("nvidia-smi").size();
  EXPECT_EQ(read_gpu_snapshots(nullptr, shell).size(), 2u);
  EXPECT_EQ(read_gpu_snapshots(nullptr, shell).size(), 2u);
  EXPECT_EQ(tools.calls("nvidia-smi").size(), probes + 2);  // a fresh query at every poll

  // Replaces the working nvidia-smi with one that fails, which leaves no source at all.
  tools.add_recorder("nvidia-smi", FakeOutput{.err = "no devices", .exit_code = 9}, "", false);
  const TelemetryBackend none = build_nvml_backend(nullptr);
  EXPECT_EQ(none.mode, "none");
  const size_t before = tools.calls("nvidia-smi").size();
  EXPECT_TRUE(read_gpu_snapshots(nullptr, none).empty());
  // The mode is matched exactly: "NVML" in capitals is not "nvml" and reads nothing.
  EXPECT_TRUE(read_gpu_snapshots(nullptr, TelemetryBackend{.mode = "NVML"}).empty());
  EXPECT_EQ(tools.calls("nvidia-smi").size(), before);  // no query without a backend
}

TEST_F(FakeNvml, FailedBringUpFallsBackAndStaysBalanced) {
  FakeTools tools;
  tools.add_recorder("nvidia-smi", FakeOutput{.out = kTwoRows}, "", false);
  auto active = tools.activate();

  env_.set("FAKE_NVML_INIT_RC", "9");
  EXPECT_EQ(build_nvml_backend(library_).mode, "shell");

  env_.set("FAKE_NVML_INIT_RC", "0");
  env_.set("FAKE_NVML_DEVICE_COUNT", "4");
  // An entry names the GPU, the query and the code it returns. Here GPUs 0 and 1 yield handles and
  // GPU 2 does not; the whole attempt is dropped rather than kept with two handles.
  env_.set("FAKE_NVML_FAIL", "2:handle:999");
  const TelemetryBackend b = build_nvml_backend(library_);
  EXPECT_EQ(b.mode, "shell");
  EXPECT_TRUE(b.handles.empty());
  EXPECT_EQ(initialised_(), 0);  // the init of the abandoned attempt was undone

  env_.unset("FAKE_NVML_FAIL");
  env_.set("FAKE_NVML_DEVICE_COUNT", "0");
  const TelemetryBackend empty = build_nvml_backend(library_);
  // No devices is still a working library, so there is no fallback, although the fake nvidia-smi
  // would have reported two GPUs.
  EXPECT_EQ(empty.mode, "nvml");
  EXPECT_TRUE(read_gpu_snapshots(library_, empty).empty());
}

TEST_F(FakeNvml, CompleteSnapshots) {
  auto snaps = read();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(keys(snaps[0]),
            (std::vector<std::string>{"index", "nvlink_errors", "pci_bus_id", "temperature_c", "util_gpu",
                                      "memory_used_mb", "memory_total_mb", "power_draw_w", "power_limit_w",
                                      "throttle_reasons", "ecc_corrected", "ecc_uncorrected"}));
  EXPECT_EQ(snaps[1]["index"], 1);
  EXPECT_EQ(snaps[0]["pci_bus_id"], "3b:00.0");
  EXPECT_EQ(snaps[1]["temperature_c"], 41.0);
  EXPECT_EQ(snaps[0]["memory_used_mb"], 1.5);  // bytes / 2^20, not rounded
  EXPECT_EQ(snaps[0]["memory_total_mb"], 81920.0);
  EXPECT_EQ(snaps[0]["power_draw_w"], 250.5);
  EXPECT_EQ(snaps[0]["power_limit_w"], 700.0);
  EXPECT_EQ(snaps[0]["ecc_corrected"], 5);
  // No active links are set, so the field is present but empty.
  EXPECT_TRUE(snaps[0]["nvlink_errors"].empty());
}

TEST_F(FakeNvml, LostAndErrorForms) {
  env_.set("FAKE_NVML_DEVICE_COUNT", "3");
  // GPU 0 fails at its temperature and GPU 1 at its power limit, while GPU 2 answers everything;
  // one GPU's failure must not touch the others.
  env_.set("FAKE_NVML_FAIL", "0:temp:15,1:limit:999");
  auto snaps = read();
  ASSERT_EQ(snaps.size(), 3u);
  // A lost GPU keeps only what identifies it and gains `gpu_lost`; no readings follow.
  EXPECT_EQ(keys(snaps[0]), (std::vector<std::string>{"index", "nvlink_errors", "pci_bus_id", "gpu_lost"}));
  EXPECT_EQ(snaps[0]["gpu_lost"], true);
  // Another failure keeps the readings taken before it, up to `power_draw_w`, and ends with
  // `query_error`. The fields after the failed one are absent, not null.
  EXPECT_EQ(keys(snaps[1]),
            (std::vector<std::string>{"index", "nvlink_errors", "pci_bus_id", "temperature_c", "util_gpu",
                                      "memory_used_mb", "memory_total_mb", "power_draw_w", "query_error"}));
  EXPECT_EQ(snaps[1]["query_error"], "Unknown Error");
  EXPECT_FALSE(snaps[2].contains("query_error"));
  EXPECT_EQ(snaps[2]["temperature_c"], 42.0);
}

// The two ECC counts stand or fall together: whichever query fails, both become null. This is not
// a query error, and the next GPU still reports its 5.
TEST_F(FakeNvml, EccFailureNullsBothCounts) {
  for (const char* failing : {"0:ecc_u:3", "0:ecc_c:3"}) {
    env_.set("FAKE_NVML_FAIL", failing);
    auto snaps = read();
    EXPECT_TRUE(snaps[0]["ecc_corrected"].is_null()) << failing;
    EXPECT_TRUE(snaps[0]["ecc_uncorrected"].is_null()) << failing;
    EXPECT_FALSE(snaps[0].contains("query_error"));
    EXPECT_EQ(snaps[1]["ecc_corrected"], 5);
  }
}

TEST_F(FakeNvml, NvlinkCounters) {
  env_.set("FAKE_NVML_DEVICE_COUNT", "1");
  env_.set("FAKE_NVML_ACTIVE_LINKS", "0,1,5,6");
  // Asks for links 0 to 2: link 2 is inactive, and 5 and 6 lie beyond the count, so links 0 and 1
  // remain.
  auto snaps = read(3);
  EXPECT_EQ(corvane::common::dumps(snaps[0]["nvlink_errors"]),
            R"({"0": {"replay": 10, "crc_flit": 12, "crc_data": 13, "recovery": 11}, )"
            R"("1": {"replay": 20, "crc_flit": 22, "crc_data": 23, "recovery": 21}})");

  // One counter failing drops that counter; all four failing drops the link; a failing state
  // query skips only its link.
  env_.set("FAKE_NVML_FAIL", "0:counter0.2:3,0:counter1.0:3,0:counter1.1:3,0:counter1.2:3,0:counter1.3:3,0:state5:3");
  // Now links 0 to 6 are asked for. Link 0 loses counter 2, its `crc_flit`; link 1 loses all four
  // and goes; link 5 fails its state query; link 6 is whole.
  snaps = read(7);
  const Json& links = snaps[0]["nvlink_errors"];
  EXPECT_EQ(keys(links), (std::vector<std::string>{"0", "6"}));
  EXPECT_EQ(keys(links["0"]), (std::vector<std::string>{"replay", "crc_data", "recovery"}));

  // A zero or negative count must not reach the library at all, hence the unchanged number of
  // state queries.
  for (int64_t none : {0, -3}) {
    const unsigned long before = calls_("state");
    snaps = read(none);
    EXPECT_EQ(calls_("state"), before);
    EXPECT_TRUE(snaps[0]["nvlink_errors"].empty());
  }
}

}  // namespace nvml_test
