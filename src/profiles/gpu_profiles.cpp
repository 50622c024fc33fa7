/*
 * Turns a GPU's reported name into a profile of expected performance figures, then lets the
 * configuration correct single figures. A name is normalized and searched for the fragments of a
 * built-in table, the first matching row winning and a generic row catching the rest. The matching
 * entry under cluster.specfolio is then laid over a copy of that row, so the shared table never
 * changes. Warn and fail limits are computed once, when a row is built, and corrections are
 * applied to the finished figures. The remaining functions render a profile as JSON or a text line
 * and express measurements as percentages of it.
 */
#include "profiles/gpu_profiles.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::profiles {

using environment::ConfigView;

namespace {

Json optional_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// Row order decides the result, because lookup takes the first row with a fragment inside the
// name. Specific rows must precede broader ones: "l40" is also found in "l40s", "a10" in every
// "a100" name, and the bare "h100" of the PCIe row in every SXM name. Fragments must be lower
// case, since the name is lowered before the search.
std::vector<GPUProfile> build_table() {
  auto row = [](std::string name, std::vector<std::string> match, std::optional<bool> has_nvlink, int64_t link_count,
                std::optional<double> nvlink_bw, double nccl_busbw, int64_t pcie_gen, int64_t pcie_width, double fp16,
                double reference, double memory_bw, std::optional<bool> has_ecc, double tdp, int64_t matmul) {
    // The warn and fail ratios are not named here, so every row takes the defaults of ProfileSpec.
    return make_profile({
        .name = std::move(name),
        .match_substrings = std::move(match),
        .nvlink_expected_bw_gbps = nvlink_bw,
        .nvlink_link_count = link_count,
        .nccl_expected_busbw_gbps = nccl_busbw,
        .pcie_expected_gen = pcie_gen,
        .pcie_expected_width = pcie_width,
        .fp16_tflops_expected = fp16,
        .reference_tflops_expected = reference,
        .memory_bw_expected_gbps = memory_bw,
        .has_ecc = has_ecc,
        .has_nvlink = has_nvlink,
        .tdp_watts = tdp,
        .matmul_size = matmul,
    });
  };
  // An empty bandwidth means there is no NVLink figure to compare with, which differs from a
  // bandwidth of zero; an empty flag means the property is not known.
  constexpr std::optional<double> none;
  constexpr std::optional<bool> unknown;
  // clang-format off
  //        name              fragments (lookup order within the table matters, not within a row)
  //        nvlink?  links  nvlink bw  nccl bw  gen width  fp16     ref    mem bw   ecc?   tdp    matmul
  return {
      row("B200 SXM", {"nvidia b200", "b200"},
          true,  18, 900.0, 800.0, 5, 16, 2250.0, 650.0, 8000.0, true,  1000.0, 24576),
      row("B100 SXM", {"nvidia b100", "b100"},
          true,  18, 900.0, 800.0, 5, 16, 1750.0, 520.0, 8000.0, true,  700.0,  24576),
      row("H200 SXM", {"h200 sxm", "nvidia h200"},
          true,  18, 450.0, 400.0, 5, 16, 990.0,  520.0, 4800.0, true,  700.0,  16384),
      row("H100 SXM", {"h100 sxm", "h100-nvl", "nvidia h100 sxm", "h100 80gb hbm3"},
          true,  18, 450.0, 400.0, 5, 16, 990.0,  480.0, 3350.0, true,  700.0,  16384),
      row("H100 PCIe", {"nvidia h100 pcie", "h100 pcie", "nvidia h100 nvl", "h100"},
          false, 0,  none,  80.0,  5, 16, 756.0,  420.0, 2000.0, true,  350.0,  16384),
      row("A100 SXM 80GB", {"a100-sxm4-80gb", "a100 sxm 80gb", "a100-sxm-80gb"},
          true,  12, 300.0, 250.0, 4, 16, 312.0,  120.0, 2039.0, true,  400.0,  12288),
      row("A100 SXM 40GB", {"a100-sxm4-40gb", "a100 sxm 40gb", "a100-sxm-40gb"},
          true,  12, 300.0, 250.0, 4, 16, 312.0,  110.0, 1555.0, true,  400.0,  12288),
      row("A100 PCIe 80GB", {"a100 80gb pcie", "a100-pcie-80gb"},
          false, 0,  none,  60.0,  4, 16, 312.0,  95.0,  2039.0, true,  300.0,  12288),
      row("A100 PCIe 40GB", {"a100 40gb pcie", "a100-pcie-40gb", "nvidia a100"},
          false, 0,  none,  60.0,  4, 16, 312.0,  85.0,  1555.0, true,  300.0,  8192),
      row("L40S", {"l40s", "nvidia l40s"},
          false, 0,  none,  40.0,  4, 16, 362.05, 100.0, 864.0,  true,  350.0,  8192),
      row("L40", {"l40", "nvidia l40"},
          false, 0,  none,  40.0,  4, 16, 181.0,  55.0,  864.0,  true,  300.0,  8192),
      row("A10", {"nvidia a10", "a10"},
          false, 0,  none,  20.0,  4, 16, 125.0,  28.0,  600.0,  true,  150.0,  4096),
      row("RTX 4090", {"rtx 4090", "geforce rtx 4090"},
          false, 0,  none,  40.0,  4, 16, 330.0,  110.0, 1008.0, false, 450.0,  12288),
      row("RTX 3090", {"rtx 3090", "geforce rtx 3090"},
          false, 0,  none,  20.0,  4, 16, 142.0,  38.0,  936.0,  false, 350.0,  8192),
      row("RTX 3080", {"rtx 3080", "geforce rtx 3080"},
          false, 0,  none,  15.0,  4, 16, 119.0,  32.0,  760.0,  false, 320.0,  8192),
      row("RTX 2000 Ada", {"rtx 2000 ada", "nvidia rtx 2000 ada generation"},
          false, 0,  none,  10.0,  4, 8,  96.0,   12.0,  224.0,  true,  70.0,   4096),
      row("MI300X", {"mi300x", "instinct mi300x", "amd instinct mi300"},
          false, 0,  none,  350.0, 5, 16, 1300.0, 163.0, 5300.0, true,  750.0,  16384),
      row("MI250X", {"mi250x", "instinct mi250x", "amd instinct mi250"},
          false, 0,  none,  200.0, 4, 16, 383.0,  47.9,  3277.0, true,  560.0,  16384),
      row("MI210", {"mi210", "instinct mi210"},
          false, 0,  none,  100.0, 4, 16, 181.0,  22.6,  1638.0, true,  300.0,  8192),
      row("generic", {},
          unknown, 0, none, 10.0,  3, 16, 50.0,   12.0,  500.0,  unknown, 250.0, 4096),
  };
  // clang-format on
}

// Surrounding white space removed, then lower case; inner white space kept as it is.
std::string normalize_name(std::string_view name) { return common::to_lower_ascii(common::strip(name)); }

// A figure as a whole number: rounded half-even, plain digits, no "-0".
std::string whole_number(double x) {
  // For example 47.9 gives "48", and the tie 2.5 goes to the even neighbour and gives "2". An
  // input of -0.4 rounds to -0.0, which compares equal to 0.0 and is replaced by it.
  double r = common::round_half_even(x, 0);
  if (r == 0.0) r = 0.0;  // drops the sign of -0.0
  return common::format_fixed(r, 0);
}

// A missing value or a base of zero or less gives no percentage, which also rules out a division
// by zero. A value of 240 against a base of 480 gives 50.0.
std::optional<double> percent_of(double base, std::optional<double> value) {
  if (!value) return std::nullopt;
  if (base <= 0.0) return std::nullopt;
  return common::round_half_even(*value / base * 100.0, 2);
}

// ---- Values of a correction entry ----

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

// The path is carried along only so that the error can name the setting at fault.
double real_value(const Json& v, std::string_view path) {
  if (!is_number(v)) throw environment::invalid_value_error(path, "a number", v);
  return v.get<double>();
}

// Null is a legal value here and clears the figure, while leaving the key out of the entry keeps
// the table's figure.
std::optional<double> optional_real_value(const Json& v, std::string_view path) {
  if (v.is_null()) return std::nullopt;
  return real_value(v, path);
}

// Accepts whole numbers in any JSON spelling: 18 and 18.0 both give 18, while 18.5, a string or an
// unsigned value above INT64_MAX throws.
int64_t whole_value(const Json& v, std::string_view path) {
  // The library's is_number_integer is also true for unsigned values, so these are excluded here
  // and range-checked in the next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The upper bound is exclusive because 2^63 is exact as a double but one more than int64_t can
    // hold, and casting it would be undefined. The lower bound, -2^63, does fit and is included.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  throw environment::invalid_value_error(path, "a whole number", v);
}

std::optional<bool> optional_bool_value(const Json& v, std::string_view path) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) throw environment::invalid_value_error(path, "true, false or null", v);
  return v.get<bool>();
}

// Sets one overridable field from an entry value; false when `field` is not overridable.
bool set_field(GPUProfileFields& f, std::string_view field, const Json& v, std::string_view path) {
  // The name and the match fragments have no branch, so a correction cannot change a profile's
  // identity. Each branch picks the converter for its field: the optional ones accept null, the
  // others reject it. A converter throws before the assignment, leaving the field as it was. A new
  // overridable field needs a branch here and a line in to_json.
  if (field == "nvlink_expected_bw_gbps")
    f.nvlink_expected_bw_gbps = optional_real_value(v, path);
  else if (field == "nvlink_warn_bw_gbps")
    f.nvlink_warn_bw_gbps = optional_real_value(v, path);
  else if (field == "nvlink_fail_bw_gbps")
    f.nvlink_fail_bw_gbps = optional_real_value(v, path);
  else if (field == "nvlink_link_count")
    f.nvlink_link_count = whole_value(v, path);
  else if (field == "nccl_expected_busbw_gbps")
    f.nccl_expected_busbw_gbps = real_value(v, path);
  else if (field == "nccl_warn_busbw_gbps")
    f.nccl_warn_busbw_gbps = real_value(v, path);
  else if (field == "nccl_fail_busbw_gbps")
    f.nccl_fail_busbw_gbps = real_value(v, path);
  else if (field == "pcie_expected_gen")
    f.pcie_expected_gen = whole_value(v, path);
  else if (field == "pcie_expected_width")
    f.pcie_expected_width = whole_value(v, path);
  else if (field == "fp16_tflops_expected")
    f.fp16_tflops_expected = real_value(v, path);
  else if (field == "reference_tflops_expected")
    f.reference_tflops_expected = real_value(v, path);
  else if (field == "reference_tflops_warn")
    f.reference_tflops_warn = real_value(v, path);
  else if (field == "reference_tflops_fail")
    f.reference_tflops_fail = real_value(v, path);
  else if (field == "memory_bw_expected_gbps")
    f.memory_bw_expected_gbps = real_value(v, path);
  else if (field == "has_ecc")
    f.has_ecc = optional_bool_value(v, path);
  else if (field == "has_nvlink")
    f.has_nvlink = optional_bool_value(v, path);
  else if (field == "tdp_watts")
    f.tdp_watts = real_value(v, path);
  else if (field == "matmul_size")
    f.matmul_size = whole_value(v, path);
  else
    return false;
  return true;
}

// Static because matching_override returns a reference, which must stay valid after the call.
const Json& empty_entry() {
  static const Json value = Json::object();
  return value;
}

}  // namespace

// ---- GPUProfile ---------------------------------------------------------------------------

Json GPUProfile::to_json() const {
  // Apart from the name and fragments, the keys are the same ones set_field accepts, so output can
  // be copied into a correction entry. Absent figures are written as null rather than left out.
  Json out = Json::object();
  out["name"] = f_.name;
  // Set to an array before the loop so that a profile without fragments, such as the generic one,
  // yields [] and not null.
  out["match_substrings"] = Json::array();
  for (const std::string& s : f_.match_substrings) out["match_substrings"].push_back(s);
  out["nvlink_expected_bw_gbps"] = optional_json(f_.nvlink_expected_bw_gbps);
  out["nvlink_warn_bw_gbps"] = optional_json(f_.nvlink_warn_bw_gbps);
  out["nvlink_fail_bw_gbps"] = optional_json(f_.nvlink_fail_bw_gbps);
  out["nvlink_link_count"] = f_.nvlink_link_count;
  out["nccl_expected_busbw_gbps"] = f_.nccl_expected_busbw_gbps;
  out["nccl_warn_busbw_gbps"] = f_.nccl_warn_busbw_gbps;
  out["nccl_fail_busbw_gbps"] = f_.nccl_fail_busbw_gbps;
  out["pcie_expected_gen"] = f_.pcie_expected_gen;
  out["pcie_expected_width"] = f_.pcie_expected_width;
  out["fp16_tflops_expected"] = f_.fp16_tflops_expected;
  out["reference_tflops_expected"] = f_.reference_tflops_expected;
  out["reference_tflops_warn"] = f_.reference_tflops_warn;
  out["reference_tflops_fail"] = f_.reference_tflops_fail;
  out["memory_bw_expected_gbps"] = f_.memory_bw_expected_gbps;
  out["has_ecc"] = optional_json(f_.has_ecc);
  out["has_nvlink"] = optional_json(f_.has_nvlink);
  out["tdp_watts"] = f_.tdp_watts;
  out["matmul_size"] = f_.matmul_size;
  return out;
}

// ---- Building profiles --------------------------------------------------------------------

std::optional<double> ratio(std::optional<double> value, double multiplier) {
  // An absent value stays absent, so a profile without an NVLink figure gets no NVLink limits
  // either. With a multiplier of 0.5, 450.0 gives 225.0.
  if (!value) return std::nullopt;
  return common::round_half_even(*value * multiplier, 2);
}

// Derives the limits from the expected figures. The NCCL and reference figures are always present,
// so the result of ratio holds a value and can be dereferenced; the NVLink ones stay optional
// throughout.
GPUProfile make_profile(const ProfileSpec& s) {
  return GPUProfile(GPUProfileFields{
      .name = s.name,
      .match_substrings = s.match_substrings,
      .nvlink_expected_bw_gbps = s.nvlink_expected_bw_gbps,
      .nvlink_warn_bw_gbps = ratio(s.nvlink_expected_bw_gbps, s.nvlink_warn_ratio),
      .nvlink_fail_bw_gbps = ratio(s.nvlink_expected_bw_gbps, s.nvlink_fail_ratio),
      .nvlink_link_count = s.nvlink_link_count,
      .nccl_expected_busbw_gbps = s.nccl_expected_busbw_gbps,
      .nccl_warn_busbw_gbps = *ratio(s.nccl_expected_busbw_gbps, s.nccl_warn_ratio),
      .nccl_fail_busbw_gbps = *ratio(s.nccl_expected_busbw_gbps, s.nccl_fail_ratio),
      .pcie_expected_gen = s.pcie_expected_gen,
      .pcie_expected_width = s.pcie_expected_width,
      .fp16_tflops_expected = s.fp16_tflops_expected,
      .reference_tflops_expected = s.reference_tflops_expected,
      .reference_tflops_warn = *ratio(s.reference_tflops_expected, s.reference_warn_ratio),
      .reference_tflops_fail = *ratio(s.reference_tflops_expected, s.reference_fail_ratio),
      .memory_bw_expected_gbps = s.memory_bw_expected_gbps,
      .has_ecc = s.has_ecc,
      .has_nvlink = s.has_nvlink,
      .tdp_watts = s.tdp_watts,
      .matmul_size = s.matmul_size,
  });
}

// ---- The table ----------------------------------------------------------------------------

const std::vector<GPUProfile>& SpecfolioTable::rows() const {
  // Built on first use and kept until the program ends, which is what lets the lookups below hand
  // out references to rows. The language makes this initialization thread-safe.
  static const std::vector<GPUProfile> table = build_table();
  return table;
}

const GPUProfile& generic_profile() {
  // The search runs once and its result is kept. Falling back to the last row needs a table that
  // is not empty; as the table stands, the last row is the generic one, so both ways agree.
  static const GPUProfile& generic = []() -> const GPUProfile& {
    for (const GPUProfile& p : kSpecfolio) {
      if (p.name() == "generic") return p;
    }
    return kSpecfolio.back();
  }();
  return generic;
}

// ---- Detection and corrections ------------------------------------------------------------

const GPUProfile& find_base_profile(std::string_view gpu_name) {
  // "NVIDIA H100 80GB HBM3" is lowered and hits "h100 80gb hbm3" in the SXM row, while "NVIDIA
  // H100 PCIe" passes that row by and hits the PCIe one. An empty name contains no fragment and
  // ends at the generic profile.
  const std::string name = normalize_name(gpu_name);
  for (const GPUProfile& p : kSpecfolio) {
    if (p.name() == "generic") continue;
    for (const std::string& fragment : p.match_substrings()) {
      if (name.find(fragment) != std::string::npos) return p;
    }
  }
  return generic_profile();
}

ConfigView normalize_override_map(const Json& config) {
  const ConfigView root(config);
  if (root.empty()) return ConfigView();
  return environment::section_if_map(environment::section(root, "cluster"), "specfolio");
}

namespace {

struct Match {
  std::string key;  // the entry's key as written
  // Not owned: points at the entry inside the override map, and null means that nothing matched.
  const Json* entry = nullptr;
};

// The first matching entry in the object's iteration order wins; there is no preference for an
// exact match over a partial one. A key matches if it equals the profile's name, equals the
// reported name, or occurs within the reported name. For "NVIDIA H100 PCIe", the keys "H100 PCIe"
// and "h100" both match.
Match find_match(const ConfigView& overrides, std::string_view raw_gpu_name, std::string_view profile_name) {
  if (overrides.empty()) return {};
  const std::string raw_key = normalize_name(raw_gpu_name);
  const std::string profile_key = normalize_name(profile_name);
  for (auto it = overrides.json().begin(); it != overrides.json().end(); ++it) {
    // A value that is not an object is passed over without an error, so a later key can still
    // match.
    if (!it.value().is_object()) continue;
    const std::string token = normalize_name(it.key());
    // The emptiness test is needed because an empty string is found in every name, which would
    // make a blank key apply to all GPUs.
    if (token == profile_key || token == raw_key || (!token.empty() && raw_key.find(token) != std::string::npos)) {
      return {it.key(), &it.value()};
    }
  }
  return {};
}

}  // namespace

// Gives the raw entry without checking its fields, or an empty object when nothing matches. As the
// result is a reference, keep config alive for as long as it is used.
const Json& matching_override(std::string_view raw_gpu_name, std::string_view profile_name, const Json& config) {
  const Match match = find_match(normalize_override_map(config), raw_gpu_name, profile_name);
  return match.entry != nullptr ? *match.entry : empty_entry();
}

// Only the figures named in the entry change. Limits are not derived again: raising
// reference_tflops_expected on the H100 SXM profile from 480 to 500 leaves its warn and fail
// limits at the values computed from 480, unless the entry sets them too.
GPUProfile apply_profile_overrides(const GPUProfile& profile, std::string_view raw_gpu_name, const Json& config) {
  const ConfigView overrides = normalize_override_map(config);
  const Match match = find_match(overrides, raw_gpu_name, profile.name());
  if (match.entry == nullptr || match.entry->empty()) return profile;
  // Work is done on a copy, so the table row stays intact, and a bad value that throws midway
  // leaves no half-corrected profile behind.
  GPUProfileFields fields = profile.fields();
  // Uses the key as the user wrote it, not its normalized form, so that an error points to text
  // that can be found in the configuration.
  const std::string entry_path = overrides.key_path(match.key);
  for (auto it = match.entry->begin(); it != match.entry->end(); ++it) {
    // Keys that are not overridable fields are dropped without notice.
    set_field(fields, it.key(), it.value(), entry_path + "." + it.key());
  }
  return GPUProfile(std::move(fields));
}

GPUProfile apply_profile_overrides(const GPUProfile& profile, std::string_view raw_gpu_name) {
  return apply_profile_overrides(profile, raw_gpu_name, Json());
}

// The reported name is needed twice: to choose the row and to find the correction. A GPU the table
// does not know can therefore still be corrected, by a key found in its name or by the key
// "generic".
GPUProfile detect_gpu_profile(std::string_view raw_gpu_name, const Json& config) {
  return apply_profile_overrides(find_base_profile(raw_gpu_name), raw_gpu_name, config);
}

GPUProfile detect_gpu_profile(std::string_view raw_gpu_name) { return detect_gpu_profile(raw_gpu_name, Json()); }

// ---- Description and percent helpers ------------------------------------------------------

std::string describe_gpu_profile(const GPUProfile& profile, std::string_view raw_gpu_name) {
  // For "NVIDIA L40S" the built-in row gives: GPU: NVIDIA L40S (detected profile: L40S) |
  // Reference target: 100 TFLOPS | Peak FP16: 362 TFLOPS | 864 GB/s memory | no NVLink baseline |
  // ECC: yes.
  std::string line = "GPU: ";
  line += raw_gpu_name.empty() ? std::string_view(profile.name()) : raw_gpu_name;
  line += " (detected profile: ";
  line += profile.name();
  line += ") | Reference target: ";
  line += whole_number(profile.reference_tflops_expected());
  line += " TFLOPS | Peak FP16: ";
  line += whole_number(profile.fp16_tflops_expected());
  line += " TFLOPS | ";
  line += whole_number(profile.memory_bw_expected_gbps());
  line += " GB/s memory | ";
  const std::optional<double> nvlink = profile.nvlink_expected_bw_gbps();
  // A figure of zero, which a correction can set, reads the same as an absent one.
  if (nvlink && *nvlink != 0.0) {
    line += whole_number(*nvlink);
    line += " GB/s NVLink";
  } else {
    line += "no NVLink baseline";
  }
  line += " | ";
  const std::optional<bool> ecc = profile.has_ecc();
  // The optional is tested before it is dereferenced; the generic profile has no ECC value and
  // reads as unknown.
  line += !ecc ? "ECC: unknown" : (*ecc ? "ECC: yes" : "ECC: no");
  return line;
}

// Measures against the peak FP16 figure: 480 on the H100 SXM profile is 480 / 990, or 48.48.
std::optional<double> profile_percent_of_expected(const GPUProfile& profile, std::optional<double> value) {
  return percent_of(profile.fp16_tflops_expected(), value);
}

// Measures against the lower reference target instead, so the same 480 on the H100 SXM profile
// gives 100.0. Results above 100 are not capped.
std::optional<double> profile_percent_of_reference(const GPUProfile& profile, std::optional<double> value) {
  return percent_of(profile.reference_tflops_expected(), value);
}

}  // namespace corvane::profiles
