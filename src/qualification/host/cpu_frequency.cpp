// CPU frequency: the clock of CPU 0 against its maximum, judged by the load at sample time.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "qualification/host/host_checks.hpp"

namespace corvane::qualification::host {

namespace {

constexpr std::string_view kFrequencyName = "cpu_frequency";
constexpr FixedOutcome kFrequencyUnavailable{kFrequencyName, kStageSystem, kStatusSkip,
                                             "CPU frequency telemetry unavailable"};
constexpr FixedOutcome kFrequencySampled{kFrequencyName, kStageSystem, kStatusPass, "CPU frequency sampled"};
constexpr FixedOutcome kParked{kFrequencyName, kStageSystem, kStatusPass,
                               "CPU cores are parked near idle at sample time"};
constexpr FixedOutcome kBelowUnderLoad{kFrequencyName, kStageSystem, kStatusWarn,
                                       "CPU cores are far below max clock under load"};

// Below this share of the maximum clock the cores count as slowed down.
constexpr double kLowClockRatio = 0.35;
// A load up to this many runnable tasks per processor (but at least 1.0) counts as idle.
constexpr double kIdleLoadPerCpu = 0.25;

// Whole MHz, halves to even; values beyond the integer range keep their fixed-point form.
std::string mhz(double x) {
  if (std::fabs(x) < 9.0e18) return std::to_string(common::round_to_int(x));
  return common::format_fixed(x, 0);
}

}  // namespace

CheckResult cpu_frequency_result(const JsonAnswer& run) {
  using detail::finite_number;
  using detail::member;
  if (!run.answer) {
    const std::string line = detail::last_line(run.text);
    return kFrequencyUnavailable.result(line.empty() ? "unavailable" : line);
  }
  const common::Json& reply = *run.answer;
  // Readings that are missing, null or not finite numbers all count as not reported.
  const auto current = finite_number(member(reply, "current_mhz"));
  const auto maximum = finite_number(member(reply, "max_mhz"));
  if (!current && !maximum) return kFrequencyUnavailable.result("unavailable");
  // A clock that was not reported is no reading, never 0 MHz.
  if (!current) return kFrequencyUnavailable.result("current clock not reported (max " + mhz(*maximum) + " MHz)");
  if (!maximum || *maximum <= 0.0) return kFrequencySampled.result(mhz(*current) + " MHz");

  const double ratio = *current / *maximum;
  const auto load = finite_number(member(reply, "loadavg_1m"));
  double cpus = finite_number(member(reply, "cpu_count")).value_or(0.0);
  if (cpus == 0.0) cpus = 1.0;

  const FixedOutcome* outcome = &kFrequencySampled;
  if (ratio < kLowClockRatio) {
    const double idle_threshold = std::max(cpus * kIdleLoadPerCpu, 1.0);
    outcome = load && *load <= idle_threshold ? &kParked : &kBelowUnderLoad;
  }
  common::Json metrics = common::Json::object();
  metrics["cpu_clock_ratio_pct"] = ratio * 100.0;
  if (load) metrics["loadavg_1m"] = *load;  // an unreported load is left out, never 0
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  return outcome->result(mhz(*current) + "/" + mhz(*maximum) + " MHz", std::move(details));
}

CheckResult check_cpu_frequency(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  return cpu_frequency_result(run_python_json(node_id, config, embedded::cpu_frequency_py, timeout));
}

}  // namespace corvane::qualification::host
