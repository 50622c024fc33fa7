/*
 * Checks the country rules that narrow where a request may run. An environment variable gives one
 * set of codes, the request gives another by explicit codes or by geography name, and the
 * effective set is their intersection. Throughout, nullopt means no restriction and an empty set
 * means no country is left, so the two must stay distinct. The variable is set through a scoped
 * environment object before the functions under test are called.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "providers/region/region.hpp"
#include "support/env.hpp"

namespace region_test {

namespace rg = corvane::providers::region;
using corvane::testing_support::ScopedEnv;
using Set = rg::CountrySet;

namespace {

// Written out here instead of read from the table under test, so an edit to that table shows up as
// a failure. These 17 codes, the 11 of kAsia and US make the 29 counted in TablesAreConsistent.
const Set kEu = {"DE", "FR", "NL", "IE", "FI", "SE", "NO", "DK", "CH", "GB", "IS", "PL", "AT", "BE", "PT", "IT", "ES"};
const Set kAsia = {"JP", "SG", "KR", "IN", "HK", "TW", "ID", "TH", "VN", "MY", "PH"};

// Sets the filter variable (nullopt: unset) for one case.
ScopedEnv filter(const std::optional<std::string>& value) {
  ScopedEnv env;
  // An empty string is still set, so "" and nullopt put the code under test in two different
  // states.
  if (value) {
    env.set(std::string(rg::kRegionFilterEnv), *value);
  } else {
    env.unset(std::string(rg::kRegionFilterEnv));
  }
  return env;
}

}  // namespace

TEST(RegionPolicy, TablesAreConsistent) {
  EXPECT_EQ(rg::kestrane_country_names().size(), 45u);
  size_t coded = 0;
  for (const auto& [name, codes] : rg::geographies()) coded += codes.size();
  EXPECT_EQ(coded, 29u);
  EXPECT_EQ(rg::country_geographies().size(), 29u);  // no code lies in two geographies
  EXPECT_EQ(rg::geographies().back().first, "any");
  EXPECT_TRUE(rg::geographies().back().second.empty());
}

// Pieces between commas are trimmed, upper-cased and deduplicated, and blank ones drop out. If
// none is left, as with " , ,, ", the result is nullopt and not an empty set. Codes are not
// checked against known countries, so "usa" becomes USA.
TEST(RegionPolicy, AllowedCountryCodesFromTheVariable) {
  struct Case {
    std::optional<std::string> value;
    std::optional<Set> expected;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},           {"   ", std::nullopt},
      {" , ,, ", std::nullopt},     {"us , ca", Set{"US", "CA"}}, {"US,,CA", Set{"US", "CA"}},
      {"us,US, us", Set{"US"}},     {"usa", Set{"USA"}},          {"us-east", Set{"US-EAST"}},
  };
  for (const auto& c : cases) {
    auto env = filter(c.value);
    EXPECT_EQ(rg::allowed_country_codes(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(RegionPolicy, GeographyCountryCodes) {
  EXPECT_EQ(rg::geography_country_codes(std::nullopt), std::nullopt);
  EXPECT_EQ(rg::geography_country_codes(""), std::nullopt);
  EXPECT_EQ(rg::geography_country_codes(" ANY "), std::nullopt);
  EXPECT_EQ(rg::geography_country_codes("mars"), std::nullopt);
  EXPECT_EQ(rg::geography_country_codes(" EU "), kEu);
  EXPECT_EQ(rg::geography_country_codes("asia"), kAsia);
  EXPECT_EQ(rg::geography_country_codes("us"), (Set{"US"}));

  // The result is a copy: changing it leaves the table as it was.
  auto eu = rg::geography_country_codes("eu");
  ASSERT_TRUE(eu);
  eu->clear();
  EXPECT_EQ(rg::geography_country_codes("eu")->size(), 17u);
}

// Explicit request codes replace the geography: "eu" with CA gives CA. The filter then intersects,
// so US,DE,JP with "eu" leaves DE, and "usa" with "us" leaves nothing because USA is not US.
TEST(RegionPolicy, EffectiveCountryCodes) {
  using Req = rg::EffectiveCountryRequest;
  struct Case {
    std::optional<std::string> env;
    Req request;
    std::optional<Set> expected;
  } cases[] = {
      {std::nullopt, {}, std::nullopt},
      {"US", {.request_geography = "eu"}, Set{}},
      {"US", {.request_geography = "us"}, Set{"US"}},
      {"US", {.request_geography = "any"}, Set{"US"}},
      {"US", {}, Set{"US"}},
      {"US", {.request_geography = "atlantis"}, Set{"US"}},  // unknown geography fails open
      {"usa", {.request_geography = "us"}, Set{}},
      {std::nullopt, {.request_geography = "asia"}, kAsia},
      {std::nullopt, {.request_geography = "eu", .request_codes = Set{"CA"}}, Set{"CA"}},
      {std::nullopt, {.request_codes = Set{}}, Set{}},
      {"US", {.request_codes = Set{}}, Set{}},
      {"US", {.request_codes = Set{"us"}}, Set{}},  // request codes are not case-folded
      {"US,DE,JP", {.request_geography = "eu"}, Set{"DE"}},
  };
  for (const auto& c : cases) {
    auto env = filter(c.env);
    EXPECT_EQ(rg::effective_country_codes(c.request), c.expected)
        << c.env.value_or("<unset>") << " / " << c.request.request_geography.value_or("<none>");
  }
}

// Changes the variable between two calls in one process; a cached filter would repeat the first
// answer.
TEST(RegionPolicy, FilterIsReadOnEveryCall) {
  ScopedEnv env;
  env.set(std::string(rg::kRegionFilterEnv), "US");
  EXPECT_EQ(rg::effective_country_codes({.request_geography = "eu"}), Set{});
  env.set(std::string(rg::kRegionFilterEnv), "DE");
  EXPECT_EQ(rg::effective_country_codes({.request_geography = "eu"}), Set{"DE"});
}

TEST(RegionPolicy, CountryToGeography) {
  EXPECT_EQ(rg::country_to_geography(" gb "), "eu");
  EXPECT_EQ(rg::country_to_geography("JP"), "asia");
  // CA is a usable filter code, yet it belongs to no geography.
  EXPECT_EQ(rg::country_to_geography("CA"), std::nullopt);
  EXPECT_EQ(rg::country_to_geography(""), std::nullopt);
  EXPECT_EQ(rg::country_to_geography(std::nullopt), std::nullopt);
}

// The country is read from the word before an optional number, ignoring case. The match is strict
// at the end: a trailing dash or blank gives nullopt.
TEST(RegionPolicy, KestraneRegionNames) {
  struct Case {
    std::string region;
    std::optional<std::string> country;
  } cases[] = {
      {"atlanta-usa-2", "US"},
      {"ATLANTA-USA-2", "US"},
      {"bangalore-india-1", "IN"},
      {"dallas-usa", "US"},
      {"singapore-1", "SG"},
      {"us-east-1", std::nullopt},
      {"us-east", std::nullopt},
      {"us-west-1", std::nullopt},
      {"ca-toronto", std::nullopt},
      {"usa", std::nullopt},
      {"", std::nullopt},
      {"atlanta-usa-", std::nullopt},
      {"atlanta-usa-2 ", std::nullopt},
      {"auckland-newzealand-3", "NZ"},
      {"seoul-southkorea-1", "KR"},
  };
  for (const auto& c : cases) EXPECT_EQ(rg::kestrane_region_country(c.region), c.country) << c.region;

  EXPECT_TRUE(rg::kestrane_region_allowed("atlanta-usa-2", {"US"}));
  EXPECT_FALSE(rg::kestrane_region_allowed("atlanta-usa-2", {"CA"}));
  EXPECT_FALSE(rg::kestrane_region_allowed("atlanta-usa-2", {}));
  EXPECT_FALSE(rg::kestrane_region_allowed("us-east-1", {"US"}));  // unknown country fails closed
}

}  // namespace region_test
