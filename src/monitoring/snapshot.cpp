#include "monitoring/snapshot.hpp"

#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/process.hpp"

namespace corvane::monitoring {

namespace {

bool is_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A whole count from a numeric field: truncated toward zero; not finite or beyond 64 bits -> null.
common::Json whole_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  const double t = std::trunc(*value);
  if (t < -9.2e18 || t > 9.2e18) return nullptr;
  return static_cast<int64_t>(t);
}

common::Json numeric_or_null(std::string_view field) {
  auto v = shell_numeric(field);
  if (!v) return nullptr;
  return *v;
}

}  // namespace

std::string normalize_pci_address(std::string_view value) {
  std::string text = common::to_lower_ascii(common::strip(common::utf8_drop_invalid(value)));
  if (text.empty()) return text;
  text = common::replace_all(text, "00000000:", "");
  const auto parts = common::split(text, ":");
  if (parts.size() == 3 && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string normalize_pci_value(const common::Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return normalize_pci_address(value.get_ref<const std::string&>());
  return normalize_pci_address(common::text_form(value));
}

std::string canonical_pci_key(std::string_view value) {
  std::string text = normalize_pci_address(value);
  auto parts = common::split(text, ":");
  if (parts.size() == 2) parts.insert(parts.begin(), "0000");
  if (parts.size() != 3 || !is_hex(parts[0]) || !is_hex(parts[1])) return text;
  std::string domain = parts[0];
  const auto first = domain.find_first_not_of('0');
  domain = first == std::string::npos ? "" : domain.substr(first);
  if (domain.size() < 4) domain.insert(0, 4 - domain.size(), '0');
  std::string device = parts[2];
  if (device.find('.') == std::string::npos) device += ".0";
  return domain + ":" + parts[1] + ":" + device;
}

std::optional<double> shell_numeric(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string text = common::strip(common::strip(*value), "[]");
  if (text.empty()) return std::nullopt;
  if (common::to_upper_ascii(text) == "N/A") return std::nullopt;
  return common::parse_real(text, /*allow_special=*/true);
}

std::vector<GpuSnapshot> parse_shell_gpu_snapshot(std::string_view output) {
  std::vector<GpuSnapshot> snapshots;
  for (const std::string& line : common::splitlines(output)) {
    std::vector<std::string> fields = common::split(line, ",");
    for (auto& f : fields) f = common::strip(f);
    if (fields.size() < 10) continue;
    // The tool always prints an index; a line without one is not a GPU row.
    const auto index = common::parse_int(fields[0]);
    if (!index) continue;
    GpuSnapshot snap = GpuSnapshot::object();
    snap["index"] = *index;
    snap["pci_bus_id"] = normalize_pci_address(fields[1]);
    snap["temperature_c"] = numeric_or_null(fields[2]);
    snap["util_gpu"] = numeric_or_null(fields[3]);
    snap["memory_used_mb"] = numeric_or_null(fields[4]);
    snap["memory_total_mb"] = numeric_or_null(fields[5]);
    snap["power_draw_w"] = numeric_or_null(fields[6]);
    snap["power_limit_w"] = numeric_or_null(fields[7]);
    snap["throttle_reasons_text"] = fields[8];
    snap["ecc_corrected"] = whole_or_null(shell_numeric(fields[9]));
    snap["ecc_uncorrected"] = fields.size() > 10 ? whole_or_null(shell_numeric(fields[10])) : common::Json(nullptr);
    snap["nvlink_errors"] = common::Json::object();
    snapshots.push_back(std::move(snap));
  }
  return snapshots;
}

std::vector<GpuSnapshot> build_shell_gpu_snapshot(int stop_fd) {
  // No nvidia-smi to be found (a host without NVIDIA GPUs): a shell started for it would only say
  // so. Not starting one keeps a run's start (the telemetry probe runs beside it) and every
  // later poll from paying for a shell.
  if (!environment::command_exists("nvidia-smi")) return {};
  const environment::RunOptions options{.timeout = kShellSnapshotTimeout, .stop_fd = stop_fd};
  auto result = environment::run_shell(std::string(kShellSnapshotCommand), options);
  // 127: no nvidia-smi at all, nothing to ask again.
  if (result.returncode != 0 && result.returncode != 127) {
    result = environment::run_shell(std::string(kShellSnapshotLegacyCommand), options);
  }
  if (result.returncode != 0 || result.stdout_text.empty()) return {};
  return parse_shell_gpu_snapshot(result.stdout_text);
}

StartReading parse_start_reading(std::string_view output) {
  StartReading reading{.gpus = environment::parse_nvidia_inventory(output)};
  // The inventory's six fields and the reading's eight; a name with commas has more.
  constexpr std::size_t kFields = 14;
  constexpr std::size_t kTemperature = 2, kPciBusId = 4, kReadingFrom = 6;
  std::string rows;  // the reading's rows in the shell query's order
  for (const std::string& line : common::splitlines(output)) {
    const std::vector<std::string> fields = common::split(line, ",");
    // A line neither reader takes for a GPU's row.
    if (!common::parse_int(common::strip(fields.front()))) continue;
    if (fields.size() < kFields) return reading;  // no whole reading of this GPU
    const std::size_t shift = fields.size() - kFields;
    rows += fields[0] + "," + fields[kPciBusId + shift] + "," + fields[kTemperature + shift];
    for (std::size_t i = kReadingFrom + shift; i < fields.size(); ++i) rows += "," + fields[i];
    rows += "\n";
  }
  if (!rows.empty()) reading.snapshots = parse_shell_gpu_snapshot(rows);
  return reading;
}

StartReading read_start_reading(int stop_fd) {
  StartReading reading;
  if (environment::command_exists("nvidia-smi")) {
    const environment::RunOptions options{.timeout = kShellSnapshotTimeout, .stop_fd = stop_fd};
    const auto ask = [&options](std::string_view extra_fields) {
      return environment::run_command(
          {"nvidia-smi",
           "--query-gpu=" + std::string(environment::kNvidiaInventoryQuery) + "," + std::string(extra_fields),
           "--format=csv,noheader,nounits"},
          options);
    };
    environment::CommandResult result = ask(kStartReadingExtraFields);
    // 127: no nvidia-smi at all, nothing to ask again.
    if (result.returncode != 0 && result.returncode != 127) result = ask(kStartReadingLegacyExtraFields);
    if (result.returncode == 0) {
      if (!result.stdout_text.empty()) reading = parse_start_reading(result.stdout_text);
    } else if (result.returncode != 127) {
      // A tool that takes neither form may still answer the inventory's own fields.
      reading.gpus = environment::detect_nvidia_inventory(stop_fd);
    }
  }
  std::vector<environment::GpuInfo> amd = environment::detect_rocm_inventory(stop_fd);
  reading.gpus.insert(reading.gpus.end(), std::make_move_iterator(amd.begin()), std::make_move_iterator(amd.end()));
  return reading;
}

}  // namespace corvane::monitoring
