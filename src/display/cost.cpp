/*
 * Puts a price on failed or degraded checks and on runtime findings, using three numbers from the
 * configuration. Settings are read once into a cost structure, and each estimate turns one item
 * into an annotation, or into nothing when it has no price. The summaries collect those
 * annotations and add them up, treating restart costs differently from daily ones. The two sides
 * are linked by the text of the annotation's kind, so the estimators and summaries must use the
 * same strings.
 */
#include "display/cost.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::display {

namespace {

constexpr std::array<std::string_view, 6> kFailCostEvents{
    "ecc_health", "ecc_dbe", "sdc_reference", "xid_history", "xid_critical", "gpu_visibility",
};
// Some names, such as nccl_all_reduce, match this prefix and also have a warning factor: a FAIL is
// priced as a full run, a WARN by its daily share.
constexpr std::array<std::string_view, 1> kFailCostPrefixes{"nccl_"};

// Each factor is the share of the whole fleet's hourly cost counted as lost while the warning
// lasts.
constexpr std::array<std::pair<std::string_view, double>, 14> kWarnDegradationFactors{{
    {"nvlink_bandwidth", 0.15},
    {"nccl_all_reduce", 0.15},
    {"nccl_all_gather", 0.15},
    {"nccl_reduce_scatter", 0.15},
    {"rank_straggler", 0.15},
    {"low_gpu_util", 0.15},
    {"thermal_warning", 0.10},
    {"clock_throttle", 0.10},
    {"host_mem_bw", 0.08},
    {"memory_drop", 0.08},
    {"pcie_link", 0.05},
    {"pcie_aer", 0.05},
    {"pcie_aer_history", 0.05},
    {"power_anomaly", 0.05},
}};

// Converts by JSON type and applies no range check, so a negative number passes through as it is.
double setting(const common::Json& cluster, const char* key) {
  auto it = cluster.find(key);
  if (it == cluster.end()) return 0.0;
  const common::Json& v = *it;
  switch (v.type()) {
    case common::Json::value_t::null:
      return 0.0;
    case common::Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case common::Json::value_t::number_integer:
    case common::Json::value_t::number_unsigned:
    case common::Json::value_t::number_float:
      return v.get<double>();
    case common::Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) return 0.0;
      if (auto d = common::parse_real(s)) return *d;
      throw CostConfigError(common::wrong_type_text(std::string("configuration key cluster.") + key, "a number", v));
    }
    case common::Json::value_t::array:
    case common::Json::value_t::object:
      // An empty list or map counts as not configured; one with content falls through to the same
      // error as the remaining types.
      if (v.empty()) return 0.0;
      [[fallthrough]];
    default:
      throw CostConfigError(common::wrong_type_text(std::string("configuration key cluster.") + key, "a number", v));
  }
}

// At a rate of 2.5 with 64 GPUs, nvlink_bandwidth gives 2.5 × 64 × 0.15 × 24 = 576 per day. An
// unlisted name gives no value rather than zero, so it produces no annotation.
std::optional<double> daily_cost(const std::string& name, const CostConfig& costs) {
  auto factor = warn_degradation_factor(name);
  if (!factor) return std::nullopt;
  return costs.gpu_hourly_rate * costs.total_gpu_count * *factor * 24;
}

// The run hours are left out on purpose of this test: daily costs don't depend on them, and a
// restart cost of zero is rejected by the estimators themselves.
bool unconfigured(const CostConfig& costs) { return costs.gpu_hourly_rate == 0.0 || costs.total_gpu_count == 0.0; }

CostSummary summarize(const std::vector<CostAnnotation>& annotations, std::string_view restart_kind) {
  if (annotations.empty()) return {};
  double restart = 0.0;
  double degradation = 0.0;
  for (const auto& a : annotations) {
    if (a.kind == restart_kind) {
      // Several failures can end the same run only once, so restart amounts are not summed. Two
      // restarts of 1000 and one daily cost of 50 give 1050, with an issue count of 3.
      restart = std::max(restart, a.amount);
    } else {
      degradation += a.amount;
    }
  }
  return CostSummary{static_cast<int64_t>(annotations.size()), restart + degradation};
}

}  // namespace

// Absent settings yield zeros, which the estimators treat as no pricing, while a value of the
// wrong type throws. Other keys in the section are not looked at.
CostConfig cost_config(const common::Json& config) {
  CostConfig out;
  if (config.is_null()) return out;
  if (!config.is_object())
    throw CostConfigError(common::wrong_type_text("configuration", "a map at the top level", config));
  auto it = config.find("cluster");
  if (it == config.end() || it->is_null()) return out;
  if (!it->is_object()) throw CostConfigError(common::wrong_type_text("configuration key cluster", "a map", *it));
  out.gpu_hourly_rate = setting(*it, "gpu_hourly_rate");
  out.total_gpu_count = setting(*it, "total_gpu_count");
  out.typical_run_hours = setting(*it, "typical_run_hours");
  return out;
}

bool is_fail_cost_event(const std::string& name) {
  if (std::find(kFailCostEvents.begin(), kFailCostEvents.end(), name) != kFailCostEvents.end()) return true;
  // Taking substr from position 0 is valid for a name shorter than the prefix; it yields the whole
  // name, which then compares unequal.
  return std::any_of(kFailCostPrefixes.begin(), kFailCostPrefixes.end(),
                     [&](std::string_view p) { return std::string_view(name).substr(0, p.size()) == p; });
}

std::optional<double> warn_degradation_factor(const std::string& name) {
  for (const auto& [n, f] : kWarnDegradationFactors) {
    if (n == name) return f;
  }
  return std::nullopt;
}

double full_run_cost(const CostConfig& costs) {
  return costs.gpu_hourly_rate * costs.total_gpu_count * costs.typical_run_hours;
}

std::string plain_cost(double amount) {
  std::string digits = common::format_fixed(amount, 0);
  std::string sign;
  // The sign is removed before grouping so that only digits are counted. Left in place, -123456
  // would come out as -,123,456.
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return "$" + sign + digits;  // nan, inf
  std::string grouped;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 1234567 that
    // is before index 1 and index 4, giving 1,234,567.
    if (i > 0 && (n - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return "$" + sign + grouped;
}

std::optional<CostAnnotation> estimate_check_cost(const checks::CheckResult& check, const CostConfig& costs) {
  if (unconfigured(costs)) return std::nullopt;
  const std::string status = common::to_upper_ascii(check.status);
  if (status == "FAIL" && is_fail_cost_event(check.name)) {
    const double amount = full_run_cost(costs);
    // Written as a negation so that NaN is turned away as well; a test for amount <= 0 would let
    // it through.
    if (!(amount > 0)) return std::nullopt;
    return CostAnnotation{"full_run_restart", amount, "Estimated impact: full run restart - " + plain_cost(amount)};
  }
  if (status == "WARN") {
    auto daily = daily_cost(check.name, costs);
    if (!daily) return std::nullopt;
    return CostAnnotation{"straggler_daily", *daily,
                          "Estimated impact: straggler waste - ~" + plain_cost(*daily) + "/day across fleet"};
  }
  return std::nullopt;
}

// Parallels estimate_check_cost, except that a CRITICAL finding is priced whatever its event type,
// with no list of names consulted.
std::optional<CostAnnotation> estimate_finding_cost(const FindingView& finding, const CostConfig& costs) {
  if (unconfigured(costs)) return std::nullopt;
  const std::string severity = common::to_upper_ascii(finding.severity);
  if (severity == "CRITICAL") {
    const double amount = full_run_cost(costs);
    if (!(amount > 0)) return std::nullopt;
    return CostAnnotation{"critical_restart", amount, "Without monitoring, could have cost " + plain_cost(amount)};
  }
  if (severity == "WARN") {
    auto daily = daily_cost(finding.event_type, costs);
    if (!daily) return std::nullopt;
    return CostAnnotation{"warn_daily", *daily, "Estimated straggler cost - ~" + plain_cost(*daily) + "/day"};
  }
  return std::nullopt;
}

CostSummary summarize_test_costs(const std::vector<checks::NodeTestResult>& results, const CostConfig& costs) {
  std::vector<CostAnnotation> annotations;
  for (const auto& r : results) {
    for (const auto& c : r.checks) {
      if (auto a = estimate_check_cost(c, costs)) annotations.push_back(std::move(*a));
    }
  }
  // Annotations from all nodes are pooled first, so three nodes failing at a run cost of 10000
  // report 3 issues but 10000 in cost. The kind must match the one set in estimate_check_cost, or
  // restarts would be summed.
  return summarize(annotations, "full_run_restart");
}

CostSummary summarize_finding_costs(const std::vector<FindingView>& findings, const CostConfig& costs) {
  std::vector<CostAnnotation> annotations;
  for (const auto& f : findings) {
    if (auto a = estimate_finding_cost(f, costs)) annotations.push_back(std::move(*a));
  }
  // Findings use their own restart kind, the one estimate_finding_cost assigns to CRITICAL.
  return summarize(annotations, "critical_restart");
}

}  // namespace corvane::display
