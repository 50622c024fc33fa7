#include "environment/gpu_inventory.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/gpu_values.hpp"
#include "environment/process.hpp"

namespace corvane::environment {

using common::Json;
using gpu_detail::as_text;
using gpu_detail::first_set;
using gpu_detail::is_set;
using gpu_detail::member;

namespace {

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::vector<GpuInfo> parse_nvidia_inventory(std::string_view output) {
  std::vector<GpuInfo> gpus;
  for (const std::string& line : common::splitlines(output)) {
    std::vector<std::string> cols = common::split(line, ",");
    if (cols.size() < 5) continue;
    for (auto& col : cols) col = common::strip(col);
    auto index = common::parse_int(cols[0]);
    if (!index) continue;
    GpuInfo gpu{.index = *index, .name = cols[1]};
    if (!cols[2].empty()) gpu.temperature_c = common::parse_real(cols[2], true);
    gpu.driver_version = non_empty(cols[3]);
    gpu.pci_bus_id = non_empty(cols[4]);
    gpu.vendor = "nvidia";
    if (cols.size() > 5) gpu.uuid = non_empty(cols[5]);
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<GpuInfo> parse_amd_smi_static(const Json& data) {
  std::vector<GpuInfo> gpus;
  auto one = [&gpus](const Json& entry) {
    if (!entry.is_object()) return;
    // amd-smi's answer on a host without GPUs ({"error": "No AMD GPUs found"}) names none.
    // An entry that names a GPU (its index 0 included) is one, whatever error a field of it had.
    if (member(entry, "error") != nullptr) {
      bool names_a_gpu = false;
      for (const char* key : {"gpu", "gpu_id", "index", "asic", "bus"}) {
        const Json* value = member(entry, key);
        names_a_gpu = names_a_gpu || (value != nullptr && !value->is_null());
      }
      if (!names_a_gpu) return;
    }
    const auto produced = static_cast<std::int64_t>(gpus.size());
    std::int64_t index = produced;
    const Json* chosen = first_set(entry, {"gpu", "gpu_id"});
    if (chosen == nullptr) chosen = member(entry, "index");
    if (chosen != nullptr && !chosen->is_null()) {
      auto converted = gpu_detail::to_int(*chosen);
      if (converted.value) index = *converted.value;
    }

    const Json* asic = member(entry, "asic");
    const Json& asic_part = asic != nullptr && asic->is_object() ? *asic : entry;
    const Json* bus = member(entry, "bus");
    const Json& bus_part = bus != nullptr && bus->is_object() ? *bus : entry;

    const Json* name = first_set(asic_part, {"market_name", "vendor_name", "asic_family"});
    if (name == nullptr) name = first_set(entry, {"name"});
    const Json* pci = first_set(bus_part, {"bdf", "pci"});
    if (pci == nullptr) pci = first_set(entry, {"pci_bus_id"});

    GpuInfo gpu{.index = index, .name = name != nullptr ? common::strip(as_text(*name)) : "AMD GPU"};
    const Json* driver = member(entry, "driver");
    if (driver != nullptr && driver->is_object()) {
      const Json* driver_name = member(*driver, "name");
      if (driver_name != nullptr) gpu.driver_version = non_empty(common::strip(as_text(*driver_name)));
    }
    if (pci != nullptr) gpu.pci_bus_id = common::strip(as_text(*pci));
    gpu.vendor = "amd";
    if (asic != nullptr && asic->is_object()) {
      const Json* serial = member(*asic, "asic_serial");
      if (serial != nullptr) gpu.uuid = non_empty(common::strip(as_text(*serial)));
    }
    gpus.push_back(std::move(gpu));
  };
  if (data.is_array()) {
    for (const Json& entry : data) one(entry);
  } else if (data.is_object() && !data.empty()) {
    one(data);  // one GPU given as an object; {} lists none
  }
  return gpus;
}

std::vector<GpuInfo> parse_rocm_smi_inventory(const Json& report) {
  std::vector<GpuInfo> gpus;
  for (const auto& [index, member_value] : gpu_detail::card_members(report)) {
    const Json& card = *member_value;
    const Json* name = first_set(card, {"Card Series", "Card model", "Device Name"});
    GpuInfo gpu{.index = index, .name = name != nullptr ? common::strip(as_text(*name)) : "AMD GPU"};

    // The edge sensor, else the junction one (the first of them set), else the one sensor of
    // older cards; older releases spell the unit "(c)".
    const Json* temp = first_set(card, {"Temperature (Sensor edge) (C)", "Temperature (Sensor edge) (c)",
                                        "Temperature (Sensor junction) (C)", "Temperature (Sensor junction) (c)"});
    if (temp == nullptr) temp = member(card, "Temperature (C)");
    if (temp == nullptr) temp = member(card, "Temperature (c)");
    if (temp != nullptr) {
      if (temp->is_number()) {
        gpu.temperature_c = temp->get<double>();
      } else if (temp->is_string()) {
        gpu.temperature_c = common::parse_real(temp->get_ref<const std::string&>(), true);
      }
    }
    if (const Json* pci = first_set(card, {"PCI Bus", "pci_bus"})) gpu.pci_bus_id = common::strip(as_text(*pci));
    gpu.vendor = "amd";
    if (const Json* id = first_set(card, {"GPU ID", "Unique ID"})) gpu.uuid = common::strip(as_text(*id));
    if (const Json* driver = first_set(card, {"Driver version", "KFD version"})) {
      gpu.driver_version = common::strip(as_text(*driver));
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<GpuInfo> detect_nvidia_inventory(int stop_fd) {
  if (!command_exists("nvidia-smi")) return {};
  CommandResult result =
      run_command({"nvidia-smi", "--query-gpu=" + std::string(kNvidiaInventoryQuery), "--format=csv,noheader,nounits"},
                  RunOptions{.stop_fd = stop_fd});
  if (result.returncode != 0 || result.stdout_text.empty()) return {};
  return parse_nvidia_inventory(result.stdout_text);
}

std::vector<GpuInfo> detect_rocm_inventory(int stop_fd) {
  const RunOptions options{.stop_fd = stop_fd};
  if (command_exists("amd-smi")) {
    CommandResult result = run_command({"amd-smi", "static", "--json"}, options);
    if (result.returncode == 0 && !result.stdout_text.empty()) {
      if (auto doc = common::try_parse_json(result.stdout_text)) return parse_amd_smi_static(*doc);
    }
  }
  if (!command_exists("rocm-smi")) return {};
  CommandResult result = run_command({"rocm-smi", "--showallinfo", "--json"}, options);
  if (result.returncode != 0 || result.stdout_text.empty()) {
    result = run_command({"rocm-smi", "--showproductname", "--json"}, options);
    if (result.returncode != 0 || result.stdout_text.empty()) return {};
  }
  auto doc = common::try_parse_json(result.stdout_text);
  if (!doc) return {};
  return parse_rocm_smi_inventory(*doc);
}

std::vector<GpuInfo> detect_gpu_inventory(int stop_fd) {
  std::vector<GpuInfo> gpus = detect_nvidia_inventory(stop_fd);
  std::vector<GpuInfo> amd = detect_rocm_inventory(stop_fd);
  gpus.insert(gpus.end(), std::make_move_iterator(amd.begin()), std::make_move_iterator(amd.end()));
  return gpus;
}

}  // namespace corvane::environment
