// What the family's checks share: the profile and expected GPU count of a run, and the readings
// of payload answers.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"

namespace corvane::qualification::interconnect {

// ---- PCIe ceiling ---------------------------------------------------------------------------

std::optional<double> pcie_theoretical_gbps(std::int64_t gen, std::int64_t width) {
  // GB/s per lane and direction, generations 1 to 6.
  static constexpr double kPerLane[] = {0.25, 0.5, 0.985, 1.969, 3.938, 7.563};
  if (gen < 1 || gen > 6 || width <= 0) return std::nullopt;
  // Rounding to thousandths removes the noise of the product (3 x 11 lanes is 10.835, not
  // 10.834999...); no product of these rates and a whole width lies on a half thousandth.
  return common::round_half_even(kPerLane[gen - 1] * static_cast<double>(width), 3);
}

namespace detail {

profiles::GPUProfile resolve_profile(const ConfigView& config, const OptionalProfile& gpu_profile) {
  if (gpu_profile) return *gpu_profile;
  const ConfigView cluster = environment::section(config, "cluster");
  return profiles::detect_gpu_profile(environment::get_text(cluster, "gpu_type", ""), config.json());
}

std::int64_t expected_gpu_count(const ConfigView& config) {
  return environment::get_int(environment::require_section(config, "cluster"), "expected_gpu_count", 0);
}

std::string last_line(std::string_view text) {
  const std::vector<std::string> lines = common::splitlines(common::strip(text));
  return lines.empty() ? std::string() : lines.back();
}

CheckResult unavailable(const FixedOutcome& outcome, std::string_view reason) {
  return outcome.result(common::first_chars(reason, kValueLimit));
}

std::optional<double> reading(const common::Json& value) {
  std::optional<double> x;
  if (value.is_boolean()) {
    x = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    x = value.get<double>();
  } else if (value.is_string()) {
    x = common::parse_real(value.get<std::string>());
  }
  if (x && !std::isfinite(*x)) return std::nullopt;
  return x;
}

std::optional<std::int64_t> device_index(const common::Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double x = std::trunc(value.get<double>());
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(x);
  }
  if (value.is_string()) return common::parse_int(value.get<std::string>());
  return std::nullopt;
}

}  // namespace detail

}  // namespace corvane::qualification::interconnect
