#pragma once
// The GPU family's test fixture: fake nvidia-smi, kernel log and dcgmi answering from files the
// test writes, with realistic samples of an 8-GPU H100 SXM node and an A100 node.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "qualification/check_outcome.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/results.hpp"
#include "support/fake_tools.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::gpu::test {

using testing_support::FakeOutput;
using testing_support::FakeTools;

// The nvidia-smi arguments of one command constant ("nvidia-smi a b" -> "a b").
inline std::string smi_args(std::string_view command) {
  return std::string(command.substr(std::string_view("nvidia-smi ").size()));
}

// The query of the local inventory reader (environment::detect_nvidia_inventory).
inline const std::string kLocalInventoryArgs =
    "--query-gpu=index,name,temperature.gpu,driver_version,pci.bus_id,uuid --format=csv,noheader,nounits";
inline const std::string kRemoteInventoryArgs =
    "--query-gpu=index,name,temperature.gpu,driver_version,pci.bus_id --format=csv,noheader,nounits";

// A fake nvidia-smi (and kernel log): each query the checks send is answered from files the test
// writes (set(key, out, err, rc)), every call is logged, and anything unexpected fails loudly
// with exit status 97.
class SmiFake : public testing_support::AnsweringFake {
 public:
  explicit SmiFake(FakeTools& tools)
      : AnsweringFake(tools, "nvidia-smi",
                      {.keys = {
                           {kLocalInventoryArgs, "inventory"},
                           {kRemoteInventoryArgs, "inventory5"},
                           {smi_args(kPowerClockCommand), "power"},
                           {smi_args(kNvlinkStatusCommand), "nvlink_s"},
                           {smi_args(kNvlinkErrorsCommand), "nvlink_e"},
                           {smi_args(kEccHealthCommand), "ecc_health"},
                           {smi_args(kGpuEccCountersCommand), "ecc_counters"},
                       }}) {}
};

// A configuration with the keys every check of this module may read.
inline common::Json base_config(int expected_gpus = 8) {
  return common::Json::parse(R"({
    "cluster": {"expected_gpu_count": )" +
                             std::to_string(expected_gpus) + R"(},
    "remote": {"mode": "local"},
    "test": {"quick": {"idle_temp_warn": 65, "idle_temp_fail": 75, "ecc_dbe_threshold": 0},
             "full": {"max_ecc_sbe": 5}}
  })");
}

// ---- Samples ------------------------------------------------------------------------------

// Eight H100 SXM GPUs as the local inventory query prints them; temperatures given per GPU.
inline std::string h100_inventory(const std::vector<std::string>& temps) {
  std::string out;
  const char* buses[] = {"18", "2A", "3A", "5D", "9A", "AB", "BA", "DB"};
  for (std::size_t i = 0; i < temps.size(); ++i) {
    out += std::to_string(i) + ", NVIDIA H100 80GB HBM3, " + temps[i] + ", 550.54.15, 00000000:" + buses[i % 8] +
           ":00.0, GPU-4a3f0c2e-91d7-6b1e-8c55-0d2b7e1f3a" + std::to_string(10 + i) + "\n";
  }
  return out;
}

inline std::string h100_power_line(int index, const std::string& clock, const std::string& reasons) {
  return std::to_string(index) + ", 68.35, 700.00, " + clock + ", 1980, " + reasons + "\n";
}

// "nvidia-smi nvlink -s" of one GPU with `links` links at `speed` GB/s.
inline std::string nvlink_status_gpu(int index, const std::string& model, int links, const std::string& speed) {
  std::string out = "GPU " + std::to_string(index) + ": " + model + " (UUID: GPU-4a3f0c2e-91d7-6b1e-8c55-0d2b7e1f3a1" +
                    std::to_string(index) + ")\n";
  for (int l = 0; l < links; ++l) out += "\t Link " + std::to_string(l) + ": " + speed + " GB/s\n";
  return out;
}

// "nvidia-smi nvlink -e" of one GPU: replay, recovery and CRC counters per link, all `value`.
inline std::string nvlink_errors_gpu(int index, const std::string& model, int links, int value = 0) {
  std::string out = "GPU " + std::to_string(index) + ": " + model + " (UUID: GPU-9e21b7c4-5f0a-4d3c-b2e8-" +
                    std::to_string(700000000000 + index) + ")\n";
  for (int l = 0; l < links; ++l) {
    const std::string v = std::to_string(value);
    out += "\t Link " + std::to_string(l) + ": Replay Errors: " + v + "\n";
    out += "\t Link " + std::to_string(l) + ": Recovery Errors: " + v + "\n";
    out += "\t Link " + std::to_string(l) + ": CRC Errors: " + v + "\n";
  }
  return out;
}

inline std::string repeat_lines(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

using qualification::test::expect_outcome;

// A fake dcgmi answering "discovery -l" and "diag -r L ..." per level from files the test writes;
// every call is logged and anything else exits 97.
class DcgmiFake {
 public:
  explicit DcgmiFake(FakeTools& tools)
      : fake_(tools, "dcgmi",
              {.keys = {{"discovery -l", "discovery"}, {"diag -r", "level$3"}}, .subject = "\"$1 $2\""}) {
    discovery("GPU ID     Name\n0 NVIDIA H100 80GB HBM3\n");
  }

  // What "dcgmi diag -r <level>" prints from now on.
  void level(int level, const std::string& out, const std::string& err = "", int rc = 0) const {
    fake_.set("level" + std::to_string(level), out, err, rc);
  }
  void discovery(const std::string& out, const std::string& err = "", int rc = 0) const {
    fake_.set("discovery", out, err, rc);
  }
  // Argument texts of the diag calls so far.
  std::vector<std::string> diag_calls() const {
    std::vector<std::string> calls;
    for (auto& line : fake_.calls()) {
      if (line.rfind("diag ", 0) == 0) calls.push_back(std::move(line));
    }
    return calls;
  }
  std::vector<std::string> all_calls() const { return fake_.calls(); }

 private:
  testing_support::AnsweringFake fake_;
};

inline common::Json gpu_config(const common::Json& expected_gpus = 8) {
  common::Json config = common::Json::parse(R"({"cluster": {}, "remote": {"mode": "local"}})");
  if (!expected_gpus.is_null()) config["cluster"]["expected_gpu_count"] = expected_gpus;
  return config;
}

}  // namespace corvane::qualification::gpu::test
