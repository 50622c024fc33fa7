// The report's sections after the signal passes: topology incidents, lemon candidates, signal
// calibration, provider/profile baselines and cohort outliers. Each reads the working
// structures of ReportState and fills its own list; composite sort keys negate descending
// numbers and compare texts by byte (UTF-8 byte order is code point order).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "fleet/intelligence_state.hpp"

namespace corvane::fleet::detail {

namespace {

constexpr int64_t kDefaultMinCorrelatedNodes = 2;
constexpr double kDefaultLemonSigma = 2.0;
constexpr double kLemonFloor = 3.0;
constexpr double kDefaultSignalPrior = 2.0;
constexpr double kMinPosteriorDivisor = 1e-6;
constexpr double kMinFleetRate = 0.05;
constexpr double kMinWeight = 0.25;
constexpr double kMaxWeight = 3.0;
constexpr const char* kBaselineSuggestion = "Use p10 as warning calibration and p50 as expected provider baseline.";

double round_to(double x, int places) { return common::round_half_even(x, places); }

// The configuration's trust section: an empty map when missing; any other non-map value
// (null included) cannot be read.
const Json& trust_section(const Json& config) {
  static const Json kEmpty = Json::object();
  const Json* trust = member(config, "trust");
  if (trust == nullptr) return kEmpty;
  if (!trust->is_object()) throw ArgumentTypeError(wrong_type_text("configuration key trust", "a map", *trust));
  return *trust;
}

// int(value or default): falsy values take the default, booleans count 0/1, reals are
// truncated toward zero (NaN and infinities refused), text must hold a decimal integer.
int64_t integer_setting(const Json* value, int64_t fallback, const std::string& key) {
  if (value == nullptr || !is_truthy(*value)) return fallback;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (!std::isfinite(d)) throw ArgumentValueError(wrong_type_text("configuration key " + key, "an integer", *value));
    const double t = std::trunc(d);
    if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
  }
  if (value->is_string()) {
    if (auto parsed = common::parse_int(value->get_ref<const std::string&>())) return *parsed;
    throw ArgumentValueError(wrong_type_text("configuration key " + key, "an integer", *value));
  }
  throw ArgumentTypeError(wrong_type_text("configuration key " + key, "an integer", *value));
}

// float(value or default): falsy values take the default, booleans count 0/1, text must hold
// a decimal number. A value that is not finite (NaN, infinities, 1e999) is refused: it would
// turn every figure of its section into NaN or infinity.
double real_setting(const Json* value, double fallback, const std::string& key) {
  if (value == nullptr || !is_truthy(*value)) return fallback;
  double result = 0.0;
  if (value->is_boolean()) {
    result = value->get<bool>() ? 1.0 : 0.0;
  } else if (value->is_number()) {
    result = value->get<double>();
  } else if (value->is_string()) {
    auto parsed = common::parse_real(value->get_ref<const std::string&>(), true);
    if (!parsed) throw ArgumentValueError(wrong_type_text("configuration key " + key, "a number", *value));
    result = *parsed;
  } else {
    throw ArgumentTypeError(wrong_type_text("configuration key " + key, "a number", *value));
  }
  if (!std::isfinite(result))
    throw ArgumentValueError(wrong_type_text("configuration key " + key, "a finite number", *value));
  return result;
}

int64_t signal_count(const ReportState& state, const std::string& node_id) {
  const int64_t* faults = state.node_faults.find(node_id);
  const int64_t* failed = state.node_failed_tests.find(node_id);
  return (faults != nullptr ? *faults : 0) + (failed != nullptr ? *failed : 0);
}

// Ascending order of doubles with NaN after every number, so that sorting stays well defined.
int compare_real(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return static_cast<int>(na) - static_cast<int>(nb);
  return a < b ? -1 : (b < a ? 1 : 0);
}

Json sorted_list(const std::set<std::string>& ids) {
  Json list = Json::array();
  for (const std::string& id : ids) list.push_back(id);
  return list;
}

}  // namespace

void compute_topology_incidents(ReportState& state) {
  const Json& trust = trust_section(state.config);
  const Json* intelligence = member(trust, "intelligence");
  if (intelligence == nullptr || !is_truthy(*intelligence)) {
    state.intel_cfg = Json::object();
  } else if (!intelligence->is_object()) {
    throw ArgumentTypeError(wrong_type_text("configuration key trust.intelligence", "a map", *intelligence));
  } else {
    state.intel_cfg = *intelligence;
  }
  const int64_t min_nodes = integer_setting(member(state.intel_cfg, "min_correlated_nodes"), kDefaultMinCorrelatedNodes,
                                            "trust.intelligence.min_correlated_nodes");

  std::vector<const std::pair<DomainPair, DomainObservations>*> groups;
  groups.reserve(state.topology_groups.size());
  for (const auto& entry : state.topology_groups) groups.push_back(&entry);
  std::sort(groups.begin(), groups.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  struct Incident {
    std::size_t node_count;
    const DomainPair* domain;
    Json record;
  };
  std::vector<Incident> incidents;
  for (const auto* group : groups) {
    const auto& [domain, observations] = *group;
    const std::set<std::string>& unique_nodes = observations.nodes();
    const auto count = static_cast<int64_t>(unique_nodes.size());
    if (count < min_nodes) continue;

    Json record = Json::object();
    record["domain_type"] = domain.first;
    record["domain"] = domain.second;
    record["nodes"] = sorted_list(unique_nodes);
    record["event_count"] = observations.size();
    record["max_severity"] = observations.critical() ? "CRITICAL" : "WARN";
    record["summary"] =
        std::to_string(count) + " node(s) reported reliability signals in " + domain.first + "=" + domain.second;
    Json examples = Json::array();
    for (const Json& example : observations.examples()) examples.push_back(example);
    record["examples"] = std::move(examples);
    incidents.push_back({unique_nodes.size(), &domain, std::move(record)});
  }
  // Most nodes first; the domains are already in ascending order, which the stable sort keeps.
  std::stable_sort(incidents.begin(), incidents.end(),
                   [](const Incident& a, const Incident& b) { return a.node_count > b.node_count; });
  state.incidents = Json::array();
  for (Incident& incident : incidents) state.incidents.push_back(std::move(incident.record));
}

void compute_lemon_candidates(ReportState& state) {
  std::vector<int64_t> fault_counts;
  fault_counts.reserve(state.nodes.size());
  for (const auto& entry : state.nodes) fault_counts.push_back(signal_count(state, entry.first));

  double variance = 0.0;
  state.avg_faults = 0.0;
  if (!fault_counts.empty()) {
    int64_t total = 0;
    for (int64_t count : fault_counts) total += count;
    const auto n = static_cast<double>(fault_counts.size());
    state.avg_faults = static_cast<double>(total) / n;
    // Neumaier's compensated sum of the squared deviations, compensation added once at the end.
    double sum = 0.0;
    double compensation = 0.0;
    for (int64_t count : fault_counts) {
      const double deviation = static_cast<double>(count) - state.avg_faults;
      const double x = deviation * deviation;
      const double t = sum + x;
      compensation += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
      sum = t;
    }
    if (compensation != 0.0 && std::isfinite(compensation)) sum += compensation;
    variance = sum / n;
  }
  const double std_faults = std::sqrt(variance);
  const double sigma =
      real_setting(member(state.intel_cfg, "lemon_sigma"), kDefaultLemonSigma, "trust.intelligence.lemon_sigma");
  const double raised = state.avg_faults + sigma * std_faults;
  const double threshold = raised > kLemonFloor ? raised : kLemonFloor;
  const double reported_threshold = round_to(threshold, 2);

  struct Lemon {
    int64_t signals;
    double trust;
    const std::string* node_id;
    Json entry;
  };
  std::vector<Lemon> lemons;
  for (const auto& [node_id, record] : state.nodes) {
    const int64_t failures = signal_count(state, node_id);
    const std::string& status = record["status"].get_ref<const std::string&>();
    if (static_cast<double>(failures) < threshold && status != "quarantine" && status != "rma-pending") continue;
    const double trust = record["trust_score"].get<double>();
    Json entry = Json::object();
    entry["node_id"] = node_id;
    entry["signals"] = failures;
    entry["trust_score"] = trust;
    entry["status"] = status;
    entry["threshold"] = reported_threshold;
    // Why the node is listed: its signals reach the threshold, or its status puts it there.
    const std::string signals = std::to_string(failures) + " reliability signal(s) in " +
                                std::to_string(std::max<int64_t>(state.days, 1)) + "d";
    const std::string status_words = status == "quarantine" ? "is in quarantine" : "is rma-pending";
    const std::string threshold_text = common::float_repr(reported_threshold);
    if (static_cast<double>(failures) >= threshold) {
      entry["summary"] = node_id + " has " + signals + ", at or above the threshold of " + threshold_text +
                         (status == "quarantine" || status == "rma-pending" ? "; it " + status_words : "");
    } else {
      // Listed for its status alone: the signals are named with the threshold they stay under.
      entry["summary"] = node_id + " " + status_words + " and is listed for its status (" + signals +
                         ", fewer than the threshold of " + threshold_text + ")";
    }
    lemons.push_back({failures, trust, &node_id, std::move(entry)});
  }
  std::sort(lemons.begin(), lemons.end(), [](const Lemon& a, const Lemon& b) {
    if (a.signals != b.signals) return a.signals > b.signals;
    if (const int c = compare_real(a.trust, b.trust); c != 0) return c < 0;
    return *a.node_id < *b.node_id;
  });
  state.lemons = Json::array();
  for (Lemon& lemon : lemons) state.lemons.push_back(std::move(lemon.entry));
}

void compute_signal_calibration(ReportState& state) {
  const Json& trust = trust_section(state.config);
  static const Json kEmpty = Json::object();
  const Json* learning = member(trust, "learning");
  if (learning != nullptr && !learning->is_object()) {
    throw ArgumentTypeError(wrong_type_text("configuration key trust.learning", "a map", *learning));
  }
  const Json& learning_cfg = learning != nullptr ? *learning : kEmpty;
  const double prior =
      real_setting(member(learning_cfg, "signal_prior"), kDefaultSignalPrior, "trust.learning.signal_prior");

  const double fleet_rate = static_cast<double>(state.adverse_nodes.size()) /
                            static_cast<double>(std::max<std::size_t>(state.nodes.size(), 1));
  const double lift_divisor = std::max(fleet_rate, kMinFleetRate);

  struct Row {
    double lift;
    int64_t observations;
    const std::string* signal;
    Json entry;
  };
  std::vector<Row> rows;
  rows.reserve(state.signals.size());
  for (const auto& [name, signal] : state.signals) {
    double divisor = static_cast<double>(signal.nodes.size()) + prior;
    if (divisor < kMinPosteriorDivisor) divisor = kMinPosteriorDivisor;
    const double posterior = (static_cast<double>(signal.adverse_nodes.size()) + prior * fleet_rate) / divisor;
    const double lift = posterior / lift_divisor;
    const double weight = lift >= kMaxWeight ? kMaxWeight : std::max(lift, kMinWeight);
    const double rounded_lift = round_to(lift, 3);
    Json entry = Json::object();
    entry["signal"] = signal.signal;
    entry["observations"] = signal.observations;
    entry["nodes"] = signal.nodes.size();
    entry["adverse_nodes"] = signal.adverse_nodes.size();
    entry["posterior_fault_probability"] = round_to(posterior, 4);
    entry["lift_vs_fleet"] = rounded_lift;
    entry["recommended_weight"] = round_to(weight, 3);
    rows.push_back({rounded_lift, signal.observations, &signal.signal, std::move(entry)});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.lift != b.lift) return a.lift > b.lift;
    if (a.observations != b.observations) return a.observations > b.observations;
    return *a.signal < *b.signal;
  });
  state.signal_rows = Json::array();
  for (Row& row : rows) state.signal_rows.push_back(std::move(row.entry));
}

// The values at three places of the values sorted stably by <, as percentile() takes them: a
// full sort where a NaN is among them (it is not ordered), else found by selection. Without
// NaN, equal values are bitwise the same but for 0.0 and -0.0, so the value of a place is the
// selected one, and for a zero the zero the stable order puts there: the k-th zero met, k its
// place less the count of the values below zero.
class Ranks {
 public:
  void rank(const ValueList& values, const std::array<std::size_t, 3>& places, std::array<double, 3>& out) {
    scratch_.clear();
    scratch_.reserve(values.size());
    for (const double v : values) scratch_.push_back(v);
    if (std::any_of(scratch_.begin(), scratch_.end(), [](double v) { return std::isnan(v); })) {
      std::stable_sort(scratch_.begin(), scratch_.end(), [](double a, double b) { return a < b; });
      for (std::size_t i = 0; i < places.size(); ++i) out[i] = scratch_[places[i]];
      return;
    }
    // The places are in ascending order: each later one is selected among the values the
    // previous selection left after it.
    auto from = scratch_.begin();
    for (std::size_t i = 0; i < places.size(); ++i) {
      const auto at = scratch_.begin() + static_cast<std::ptrdiff_t>(places[i]);
      std::nth_element(from, at, scratch_.end());
      out[i] = *at;
      from = at;
    }
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (out[i] != 0.0) continue;
      std::size_t below = 0;
      for (const double v : values) below += v < 0.0 ? 1 : 0;
      std::size_t k = places[i] - below;
      for (const double v : values) {
        if (v == 0.0 && k-- == 0) {
          out[i] = v;
          break;
        }
      }
    }
  }

 private:
  std::vector<double> scratch_;
};

void compute_profile_baselines(ReportState& state) {
  struct Baseline {
    std::string provider;
    const std::string* profile;
    Json entry;
  };
  std::vector<Baseline> baselines;
  Ranks ranks;
  for (const auto& [key, metrics] : state.provider_baselines) {
    Json payload = Json::object();
    for (const auto& [metric, values] : metrics) {
      if (values.empty()) continue;
      // percentile() of the values as a list at 0.1, 0.5 and 0.9.
      const auto last = static_cast<int64_t>(values.size()) - 1;
      std::array<std::size_t, 3> places{};
      for (std::size_t i = 0; i < places.size(); ++i) {
        const double pct = i == 0 ? 0.1 : (i == 1 ? 0.5 : 0.9);
        places[i] = static_cast<std::size_t>(
            std::clamp<int64_t>(common::round_to_int(static_cast<double>(last) * pct), 0, last));
      }
      std::array<double, 3> chosen{};
      ranks.rank(values, places, chosen);
      Json summary = Json::object();
      summary["n"] = values.size();
      summary["p10"] = common::round_half_even(chosen[0], 4);
      summary["p50"] = common::round_half_even(chosen[1], 4);
      summary["p90"] = common::round_half_even(chosen[2], 4);
      // Added at the end: the group's metric names are distinct, and looking each one up in the
      // map first (a search through every name before it) made a run of many checks quadratic.
      payload.get_ref<Json::object_t&>().emplace_back(metric, std::move(summary));
    }
    if (payload.empty()) continue;
    const std::string provider = key.first.empty() ? std::string("unknown") : key.first;
    Json entry = Json::object();
    entry["provider"] = provider;
    entry["gpu_profile"] = key.second;
    entry["metrics"] = std::move(payload);
    entry["suggestion"] = kBaselineSuggestion;
    baselines.push_back({provider, &key.second, std::move(entry)});
  }
  std::stable_sort(baselines.begin(), baselines.end(), [](const Baseline& a, const Baseline& b) {
    return std::tie(a.provider, *a.profile) < std::tie(b.provider, *b.profile);
  });
  state.baselines = Json::array();
  for (Baseline& baseline : baselines) state.baselines.push_back(std::move(baseline.entry));
}

void compute_cohort_outliers(ReportState& state) {
  InsertionMap<DomainPair, std::vector<std::string>, PairHash> cohort_groups;
  for (const auto& [node_id, record] : state.nodes) {
    cohort_groups[{"gpu_type", record["gpu_type"].get<std::string>()}].push_back(node_id);
    const std::string& provider = record["provider"].get_ref<const std::string&>();
    cohort_groups[{"provider", provider.empty() ? std::string("unknown") : provider}].push_back(node_id);
    for (const DomainPair& domain : state.domains(node_id)) {
      if (domain.first == "rack" || domain.first == "switch") cohort_groups[domain].push_back(node_id);
    }
  }

  const double fleet_average = round_to(state.avg_faults, 3);
  struct Outlier {
    double rate;
    const DomainPair* key;
    Json entry;
  };
  std::vector<Outlier> outliers;
  for (const auto& [key, node_ids] : cohort_groups) {
    if (node_ids.size() < 2) continue;
    int64_t fault_sum = 0;
    for (const std::string& id : node_ids) fault_sum += signal_count(state, id);
    const double rate = static_cast<double>(fault_sum) / static_cast<double>(node_ids.size());
    if (!(rate > state.avg_faults)) continue;
    const double rounded_rate = round_to(rate, 3);
    Json entry = Json::object();
    entry["cohort_type"] = key.first;
    entry["cohort"] = key.second;
    entry["nodes"] = sorted_list(std::set<std::string>(node_ids.begin(), node_ids.end()));
    entry["signals_per_node"] = rounded_rate;
    entry["fleet_average"] = fleet_average;
    outliers.push_back({rounded_rate, &key, std::move(entry)});
  }
  std::sort(outliers.begin(), outliers.end(), [](const Outlier& a, const Outlier& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    return *a.key < *b.key;
  });
  state.cohorts = Json::array();
  for (Outlier& outlier : outliers) state.cohorts.push_back(std::move(outlier.entry));
}

}  // namespace corvane::fleet::detail
