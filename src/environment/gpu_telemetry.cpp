#include "environment/gpu_telemetry.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/numbers.hpp"
#include "common/text.hpp"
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

// What a reading of amd-smi measures, for the unit of its {"value": v, "unit": u} form.
enum class Quantity { temperature, power, clock, percent, bytes, count };

// The factor that turns a reading in `unit` into the unit the records keep (degrees Celsius,
// watts, MHz, percent, bytes, a plain count); none for a unit that does not measure `quantity`
// or is not known, which gives no value rather than a wrong number.
std::optional<double> unit_factor(Quantity quantity, std::string_view unit) {
  struct Unit {
    Quantity quantity;
    std::string_view name;
    double factor;
  };
  constexpr double KiB = 1024.0;
  // amd-smi's memory units count in powers of 1024: its "MB" is the byte count divided by
  // 1024 twice, as the VRAM sizes it prints show (196592 MB on a 192 GiB board).
  static constexpr Unit kUnits[] = {
      {Quantity::temperature, "C", 1.0},
      {Quantity::temperature, "\u00b0C", 1.0},
      {Quantity::power, "W", 1.0},
      {Quantity::power, "mW", 1e-3},
      {Quantity::power, "uW", 1e-6},
      {Quantity::power, "\u00b5W", 1e-6},
      {Quantity::power, "kW", 1e3},
      {Quantity::clock, "MHz", 1.0},
      {Quantity::clock, "Mhz", 1.0},
      {Quantity::clock, "GHz", 1e3},
      {Quantity::clock, "kHz", 1e-3},
      {Quantity::clock, "Hz", 1e-6},
      {Quantity::percent, "%", 1.0},
      {Quantity::bytes, "B", 1.0},
      {Quantity::bytes, "KB", KiB},
      {Quantity::bytes, "KiB", KiB},
      {Quantity::bytes, "MB", KiB * KiB},
      {Quantity::bytes, "MiB", KiB * KiB},
      {Quantity::bytes, "GB", KiB * KiB * KiB},
      {Quantity::bytes, "GiB", KiB * KiB * KiB},
      {Quantity::bytes, "TB", KiB * KiB * KiB * KiB},
      {Quantity::bytes, "TiB", KiB * KiB * KiB * KiB},
      {Quantity::count, "", 1.0},
  };
  for (const Unit& known : kUnits) {
    if (known.quantity == quantity && known.name == unit) return known.factor;
  }
  return std::nullopt;
}

// amd-smi's word for a reading the GPU does not give.
bool not_available(const Json& value) {
  return value.is_string() && common::to_lower_ascii(common::strip(value.get_ref<const std::string&>())) == "n/a";
}

// The {"value": v, "unit": u} form amd-smi prints each reading in since ROCm 6.1: v, or nullptr
// when `value` is not of that form.
const Json* value_of_unit_form(const Json& value) {
  if (!value.is_object()) return nullptr;
  return member(value, "value");
}

// The unit of the {"value": v, "unit": u} form, trimmed; "" when it has none.
std::string unit_of(const Json& value) {
  const Json* unit = member(value, "unit");
  return unit != nullptr && unit->is_string() ? common::strip(unit->get_ref<const std::string&>()) : std::string();
}

// One reading of `quantity`: a number or a text holding one, as the tool prints it; the
// {"value": v, "unit": u} form converted from its unit. "N/A", an unknown unit and any other
// form give no value.
std::optional<double> amd_smi_reading(const Json* value, Quantity quantity) {
  if (value == nullptr) return std::nullopt;
  if (const Json* inner = value_of_unit_form(*value)) {
    if (inner->is_object() || inner->is_array()) return std::nullopt;
    const auto factor = unit_factor(quantity, unit_of(*value));
    const auto reading = amd_smi_number(inner);
    if (!factor || !reading) return std::nullopt;
    return *reading * *factor;
  }
  return amd_smi_number(value);
}

// Whether a reading is set (see is_set); in the unit form, whether its value is.
bool reading_set(const Json* value) {
  const Json* inner = value != nullptr ? value_of_unit_form(*value) : nullptr;
  return is_set(inner != nullptr ? inner : value);
}

// "a, else b, else ...": the reading of the first value that is set and gives a value;
// otherwise the reading of the last value as it is (possibly none). A sensor the GPU does not
// have ("N/A") leaves the choice to the next one.
std::optional<double> first_reading(std::initializer_list<const Json*> values, Quantity quantity) {
  std::optional<double> reading;
  for (const Json* value : values) {
    reading = amd_smi_reading(value, quantity);
    if (reading && reading_set(value)) return reading;
  }
  return reading;
}

// The same for members `keys` of a group.
std::optional<double> first_reading(const Json* group, std::initializer_list<const char*> keys, Quantity quantity) {
  std::optional<double> reading;
  for (const char* key : keys) {
    const Json* value = group_member(group, key);
    reading = amd_smi_reading(value, quantity);
    if (reading && reading_set(value)) return reading;
  }
  return reading;
}

// A clock member: current amd-smi prints each clock domain as an object whose "clk" member is
// the reading (beside its limits); older ones print the reading itself.
const Json* clock_member(const Json* clock, const char* key) {
  const Json* value = group_member(clock, key);
  if (value == nullptr || !value->is_object()) return value;
  const Json* current = member(*value, "clk");
  return current != nullptr ? current : value;
}

[[noreturn]] void malformed_count(const char* key, const Json& value) {
  throw AmdSmiMalformedValue("amd-smi metric: " + std::string(key) +
                             " is not a whole number: " + common::dumps(value, {.compact = true}));
}

// A VRAM or ECC count: a set value (else 0) as a whole number; 0 gives no value. A plain number
// is taken as the tool prints it; the {"value": v, "unit": u} form is converted from its unit
// (an unknown unit gives no value); "N/A" gives no value.
std::optional<std::int64_t> amd_smi_count(const Json* value, const char* key, Quantity quantity) {
  static const Json zero = 0;
  // is_set is false for no value; said here too, for the analyzer, which does not look into it.
  const Json& chosen = value != nullptr && is_set(value) ? *value : zero;
  if (not_available(chosen)) return std::nullopt;
  if (const Json* inner = value_of_unit_form(chosen)) {
    if (not_available(*inner) || inner->is_null()) return std::nullopt;
    if (inner->is_object() || inner->is_array()) malformed_count(key, chosen);
    const auto reading = amd_smi_number(inner);
    if (!reading) malformed_count(key, chosen);
    const auto factor = unit_factor(quantity, unit_of(chosen));
    if (!factor) return std::nullopt;
    const auto converted = truncate_to_int(*reading * *factor);
    if (!converted) malformed_count(key, chosen);
    if (*converted == 0) return std::nullopt;
    return converted;
  }
  auto converted = detail::to_int(chosen);
  switch (converted.failure) {
    case detail::IntFailure::malformed:
      malformed_count(key, chosen);
    case detail::IntFailure::wrong_kind:
      throw AmdSmiWrongKind("amd-smi metric: " + std::string(key) + " holds " +
                            (chosen.is_array() ? "an array" : "an object") + " where a count belongs");
    case detail::IntFailure::none:
      break;
  }
  if (*converted.value == 0) return std::nullopt;
  return converted.value;
}

// The first of `keys` whose member is set (older and current names of one count), else the
// last one's member as it is.
const Json* count_member(const Json* group, std::initializer_list<const char*> keys) {
  const Json* value = nullptr;
  for (const char* key : keys) {
    value = group_member(group, key);
    if (is_set(value)) return value;
  }
  return value;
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
    // Boards without an edge sensor (the data-centre ones) say "N/A" there: the hotspot, which
    // older releases call the junction, is then the GPU's temperature.
    s.temperature_c = first_reading(temperature, {"edge", "hotspot", "junction"}, Quantity::temperature);
    s.power_watts = first_reading(power, {"socket_power", "average"}, Quantity::power);
    s.power_limit_watts = first_reading(power, {"cap"}, Quantity::power);
    s.sm_clock_mhz = first_reading(
        {clock_member(clock, "gfx"), clock_member(clock, "gfx_0"), clock_member(clock, "sm")}, Quantity::clock);
    s.mem_clock_mhz = first_reading({clock_member(clock, "mem"), clock_member(clock, "mem_0")}, Quantity::clock);
    s.memory_used_bytes = amd_smi_count(group_member(mem_usage, "used_vram"), "used_vram", Quantity::bytes);
    s.memory_total_bytes = amd_smi_count(group_member(mem_usage, "total_vram"), "total_vram", Quantity::bytes);
    s.gpu_utilization_pct = first_reading(usage, {"gfx_activity"}, Quantity::percent);
    s.mem_utilization_pct = first_reading(usage, {"umc_activity", "memory_activity"}, Quantity::percent);
    // Current releases name the totals "total_correctable_count" and "total_uncorrectable_count".
    s.ecc_ce_volatile_total =
        amd_smi_count(count_member(ecc, {"correctable", "total_correctable_count"}), "correctable", Quantity::count);
    s.ecc_ue_volatile_total = amd_smi_count(count_member(ecc, {"uncorrectable", "total_uncorrectable_count"}),
                                            "uncorrectable", Quantity::count);
    samples.push_back(std::move(s));
  };
  if (const Json* list = detail::amd_smi_gpu_list(data)) {
    samples.reserve(list->size());
    for (const Json& entry : *list) one(entry);
  } else if (detail::amd_smi_form(data) == detail::AmdSmiForm::entry) {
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
      auto doc = common::try_parse_json(result.stdout_text);
      if (doc && detail::amd_smi_form(*doc) != detail::AmdSmiForm::unreadable) {
        try {
          return parse_amd_smi_metric(*doc);
        } catch (const AmdSmiMetricError&) {
          // A count in a form that cannot be read: rocm-smi may still read the GPUs.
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
