// Parsing one telemetry sample of a node with 8, 64 and 512 GPUs: the nvidia-smi query lines,
// the amd-smi metric report and the rocm-smi report (JSON reading included), as the hosted
// reporter does on every tick.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json.hpp"
#include "environment/gpu_telemetry.hpp"

namespace gpu_telemetry_bench {
namespace {

namespace env = corvane::environment;
using corvane::common::parse_json;

// Builds query output with no header: one newline-ended line of 19 comma-separated fields per GPU.
// Zero GPUs give an empty string.
std::string nvidia_sample(int gpus) {
  std::string out;
  for (int i = 0; i < gpus; ++i) {
    const std::string n = std::to_string(i);
    // The modulos vary the values between GPUs but keep each one in a bounded range. GPU 511 gets
    // temperature 30 + 511 % 40 = 61 and power 70 + 511 % 600 = 581, written as 581.45. Adding i
    // to a 12-digit base keeps the last UUID group at 12 digits and different for each GPU. The
    // [N/A] field makes the parser meet a value that is not a number.
    out += n + ", NVIDIA H100 80GB HBM3, GPU-8f0c2a1e-5b7d-4c3e-9a61-" + std::to_string(100000000000 + i) + ", " +
           std::to_string(30 + i % 40) + ", " + std::to_string(70 + i % 600) + ".45, 700.00, " +
           std::to_string(345 + i % 1600) + ", 2619, " + std::to_string(i % 81559) + ", 81559, " +
           std::to_string(i % 100) + ", " + std::to_string(i % 61) + ", 5, 16, [N/A], 0, 0, " + std::to_string(i % 3) +
           ", 0\n";
  }
  return out;
}

// Builds a JSON array with one object per GPU, where plain numbers sit beside "N/A" strings.
std::string amd_smi_sample(int gpus) {
  std::string out = "[";
  for (int i = 0; i < gpus; ++i) {
    // The comma goes before each object except the first, so the array has no trailing comma, and
    // zero GPUs still give a valid "[]".
    if (i) out += ",";
    out += "{\"gpu\": " + std::to_string(i) + ", \"usage\": {\"gfx_activity\": " + std::to_string(i % 100) +
           ", \"umc_activity\": " + std::to_string(i % 50) +
           ", \"mm_activity\": \"N/A\"}, \"power\": {\"socket_power\": " + std::to_string(140 + i % 600) +
           ", \"gfx_voltage\": \"N/A\", \"power_management\": \"ENABLED\", \"cap\": 750}, \"clock\": {\"gfx\": " +
           std::to_string(132 + i % 2000) +
           ", \"mem\": 1300}, \"temperature\": {\"edge\": 0, \"hotspot\": " + std::to_string(40 + i % 40) +
           ", \"junction\": " + std::to_string(40 + i % 40) +
           ", \"mem\": 35}, \"ecc\": {\"correctable\": " + std::to_string(i % 2) +
           ", \"uncorrectable\": 0}, \"mem_usage\": {\"total_vram\": 205822885888, \"used_vram\": " +
           std::to_string(295219200 + i) + ", \"free_vram\": 205527666688}}";
  }
  return out + "]";
}

// Builds one JSON object keyed card0, card1 and so on, with the readings held as strings, so the
// parser has to convert text such as "71.0" to numbers.
std::string rocm_smi_sample(int gpus) {
  std::string out = "{";
  for (int i = 0; i < gpus; ++i) {
    out += "\"card" + std::to_string(i) +
           "\": {\"GPU ID\": \"0x74a1\", \"Unique ID\": \"0x18f68e602b8a790f\", "
           "\"Temperature (Sensor edge) (C)\": \"N/A\", \"Temperature (Sensor junction) (C)\": \"" +
           std::to_string(40 + i % 40) +
           ".0\", \"Temperature (Sensor memory) (C)\": \"35.0\", \"mclk clock speed:\": \"(1300Mhz)\", "
           "\"sclk clock speed:\": \"(132Mhz)\", \"PCIe Gen\": \"5\", \"PCIe Lanes\": \"16\", "
           "\"Average Graphics Package Power (W)\": \"" +
           std::to_string(140 + i % 600) + ".0\", \"GPU use (%)\": \"" + std::to_string(i % 100) +
           "\", \"GPU Memory Allocated (VRAM%)\": \"" + std::to_string(i % 100) +
           "\", \"VRAM Total Memory (B)\": \"205822885888\", \"VRAM Total Used Memory (B)\": \"295219200\", "
           "\"Card Series\": \"AMD Instinct MI300X OAM\", \"Card model\": \"0x74a1\", "
           "\"PCI Bus\": \"0000:05:00.0\", \"Driver version\": \"6.8.5\", \"Correctable ECC Errors\": \"0\", "
           "\"Uncorrectable ECC Errors\": \"0\"}, ";
  }
  // Each card entry ends in a comma, so this closing member is what keeps the JSON valid. It is
  // not a card: the size check in BM_RocmSmiTelemetry holds only if the parser leaves it out of
  // the samples.
  return out + "\"system\": {\"Driver version\": \"6.8.5\"}}";
}

void BM_NvidiaTelemetry(benchmark::State& state) {
  const int gpus = static_cast<int>(state.range(0));
  const std::string text = nvidia_sample(gpus);
  // The text is built before this loop, so its cost stays out of the timing.
  for (auto _ : state) {
    auto samples = env::parse_nvidia_telemetry(text);
    // A parser that drops or adds a sample ends the run here, rather than reporting a time for
    // different work.
    if (samples.size() != static_cast<size_t>(gpus)) std::abort();
    benchmark::DoNotOptimize(samples);
  }
  // Makes the item rate count GPUs, not calls, so the three sizes can be compared directly.
  state.SetItemsProcessed(state.iterations() * gpus);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NvidiaTelemetry)->Arg(8)->Arg(64)->Arg(512);

void BM_AmdSmiMetric(benchmark::State& state) {
  const int gpus = static_cast<int>(state.range(0));
  const std::string text = amd_smi_sample(gpus);
  for (auto _ : state) {
    // parse_json stays inside the loop so that each iteration pays for reading the JSON as well as
    // extracting the samples.
    auto samples = env::parse_amd_smi_metric(parse_json(text));
    if (samples.size() != static_cast<size_t>(gpus)) std::abort();
    benchmark::DoNotOptimize(samples);
  }
  state.SetItemsProcessed(state.iterations() * gpus);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AmdSmiMetric)->Arg(8)->Arg(64)->Arg(512);

void BM_RocmSmiTelemetry(benchmark::State& state) {
  const int gpus = static_cast<int>(state.range(0));
  const std::string text = rocm_smi_sample(gpus);
  for (auto _ : state) {
    auto samples = env::parse_rocm_smi_telemetry(parse_json(text));
    if (samples.size() != static_cast<size_t>(gpus)) std::abort();
    benchmark::DoNotOptimize(samples);
  }
  state.SetItemsProcessed(state.iterations() * gpus);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RocmSmiTelemetry)->Arg(8)->Arg(64)->Arg(512);

}  // namespace
}  // namespace gpu_telemetry_bench
