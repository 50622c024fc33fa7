/*
 * Turns geography words, an environment allowlist and marketplace region names into country codes,
 * and decides from them where an instance may be rented. The lookup tables are function-local
 * statics, built on first use and handed out by const reference. The allowlist and the request's
 * countries are worked out separately and meet in effective_country_codes; a region name is
 * reduced to one country and tested against such a set.
 */
#include "providers/region/region.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace corvane::providers::region {

const std::vector<std::pair<std::string, CountrySet>>& geographies() {
  static const std::vector<std::pair<std::string, CountrySet>> table = {
      {"us", {"US"}},
      {"eu", {"DE", "FR", "NL", "IE", "FI", "SE", "NO", "DK", "CH", "GB", "IS", "PL", "AT", "BE", "PT", "IT", "ES"}},
      {"asia", {"JP", "SG", "KR", "IN", "HK", "TW", "ID", "TH", "VN", "MY", "PH"}},
      {"any", {}},
  };
  return table;
}

const std::map<std::string, std::string>& country_geographies() {
  // Inverts geographies(). The country lists are disjoint today; a code added to two of them would
  // keep the later geography, because the assignment overwrites. Countries in no list, such as CA,
  // have no geography.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> map;
    for (const auto& [geography, codes] : geographies()) {
      if (geography == "any") continue;
      for (const std::string& code : codes) map[code] = geography;
    }
    return map;
  }();
  return table;
}

// Keys must be lower-case and free of hyphens, since the lookup uses one piece of a lower-cased
// name split at "-"; hence "newzealand" and "southkorea".
const std::map<std::string, std::string>& kestrane_country_names() {
  static const std::map<std::string, std::string> table = {
      {"usa", "US"},       {"us", "US"},          {"canada", "CA"},      {"ca", "CA"},          {"mexico", "MX"},
      {"uk", "GB"},        {"gb", "GB"},          {"england", "GB"},     {"ireland", "IE"},     {"germany", "DE"},
      {"france", "FR"},    {"netherlands", "NL"}, {"spain", "ES"},       {"italy", "IT"},       {"sweden", "SE"},
      {"finland", "FI"},   {"norway", "NO"},      {"denmark", "DK"},     {"switzerland", "CH"}, {"iceland", "IS"},
      {"poland", "PL"},    {"austria", "AT"},     {"belgium", "BE"},     {"portugal", "PT"},    {"india", "IN"},
      {"singapore", "SG"}, {"japan", "JP"},       {"australia", "AU"},   {"newzealand", "NZ"},  {"southkorea", "KR"},
      {"korea", "KR"},     {"hongkong", "HK"},    {"taiwan", "TW"},      {"indonesia", "ID"},   {"thailand", "TH"},
      {"vietnam", "VN"},   {"malaysia", "MY"},    {"philippines", "PH"}, {"uae", "AE"},         {"israel", "IL"},
      {"saudi", "SA"},     {"brazil", "BR"},      {"argentina", "AR"},   {"chile", "CL"},       {"colombia", "CO"},
  };
  return table;
}

std::optional<CountrySet> geography_country_codes(std::optional<std::string_view> geography) {
  if (!geography || geography->empty()) return std::nullopt;
  const std::string word = common::to_lower_ascii(common::strip(*geography));
  if (word == "any") return std::nullopt;
  for (const auto& [name, codes] : geographies()) {
    if (name == word) {
      // Returning the empty set here would mean that no country is eligible, the opposite of no
      // constraint.
      if (codes.empty()) return std::nullopt;
      return codes;  // a copy
    }
  }
  return std::nullopt;
}

std::optional<std::string> country_to_geography(std::optional<std::string_view> country_code) {
  if (!country_code || country_code->empty()) return std::nullopt;
  const auto& table = country_geographies();
  const auto it = table.find(common::to_upper_ascii(common::strip(*country_code)));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<CountrySet> allowed_country_codes() {
  const char* raw = std::getenv(std::string(kRegionFilterEnv).c_str());
  const std::string value = common::strip(raw != nullptr ? raw : "");
  if (value.empty()) return std::nullopt;
  CountrySet codes;
  for (const std::string& piece : common::split(value, ",")) {
    const std::string code = common::strip(piece);
    if (!code.empty()) codes.insert(common::to_upper_ascii(code));
  }
  // A value such as " , " leaves no entry and so lifts the constraint instead of blocking every
  // country.
  if (codes.empty()) return std::nullopt;
  return codes;
}

std::optional<CountrySet> effective_country_codes(const EffectiveCountryRequest& request) {
  std::optional<CountrySet> env_set = allowed_country_codes();
  std::optional<CountrySet> req_set =
      request.request_codes
          ? request.request_codes
          : geography_country_codes(
                request.request_geography ? std::optional<std::string_view>(*request.request_geography) : std::nullopt);
  if (!env_set) return req_set;
  if (!req_set) return env_set;
  // With an allowlist of US and DE, a request for "eu" leaves DE; with US alone, a request for
  // "asia" leaves the empty set, which must not be turned into nullopt.
  CountrySet both;
  for (const std::string& code : *env_set) {
    if (req_set->count(code) != 0) both.insert(code);
  }
  return both;
}

std::optional<std::string> kestrane_region_country(std::string_view region) {
  if (region.empty()) return std::nullopt;
  const std::vector<std::string> parts = common::split(common::to_lower_ascii(region), "-");
  if (parts.size() < 2) return std::nullopt;
  const std::string& last = parts.back();
  // An all-digit last piece is an index, so the country is the piece before it: "atlanta-usa-2"
  // gives "usa", while "paris-france" uses its last piece. The emptiness test is needed because
  // find_first_not_of also returns npos for an empty string.
  const bool indexed = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
  const std::string& word = indexed ? parts[parts.size() - 2] : last;
  const auto& table = kestrane_country_names();
  const auto it = table.find(word);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool kestrane_region_allowed(std::string_view region, const CountrySet& allowed) {
  const auto code = kestrane_region_country(region);
  return code && allowed.contains(*code);
}

}  // namespace corvane::providers::region
