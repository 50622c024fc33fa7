#pragma once
// The catalog answers of the "corvane" cloud over a plain table of instance-type entries:
// region/zone pairs, prices, cheapest choices, accelerator filters and counts. No Python here;
// the `corvane_skypilot.pricewell` and `corvane_skypilot.listmend` modules read the package's
// local instance catalog into these rows and hand back the catalog's own objects by index.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::orchestrator_plugin {

// The cloud's name as the orchestrator passes it, and its display name in listings.
inline constexpr std::string_view kCloudName = "corvane";
inline constexpr std::string_view kCloudDisplayName = "Corvane";

struct RegionZone {
  std::string region;
  std::string zone;
};

// Indices of the first entry of every distinct (region, zone) pair, in order of first
// appearance (exact, case-sensitive comparison).
std::vector<std::size_t> distinct_pairs(const std::vector<RegionZone>& rows);

// Index of the first row matching the given halves (a missing half matches anything), or
// nullopt. Callers answer (none, none) themselves when both halves are missing.
std::optional<std::size_t> first_region_zone_match(const std::vector<RegionZone>& rows,
                                                   const std::optional<std::string>& region,
                                                   const std::optional<std::string>& zone);

// "unknown corvane region/zone: <region>/<zone>", a missing half written "None".
std::string unknown_region_zone_message(const std::optional<std::string>& region,
                                        const std::optional<std::string>& zone);
// "unknown corvane instance_type: <type>" and "spot not available for <type>".
std::string unknown_instance_type_message(std::string_view instance_type);
std::string spot_unavailable_message(std::string_view instance_type);

// The two prices of an entry per hour; spot is missing when the SKU has no spot offering.
struct PriceRow {
  double list_per_hour = 0.0;
  std::optional<double> spot_per_hour{};
};

// Spot price when spot capacity is asked for, else the list price.
std::optional<double> effective_price(const PriceRow& row, bool use_spot);
// The effective price, with a missing or zero price counted as +infinity.
double ranking_price(const PriceRow& row, bool use_spot);

// Which price a cap is compared with: the catalog module caps the ranking price, the
// orchestrator-catalog overrides the effective one.
enum class CapOn { kRankingPrice, kEffectivePrice };

// The rows (indices, given order kept) that survive the spot filter (with `use_spot`, only
// rows with a spot price) and the cap (price <= cap; no cap keeps every row).
std::vector<std::size_t> price_filter(const std::vector<PriceRow>& rows, const std::vector<std::size_t>& candidates,
                                      bool use_spot, std::optional<double> cap, CapOn cap_on);
std::vector<std::size_t> price_filter(const std::vector<PriceRow>& rows, bool use_spot, std::optional<double> cap,
                                      CapOn cap_on);

// The candidate with the smallest ranking price, the earliest on ties; nullopt when empty.
std::optional<std::size_t> cheapest(const std::vector<PriceRow>& rows, const std::vector<std::size_t>& candidates,
                                    bool use_spot);

// Name and quantity filters of the accelerator listings. The name filter is a plain substring
// test; `lowered_*` are the texts already lower-cased by the caller when the test is not
// case-sensitive.
struct AcceleratorRow {
  std::string name;
  std::int64_t count = 0;
};
struct AcceleratorFilter {
  std::optional<std::string> name{};  // lower-cased by the caller when not case-sensitive
  std::optional<std::int64_t> quantity{};
};
// `name_for_test` is the row's name as the filter should see it (lower-cased or not).
bool accelerator_passes(std::string_view name_for_test, std::int64_t count, const AcceleratorFilter& filter);

// Accelerator name -> ascending distinct counts, names in order of first occurrence, over the
// rows whose index is listed.
std::vector<std::pair<std::string, std::vector<std::int64_t>>> accelerator_counts(
    const std::vector<AcceleratorRow>& rows, const std::vector<std::size_t>& passing);

// Accelerator name -> indices of its rows, names in order of first occurrence.
std::vector<std::pair<std::string, std::vector<std::size_t>>> group_by_accelerator(
    const std::vector<AcceleratorRow>& rows, const std::vector<std::size_t>& passing);

}  // namespace corvane::orchestrator_plugin
