/*
 * Answers catalog questions over plain rows by position: selections come back as indices into the
 * caller's vector, so the caller can map them to its own objects. Prices build on each other:
 * effective_price picks the column, ranking_price turns a missing or zero price into infinity, and
 * price_filter and cheapest compare the results. Both accelerator listings share the group
 * template and differ in what they append per row. Nothing is kept between calls. Index lists
 * passed in must belong to the same rows vector; rows.at throws std::out_of_range for an index
 * past its end.
 */
#include "orchestrator_plugin/instance_catalog.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace corvane::orchestrator_plugin {

std::vector<std::size_t> distinct_pairs(const std::vector<RegionZone>& rows) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The set holds views into the strings of `rows`, which stay in place for the whole call.
    // Pairs (a,1), (a,2), (a,1) give 0 and 1, as the third insertion fails.
    if (seen.emplace(rows[i].region, rows[i].zone).second) out.push_back(i);
  }
  return out;
}

std::optional<std::size_t> first_region_zone_match(const std::vector<RegionZone>& rows,
                                                   const std::optional<std::string>& region,
                                                   const std::optional<std::string>& zone) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Both given halves must match in the same row. With neither given, the first row of a
    // non-empty table matches.
    if (region && rows[i].region != *region) continue;
    if (zone && rows[i].zone != *zone) continue;
    return i;
  }
  return std::nullopt;
}

std::string unknown_region_zone_message(const std::optional<std::string>& region,
                                        const std::optional<std::string>& zone) {
  return "unknown corvane region/zone: " + region.value_or("None") + "/" + zone.value_or("None");
}

std::string unknown_instance_type_message(std::string_view instance_type) {
  return "unknown corvane instance_type: " + std::string(instance_type);
}

std::string spot_unavailable_message(std::string_view instance_type) {
  return "spot not available for " + std::string(instance_type);
}

std::optional<double> effective_price(const PriceRow& row, bool use_spot) {
  // A missing spot price stays missing; it does not fall back to the list price.
  if (use_spot) return row.spot_per_hour;
  return row.list_per_hour;
}

double ranking_price(const PriceRow& row, bool use_spot) {
  auto price = effective_price(row, use_spot);
  if (!price || *price == 0.0) return std::numeric_limits<double>::infinity();
  return *price;
}

std::vector<std::size_t> price_filter(const std::vector<PriceRow>& rows, const std::vector<std::size_t>& candidates,
                                      bool use_spot, std::optional<double> cap, CapOn cap_on) {
  std::vector<std::size_t> out;
  for (std::size_t i : candidates) {
    const PriceRow& row = rows.at(i);
    // Must come before the cap test: with kEffectivePrice, value() would throw on a row without a
    // spot price.
    if (use_spot && !row.spot_per_hour) continue;
    if (cap) {
      double price =
          cap_on == CapOn::kRankingPrice ? ranking_price(row, use_spot) : effective_price(row, use_spot).value();
      // Written as a negation so that a NaN price or cap drops the row, since comparisons with NaN
      // are false.
      if (!(price <= *cap)) continue;
    }
    out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> price_filter(const std::vector<PriceRow>& rows, bool use_spot, std::optional<double> cap,
                                      CapOn cap_on) {
  std::vector<std::size_t> all(rows.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return price_filter(rows, all, use_spot, cap, cap_on);
}

std::optional<std::size_t> cheapest(const std::vector<PriceRow>& rows, const std::vector<std::size_t>& candidates,
                                    bool use_spot) {
  std::optional<std::size_t> best;
  double best_price = 0.0;
  for (std::size_t i : candidates) {
    double price = ranking_price(rows.at(i), use_spot);
    // The strict comparison keeps the earlier row on ties, and `!best` admits the first candidate
    // even at infinity. Prices 0, 2, 2 rank as infinity, 2, 2 and yield the second candidate.
    if (!best || price < best_price) {
      best = i;
      best_price = price;
    }
  }
  return best;
}

bool accelerator_passes(std::string_view name_for_test, std::int64_t count, const AcceleratorFilter& filter) {
  if (filter.name && name_for_test.find(*filter.name) == std::string_view::npos) return false;
  if (filter.quantity && count != *filter.quantity) return false;
  return true;
}

namespace {

template <typename Value, typename Add>
std::vector<std::pair<std::string, Value>> group(const std::vector<AcceleratorRow>& rows,
                                                 const std::vector<std::size_t>& passing, Add add) {
  std::vector<std::pair<std::string, Value>> out;
  for (std::size_t i : passing) {
    const AcceleratorRow& row = rows.at(i);
    // A linear search over the output keeps names in order of first occurrence, which a sorted map
    // would lose.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == row.name; });
    if (it == out.end()) {
      out.emplace_back(row.name, Value{});
      it = std::prev(out.end());
    }
    add(it->second, i, row);
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<std::int64_t>>> accelerator_counts(
    const std::vector<AcceleratorRow>& rows, const std::vector<std::size_t>& passing) {
  auto out = group<std::vector<std::int64_t>>(
      rows, passing, [](auto& counts, std::size_t, const AcceleratorRow& row) { counts.push_back(row.count); });
  for (auto& [name, counts] : out) {
    // std::unique removes only neighbouring duplicates, so sorting comes first: 8, 1, 8 becomes 1,
    // 8, 8 and then 1, 8.
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::size_t>>> group_by_accelerator(
    const std::vector<AcceleratorRow>& rows, const std::vector<std::size_t>& passing) {
  return group<std::vector<std::size_t>>(
      rows, passing, [](auto& indices, std::size_t i, const AcceleratorRow&) { indices.push_back(i); });
}

}  // namespace corvane::orchestrator_plugin
