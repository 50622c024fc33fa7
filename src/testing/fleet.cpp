#include "testing/fleet.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/base/base.hpp"
#include "common/numbers.hpp"
#include "testing/node_run.hpp"
#include "testing/values.hpp"

namespace corvane::qualification {

namespace {

using common::Json;
using Object = Json::object_t;

// A metric value that takes part in the ranking: integers, reals and booleans.
std::optional<double> numeric(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

const Object* metrics_of(const CheckResult& check) {
  if (!check.details.is_object()) return nullptr;
  auto it = check.details.find("metrics");
  if (it == check.details.end() || !it->is_object()) return nullptr;
  return &it->get_ref<const Object&>();
}

// One numeric metric value of a check, in the order the checks report them, with its rank
// once the pools are sealed.
struct Value {
  std::uint32_t metric;
  double value;
  double percentile = 0.0;  // compute_percentile of the value in its metric's pool
  double standing = 0.0;    // the percentile, or 100 minus it for a lower-is-better metric
};

// One metric of the fleet: its direction and the positions of its values.
struct Metric {
  bool lower_is_better = false;
  std::vector<std::uint32_t> members;  // indices into the values

  // Ranks every member as compute_percentile over the whole pool does: sorted once, each
  // run of equal values gets (below + equal / 2) / size, NaN values count in the size only
  // and rank 0.
  void rank(std::vector<Value>& values) const {
    const std::size_t size = members.size();
    std::vector<std::pair<double, std::uint32_t>> sorted;
    sorted.reserve(size);
    for (std::uint32_t m : members) {
      if (std::isnan(values[m].value)) {
        assign(values[m], 0, 0, size);
      } else {
        sorted.emplace_back(values[m].value, m);
      }
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t first = 0; first < sorted.size();) {
      std::size_t last = first + 1;
      while (last < sorted.size() && sorted[last].first == sorted[first].first) ++last;
      Value ranked{};
      assign(ranked, first, last - first, size);
      for (std::size_t i = first; i < last; ++i) {
        Value& v = values[sorted[i].second];
        v.percentile = ranked.percentile;
        v.standing = ranked.standing;
      }
      first = last;
    }
  }

  void assign(Value& v, std::size_t below, std::size_t equal, std::size_t size) const {
    const double rank =
        (static_cast<double>(below) + 0.5 * static_cast<double>(equal)) / static_cast<double>(size) * 100.0;
    v.percentile = common::round_half_even(rank, 2);
    v.standing = lower_is_better ? common::round_half_even(100.0 - v.percentile, 2) : v.percentile;
  }
};

// The i-th entry of a map (ordered_map's operator[] takes a key).
template <typename Map>
auto& entry(Map& map, std::size_t i) {
  return map.begin()[static_cast<std::ptrdiff_t>(i)];
}

// map[key] (added last when absent) without copying the map's other values: the entries of
// an ordered_json map hold a const key, so a growing map copies them rather than moving them.
// A full map is moved into a larger one first.
Json& member(Json& map, const std::string& key) {
  auto& entries = map.get_ref<Object&>();
  auto it = entries.find(key);
  if (it != entries.end()) return it->second;
  if (entries.size() == entries.capacity()) {
    Object grown;
    grown.reserve(entries.empty() ? 1 : 2 * entries.size());
    for (auto& [k, v] : entries) grown.emplace_back(k, std::move(v));
    entries = std::move(grown);
  }
  return entries.emplace_back(key, nullptr).second;
}

// Same value as dumps would write it and as a copy keeps it: same types (an integer is not
// the real it equals), reals bit for bit, map keys in the same order.
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Object&>();
      const auto& y = b.get_ref<const Object&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (entry(x, i).first != entry(y, i).first || !same_json(entry(x, i).second, entry(y, i).second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_json(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;  // null, booleans, integers, texts, binary: exact already
  }
}

// Positions of the fields in a check's map form (as_map).
enum Field : std::size_t { kName, kStage, kStatus, kSummary, kValue, kPercentile, kDetails, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldKeys = {"name",  "stage",      "status", "summary",
                                                                  "value", "percentile", "details"};

// Whether `map` is exactly as_map(check).
bool is_map_form(const Json& map, const CheckResult& check) {
  if (!map.is_object()) return false;
  const auto& fields = map.get_ref<const Object&>();
  if (fields.size() != kFieldCount) return false;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (entry(fields, i).first != kFieldKeys[i]) return false;
  }
  const auto text_is = [&](Field f, const std::string& text) {
    const auto* held = entry(fields, f).second.template get_ptr<const std::string*>();
    return held != nullptr && *held == text;
  };
  if (!text_is(kName, check.name) || !text_is(kStage, check.stage) || !text_is(kStatus, check.status) ||
      !text_is(kSummary, check.summary) || !text_is(kValue, check.value)) {
    return false;
  }
  const Json& percentile = entry(fields, kPercentile).second;
  if (check.percentile ? !same_json(percentile, Json(*check.percentile)) : !percentile.is_null()) return false;
  return same_json(entry(fields, kDetails).second, check.details);
}

// Records the percentiles of the numeric metrics of `details` (`ranked`, in their order)
// under details["fleet_percentiles"], over earlier entries.
void record_percentiles(Json& details, const Value* ranked) {
  Json& fleet = member(details, "fleet_percentiles");
  if (!fleet.is_object()) fleet = Json::object();
  const auto& reported = details.find("metrics")->get_ref<const Object&>();
  for (const auto& [name, value] : reported) {
    if (numeric(value)) member(fleet, name) = (ranked++)->percentile;
  }
}

}  // namespace

MetricNames lower_is_better_metrics(const checks::CheckRegistry& registry) {
  MetricNames names;
  for (const auto& spec : registry.specs()) {
    for (const auto& metric : spec.options.emits_metrics) {
      if (!metric.higher_is_better) names.insert(metric.name);
    }
  }
  return names;
}

void compute_fleet_percentiles(std::vector<NodeTestResult>& results, const FleetOptions& options) {
  // First pass: every numeric value of every check in order, with its metric (the name is
  // hashed here once, an index from then on), and how many each check holds.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<Metric> metrics;
  std::vector<Value> values;
  std::vector<std::uint32_t> per_check;
  for (const auto& result : results) {
    for (const auto& check : result.checks) {
      std::uint32_t count = 0;
      if (const Object* reported = metrics_of(check)) {
        for (const auto& [name, value] : *reported) {
          const auto v = numeric(value);
          if (!v) continue;
          auto [it, added] = ids.try_emplace(name, static_cast<std::uint32_t>(metrics.size()));
          if (added) metrics.push_back({.lower_is_better = options.lower_is_better.count(name) > 0});
          metrics[it->second].members.push_back(static_cast<std::uint32_t>(values.size()));
          values.push_back({.metric = it->second, .value = *v});
          ++count;
        }
      }
      per_check.push_back(count);
    }
  }
  for (const auto& metric : metrics) metric.rank(values);

  // Second pass. A result's metrics usually hold the map form of every check already (a node
  // run leaves them there): each one that still matches its check gets the same changes as
  // the check instead of being copied again; any other is made anew.
  const Value* next = values.data();
  const std::uint32_t* counts = per_check.data();
  for (auto& result : results) {
    const std::size_t n = result.checks.size();
    Json maps = Json::array();
    if (result.metrics.is_object()) {
      auto held = result.metrics.find("checks");
      if (held != result.metrics.end() && held->is_array() && held->size() == n) maps = std::move(*held);
    }
    auto& forms = maps.get_ref<Json::array_t&>();
    const bool reusable = forms.size() == n;
    if (!reusable) forms.assign(n, Json());

    for (std::size_t i = 0; i < n; ++i) {
      CheckResult& check = result.checks[i];
      Json* form = reusable && is_map_form(forms[i], check) ? &forms[i] : nullptr;
      const std::uint32_t count = *counts++;
      if (count > 0) {
        const Value* own = next;
        next += count;
        double lowest = own[0].standing;
        for (std::uint32_t k = 1; k < count; ++k) lowest = std::min(lowest, own[k].standing);
        record_percentiles(check.details, own);
        check.percentile = lowest;
        // The summary is only written for a check whose status goes up.
        const std::string_view raised = lowest < 5.0 ? kStatusFail : lowest < 10.0 ? kStatusWarn : kStatusPass;
        const bool changed = raised != kStatusPass && check_priority(raised) > check_priority(check.status);
        if (changed) {
          maybe_upgrade_status(check, raised, check.summary + " | fleet p" + common::format_fixed(lowest, 1));
        }
        if (form != nullptr) {
          auto& fields = form->get_ref<Object&>();
          record_percentiles(entry(fields, kDetails).second, own);
          entry(fields, kPercentile).second = lowest;
          if (changed) {
            *entry(fields, kStatus).second.template get_ptr<std::string*>() = check.status;
            *entry(fields, kSummary).second.template get_ptr<std::string*>() = check.summary;
          }
        }
      }
      if (form == nullptr) forms[i] = as_map(check);
    }
    result.status = status_from_checks(result.checks);
    result.metrics = metrics_from_checks(result.checks, std::move(maps));
  }
}

}  // namespace corvane::qualification
