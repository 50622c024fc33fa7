#include "qualification/fleet.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/base/base.hpp"
#include "common/cores.hpp"
#include "common/heap.hpp"
#include "common/numbers.hpp"
#include "qualification/node_run.hpp"
#include "qualification/values.hpp"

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

// map[key], null when absent; a key of another length costs no text comparison.
template <typename Map>
auto* find_member(Map& map, std::string_view key) {
  for (auto& [name, value] : map) {
    if (std::string_view(name) == key) return &value;
  }
  return static_cast<decltype(&map.begin()->second)>(nullptr);
}

const Object* metrics_of(const CheckResult& check) {
  if (!check.details.is_object()) return nullptr;
  const Json* reported = find_member(check.details.get_ref<const Object&>(), "metrics");
  if (reported == nullptr || !reported->is_object()) return nullptr;
  return &reported->get_ref<const Object&>();
}

// Brings the maps, lists and texts of a few results' values towards the cache a level at a time,
// every value of the level at once. A fleet's results lie scattered over the heap (each node run
// built its own), and reading one check after another waits for each of its maps in turn, a
// trip to memory per map; warmed together, the trips of a level overlap.
class Warmer {
 public:
  void add(const Json& value) {
    if (value.is_structured() || value.is_string()) level_.push_back(&value);
  }
  // Down `depth` levels of maps and lists below the values added, which are then forgotten.
  void warm(int depth) {
    for (int d = 0; d < depth && !level_.empty(); ++d) {
      for (const Json* v : level_) prefetch(held(*v), 1);
      next_.clear();
      for (const Json* v : level_) {
        if (const auto* map = v->get_ptr<const Object*>()) {
          prefetch(map->data(), map->size() * sizeof(*map->data()));
        } else if (const auto* list = v->get_ptr<const Json::array_t*>()) {
          prefetch(list->data(), list->size() * sizeof(Json));
        } else if (const auto* text = v->get_ptr<const std::string*>()) {
          prefetch(text->data(), text->size());
        }
      }
      for (const Json* v : level_) {
        if (const auto* map = v->get_ptr<const Object*>()) {
          for (const auto& entry : *map) {
            if (entry.first.size() >= 16) prefetch(entry.first.data(), entry.first.size());
            if (entry.second.is_structured() || entry.second.is_string()) next_.push_back(&entry.second);
          }
        } else if (const auto* list = v->get_ptr<const Json::array_t*>()) {
          for (const Json& item : *list) {
            if (item.is_structured() || item.is_string()) next_.push_back(&item);
          }
        }
      }
      level_.swap(next_);
    }
    level_.clear();
  }

 private:
  // Where a map, list or text keeps its own header.
  static const void* held(const Json& v) {
    if (const auto* map = v.get_ptr<const Object*>()) return map;
    if (const auto* list = v.get_ptr<const Json::array_t*>()) return list;
    return v.get_ptr<const std::string*>();
  }
  static void prefetch(const void* at, std::size_t bytes) {
    const auto* p = static_cast<const char*>(at);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
  }

  std::vector<const Json*> level_;
  std::vector<const Json*> next_;
};

// Every numeric metric value of the fleet, in the order the checks report them: the metric
// it belongs to and the value, which rank_pools replaces by its percentile. Two flat arrays:
// scratch memory is touched fresh on every pass, and a large fleet has hundreds of thousands
// of values.
struct Values {
  std::vector<std::uint32_t> metric;
  std::vector<double> value;
};

struct Metric {
  bool lower_is_better = false;
  std::uint32_t size = 0;  // values in the pool, NaN included

  // compute_percentile of a value with `below` smaller and `equal` equal values in the pool.
  double percentile(std::size_t below, std::size_t equal) const {
    const double rank =
        (static_cast<double>(below) + 0.5 * static_cast<double>(equal)) / static_cast<double>(size) * 100.0;
    return common::round_half_even(rank, 2);
  }

  // How the value stands: a low standing is a bad value whichever way the metric points.
  double standing(double percentile) const {
    return lower_is_better ? common::round_half_even(100.0 - percentile, 2) : percentile;
  }
};

// A pool value ready for sorting: its order key and where it sits in Values.
struct Keyed {
  std::uint64_t key;
  std::uint32_t index;
};

// The bits of a (non-NaN) double turned so that unsigned order is numeric order: negative
// values have all bits flipped, the others the sign bit set. -0.0 is taken as 0.0, so equal
// values have equal keys.
std::uint64_t order_key(double v) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const auto bits = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

// Sorts by key: a byte at a time from the lowest (each step keeps the order of the previous
// ones), leaving out the bytes all keys share. `scratch` is reused between pools.
void sort_by_key(std::vector<Keyed>& items, std::vector<Keyed>& scratch) {
  constexpr int kBytes = 8;
  std::array<std::array<std::uint32_t, 256>, kBytes> counts{};
  for (const Keyed& item : items) {
    for (int b = 0; b < kBytes; ++b) ++counts[b][(item.key >> (8 * b)) & 0xff];
  }
  scratch.resize(items.size());
  for (int b = 0; b < kBytes; ++b) {
    auto& count = counts[b];
    if (count[(items.front().key >> (8 * b)) & 0xff] == items.size()) continue;  // one value only
    std::uint32_t start = 0;
    for (auto& c : count) start += std::exchange(c, start);  // each byte value's first place
    for (const Keyed& item : items) scratch[count[(item.key >> (8 * b)) & 0xff]++] = item;
    items.swap(scratch);
  }
}

// Replaces every value by its percentile as compute_percentile over its whole pool gives it:
// each pool is sorted once and each run of equal values gets (below + equal / 2) / size; NaN
// values count in the size only and rank 0.
void rank_pools(Values& values, std::vector<Metric>& metrics) {
  const std::size_t n = values.value.size();
  std::vector<std::uint32_t> first(metrics.size() + 1, 0);  // where each pool starts in `order`
  for (std::uint32_t m : values.metric) ++first[m + 1];
  for (std::size_t m = 0; m < metrics.size(); ++m) {
    first[m + 1] += first[m];
    metrics[m].size = first[m + 1] - first[m];
  }
  std::vector<std::uint32_t> order(n);
  std::vector<std::uint32_t> cursor(first.begin(), first.end() - 1);
  for (std::uint32_t i = 0; i < n; ++i) order[cursor[values.metric[i]]++] = i;

  std::vector<Keyed> pool;  // one metric at a time
  std::vector<Keyed> scratch;
  for (std::size_t m = 0; m < metrics.size(); ++m) {
    const Metric& metric = metrics[m];
    pool.clear();
    for (std::uint32_t k = first[m]; k < first[m + 1]; ++k) {
      double& v = values.value[order[k]];
      if (std::isnan(v)) {
        v = metric.percentile(0, 0);
      } else {
        pool.push_back({order_key(v), order[k]});
      }
    }
    if (pool.empty()) continue;
    sort_by_key(pool, scratch);
    for (auto run = pool.begin(); run != pool.end();) {
      auto past = run + 1;
      while (past != pool.end() && past->key == run->key) ++past;
      const double p =
          metric.percentile(static_cast<std::size_t>(run - pool.begin()), static_cast<std::size_t>(past - run));
      for (; run != past; ++run) values.value[run->index] = p;
    }
  }
}

// The i-th entry of a map (ordered_map's operator[] takes a key).
template <typename Map>
auto& entry(Map& map, std::size_t i) {
  return map.begin()[static_cast<std::ptrdiff_t>(i)];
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

// Positions of the fields in a check's map form (to_json).
enum Field : std::size_t { kName, kStage, kStatus, kSummary, kValue, kPercentile, kDetails, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldKeys = {"name",  "stage",      "status", "summary",
                                                                  "value", "percentile", "details"};

// Whether `map` is exactly to_json(check).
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

// The map forms of a result's checks its metrics hold already, one per check (as a node run
// leaves them), or null.
Json* held_forms(NodeTestResult& result) {
  if (!result.metrics.is_object()) return nullptr;
  Json* held = find_member(result.metrics.get_ref<Object&>(), "checks");
  return held != nullptr && held->is_array() && held->size() == result.checks.size() ? held : nullptr;
}

// What the pass adds to the heap per check, by the allocations it makes (glibc's chunk sizes,
// 64-bit): recording a check adds nothing but the longer summary of the few that are raised (its
// percentiles stay in the fleet's table), a check's map form made anew adds a copy of it, the
// ranking has its own arrays, and in a fleet of several parts the parts' values are gathered on
// this thread and copied into one array.
constexpr std::size_t kRecordBytes = 8;
constexpr std::size_t kFormBytes = 1024;
constexpr std::size_t kScratchBytes = 16;
constexpr std::size_t kPartsScratchBytes = 32;

// A stretch of results [first, last) that takes the second pass together, and about what it adds
// to the heap.
struct Part {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t adds = 0;
};

// Checks per part from which a fleet's second pass is split, and the most parts.
constexpr std::size_t kChecksPerPart = 40000;
constexpr std::size_t kMostParts = 4;
// What the first part adds to the heap beside a later one: its thread ranks the values and maps
// its memory while the others record.
constexpr double kFirstPartShare = 1.5;

std::size_t part_count(const FleetOptions& options, std::size_t checks) {
  if (options.parts > 0) return options.parts;
  const std::size_t cores = common::usable_cores();
  return std::clamp<std::size_t>(checks / kChecksPerPart, 1, std::min(cores, kMostParts));
}

// Up to `count` parts of consecutive results, the first adding about `first_share` of what a
// later one adds to the heap and the later ones about the same; never an empty one, always at
// least one.
std::vector<Part> split(const std::vector<std::size_t>& result_adds, std::size_t total, std::size_t count,
                        double first_share) {
  std::vector<Part> parts;
  const double shares = first_share + static_cast<double>(std::max<std::size_t>(count, 1) - 1);
  // Where part k ends: the first's share and k later ones' of the total.
  const auto end_of = [&](std::size_t k) {
    return static_cast<double>(total) * (first_share + static_cast<double>(k)) / shares;
  };
  Part part;
  std::size_t added = 0;
  for (std::size_t r = 0; r < result_adds.size(); ++r) {
    part.adds += result_adds[r];
    added += result_adds[r];
    part.last = r + 1;
    if (parts.size() + 1 < count && static_cast<double>(added) >= end_of(parts.size())) {
      parts.push_back(part);
      part = Part{.first = r + 1, .last = r + 1};
    }
  }
  if (part.last > part.first || parts.empty()) parts.push_back(part);
  return parts;
}

// Second pass, over the checks of `results` in the same order, `next` the index in the table of
// the first value of the first of them. Each check ranked keeps its percentiles as a stretch of
// the table (through a handle of the part's own, so that the parts' threads never share a count
// of its users), written into its details only when it is shown or recorded. A result's metrics usually
// hold the map form of every check already (a node run leaves them there): each one that still
// matches its check gets the same changes as the check instead of being copied again; any other
// is made anew; either way its percentiles are left to be written with the check's. Each result
// is changed alone, so parts of a fleet may take this pass at the same time.
void record_results(std::span<NodeTestResult> results, std::size_t next,
                    const std::shared_ptr<const FleetPercentileTable>& fleet_table,
                    const std::vector<Metric>& metrics) {
  const FleetPercentileTable& ranked = *fleet_table;
  const std::shared_ptr<const FleetPercentileTable> table(
      std::make_shared<std::shared_ptr<const FleetPercentileTable>>(fleet_table), &ranked);
  Warmer warmer;
  for (auto& result : results) {
    const std::size_t n = result.checks.size();
    Json maps = Json::array();
    if (Json* held = held_forms(result)) maps = std::move(*held);
    auto& forms = maps.get_ref<Json::array_t&>();
    const bool reusable = forms.size() == n;
    if (!reusable) forms.assign(n, Json());
    // What the checks below compare and change: their details and their map forms.
    for (const auto& check : result.checks) warmer.add(check.details);
    if (reusable) warmer.add(maps);
    warmer.warm(4);

    for (std::size_t i = 0; i < n; ++i) {
      CheckResult& check = result.checks[i];
      Json* form = reusable && is_map_form(forms[i], check) ? &forms[i] : nullptr;
      std::size_t count = 0;
      std::optional<double> lowest;
      if (const Object* reported = metrics_of(check)) {
        for (const auto& [name, value] : *reported) {
          if (!numeric(value)) continue;
          const double standing = metrics[ranked.metric[next + count]].standing(ranked.percentile[next + count]);
          lowest = lowest ? std::min(*lowest, standing) : standing;
          ++count;
        }
      }
      if (lowest) {
        check.unwritten_percentiles = {
            .table = table, .first = static_cast<std::uint32_t>(next), .count = static_cast<std::uint32_t>(count)};
        check.percentile = *lowest;
        // The summary is only written for a check whose status goes up.
        const std::string_view raised = *lowest < 5.0 ? kStatusFail : *lowest < 10.0 ? kStatusWarn : kStatusPass;
        const bool changed = raised != kStatusPass && check_priority(raised) > check_priority(check.status);
        if (changed) {
          maybe_upgrade_status(check, raised, check.summary + " | fleet p" + common::format_fixed(*lowest, 1));
        }
        if (form != nullptr) {
          auto& fields = form->get_ref<Object&>();
          entry(fields, kPercentile).second = *lowest;
          if (changed) {
            *entry(fields, kStatus).second.template get_ptr<std::string*>() = check.status;
            *entry(fields, kSummary).second.template get_ptr<std::string*>() = check.summary;
          }
        }
      }
      next += count;
      if (form == nullptr) {
        // Made without the percentiles, as the forms it is kept with.
        UnwrittenPercentiles percentiles = std::exchange(check.unwritten_percentiles, {});
        forms[i] = to_json(check);
        check.unwritten_percentiles = std::move(percentiles);
      }
    }
    result.status = status_from_checks(result.checks);
    result.metrics = metrics_from_checks(result.checks, std::move(maps));
    result.metrics_miss_percentiles = true;
  }
}

// What a part of the fleet gathers in the first pass: every numeric value of its checks in
// order, each with the index of its metric among the part's own metric names (hashed here once,
// an index from then on).
struct Gathered {
  Values values;
  std::vector<std::string_view> names;
};

Gathered gather(std::span<const NodeTestResult> results, std::size_t checks) {
  Gathered out;
  out.values.metric.reserve(checks);
  out.values.value.reserve(checks);
  std::unordered_map<std::string_view, std::uint32_t> ids;
  // The metric of each value of the result before, in order: the nodes of a fleet usually report
  // the same metrics in the same order, and comparing a name with the one in the same place there
  // costs less than looking it up.
  std::vector<std::pair<std::string_view, std::uint32_t>> before;
  Warmer warmer;
  for (const auto& result : results) {
    for (const auto& check : result.checks) warmer.add(check.details);
    warmer.warm(2);  // the details and their metrics
    std::size_t place = 0;
    for (const auto& check : result.checks) {
      const Object* reported = metrics_of(check);
      if (reported == nullptr) continue;
      for (const auto& [name, value] : *reported) {
        const auto v = numeric(value);
        if (!v) continue;
        std::uint32_t id = 0;
        if (place < before.size() && before[place].first == name) {
          id = before[place].second;
        } else {
          auto [it, added] = ids.try_emplace(name, static_cast<std::uint32_t>(out.names.size()));
          if (added) out.names.push_back(name);
          id = it->second;
          if (place < before.size()) {
            before[place] = {name, id};
          } else {
            before.emplace_back(name, id);
          }
        }
        ++place;
        out.values.metric.push_back(id);
        out.values.value.push_back(*v);
      }
    }
  }
  return out;
}

// The parts' values one after the other in `values`, their metrics numbered across the fleet
// (`names` in that order); where each part's values start.
void merge(std::vector<Gathered>& gathered, const FleetOptions& options, Values& values, std::vector<Metric>& metrics,
           std::vector<std::string>& names, std::vector<std::size_t>& starts) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::uint32_t> fleet_id;
  for (auto& part : gathered) {
    fleet_id.clear();
    for (std::string_view name : part.names) {
      auto [it, added] = ids.try_emplace(name, static_cast<std::uint32_t>(metrics.size()));
      if (added) {
        metrics.push_back({.lower_is_better = options.lower_is_better.contains(name)});
        names.emplace_back(name);
      }
      fleet_id.push_back(it->second);
    }
    for (std::uint32_t& m : part.values.metric) m = fleet_id[m];
  }
  if (gathered.size() == 1) {
    values = std::move(gathered.front().values);
    return;
  }
  std::size_t total = 0;
  for (const auto& part : gathered) total += part.values.value.size();
  values.metric.reserve(total);
  values.value.reserve(total);
  for (std::size_t p = 0; p < gathered.size(); ++p) {
    starts[p] = values.value.size();
    const Values& part = gathered[p].values;
    values.metric.insert(values.metric.end(), part.metric.begin(), part.metric.end());
    values.value.insert(values.value.end(), part.value.begin(), part.value.end());
  }
}

// The fleet's values ranked, in the table its checks keep their percentiles in.
std::shared_ptr<const FleetPercentileTable> rank(std::vector<Gathered>& gathered, const FleetOptions& options,
                                                 std::vector<Metric>& metrics, std::vector<std::size_t>& starts) {
  auto table = std::make_shared<FleetPercentileTable>();
  Values values;
  merge(gathered, options, values, metrics, table->names, starts);
  rank_pools(values, metrics);
  table->metric = std::move(values.metric);
  table->percentile = std::move(values.value);
  return table;
}

// The fleet's checks, and the parts its second pass is split into with the checks of each.
struct PassPlan {
  std::size_t checks = 0;
  std::vector<Part> parts;
  std::vector<std::size_t> part_checks;
};

PassPlan plan_pass(std::vector<NodeTestResult>& results, const FleetOptions& options) {
  PassPlan plan;
  std::size_t adds = 0;
  std::vector<std::size_t> result_adds(results.size());
  for (std::size_t r = 0; r < results.size(); ++r) {
    // Percentiles an earlier pass left unwritten are written first: this pass merges over them.
    const auto& checks = results[r].checks;
    if (results[r].metrics_miss_percentiles ||
        std::any_of(checks.begin(), checks.end(), [](const auto& c) { return !c.unwritten_percentiles.empty(); })) {
      write_fleet_percentiles(results[r]);
    }
    const std::size_t n = checks.size();
    plan.checks += n;
    result_adds[r] = n * (held_forms(results[r]) != nullptr ? kRecordBytes : kRecordBytes + kFormBytes);
    adds += result_adds[r];
  }
  plan.parts = split(result_adds, adds, part_count(options, plan.checks), kFirstPartShare);
  plan.part_checks.assign(plan.parts.size(), 0);
  for (std::size_t p = 0; p < plan.parts.size(); ++p) {
    for (std::size_t r = plan.parts[p].first; r < plan.parts[p].last; ++r) {
      plan.part_checks[p] += results[r].checks.size();
    }
  }
  return plan;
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
  // A large fleet's pass adds tens of megabytes to a heap that is usually fresh on this thread
  // (the node runs built their results on theirs): about that much is mapped ahead in a few
  // requests rather than a page fault per page. The kernel supplies those pages about as fast
  // to one thread as to several, so a fleet in parts has them mapped by the threads of the later
  // parts (this thread's first, then their own), while this thread gathers the values of every
  // part and ranks them; each part is then recorded on its thread, this thread's as soon as the
  // ranking is done, which makes its part the larger.
  const PassPlan plan = plan_pass(results, options);
  const std::vector<Part>& parts = plan.parts;
  const std::vector<std::size_t>& part_checks = plan.part_checks;
  const std::size_t checks = plan.checks;
  const std::size_t count = parts.size();
  const auto part_of = [&](std::size_t p) {
    return std::span(results).subspan(parts[p].first, parts[p].last - parts[p].first);
  };
  std::vector<Gathered> gathered(count);
  std::vector<std::exception_ptr> errors(count);
  std::exception_ptr ranking_error;
  // Which parts a thread has taken to gather.
  std::unique_ptr<std::atomic<bool>[]> taken(new std::atomic<bool>[count]);
  for (std::size_t p = 0; p < count; ++p) taken[p] = false;
  std::latch all_gathered(static_cast<std::ptrdiff_t>(count));
  std::latch ranked(1);
  bool recording = false;  // set before `ranked` opens: every part gathered and the ranking done
  std::vector<Metric> metrics;
  std::shared_ptr<const FleetPercentileTable> table;  // the percentiles, once ranked
  std::vector<std::size_t> starts(count, 0);          // where each part's values start in `values`
  // Each part's new memory, taken on its thread; kept until every thread is done, as another
  // thread may be mapping it. Where it stands: kUnmapped once taken to be mapped by the first
  // thread free, kMapping once a thread took that on.
  std::vector<std::optional<common::HeapReserve>> reserves(count);
  constexpr int kUnmapped = 1;
  constexpr int kMapping = 2;
  std::unique_ptr<std::atomic<int>[]> reserve_state(new std::atomic<int>[count]);
  for (std::size_t p = 0; p < count; ++p) reserve_state[p] = 0;

  // Gathers part `p` unless another thread took it.
  const auto gather_part = [&](std::size_t p) {
    if (taken[p].exchange(true)) return;
    try {
      gathered[p] = gather(part_of(p), part_checks[p]);
    } catch (...) {
      errors[p] = std::current_exception();
    }
    all_gathered.count_down();
  };
  const auto record_part = [&](std::size_t p) {
    if (!recording) return;
    try {
      record_results(part_of(p), starts[p], table, metrics);
    } catch (...) {
      errors[p] = std::current_exception();
    }
  };
  // Takes part `p`'s new memory on the calling thread's heap; mapped now, or with `later` by the
  // first thread free (map_taken). On base pages: measured one pass per process, huge pages made
  // the pass slower on the median and far slower at worst.
  const auto reserve = [&](std::size_t p, std::size_t bytes, bool later) {
    try {
      reserves[p].emplace(bytes, common::HeapReserve::Pages::base,
                          later ? common::HeapReserve::When::later : common::HeapReserve::When::now);
    } catch (...) {
      return;  // only ever a hint
    }
    if (later) reserve_state[p].store(kUnmapped, std::memory_order_release);
  };
  // Maps the memory taken and not yet mapped, the first part's first (its thread records first).
  const auto map_taken = [&] {
    for (std::size_t p = 0; p < count; ++p) {
      int unmapped = kUnmapped;
      if (reserve_state[p].compare_exchange_strong(unmapped, kMapping, std::memory_order_acquire)) reserves[p]->map();
    }
  };
  const auto on_own_thread = [&](std::size_t p) {
    reserve(p, parts[p].adds, true);
    map_taken();
    for (std::size_t q = p; q < count; ++q) gather_part(q);
    ranked.wait();
    record_part(p);
  };

  // This thread's memory, taken before any other thread maps memory (a heap that grows meanwhile
  // waits for that to finish); with one part, mapped here and now.
  reserve(0, parts.front().adds + checks * (count > 1 ? kPartsScratchBytes : kScratchBytes), count > 1);
  // Room for every thread and part first: once a thread runs, nothing here may throw past it.
  std::vector<std::size_t> inline_parts;  // this thread's part, and any a thread could not take
  inline_parts.reserve(count);
  inline_parts.push_back(0);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t p = 1; p < count; ++p) {
    try {
      threads.emplace_back(on_own_thread, p);
    } catch (...) {
      inline_parts.push_back(p);
    }
  }
  if (threads.empty()) map_taken();
  for (std::size_t p = 0; p < count; ++p) gather_part(p);
  all_gathered.wait();
  if (std::none_of(errors.begin(), errors.end(), [](const auto& e) { return e != nullptr; })) {
    try {
      table = rank(gathered, options, metrics, starts);
      recording = true;
    } catch (...) {
      ranking_error = std::current_exception();
    }
  }
  ranked.count_down();
  for (std::size_t p : inline_parts) record_part(p);
  for (auto& t : threads) t.join();
  if (ranking_error) std::rethrow_exception(ranking_error);
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace corvane::qualification
