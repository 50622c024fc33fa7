/*
 * Builds fixed text in the shape of GPU tool output, so parsing can be tested without the hardware
 * or the tools. The node-wide builders loop over GPU indexes and take identities from shared
 * tables, so one index means the same device in the inventory and telemetry text of a vendor. A
 * few indexes get load or error readings that differ from the rest, which exposes a parser that
 * mixes up rows or columns. Tests that hard-code expected values depend on these literals, so
 * change both together.
 */
#pragma once
// Recorded-style outputs of the GPU vendor tools for an 8-GPU H100 node and an 8-GPU MI300X
// node, in the layouts the tools print for the queries the environment layer runs.
#include <array>
#include <string>

namespace corvane::gpu_samples {

// Position in this table is the GPU index. These addresses have an eight-digit domain and
// uppercase hex, whereas the MI300X table uses four digits and lowercase.
inline constexpr std::array<const char*, 8> kH100Bus = {"00000000:18:00.0", "00000000:2A:00.0", "00000000:3A:00.0",
                                                        "00000000:5D:00.0", "00000000:9A:00.0", "00000000:AB:00.0",
                                                        "00000000:BA:00.0", "00000000:DB:00.0"};
// Both CSV builders read this table, so inventory and telemetry rows for the same GPU can be
// matched by UUID as well as by index.
inline constexpr std::array<const char*, 8> kH100Uuid = {
    "GPU-8f0c2a1e-5b7d-4c3e-9a61-2f4d7e0b1c93", "GPU-1d2e3f40-6a7b-48c9-b0d1-e2f3a4b5c6d7",
    "GPU-2b3c4d5e-7f80-4912-a3b4-c5d6e7f80912", "GPU-3c4d5e6f-8091-4a23-b4c5-d6e7f8091a23",
    "GPU-4d5e6f70-91a2-4b34-85d6-e7f8091a2b34", "GPU-5e6f7081-a2b3-4c45-96e7-f8091a2b3c45",
    "GPU-6f708192-b3c4-4d56-a7f8-091a2b3c4d56", "GPU-708192a3-c4d5-4e67-b809-1a2b3c4d5e67"};

// nvidia-smi --query-gpu=index,name,temperature.gpu,driver_version,pci.bus_id,uuid
//            --format=csv,noheader,nounits
inline std::string h100_inventory_csv() {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // Temperatures cycle through 31 to 34, so GPU 5 reads 31 + 5 % 4 = 32 and GPUs 1 and 5 share a
    // value. Rows are told apart by index, bus address and UUID.
    out += std::to_string(i) + ", NVIDIA H100 80GB HBM3, " + std::to_string(31 + i % 4) + ", 535.129.03, " +
           kH100Bus[i] + ", " + kH100Uuid[i] + "\n";
  }
  return out;
}

// nvidia-smi with the 19-field telemetry query: GPUs 0-5 idle, 6 and 7 under load. SXM boards
// have no fan, so fan.speed is "[N/A]".
inline std::string h100_telemetry_csv() {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    const bool busy = i >= 6;
    // Column order must follow the telemetry query, because the output has no header row. Memory
    // is in MiB, as nvidia-smi reports it with nounits: a total of 81559 equals 85520809984 bytes.
    // The third of the four closing ECC columns is 3 on GPU 7 and zero elsewhere, so reading a
    // neighbouring column gives a visibly different result.
    out += std::to_string(i) + ", NVIDIA H100 80GB HBM3, " + kH100Uuid[i] + ", " + (busy ? "67" : "33") + ", " +
           (busy ? "611.87" : "71.45") + ", 700.00, " + (busy ? "1980" : "345") + ", 2619, " + (busy ? "74213" : "0") +
           ", 81559, " + (busy ? "97" : "0") + ", " + (busy ? "61" : "0") + ", 5, 16, [N/A], 0, 0, " +
           (i == 7 ? "3" : "0") + ", 0\n";
  }
  return out;
}

inline constexpr std::array<const char*, 8> kMi300xBus = {"0000:05:00.0", "0000:26:00.0", "0000:46:00.0",
                                                          "0000:65:00.0", "0000:85:00.0", "0000:a6:00.0",
                                                          "0000:c6:00.0", "0000:e5:00.0"};
// These values appear as asic_serial in the amd-smi static text and as "Unique ID" in the rocm-smi
// text, so a device can be matched across the two tools.
inline constexpr std::array<const char*, 8> kMi300xSerial = {
    "0x18f68e602b8a790f", "0x2c4f1a7d93b05e61", "0x3a8e2d1c7f4b6092", "0x4b9f3e2d8a5c71a3",
    "0x5ca04f3e9b6d82b4", "0x6db15a4fac7e93c5", "0x7ec26b50bd8fa4d6", "0x8fd37c61ce90b5e7"};

// amd-smi static --json
inline std::string mi300x_static_json() {
  std::string out = "[\n";
  for (int i = 0; i < 8; ++i) {
    // Starting from a std::string makes every following + a string concatenation; two bare
    // literals cannot be added. The product_serial further down is the same for all eight entries,
    // so only asic_serial, bdf and the index fields identify a GPU. NUMA node is i / 4, putting
    // GPUs 0-3 on node 0 and 4-7 on node 1. The comma is dropped after GPU 7 because JSON forbids
    // a trailing one.
    out += std::string("  {\n    \"gpu\": ") + std::to_string(i) +
           ",\n    \"asic\": {\n"
           "      \"market_name\": \"AMD Instinct MI300X\",\n"
           "      \"vendor_id\": \"0x1002\",\n"
           "      \"vendor_name\": \"Advanced Micro Devices Inc. [AMD/ATI]\",\n"
           "      \"subvendor_id\": \"0x1002\",\n"
           "      \"device_id\": \"0x74a1\",\n"
           "      \"rev_id\": \"0x00\",\n"
           "      \"asic_serial\": \"" +
           kMi300xSerial[i] +
           "\",\n"
           "      \"oam_id\": " +
           std::to_string(i) +
           ",\n"
           "      \"num_compute_units\": 304,\n"
           "      \"target_graphics_version\": \"gfx942\"\n"
           "    },\n"
           "    \"bus\": {\n"
           "      \"bdf\": \"" +
           kMi300xBus[i] +
           "\",\n"
           "      \"max_pcie_width\": 16,\n"
           "      \"max_pcie_speed\": \"32 GT/s\",\n"
           "      \"pcie_interface_version\": \"Gen 5\",\n"
           "      \"slot_type\": \"OAM\"\n"
           "    },\n"
           "    \"vbios\": {\"name\": \"AMD MI300X_HW_SRIOV_CVS_1VF\", \"build_date\": \"2023/11/28 04:25\", "
           "\"part_number\": \"113-M3000100-102\", \"version\": \"022.040.003.041.000001\"},\n"
           "    \"driver\": {\"name\": \"amdgpu\", \"version\": \"6.8.5\"},\n"
           "    \"board\": {\"model_number\": \"Mi300X\", \"product_serial\": \"692325000123\", "
           "\"manufacturer_name\": \"AMD\", \"product_name\": \"AMD Instinct MI300X OAM\"},\n"
           "    \"numa\": {\"node\": " +
           std::to_string(i / 4) + ", \"affinity\": " + std::to_string(i / 4) + "}\n  }" + (i < 7 ? "," : "") + "\n";
  }
  return out + "]\n";
}

// amd-smi metric --json with plain numeric readings (GPU 2 busy). The MI300X has no edge
// sensor: "edge" reads "N/A".
inline std::string mi300x_metric_json() {
  std::string out = "[\n";
  for (int i = 0; i < 8; ++i) {
    // The busy GPU differs from GPU 5, which carries the correctable ECC errors, so load and error
    // readings can be checked independently.
    const bool busy = i == 2;
    // Entries carry no serial or bus address, so "gpu" is the only key for joining them to the
    // static output. Numbers are bare and "N/A" is a string, so a reader must accept both types in
    // the same kind of field. Memory is in bytes: the busy 150323855360 is exactly 140 GiB.
    out += std::string("  {\n    \"gpu\": ") + std::to_string(i) +
           ",\n"
           "    \"usage\": {\"gfx_activity\": " +
           (busy ? "98" : "0") + ", \"umc_activity\": " + (busy ? "41" : "0") +
           ", \"mm_activity\": \"N/A\"},\n"
           "    \"power\": {\"socket_power\": " +
           (busy ? "689" : "141") +
           ", \"gfx_voltage\": \"N/A\", \"soc_voltage\": \"N/A\", \"mem_voltage\": \"N/A\", "
           "\"power_management\": \"ENABLED\", \"cap\": 750},\n"
           "    \"clock\": {\"gfx\": " +
           (busy ? "2100" : "132") +
           ", \"mem\": 1300},\n"
           "    \"temperature\": {\"edge\": \"N/A\", \"hotspot\": " +
           (busy ? "78" : "42") + ", \"junction\": " + (busy ? "78" : "42") +
           ", \"mem\": 35},\n"
           "    \"ecc\": {\"correctable\": " +
           (i == 5 ? "4" : "0") +
           ", \"uncorrectable\": 0},\n"
           "    \"mem_usage\": {\"total_vram\": 205822885888, \"used_vram\": " +
           (busy ? "150323855360" : "295219200") + ", \"free_vram\": 205527666688}\n  }" + (i < 7 ? "," : "") + "\n";
  }
  return out + "]\n";
}

// amd-smi metric --json where readings carry units as {"value": ..., "unit": ...} objects.
inline std::string mi300x_metric_json_with_units() {
  // Besides wrapping readings in objects, this layout nests the graphics clock one level deeper
  // under "clk", names the ECC counters differently and has no "junction" or "cap" member. VRAM is
  // given in MB rather than bytes, so the unit has to be honoured. The raw literal opens directly
  // with the bracket and keeps its inner whitespace as written.
  return R"([
  {
    "gpu": 0,
    "usage": {"gfx_activity": {"value": 0, "unit": "%"}, "umc_activity": {"value": 0, "unit": "%"}},
    "power": {"socket_power": {"value": 141, "unit": "W"}, "power_management": "ENABLED"},
    "clock": {"gfx": {"clk": {"value": 132, "unit": "MHz"}}},
    "temperature": {"edge": "N/A", "hotspot": {"value": 42, "unit": "C"}, "mem": {"value": 35, "unit": "C"}},
    "ecc": {"total_correctable_count": 0, "total_uncorrectable_count": 0},
    "mem_usage": {"total_vram": {"value": 196592, "unit": "MB"}, "used_vram": {"value": 283, "unit": "MB"}}
  }
])";
}

// One card member of rocm-smi --showallinfo --json.
inline std::string rocm_card_json(int i) {
  const bool busy = i == 2;
  // Every value is a JSON string, numbers included, and clocks are wrapped as in "(2100Mhz)", so a
  // parser must extract the digits. The index must not be negative. Serial and bus address wrap at
  // 8, so card 8 repeats those of card 0, but the load and ECC choices use the unwrapped index:
  // card 10 is idle although it shares card 2's identity. The busy 73 percent agrees with the byte
  // counts, 150323855360 / 205822885888 being about 0.73.
  return std::string("{") + "\"GPU ID\": \"0x74a1\", " + "\"Unique ID\": \"" + kMi300xSerial[i % 8] + "\", " +
         "\"VBIOS version\": \"113-M3000100-102\", " + "\"Temperature (Sensor edge) (C)\": \"N/A\", " +
         "\"Temperature (Sensor junction) (C)\": \"" + (busy ? "78.0" : "42.0") + "\", " +
         "\"Temperature (Sensor memory) (C)\": \"35.0\", " + "\"fclk clock speed:\": \"(1200Mhz)\", " +
         "\"mclk clock speed:\": \"(1300Mhz)\", " + "\"sclk clock speed:\": \"(" + (busy ? "2100" : "132") +
         "Mhz)\", " + "\"socclk clock speed:\": \"(28Mhz)\", " + "\"PCIe Bus\": \"\", " +
         "\"pcie_bandwidth\": \"N/A\", " + "\"PCIe Gen\": \"5\", " + "\"PCIe Lanes\": \"16\", " +
         "\"Max Graphics Package Power (W)\": \"750.0\", " + "\"Average Graphics Package Power (W)\": \"" +
         (busy ? "689.0" : "141.0") + "\", " + "\"GPU use (%)\": \"" + (busy ? "98" : "0") + "\", " +
         "\"GPU Memory Allocated (VRAM%)\": \"" + (busy ? "73" : "0") + "\", " + "\"GPU memory vendor\": \"hynix\", " +
         "\"VRAM Total Memory (B)\": \"205822885888\", " + "\"VRAM Total Used Memory (B)\": \"" +
         (busy ? "150323855360" : "295219200") + "\", " + "\"Card Series\": \"AMD Instinct MI300X OAM\", " +
         "\"Card Model\": \"0x74a1\", " + "\"Card Vendor\": \"Advanced Micro Devices, Inc. [AMD/ATI]\", " +
         "\"Card SKU\": \"M3000100\", " + "\"PCI Bus\": \"" + kMi300xBus[i % 8] + "\", " +
         "\"Driver version\": \"6.8.5\", " + "\"Correctable ECC Errors\": \"" + (i == 5 ? "4" : "0") + "\", " +
         "\"Uncorrectable ECC Errors\": \"0\"}";
}

// rocm-smi --showallinfo --json for `cards` GPUs plus the system member.
inline std::string mi300x_rocm_json(int cards = 8) {
  std::string out = "{";
  // Each card can end with a comma because the system member always follows. With cards = 0 the
  // loop adds nothing and the result is still valid JSON holding just that member.
  for (int i = 0; i < cards; ++i) out += "\"card" + std::to_string(i) + "\": " + rocm_card_json(i) + ", ";
  // "system" sits beside the cards in the same object, so code that walks the members must tell it
  // apart from a GPU, for example by the "card" prefix.
  return out + "\"system\": {\"Driver version\": \"6.8.5\"}}";
}

}  // namespace corvane::gpu_samples
