#pragma once
// Region and country policy for provisioning: which ISO 3166-1 alpha-2 countries a GPU
// instance may be rented in. Two sides feed it: the deployment-wide allowlist in
// CORVANE_PROVIDER_REGION_FILTER (read anew on every call) and the geography a request asks
// for ("us", "eu", "asia", "any"). Both narrow the eligible countries and stack as an
// intersection.
//
// Country sets keep two results apart: nullopt means no constraint (every country is
// eligible); the empty set means no country is eligible, so a request whose two sides
// disagree is refused for lack of capacity instead of being provisioned elsewhere.
// Unrecognised or malformed values never raise: they give nullopt, or false.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::providers::region {

using CountrySet = std::set<std::string>;

inline constexpr std::string_view kRegionFilterEnv = "CORVANE_PROVIDER_REGION_FILTER";

// Geography name -> country codes, in table order: us, eu (17 codes), asia (11), any (empty).
const std::vector<std::pair<std::string, CountrySet>>& geographies();
// Country code -> geography name, derived from geographies() ("any" skipped).
const std::map<std::string, std::string>& country_geographies();
// Country word of a kestrane region name ("usa", "germany", "newzealand") -> country code.
const std::map<std::string, std::string>& kestrane_country_names();

// The countries of a geography (case and surrounding blanks ignored), as a copy. nullopt for
// an absent or empty name, "any", an unknown name, or a geography with no countries.
std::optional<CountrySet> geography_country_codes(std::optional<std::string_view> geography);

// The geography of a country code (case and surrounding blanks ignored), or nullopt.
std::optional<std::string> country_to_geography(std::optional<std::string_view> country_code);

// The allowlist of CORVANE_PROVIDER_REGION_FILTER: comma-separated entries, trimmed,
// upper-cased, empties dropped. nullopt when the variable is unset, blank, or holds only
// commas and blanks. Entries are not checked against ISO 3166 ("usa" enters as USA and
// matches no country).
std::optional<CountrySet> allowed_country_codes();

struct EffectiveCountryRequest {
  std::optional<std::string> request_geography{};  // used when request_codes is absent
  std::optional<CountrySet> request_codes{};       // used unchanged (no trimming or case folding)
};

// The allowlist intersected with the request's countries; either side alone when the other
// is absent; nullopt when both are.
std::optional<CountrySet> effective_country_codes(const EffectiveCountryRequest& request = {});

// The country code of a kestrane region name "<city>-<country>-<index>" (or
// "<city>-<country>"): "atlanta-usa-2" -> US. nullopt when the country word is unknown.
std::optional<std::string> kestrane_region_country(std::string_view region);

// Whether the region's country lies in `allowed`; false for a region whose country cannot
// be determined (fail closed) and for an empty set.
bool kestrane_region_allowed(std::string_view region, const CountrySet& allowed);

}  // namespace corvane::providers::region
