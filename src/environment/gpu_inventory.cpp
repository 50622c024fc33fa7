#include "environment/gpu_inventory.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/gpu_telemetry.hpp"
#include "environment/gpu_values.hpp"
#include "environment/process.hpp"

namespace corvane::environment {

using common::Json;
using detail::as_text;
using detail::first_set;
using detail::is_set;
using detail::member;

namespace {

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A rocm-smi temperature: a number, or a text holding one (blanks around it allowed).
std::optional<double> rocm_temperature(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return common::parse_real(value->get_ref<const std::string&>(), true);
  return std::nullopt;
}

// The most characters of a tool's own words kept in a problem.
constexpr std::size_t kSaidLimit = 300;

// Why a tool run left nothing to read, in plain words; none when it exited with 0 and printed
// something. A failing tool's words are the last line it printed (a message, or the end of a
// traceback), its error output first.
std::optional<std::string> run_problem(const CommandResult& result) {
  const std::string command = common::join(result.command, " ");
  if (result.returncode == 0) {
    if (result.stdout_text.empty()) return command + " printed nothing";
    return std::nullopt;
  }
  std::string text = result.returncode < 0 ? command + " was ended by signal " + std::to_string(-result.returncode)
                                           : command + " failed with status " + std::to_string(result.returncode);
  std::string said;
  for (const std::string* output : {&result.stderr_text, &result.stdout_text}) {
    for (const std::string& line : common::splitlines(*output)) {
      if (!common::strip(line).empty()) said = common::strip(line);
    }
    if (!said.empty()) break;
  }
  if (!said.empty()) text += ": " + common::first_chars(said, kSaidLimit);
  return text;
}

std::string unreadable_problem(const CommandResult& result) {
  return common::join(result.command, " ") + " printed an answer that could not be read";
}

// The temperatures of amd-smi metric --temperature --json by GPU index; `problem` says why
// there are none when the tool failed or answered in a form that cannot be read.
std::map<std::int64_t, double> amd_smi_temperatures(const RunOptions& options, std::optional<std::string>& problem) {
  std::map<std::int64_t, double> temperatures;
  const CommandResult result = run_command({"amd-smi", "metric", "--temperature", "--json"}, options);
  problem = run_problem(result);
  if (problem) return temperatures;
  auto doc = common::try_parse_json(result.stdout_text);
  if (!doc || detail::amd_smi_form(*doc) == detail::AmdSmiForm::unreadable) {
    problem = unreadable_problem(result);
    return temperatures;
  }
  try {
    for (const GpuTelemetry& reading : parse_amd_smi_metric(*doc)) {
      if (reading.temperature_c) temperatures.emplace(reading.index, *reading.temperature_c);
    }
  } catch (const AmdSmiMetricError&) {
    problem = unreadable_problem(result);
    return {};
  }
  if (temperatures.empty()) problem = common::join(result.command, " ") + " gave no temperature";
  return temperatures;
}

// The temperatures of the GPUs amd-smi listed: amd-smi's own, else rocm-smi's (by card
// number) when amd-smi gives none; the problems of both when neither does.
void add_temperatures(std::vector<GpuInfo>& gpus, const RunOptions& options, std::vector<std::string>& problems) {
  std::optional<std::string> problem;
  std::optional<std::string> rocm_problem;
  std::map<std::int64_t, double> temperatures = amd_smi_temperatures(options, problem);
  if (temperatures.empty() && command_exists("rocm-smi")) {
    const CommandResult result = run_command({"rocm-smi", "--showallinfo", "--json"}, options);
    rocm_problem = run_problem(result);
    if (!rocm_problem) {
      auto doc = common::try_parse_json(result.stdout_text);
      if (doc) {
        for (const GpuInfo& card : parse_rocm_smi_inventory(*doc)) {
          if (card.temperature_c) temperatures.emplace(card.index, *card.temperature_c);
        }
      }
      if (!doc) {
        rocm_problem = unreadable_problem(result);
      } else if (temperatures.empty()) {
        rocm_problem = common::join(result.command, " ") + " gave no temperature";
      }
    }
  }
  if (temperatures.empty()) {
    for (auto* said : {&problem, &rocm_problem}) {
      if (*said) problems.push_back(std::move(**said));
    }
    return;
  }
  for (GpuInfo& gpu : gpus) {
    if (auto it = temperatures.find(gpu.index); it != temperatures.end()) gpu.temperature_c = it->second;
  }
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
      auto converted = detail::to_int(*chosen);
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
  if (const Json* list = detail::amd_smi_gpu_list(data)) {
    for (const Json& entry : *list) one(entry);
  } else if (detail::amd_smi_form(data) == detail::AmdSmiForm::entry && !data.empty()) {
    one(data);  // one GPU given as an object; {} lists none
  }
  return gpus;
}

std::vector<GpuInfo> parse_rocm_smi_inventory(const Json& report) {
  std::vector<GpuInfo> gpus;
  // rocm-smi prints the driver version once, in its "system" member, not in each card's: a
  // card without one of its own has that driver.
  const Json* system = member(report, "system");
  const Json* system_driver = system != nullptr ? first_set(*system, {"Driver version"}) : nullptr;
  for (const auto& [index, member_value] : detail::card_members(report)) {
    const Json& card = *member_value;
    const Json* name = first_set(card, {"Card Series", "Card model", "Device Name"});
    GpuInfo gpu{.index = index, .name = name != nullptr ? common::strip(as_text(*name)) : "AMD GPU"};

    // The edge sensor, else the junction one (the first of them that reads as a number: boards
    // without an edge sensor say "N/A" there), else the one sensor of older cards; older
    // releases spell the unit "(c)".
    bool chosen = false;
    for (const char* key : {"Temperature (Sensor edge) (C)", "Temperature (Sensor edge) (c)",
                            "Temperature (Sensor junction) (C)", "Temperature (Sensor junction) (c)"}) {
      const Json* value = member(card, key);
      if (!is_set(value)) continue;
      gpu.temperature_c = rocm_temperature(value);
      chosen = gpu.temperature_c.has_value();
      if (chosen) break;
    }
    if (!chosen) {
      const Json* temp = member(card, "Temperature (C)");
      if (temp == nullptr) temp = member(card, "Temperature (c)");
      gpu.temperature_c = rocm_temperature(temp);
    }
    if (const Json* pci = first_set(card, {"PCI Bus", "pci_bus"})) gpu.pci_bus_id = common::strip(as_text(*pci));
    gpu.vendor = "amd";
    if (const Json* id = first_set(card, {"GPU ID", "Unique ID"})) gpu.uuid = common::strip(as_text(*id));
    const Json* driver = first_set(card, {"Driver version", "KFD version"});
    if (driver == nullptr) driver = system_driver;
    if (driver != nullptr) gpu.driver_version = common::strip(as_text(*driver));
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

GpuInventoryReport read_rocm_inventory(int stop_fd) {
  const RunOptions options{.stop_fd = stop_fd};
  GpuInventoryReport report;
  std::optional<std::string> amd_smi_problem;
  if (command_exists("amd-smi")) {
    CommandResult result = run_command({"amd-smi", "static", "--json"}, options);
    amd_smi_problem = run_problem(result);
    if (!amd_smi_problem) {
      auto doc = common::try_parse_json(result.stdout_text);
      if (doc && detail::amd_smi_form(*doc) != detail::AmdSmiForm::unreadable) {
        report.gpus = parse_amd_smi_static(*doc);
        if (!report.gpus.empty()) add_temperatures(report.gpus, options, report.problems);
        return report;
      }
      amd_smi_problem = unreadable_problem(result);
    }
  }
  // What neither tool could say: amd-smi's problem, and rocm-smi's when it was asked too.
  auto give_up = [&report, &amd_smi_problem](std::optional<std::string> rocm_smi_problem) {
    for (auto* problem : {&amd_smi_problem, &rocm_smi_problem}) {
      if (*problem) report.problems.push_back(std::move(**problem));
    }
    return std::move(report);
  };
  if (!command_exists("rocm-smi")) return give_up(std::nullopt);
  CommandResult result = run_command({"rocm-smi", "--showallinfo", "--json"}, options);
  if (result.returncode != 0 || result.stdout_text.empty()) {
    result = run_command({"rocm-smi", "--showproductname", "--json"}, options);
    if (auto problem = run_problem(result)) return give_up(std::move(problem));
  }
  auto doc = common::try_parse_json(result.stdout_text);
  if (!doc) return give_up(unreadable_problem(result));
  report.gpus = parse_rocm_smi_inventory(*doc);
  if (report.gpus.empty()) return give_up(std::nullopt);
  return report;
}

std::vector<GpuInfo> detect_rocm_inventory(int stop_fd) { return read_rocm_inventory(stop_fd).gpus; }

GpuInventoryReport read_gpu_inventory(int stop_fd) {
  GpuInventoryReport report{.gpus = detect_nvidia_inventory(stop_fd)};
  GpuInventoryReport amd = read_rocm_inventory(stop_fd);
  report.gpus.insert(report.gpus.end(), std::make_move_iterator(amd.gpus.begin()),
                     std::make_move_iterator(amd.gpus.end()));
  report.problems = std::move(amd.problems);
  return report;
}

std::vector<GpuInfo> detect_gpu_inventory(int stop_fd) { return read_gpu_inventory(stop_fd).gpus; }

}  // namespace corvane::environment
