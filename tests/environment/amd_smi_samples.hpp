/*
 * Builds amd-smi report text for tests as JSON values that are dumped to strings, with no shared
 * state. Small helpers shape a single reading, clock or temperature block; the per-GPU functions
 * assemble these into entries, and the report functions gather the entries into a list, pass it
 * through in_layout and serialise it. The metric and temperature reports share one temperature
 * helper per GPU model, so they agree when given the same degrees. The last part turns a finished
 * report into damaged or unfamiliar input for failure cases.
 */
#pragma once
// amd-smi's JSON reports in the layouts current releases print: from ROCm 6.1 on every reading is
// {"value": v, "unit": u} or "N/A"; amd-smi 25 and later wrap the GPU list in {"gpu_data": [...]}.
// An 8-GPU MI300X data-centre node (no edge sensor: "N/A") and a Radeon RX 7900 XTX workstation
// (no ECC: "N/A"), each for the three queries the environment layer runs: static, metric and
// metric --temperature. Older releases' plain numbers are in gpu_samples.hpp.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "gpu_samples.hpp"

namespace corvane::amd_smi_samples {

using common::Json;

// Which release printed the report: a bare list (ROCm 6.1 to 6.3) or the wrapped one.
enum class Layout { bare_list, gpu_data };

// The value is taken as Json, so integers and fractions keep their own number type: reading(32,
// "GT/s") gives {"value": 32, "unit": "GT/s"}. A reading that is absent is written as the plain
// string "N/A" by the caller instead of going through here, which means a reader meets either an
// object or a string under the same key.
inline Json reading(Json value, const char* unit) { return Json{{"value", std::move(value)}, {"unit", unit}}; }

// Expects the complete array of GPU entries and applies the layout once, at the outermost level.
// The entries themselves are identical in both layouts, so a test that runs over both compares
// nothing but the wrapping.
inline Json in_layout(Json list, Layout layout) {
  if (layout == Layout::bare_list) return list;
  Json wrapped = Json::object();
  wrapped["gpu_data"] = std::move(list);
  return wrapped;
}

// The arguments are the current, lowest and highest clock in MHz, in that order. Deep sleep is
// derived, not passed: a clock at or below its minimum counts as sleeping. So 132 with a minimum
// of 500 gives ENABLED, 1300 with a minimum of 900 gives DISABLED, and equality, as in 96 and 96,
// gives ENABLED.
inline Json clock_domain(int current, int low, int high) {
  return Json{{"clk", reading(current, "MHz")},
              {"min_clk", reading(low, "MHz")},
              {"max_clk", reading(high, "MHz")},
              {"clk_locked", "DISABLED"},
              {"deep_sleep", current <= low ? "ENABLED" : "DISABLED"}};
}

// ---- MI300X -------------------------------------------------------------------------------

inline Json mi300x_static_entry(int i) {
  // The index i is the GPU number and also picks the serial, bus address, board serial and NUMA
  // node, so that the eight entries can be told apart while the rest of their content is the same.
  Json e = Json::object();
  e["gpu"] = i;
  // The modulo keeps the table index within 0 to 7 for non-negative i. Serial and bus address use
  // the same index, so they stay paired as one device of the shared sample node.
  e["asic"] = {{"market_name", "AMD Instinct MI300X"},
               {"vendor_id", "0x1002"},
               {"vendor_name", "Advanced Micro Devices Inc. [AMD/ATI]"},
               {"subvendor_id", "0x1002"},
               {"device_id", "0x74a1"},
               {"subsystem_id", "0x74a1"},
               {"rev_id", "0x00"},
               {"asic_serial", gpu_samples::kMi300xSerial[i % 8]},
               {"oam_id", i},
               {"num_compute_units", 304},
               {"target_graphics_version", "gfx942"}};
  e["bus"] = {{"bdf", gpu_samples::kMi300xBus[i % 8]},
              {"max_pcie_width", 16},
              {"max_pcie_speed", reading(32, "GT/s")},
              {"pcie_interface_version", "Gen 5"},
              {"slot_type", "OAM"}};
  e["vbios"] = {{"name", "AMD MI300X_HW_SRIOV_CVS_1VF"},
                {"build_date", "2024/05/02 10:44"},
                {"part_number", "113-M3000100-103"},
                {"version", "022.040.003.043.000001"}};
  // The edge limits are "N/A" to match mi300x_temperature, which reports no edge sensor either.
  // Code that compares a temperature with its limit must therefore use hotspot (slowdown at 100,
  // shutdown at 110) or memory (105 and 115).
  e["limit"] = {{"max_power", reading(750, "W")},
                {"min_power", reading(0, "W")},
                {"socket_power", reading(750, "W")},
                {"slowdown_edge_temperature", "N/A"},
                {"slowdown_hotspot_temperature", reading(100, "C")},
                {"slowdown_vram_temperature", reading(105, "C")},
                {"shutdown_edge_temperature", "N/A"},
                {"shutdown_hotspot_temperature", reading(110, "C")},
                {"shutdown_vram_temperature", reading(115, "C")}};
  e["driver"] = {{"name", "amdgpu"}, {"version", "6.10.5"}};
  // The sum is done on integers before the conversion to text, which keeps the suffix at three
  // digits: GPU 3 gets 692324000103.
  e["board"] = {{"model_number", "102-G30211-0C"},
                {"product_serial", "692324000" + std::to_string(100 + i)},
                {"fru_id", "N/A"},
                {"product_name", "AMD Instinct MI300X OAM"},
                {"manufacturer_name", "AMD"}};
  e["ras"] = {{"eeprom_version", "0x30000"}, {"parity_schema", "DISABLED"}, {"single_bit_schema", "DISABLED"}};
  e["partition"] = {{"compute_partition", "SPX"}, {"memory_partition", "NPS1"}, {"partition_id", 0}};
  // Here a whole section is a bare string where others are objects, so a reader has to check the
  // type before it looks up a key inside.
  e["soc_pstate"] = "N/A";
  e["xgmi_plpd"] = "N/A";
  e["process_isolation"] = "Disabled";
  // Integer division splits the node into two halves: GPUs 0 to 3 are on NUMA node 0 and GPUs 4 to
  // 7 on node 1.
  e["numa"] = {{"node", i / 4}, {"affinity", i / 4}};
  // The size equals total_vram in mi300x_metric_entry; change both together or the static and
  // metric reports describe different cards.
  e["vram"] = {{"type", "HBM"},
               {"vendor", "N/A"},
               {"size", reading(196592, "MB")},
               {"bit_width", 8192},
               {"max_bandwidth", reading(5300, "GB/s")}};
  return e;
}

// Memory is placed 6 degrees below the hotspot, so one number fixes the block: a hotspot of 47
// gives 41 for memory.
inline Json mi300x_temperature(double hotspot) {
  return Json{{"edge", "N/A"}, {"hotspot", reading(hotspot, "C")}, {"mem", reading(hotspot - 6, "C")}};
}

// GPU `i` of amd-smi metric: idle at `hotspot` degrees, or busy (`used_mb` of VRAM in use).
inline Json mi300x_metric_entry(int i, double hotspot, int used_mb = 283, int correctable = 0) {
  // Load is inferred from the VRAM in use alone. The default of 283 MB is idle and 143360 MB is
  // busy; exactly 10000 still counts as idle. The flag then selects activity, socket power and
  // graphics clocks, so these cannot contradict each other.
  const bool busy = used_mb > 10000;
  Json e = Json::object();
  e["gpu"] = i;
  // The engine lists mix a reading with "N/A" strings, so each element needs its own type check.
  e["usage"] = {{"gfx_activity", reading(busy ? 98 : 0, "%")},
                {"umc_activity", reading(busy ? 41 : 0, "%")},
                {"mm_activity", reading(0, "%")},
                {"vcn_activity", Json::array({reading(0, "%"), "N/A", "N/A", "N/A"})},
                {"jpeg_activity", Json::array({reading(0, "%"), "N/A"})}};
  e["power"] = {{"socket_power", reading(busy ? 689 : 141, "W")},
                {"gfx_voltage", "N/A"},
                {"soc_voltage", "N/A"},
                {"mem_voltage", "N/A"},
                {"throttle_status", "N/A"},
                {"power_management", "ENABLED"}};
  Json clock = Json::object();
  // Eight graphics domains, gfx_0 to gfx_7, all with the same clock. Idle puts them at 132 MHz,
  // below the minimum of 500, which makes clock_domain report deep sleep; busy runs them at the
  // maximum of 2100.
  for (int x = 0; x < 8; ++x) clock["gfx_" + std::to_string(x)] = clock_domain(busy ? 2100 : 132, 500, 2100);
  clock["mem_0"] = clock_domain(1300, 900, 1300);
  // The video clocks lie below their minimum whether or not the GPU is busy, so they report deep
  // sleep in both cases.
  clock["vclk_0"] = clock_domain(29, 914, 1480);
  clock["dclk_0"] = clock_domain(22, 711, 1233);
  e["clock"] = std::move(clock);
  e["temperature"] = mi300x_temperature(hotspot);
  e["pcie"] = {{"width", 16},
               {"speed", reading(32, "GT/s")},
               {"bandwidth", reading(0, "Mb/s")},
               {"replay_count", 0},
               {"l0_to_recovery_count", 0},
               {"replay_roll_over_count", 0},
               {"nak_sent_count", 0},
               {"nak_received_count", 0},
               {"current_bandwidth_sent", "N/A"},
               {"current_bandwidth_received", "N/A"},
               {"max_packet_size", "N/A"}};
  // The correctable count appears here and again under UMC below, while SDMA stays at zero. That
  // keeps the block sum equal to the total: with 4 errors, 4 = 4 + 0.
  e["ecc"] = {{"total_correctable_count", correctable},
              {"total_uncorrectable_count", 0},
              {"total_deferred_count", 0},
              {"cache_correctable_count", 0},
              {"cache_uncorrectable_count", 0}};
  e["ecc_blocks"] = {{"UMC", {{"correctable_count", correctable}, {"uncorrectable_count", 0}, {"deferred_count", 0}}},
                     {"SDMA", {{"correctable_count", 0}, {"uncorrectable_count", 0}, {"deferred_count", 0}}}};
  e["fan"] = {{"speed", "N/A"}, {"max", "N/A"}, {"rpm", "N/A"}, {"usage", "N/A"}};
  e["voltage_curve"] = "N/A";
  e["perf_level"] = "AMDSMI_DEV_PERF_LEVEL_AUTO";
  e["xgmi_err"] = "N/A";
  e["energy"] = {{"total_energy_consumption", reading(3407617.543, "J")}};
  // Free is computed from used so the figures add up: 283 MB in use leaves 196309, and 143360
  // leaves 53232. All VRAM is visible here, so the visible figures repeat the plain ones.
  e["mem_usage"] = {{"total_vram", reading(196592, "MB")},
                    {"used_vram", reading(used_mb, "MB")},
                    {"free_vram", reading(196592 - used_mb, "MB")},
                    {"total_visible_vram", reading(196592, "MB")},
                    {"used_visible_vram", reading(used_mb, "MB")},
                    {"free_visible_vram", reading(196592 - used_mb, "MB")},
                    {"total_gtt", reading(1031887, "MB")},
                    {"used_gtt", reading(20, "MB")},
                    {"free_gtt", reading(1031867, "MB")}};
  return e;
}

// amd-smi static --json of eight MI300X.
inline std::string mi300x_static(Layout layout) {
  Json list = Json::array();
  for (int i = 0; i < 8; ++i) list.push_back(mi300x_static_entry(i));
  return in_layout(std::move(list), layout).dump(4) + "\n";
}

// amd-smi metric --json of eight MI300X at the hotspot temperatures given (GPU 2 busy).
inline std::string mi300x_metric(Layout layout, const std::vector<double>& hotspot) {
  // The vector's length sets the number of GPUs, and an empty one gives an empty list.
  Json list = Json::array();
  for (std::size_t i = 0; i < hotspot.size(); ++i) {
    // GPU 5 carries 4 correctable ECC errors and the others none. The special cases go by index,
    // so a vector of three or more is needed for the busy GPU and six or more for the errors.
    list.push_back(mi300x_metric_entry(static_cast<int>(i), hotspot[i], i == 2 ? 143360 : 283, i == 5 ? 4 : 0));
  }
  return in_layout(std::move(list), layout).dump(4) + "\n";
}

// amd-smi metric --temperature --json of the same GPUs.
inline std::string mi300x_temperatures(Layout layout, const std::vector<double>& hotspot) {
  // Pass the same vector as to mi300x_metric to get matching temperatures; position in the vector
  // is the GPU number in both.
  Json list = Json::array();
  for (std::size_t i = 0; i < hotspot.size(); ++i) {
    list.push_back(Json{{"gpu", static_cast<int>(i)}, {"temperature", mi300x_temperature(hotspot[i])}});
  }
  return in_layout(std::move(list), layout).dump(4) + "\n";
}

// ---- Radeon RX 7900 XTX -------------------------------------------------------------------

inline Json radeon_static_entry() {
  Json e = Json::object();
  e["gpu"] = 0;
  e["asic"] = {{"market_name", "Radeon RX 7900 XTX"},
               {"vendor_id", "0x1002"},
               {"vendor_name", "Advanced Micro Devices Inc. [AMD/ATI]"},
               {"subvendor_id", "0x1eae"},
               {"device_id", "0x744c"},
               {"rev_id", "0xc8"},
               {"asic_serial", "0x66b3c1d46f5a3a5e"},
               {"oam_id", "N/A"},
               {"num_compute_units", 96},
               {"target_graphics_version", "gfx1100"}};
  e["bus"] = {{"bdf", "0000:03:00.0"},
              {"max_pcie_width", 16},
              {"max_pcie_speed", reading(16, "GT/s")},
              {"pcie_interface_version", "Gen 4"},
              {"slot_type", "PCIE"}};
  e["vbios"] = {{"name", "NAVI31 XTX"},
                {"build_date", "2023/01/11 06:21"},
                {"part_number", "113-D7020100-102"},
                {"version", "022.001.002.008.000001"}};
  // Unlike the MI300X, this card has edge limits as readings, in line with the edge temperature it
  // reports.
  e["limit"] = {{"max_power", reading(327, "W")},
                {"min_power", reading(0, "W")},
                {"socket_power", reading(327, "W")},
                {"slowdown_edge_temperature", reading(100, "C")},
                {"slowdown_hotspot_temperature", reading(110, "C")},
                {"slowdown_vram_temperature", reading(100, "C")},
                {"shutdown_edge_temperature", reading(105, "C")},
                {"shutdown_hotspot_temperature", reading(115, "C")},
                {"shutdown_vram_temperature", reading(105, "C")}};
  e["driver"] = {{"name", "amdgpu"}, {"version", "6.7.0"}};
  e["board"] = {{"model_number", "N/A"},
                {"product_serial", "N/A"},
                {"fru_id", "N/A"},
                {"product_name", "Navi 31 [Radeon RX 7900 XT/7900 XTX/7900M]"},
                {"manufacturer_name", "Advanced Micro Devices, Inc. [AMD/ATI]"}};
  // The section collapses to a string here but is an object on the MI300X. In the next line the
  // section stays an object and just the affinity is missing, so both forms of absence are
  // covered.
  e["ras"] = "N/A";
  e["numa"] = {{"node", 0}, {"affinity", "N/A"}};
  e["vram"] = {{"type", "GDDR6"}, {"vendor", "SAMSUNG"}, {"size", reading(24560, "MB")}, {"bit_width", 384}};
  return e;
}

// Edge is the input and the other sensors are offset from it: 40 gives a hotspot of 45 and memory
// of 48.
inline Json radeon_temperature(double edge) {
  return Json{{"edge", reading(edge, "C")}, {"hotspot", reading(edge + 5, "C")}, {"mem", reading(edge + 8, "C")}};
}

// The edge temperature is the one variable part; every other figure is fixed to a lightly used
// desktop card.
inline Json radeon_metric_entry(double edge) {
  Json e = Json::object();
  e["gpu"] = 0;
  e["usage"] = {{"gfx_activity", reading(3, "%")}, {"umc_activity", reading(1, "%")}, {"mm_activity", "N/A"}};
  e["power"] = {{"socket_power", reading(23, "W")},  {"gfx_voltage", reading(38, "mV")},
                {"soc_voltage", reading(764, "mV")}, {"mem_voltage", reading(1250, "mV")},
                {"throttle_status", "UNTHROTTLED"},  {"power_management", "ENABLED"}};
  // All four domains come out in deep sleep: 27 is below 500, while 96 and the zeros equal their
  // minimum.
  e["clock"] = {{"gfx_0", clock_domain(27, 500, 2526)},
                {"mem_0", clock_domain(96, 96, 1250)},
                {"vclk_0", clock_domain(0, 0, 0)},
                {"dclk_0", clock_domain(0, 0, 0)}};
  e["temperature"] = radeon_temperature(edge);
  e["pcie"] = {{"width", 16}, {"speed", reading(16, "GT/s")}, {"replay_count", 0}, {"bandwidth", "N/A"}};
  // The keys are kept and each count is "N/A", so finding the ecc object does not mean that there
  // are numbers to read.
  e["ecc"] = {{"total_correctable_count", "N/A"},
              {"total_uncorrectable_count", "N/A"},
              {"total_deferred_count", "N/A"},
              {"cache_correctable_count", "N/A"},
              {"cache_uncorrectable_count", "N/A"}};
  // Speed, maximum and rpm are bare numbers while usage is a value with a unit, so both number
  // forms occur within one section.
  e["fan"] = {{"speed", 0}, {"max", 255}, {"rpm", 0}, {"usage", reading(0, "%")}};
  e["voltage_curve"] = "N/A";
  e["perf_level"] = "AMDSMI_DEV_PERF_LEVEL_AUTO";
  e["xgmi_err"] = "N/A";
  e["energy"] = {{"total_energy_consumption", reading(98210.337, "J")}};
  // These figures are written out by hand, so keep the sums right when changing one: 24560 - 431 =
  // 24129 and 31952 - 16 = 31936.
  e["mem_usage"] = {{"total_vram", reading(24560, "MB")},      {"used_vram", reading(431, "MB")},
                    {"free_vram", reading(24129, "MB")},       {"total_visible_vram", reading(24560, "MB")},
                    {"used_visible_vram", reading(431, "MB")}, {"free_visible_vram", reading(24129, "MB")},
                    {"total_gtt", reading(31952, "MB")},       {"used_gtt", reading(16, "MB")},
                    {"free_gtt", reading(31936, "MB")}};
  return e;
}

// Json::array makes the one-element list explicit; plain braces around a single Json value may be
// taken as a copy of that value instead of a list holding it.
inline std::string radeon_static(Layout layout) {
  return in_layout(Json::array({radeon_static_entry()}), layout).dump(4) + "\n";
}
inline std::string radeon_metric(Layout layout, double edge) {
  return in_layout(Json::array({radeon_metric_entry(edge)}), layout).dump(4) + "\n";
}
inline std::string radeon_temperatures(Layout layout, double edge) {
  return in_layout(Json::array({Json{{"gpu", 0}, {"temperature", radeon_temperature(edge)}}}), layout).dump(4) + "\n";
}

// ---- Failures -----------------------------------------------------------------------------

// What amd-smi says on a host whose amdgpu driver is not loaded (exit status 1).
inline constexpr const char* kDriverNotLoaded =
    "ERROR:root:Unable to detect any GPU devices, check amdgpu version and module status (sudo modprobe amdgpu)\n";

// A report cut short: the first GPU printed, then the tool failed (exit status 1).
inline std::string cut_short(const std::string& report) { return report.substr(0, report.size() / 3); }
// The error text to go with a report from cut_short, so that a test can supply both partial output
// and a failure message.
inline constexpr const char* kCutShortError =
    "Traceback (most recent call last):\n"
    "  File \"/opt/rocm/bin/amd-smi\", line 54, in <module>\n"
    "amdsmi.amdsmi_exception.AmdSmiLibraryException: Error code:\n"
    "\t30 | AMDSMI_STATUS_BUSY - Device busy\n";

// A layout the readers do not know: the GPUs keyed by number instead of listed.
inline std::string keyed_by_number(const std::string& report) {
  // Needs a complete report, since parse throws on malformed text such as the result of cut_short.
  const Json parsed = Json::parse(report);
  // Accepts either layout. The reference points into parsed, which has to stay alive until the
  // loop is done.
  const Json& list = parsed.is_array() ? parsed : parsed.at("gpu_data");
  Json keyed = Json::object();
  // The GPU number becomes a string key, so GPU 0 is found under "0"; two entries with the same
  // number would leave the later one.
  for (const Json& entry : list) keyed[std::to_string(entry.at("gpu").get<int>())] = entry;
  Json out = Json::object();
  // The result is wrapped in gpu_data even when the input was a bare list, so the outer key looks
  // familiar and the object beneath it is what differs.
  out["gpu_data"] = std::move(keyed);
  return out.dump(4) + "\n";
}

}  // namespace corvane::amd_smi_samples
