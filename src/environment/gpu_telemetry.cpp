#include "environment/gpu_telemetry.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/gpu_values.hpp"
#include "environment/process.hpp"

namespace corvane::environment {

using common::Json;
using detail::as_text;
using detail::first_set;
using detail::is_set;
using detail::member;
using detail::truncate_to_int;

namespace {

constexpr std::int64_t kTelemetryTimeout = 10;  // seconds, per tool run

std::optional<std::int64_t> truncated(std::optional<double> reading) {
  if (!reading) return std::nullopt;
  return truncate_to_int(*reading);
}

// A non-zero reading truncated to an integer; 0 and no value give no value.
std::optional<std::int64_t> nonzero_int(std::optional<double> reading) {
  if (!reading || *reading == 0.0) return std::nullopt;
  return truncate_to_int(*reading);
}

// Member `key` of a group object: nullptr when the group is not an object or lacks it.
const Json* group_member(const Json* group, const char* key) {
  return group != nullptr ? member(*group, key) : nullptr;
}

// "a, else b": the value of `a` when it is set, otherwise `b` as it is (possibly absent).
const Json* else_member(const Json* group, const char* a, const char* b) {
  const Json* first = group_member(group, a);
  return is_set(first) ? first : group_member(group, b);
}

// A VRAM or ECC count: a set value (else 0) as a whole number; 0 gives no value.
std::optional<std::int64_t> amd_smi_count(const Json* value, const char* key) {
  static const Json zero = 0;
  // is_set is false for no value; said here too, for the analyzer, which does not look into it.
  const Json& chosen = value != nullptr && is_set(value) ? *value : zero;
  auto converted = detail::to_int(chosen);
  switch (converted.failure) {
    case detail::IntFailure::malformed:
      throw AmdSmiMalformedValue("amd-smi metric: " + std::string(key) +
                                 " is not a whole number: " + common::dumps(chosen, {.compact = true}));
    case detail::IntFailure::wrong_kind:
      throw AmdSmiWrongKind("amd-smi metric: " + std::string(key) + " holds " +
                            (chosen.is_array() ? "an array" : "an object") + " where a count belongs");
    case detail::IntFailure::none:
      break;
  }
  if (*converted.value == 0) return std::nullopt;
  return converted.value;
}

// The entry's group `key` when it is an object, else nullptr (all its readings missing).
const Json* group(const Json& entry, const char* key) {
  const Json* value = member(entry, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

}  // namespace

std::optional<double> nvidia_reading(std::string_view value) {
  if (value.empty() || value == "[N/A]" || value == "N/A" || value == "Unknown") return std::nullopt;
  return common::parse_real(value, true);
}

std::optional<std::int64_t> nvidia_count(std::string_view value) { return truncated(nvidia_reading(value)); }

std::optional<double> amd_smi_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return common::parse_real(value->get_ref<const std::string&>(), true);
  return std::nullopt;
}

std::optional<double> rocm_reading(const Json& card, const char* key) {
  const Json* value = member(card, key);
  if (value == nullptr || !(value->is_string() || value->is_number())) return std::nullopt;
  const std::string text = common::strip(as_text(*value));
  for (const std::string& word : common::split_whitespace(text)) {
    if (auto number = common::parse_real(word, true)) return number;
  }
  return common::parse_real(common::rstrip(text, "CW%"), true);
}

std::vector<GpuTelemetry> parse_nvidia_telemetry(std::string_view output) {
  std::vector<GpuTelemetry> samples;
  std::vector<std::string> cols;
  const std::vector<std::string> lines = common::splitlines(output);
  samples.reserve(lines.size());
  for (const std::string& line : lines) {
    cols = common::split(line, ",");
    if (cols.size() < 6) continue;
    for (auto& col : cols) col = common::strip(col);
    auto index = common::parse_int(cols[0]);
    if (!index) continue;
    auto col = [&cols](std::size_t i) -> std::string_view {
      return i < cols.size() ? std::string_view(cols[i]) : std::string_view();
    };
    auto mib = [](std::optional<double> reading) -> std::optional<std::int64_t> {
      if (!reading || *reading == 0.0) return std::nullopt;
      return truncate_to_int(*reading * 1024 * 1024);
    };
    GpuTelemetry s{.index = *index, .name = cols[1], .vendor = "nvidia"};
    if (!cols[2].empty()) s.uuid = cols[2];
    s.temperature_c = nvidia_reading(cols[3]);
    s.power_watts = nvidia_reading(cols[4]);
    s.power_limit_watts = nvidia_reading(cols[5]);
    // Absent columns read as the empty text, which gives no value.
    s.sm_clock_mhz = nvidia_reading(col(6));
    s.mem_clock_mhz = nvidia_reading(col(7));
    s.memory_used_bytes = mib(nvidia_reading(col(8)));
    s.memory_total_bytes = mib(nvidia_reading(col(9)));
    s.gpu_utilization_pct = nvidia_reading(col(10));
    s.mem_utilization_pct = nvidia_reading(col(11));
    s.pcie_link_gen = nvidia_count(col(12));
    s.pcie_link_width = nvidia_count(col(13));
    s.fan_speed_pct = nvidia_reading(col(14));
    s.ecc_ce_volatile_total = nvidia_count(col(15));
    s.ecc_ue_volatile_total = nvidia_count(col(16));
    s.ecc_ce_aggregate_total = nvidia_count(col(17));
    s.ecc_ue_aggregate_total = nvidia_count(col(18));
    samples.push_back(std::move(s));
  }
  return samples;
}

std::vector<GpuTelemetry> parse_amd_smi_metric(const Json& data) {
  std::vector<GpuTelemetry> samples;
  auto one = [&samples](const Json& entry) {
    if (!entry.is_object()) return;
    const auto produced = static_cast<std::int64_t>(samples.size());
    std::int64_t index = produced;
    if (const Json* chosen = first_set(entry, {"gpu", "gpu_id"})) {
      auto converted = detail::to_int(*chosen);
      if (converted.value) index = *converted.value;
    }
    const Json* name = member(entry, "name");
    GpuTelemetry s{.index = index, .name = name != nullptr ? as_text(*name) : "AMD GPU", .vendor = "amd"};
    if (const Json* uuid = member(entry, "uuid")) {
      std::string text = common::strip(as_text(*uuid));
      if (!text.empty()) s.uuid = std::move(text);
    }
    const Json* usage = group(entry, "usage");
    const Json* temperature = group(entry, "temperature");
    const Json* power = group(entry, "power");
    const Json* clock = group(entry, "clock");
    const Json* mem_usage = group(entry, "mem_usage");
    const Json* ecc = group(entry, "ecc");
    s.temperature_c = amd_smi_number(else_member(temperature, "edge", "junction"));
    s.power_watts = amd_smi_number(else_member(power, "socket_power", "average"));
    s.power_limit_watts = amd_smi_number(group_member(power, "cap"));
    s.sm_clock_mhz = amd_smi_number(else_member(clock, "gfx", "sm"));
    s.mem_clock_mhz = amd_smi_number(group_member(clock, "mem"));
    s.memory_used_bytes = amd_smi_count(group_member(mem_usage, "used_vram"), "used_vram");
    s.memory_total_bytes = amd_smi_count(group_member(mem_usage, "total_vram"), "total_vram");
    s.gpu_utilization_pct = amd_smi_number(group_member(usage, "gfx_activity"));
    s.mem_utilization_pct = amd_smi_number(else_member(usage, "umc_activity", "memory_activity"));
    s.ecc_ce_volatile_total = amd_smi_count(group_member(ecc, "correctable"), "correctable");
    s.ecc_ue_volatile_total = amd_smi_count(group_member(ecc, "uncorrectable"), "uncorrectable");
    samples.push_back(std::move(s));
  };
  if (data.is_array()) {
    samples.reserve(data.size());
    for (const Json& entry : data) one(entry);
  } else if (data.is_object()) {
    one(data);
  }
  return samples;
}

std::vector<GpuTelemetry> parse_rocm_smi_telemetry(const Json& report) {
  std::vector<GpuTelemetry> samples;
  const auto cards = detail::card_members(report);
  samples.reserve(cards.size());
  for (const auto& [index, member_value] : cards) {
    const Json& card = *member_value;
    auto f = [&card](const char* key) { return rocm_reading(card, key); };
    // A then B then C: the first reading that is a number other than zero, else the last one.
    auto chain_of = [&f](const auto& keys) {
      std::optional<double> reading;
      for (const char* key : keys) {
        reading = f(key);
        if (reading && *reading != 0.0) break;
      }
      return reading;
    };
    auto chain = [&chain_of](std::initializer_list<const char*> keys) { return chain_of(keys); };

    const Json* name = first_set(card, {"Card Series", "Card model"});
    GpuTelemetry s{
        .index = index, .name = name != nullptr ? common::strip(as_text(*name)) : "AMD GPU", .vendor = "amd"};
    const Json* id = member(card, "Unique ID");
    if (id == nullptr) id = member(card, "GPU ID");
    if (id != nullptr) {
      std::string text = common::strip(as_text(*id));
      if (!text.empty()) s.uuid = std::move(text);
    }
    s.temperature_c = chain_of(detail::kRocmTemperatureKeys);
    s.power_watts = chain({"Average Graphics Package Power (W)", "Power (W)"});
    s.sm_clock_mhz = chain({"sclk clock speed:", "GPU Clock Level"});
    s.mem_clock_mhz = chain({"mclk clock speed:", "Memory Clock Level"});
    s.memory_used_bytes = nonzero_int(f("VRAM Total Used Memory (B)"));
    s.memory_total_bytes = nonzero_int(f("VRAM Total Memory (B)"));
    s.gpu_utilization_pct = chain({"GPU use (%)", "GPU Utilization (%)"});
    s.mem_utilization_pct = chain({"GPU Memory Allocated (VRAM%)", "Memory Utilization (%)"});
    s.pcie_link_gen = nonzero_int(chain({"pcie_bandwidth", "PCIe Gen"}));
    s.pcie_link_width = nonzero_int(f("PCIe Lanes"));
    s.fan_speed_pct = f("Fan speed (%)");
    s.ecc_ce_volatile_total = truncated(chain({"GPU Memory ECC Error Count Correctable", "Correctable ECC Errors"}));
    s.ecc_ue_volatile_total =
        truncated(chain({"GPU Memory ECC Error Count Uncorrectable", "Uncorrectable ECC Errors"}));
    samples.push_back(std::move(s));
  }
  return samples;
}

std::vector<GpuTelemetry> sample_nvidia_telemetry() {
  if (!command_exists("nvidia-smi")) return {};
  CommandResult result =
      run_command({"nvidia-smi", "--query-gpu=" + std::string(kNvidiaTelemetryQuery), "--format=csv,noheader,nounits"},
                  kTelemetryTimeout);
  if (result.returncode != 0 || result.stdout_text.empty()) return {};
  return parse_nvidia_telemetry(result.stdout_text);
}

std::vector<GpuTelemetry> sample_rocm_telemetry() {
  if (!command_exists("rocm-smi") && !command_exists("amd-smi")) return {};
  if (command_exists("amd-smi")) {
    CommandResult result = run_command({"amd-smi", "metric", "--json"}, kTelemetryTimeout);
    if (result.returncode == 0 && !result.stdout_text.empty()) {
      if (auto doc = common::try_parse_json(result.stdout_text)) {
        try {
          return parse_amd_smi_metric(*doc);
        } catch (const AmdSmiMalformedValue&) {
          // A count amd-smi could not give as a number: rocm-smi may still read the GPUs.
        }
      }
    }
  }
  if (!command_exists("rocm-smi")) return {};
  CommandResult result = run_command({"rocm-smi", "--showallinfo", "--json"}, kTelemetryTimeout);
  if (result.returncode != 0 || result.stdout_text.empty()) return {};
  auto doc = common::try_parse_json(result.stdout_text);
  if (!doc) return {};
  return parse_rocm_smi_telemetry(*doc);
}

std::vector<GpuTelemetry> detect_gpu_telemetry() {
  std::vector<GpuTelemetry> samples = sample_nvidia_telemetry();
  std::vector<GpuTelemetry> amd = sample_rocm_telemetry();
  samples.insert(samples.end(), std::make_move_iterator(amd.begin()), std::make_move_iterator(amd.end()));
  return samples;
}

}  // namespace corvane::environment
