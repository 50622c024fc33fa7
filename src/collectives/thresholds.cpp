/*
 * Turns a report's measured bandwidth and error counts into one verdict. finalize_status drives
 * the rest: threshold_for picks the figures for the report's GPU type and scope, trying
 * environment overrides before the built-in tables, and classify compares the headline with them.
 * Counted errors fail the report whatever its bandwidth. The tables are built once and stay
 * constant, while overrides are parsed afresh on each lookup, so a changed environment takes
 * effect at the next one.
 */
#include "collectives/thresholds.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::collectives {

namespace {

constexpr const char* kPassKey = "pass_min_gbps";
constexpr const char* kWarnKey = "warn_min_gbps";

// A figure of an override entry as a double: numbers as they are, booleans 1/0, text as
// Python's float() reads it.
double override_figure(const common::Json& value, const std::string& key, const char* field) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    // Text that does not parse falls through to the throw below, as do null, arrays and objects.
    if (auto parsed = common::parse_real(value.get_ref<const std::string&>(), true)) return *parsed;
  }
  throw ThresholdOverrideError(std::string(kThresholdOverridesVariable) + ": " + field + " of \"" + key +
                               "\" is not a number: " + common::dumps(value));
}

}  // namespace

const std::map<std::string, Threshold>& intra_node_thresholds() {
  static const std::map<std::string, Threshold> table{
      {"H100_SXM", {320.0, 250.0}}, {"H100_PCIE", {90.0, 60.0}}, {"H200", {340.0, 260.0}},
      {"B200", {700.0, 550.0}},     {"GH200", {380.0, 290.0}},   {"A100_SXM", {210.0, 160.0}},
      {"A100_PCIE", {60.0, 40.0}},  {"MI300X", {350.0, 270.0}},
  };
  return table;
}

const std::map<std::string, Threshold>& multi_node_thresholds() {
  static const std::map<std::string, Threshold> table{
      {"H100_SXM", {150.0, 80.0}},
      {"H200", {160.0, 90.0}},
      {"B200", {320.0, 180.0}},
      {"A100_SXM", {90.0, 50.0}},
  };
  return table;
}

std::string threshold_token_for_gpu(std::string_view profile_name, std::string_view raw_gpu_name) {
  struct Token {
    std::string_view profile;
    std::string_view token;
  };
  static constexpr Token kByProfile[] = {
      {"H100 SXM", "H100_SXM"},
      {"H100 PCIe", "H100_PCIE"},
      {"H200 SXM", "H200"},
      {"B200 SXM", "B200"},
      {"A100 SXM 80GB", "A100_SXM"},
      {"A100 SXM 40GB", "A100_SXM"},
      {"A100 PCIe 80GB", "A100_PCIE"},
      {"A100 PCIe 40GB", "A100_PCIE"},
      {"MI300X", "MI300X"},
  };
  // Tested before the profile, so a raw name containing "gh200" in any letter case wins whatever
  // profile came with it; kByProfile has no row for that token.
  if (common::contains(common::to_lower_ascii(raw_gpu_name), "gh200")) return "GH200";
  for (const Token& t : kByProfile) {
    if (t.profile == profile_name) return std::string(t.token);
  }
  return {};
}

std::map<std::string, Threshold> load_threshold_overrides() {
  std::map<std::string, Threshold> overrides;
  const char* raw = std::getenv(kThresholdOverridesVariable);
  const std::string text = common::strip(raw ? raw : "");
  if (text.empty()) return overrides;
  const std::optional<common::Json> doc = common::try_parse_json(text);
  if (!doc || !doc->is_object()) return overrides;
  for (const auto& [key, entry] : doc->items()) {
    if (!entry.is_object() || !entry.contains(kPassKey) || !entry.contains(kWarnKey)) continue;
    // A throw here abandons the whole map, so one bad entry stops lookups for every GPU type, not
    // only its own.
    const double pass = override_figure(entry.at(kPassKey), key, kPassKey);
    const double warn = override_figure(entry.at(kWarnKey), key, kWarnKey);
    overrides.insert_or_assign(key, Threshold{pass, warn});
  }
  return overrides;
}

std::optional<Threshold> threshold_for(std::string_view gpu_type, std::string_view scope) {
  const auto overrides = load_threshold_overrides();
  std::string key(gpu_type);
  key += ':';
  key += scope;
  // Overrides are searched before the scope is checked, so "H200:intra" replaces a table row, and
  // a key with some other scope can supply figures where no table exists.
  if (auto it = overrides.find(key); it != overrides.end()) return it->second;

  const std::map<std::string, Threshold>* table = nullptr;
  if (scope == kScopeIntra) {
    table = &intra_node_thresholds();
  } else if (scope == kScopeMulti) {
    table = &multi_node_thresholds();
  } else {
    return std::nullopt;
  }
  if (auto it = table->find(std::string(gpu_type)); it != table->end()) return it->second;
  return std::nullopt;
}

std::string classify(std::optional<double> busbw_gbps, const std::optional<Threshold>& thr) {
  if (!busbw_gbps || !thr) return kStatusUnknown;
  // Both bounds are inclusive and the higher one must be tested first. With H100_SXM's intra
  // figures, 320.0 passes, 300.0 warns and 249.9 fails.
  if (*busbw_gbps >= thr->pass_min_gbps) return kStatusPass;
  if (*busbw_gbps >= thr->warn_min_gbps) return kStatusWarn;
  return kStatusFail;
}

void finalize_status(NcclReport& report) {
  // An error text alone does not end the judging: with rows present, the checks below still decide
  // the status.
  if (report.error && !report.error->empty() && report.results.empty()) {
    report.status = kStatusError;
    return;
  }
  // Looked up before anything changes: a bad override leaves the report as it was.
  std::optional<Threshold> thr = threshold_for(report.gpu_type, report.scope);
  report.threshold = thr;
  const std::optional<double> headline = report.headline_all_reduce_busbw();
  // Correctness comes before speed: one bad value fails even a report without a threshold, which
  // classify would call unknown.
  if (report.out_of_bounds > 0) {
    report.status = kStatusFail;
    return;
  }
  for (const auto& row : report.results) {
    if (row.wrong > 0) {
      report.status = kStatusFail;
      return;
    }
  }
  report.status = classify(headline, thr);
}

}  // namespace corvane::collectives
