/*
 * Checks the functions that choose rows from a catalogue of regions, prices and accelerators. They
 * work on row positions: price_filter returns the indices of the rows it keeps, and cheapest takes
 * those indices together with the same rows and returns one of them. Zero prices, missing spot
 * prices, ties and empty input are covered, and the order of the results is part of what is
 * compared.
 */
#include "orchestrator_plugin/instance_catalog.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvane::orchestrator_plugin::instance_catalog_test {
namespace {

using Idx = std::vector<std::size_t>;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Index 2 repeats index 0, so the distinct positions go from 1 to 3: results point into this list,
// not into a shortened one.
const std::vector<RegionZone> kPairs = {{"r1", "z1"}, {"r1", "z2"}, {"r1", "z1"}, {"r2", "z3"}};

TEST(CatalogRegions, DistinctPairsInOrderOfFirstAppearance) {
  EXPECT_EQ(distinct_pairs(kPairs), (Idx{0, 1, 3}));
  EXPECT_TRUE(distinct_pairs({}).empty());
  // Case matters: R1 and r1 are two regions.
  EXPECT_EQ(distinct_pairs({{"r1", "z1"}, {"R1", "z1"}, {"r1", "Z1"}}), (Idx{0, 1, 2}));
}

TEST(CatalogRegions, RegionZoneValidationFillsTheMissingHalfOrNamesBoth) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt region, zone;
    // Position of the first fitting pair. When it is absent the message is checked too, where a
    // missing half reads None and an empty one shows as nothing.
    std::optional<std::size_t> match;
    std::string message;
  } cases[] = {
      {"r1", std::nullopt, 0, ""},
      {std::nullopt, "z2", 1, ""},
      {"r2", "z3", 3, ""},
      {"r1", "z3", std::nullopt, "unknown corvane region/zone: r1/z3"},
      {"R1", std::nullopt, std::nullopt, "unknown corvane region/zone: R1/None"},
      {"", std::nullopt, std::nullopt, "unknown corvane region/zone: /None"},
      {std::nullopt, "", std::nullopt, "unknown corvane region/zone: None/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region.value_or("None") + "/" + c.zone.value_or("None"));
    // With both halves given they must stand in one pair: r1 and z3 each occur, but not together,
    // so there is no match.
    EXPECT_EQ(first_region_zone_match(kPairs, c.region, c.zone), c.match);
    if (!c.match) {
      EXPECT_EQ(unknown_region_zone_message(c.region, c.zone), c.message);
    }
  }
  EXPECT_EQ(first_region_zone_match({}, "r1", std::nullopt), std::nullopt);
  EXPECT_EQ(first_region_zone_match({{"", ""}}, "", std::nullopt), 0u);  // empty matches only empty
}

TEST(CatalogPrices, EffectiveAndRankingPrices) {
  struct Case {
    PriceRow row;
    bool spot;
    // Absent when a spot price is asked for and the row has none. This stays distinct from a price
    // of 0.0, while in the ranking both become infinity.
    std::optional<double> effective;
    double ranking;
  } cases[] = {
      {{2.5, 1.5}, false, 2.5, 2.5},  {{2.5, 1.5}, true, 1.5, 1.5}, {{2.5, std::nullopt}, true, std::nullopt, kInf},
      {{0.0, 1.0}, false, 0.0, kInf},  // a zero price ranks as infinitely expensive
      {{1.0, 0.0}, true, 0.0, kInf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_price(c.row, c.spot), c.effective);
    EXPECT_EQ(ranking_price(c.row, c.spot), c.ranking);
  }
}

TEST(CatalogPrices, DefaultTypeIsTheCheapestWithTiesToTheEarliest) {
  const std::vector<PriceRow> rows = {{3.0, 1.0}, {2.0, std::nullopt}, {2.0, 2.0}, {0.0, 0.5}};
  auto pick = [&](bool spot, std::optional<double> cap, CapOn on) {
    // The filter's indices go straight into cheapest, so the number returned is a position in
    // rows, not in the filtered list.
    return cheapest(rows, price_filter(rows, spot, cap, on), spot);
  };
  EXPECT_EQ(pick(false, std::nullopt, CapOn::kRankingPrice), 1u);  // 2.0 twice: the earlier; 0.0 ranks last
  EXPECT_EQ(pick(true, std::nullopt, CapOn::kRankingPrice), 3u);   // spot prices 1.0, 2.0, 0.5
  EXPECT_EQ(pick(false, 2.0, CapOn::kRankingPrice), 1u);           // a cap equal to a price keeps it
  // 1.99 drops 3.0 and both 2.0 rows, and the zero price ranks as infinity, so nothing is left to
  // choose.
  EXPECT_EQ(pick(false, 1.99, CapOn::kRankingPrice), std::nullopt);
  // The zero price passes a cap on the effective price but is chosen only when nothing else is left.
  EXPECT_EQ(price_filter(rows, false, 1.0, CapOn::kEffectivePrice), (Idx{3}));
  EXPECT_EQ(pick(false, 1.0, CapOn::kEffectivePrice), 3u);
  EXPECT_EQ(pick(false, 2.0, CapOn::kEffectivePrice), 1u);
  EXPECT_EQ(price_filter(rows, false, 1.0e9, CapOn::kRankingPrice), (Idx{0, 1, 2}));  // no finite cap keeps 0.0
  EXPECT_EQ(price_filter(rows, false, kInf, CapOn::kRankingPrice), (Idx{0, 1, 2, 3}));
  // Row 1 has no spot price and is dropped even without a cap.
  EXPECT_EQ(price_filter(rows, true, std::nullopt, CapOn::kRankingPrice), (Idx{0, 2, 3}));
  // Only infinite rankings left: the first of them.
  const std::vector<PriceRow> free = {{0.0, std::nullopt}, {0.0, std::nullopt}};
  EXPECT_EQ(cheapest(free, {0, 1}, false), 0u);
  EXPECT_EQ(cheapest({}, {}, false), std::nullopt);
  // Only the given candidates are looked at: row 1 also costs 2.0 and comes earlier, but it is not
  // among them.
  EXPECT_EQ(cheapest(rows, price_filter(rows, {2, 0}, false, std::nullopt, CapOn::kRankingPrice), false), 2u);
}

TEST(CatalogListings, FiltersCountsAndGroupsByFirstOccurrence) {
  const std::vector<AcceleratorRow> rows = {{"H100", 8}, {"A100", 8}, {"H100", 1}, {"H100", 8}, {"L4", 1}};
  // Counts are sorted and repeats dropped: H100 occurs with 8, 1 and 8 and gives 1, 8. Grouping
  // keeps the repeats, so there H100 lists rows 0, 2 and 3.
  EXPECT_EQ(accelerator_counts(rows, {0, 1, 2, 3, 4}), (std::vector<std::pair<std::string, std::vector<std::int64_t>>>{
                                                           {"H100", {1, 8}}, {"A100", {8}}, {"L4", {1}}}));
  EXPECT_EQ(group_by_accelerator(rows, {0, 1, 2, 3}),
            (std::vector<std::pair<std::string, std::vector<std::size_t>>>{{"H100", {0, 2, 3}}, {"A100", {1}}}));
  EXPECT_TRUE(accelerator_counts(rows, {}).empty());

  const std::optional<std::string> any_name;
  const std::optional<std::int64_t> any_count;
  struct Case {
    std::optional<std::string> name_filter;
    std::optional<std::int64_t> quantity;
    std::string name;
    std::int64_t count;
    bool passes;
  } cases[] = {
      {any_name, any_count, "H100", 8, true},
      {"", any_count, "H100", 8, true},  // the empty filter is in every name
      {"100", any_count, "H100", 8, true},
      {"h100", any_count, "H100", 8, false},  // the caller lower-cases both
                                              // sides for a case-blind test
      {"H1*", any_count, "H100", 8, false},   // no patterns
      {any_name, 8, "H100", 8, true},
      {any_name, 8, "H100", 1, false},
      {"H", 1, "A100", 1, false},
  };
  for (const auto& c : cases) {
    AcceleratorFilter filter;
    filter.name = c.name_filter;
    filter.quantity = c.quantity;
    // Both conditions must hold: in the last case the quantity 1 fits, but H does not occur in
    // A100.
    EXPECT_EQ(accelerator_passes(c.name, c.count, filter), c.passes) << c.name;
  }
}

}  // namespace
}  // namespace corvane::orchestrator_plugin::instance_catalog_test
