#pragma once
// GPU model profiles: the fixed table of known GPU models with their expected figures and
// derived warn/fail levels, detection of a node's profile from its raw GPU name, per-cluster
// corrections from `cluster.specfolio`, a one-line description and percent-of-expected helpers.
//
// Everything here is stateless and read-only: the table is built once on first use and any
// thread may read it. A raw GPU name is "absent" when empty; absent and empty behave the same
// in every function.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "environment/config.hpp"

namespace corvane::profiles {

using common::Json;

// The twenty fields of a profile, in their declared order. Units: `_gbps` GB/s, `_tflops`
// TFLOPS, `tdp_watts` watts. An absent optional is distinct from zero and from false.
struct GPUProfileFields {
  std::string name;
  std::vector<std::string> match_substrings;  // lower-case name fragments; empty for "generic"
  std::optional<double> nvlink_expected_bw_gbps;
  std::optional<double> nvlink_warn_bw_gbps;
  std::optional<double> nvlink_fail_bw_gbps;
  int64_t nvlink_link_count = 0;
  double nccl_expected_busbw_gbps = 0.0;
  double nccl_warn_busbw_gbps = 0.0;
  double nccl_fail_busbw_gbps = 0.0;
  int64_t pcie_expected_gen = 0;
  int64_t pcie_expected_width = 0;
  double fp16_tflops_expected = 0.0;
  double reference_tflops_expected = 0.0;  // FP16 matrix-multiply target of the compute probes
  double reference_tflops_warn = 0.0;
  double reference_tflops_fail = 0.0;
  double memory_bw_expected_gbps = 0.0;
  std::optional<bool> has_ecc;
  std::optional<bool> has_nvlink;
  double tdp_watts = 0.0;
  int64_t matmul_size = 0;  // side of the square FP16 matrices of the matrix-multiply probes

  bool operator==(const GPUProfileFields&) const = default;
};

// Field names in declared order (the keys of to_json()).
inline constexpr std::array<std::string_view, 20> kProfileFieldNames = {
    "name",
    "match_substrings",
    "nvlink_expected_bw_gbps",
    "nvlink_warn_bw_gbps",
    "nvlink_fail_bw_gbps",
    "nvlink_link_count",
    "nccl_expected_busbw_gbps",
    "nccl_warn_busbw_gbps",
    "nccl_fail_busbw_gbps",
    "pcie_expected_gen",
    "pcie_expected_width",
    "fp16_tflops_expected",
    "reference_tflops_expected",
    "reference_tflops_warn",
    "reference_tflops_fail",
    "memory_bw_expected_gbps",
    "has_ecc",
    "has_nvlink",
    "tdp_watts",
    "matmul_size",
};

// The fields a `cluster.specfolio` entry may set: every field but `name` and
// `match_substrings` (the first two of kProfileFieldNames), spelled exactly so (case-sensitive).
inline constexpr std::span<const std::string_view> kOverridableFields =
    std::span<const std::string_view>(kProfileFieldNames).subspan(2);

// One GPU model. Immutable: a changed profile is always a new value. Equal when all twenty
// fields are equal.
class GPUProfile {
 public:
  explicit GPUProfile(GPUProfileFields fields) : f_(std::move(fields)) {}

  const GPUProfileFields& fields() const noexcept { return f_; }

  const std::string& name() const noexcept { return f_.name; }
  const std::vector<std::string>& match_substrings() const noexcept { return f_.match_substrings; }
  std::optional<double> nvlink_expected_bw_gbps() const noexcept { return f_.nvlink_expected_bw_gbps; }
  std::optional<double> nvlink_warn_bw_gbps() const noexcept { return f_.nvlink_warn_bw_gbps; }
  std::optional<double> nvlink_fail_bw_gbps() const noexcept { return f_.nvlink_fail_bw_gbps; }
  int64_t nvlink_link_count() const noexcept { return f_.nvlink_link_count; }
  double nccl_expected_busbw_gbps() const noexcept { return f_.nccl_expected_busbw_gbps; }
  double nccl_warn_busbw_gbps() const noexcept { return f_.nccl_warn_busbw_gbps; }
  double nccl_fail_busbw_gbps() const noexcept { return f_.nccl_fail_busbw_gbps; }
  int64_t pcie_expected_gen() const noexcept { return f_.pcie_expected_gen; }
  int64_t pcie_expected_width() const noexcept { return f_.pcie_expected_width; }
  double fp16_tflops_expected() const noexcept { return f_.fp16_tflops_expected; }
  double reference_tflops_expected() const noexcept { return f_.reference_tflops_expected; }
  double reference_tflops_warn() const noexcept { return f_.reference_tflops_warn; }
  double reference_tflops_fail() const noexcept { return f_.reference_tflops_fail; }
  double memory_bw_expected_gbps() const noexcept { return f_.memory_bw_expected_gbps; }
  std::optional<bool> has_ecc() const noexcept { return f_.has_ecc; }
  std::optional<bool> has_nvlink() const noexcept { return f_.has_nvlink; }
  double tdp_watts() const noexcept { return f_.tdp_watts; }
  int64_t matmul_size() const noexcept { return f_.matmul_size; }

  // The map form: exactly the twenty keys in declared order; absent values are null, reals
  // stay reals (630.0), `match_substrings` a list. A copy: changing it leaves the profile alone.
  Json to_json() const;

  bool operator==(const GPUProfile&) const = default;

 private:
  GPUProfileFields f_;
};

// ---- Building profiles ------------------------------------------------------------------

// value x multiplier rounded half-even to two places (0.8 x 28.0 gives exactly 22.4); absent
// stays absent; zero and negative values are not special.
std::optional<double> ratio(std::optional<double> value, double multiplier);

// The figures of one model; the six ratios derive its warn and fail levels.
struct ProfileSpec {
  std::string name;
  std::vector<std::string> match_substrings;
  std::optional<double> nvlink_expected_bw_gbps;
  int64_t nvlink_link_count = 0;
  double nccl_expected_busbw_gbps = 0.0;
  int64_t pcie_expected_gen = 0;
  int64_t pcie_expected_width = 0;
  double fp16_tflops_expected = 0.0;
  double reference_tflops_expected = 0.0;
  double memory_bw_expected_gbps = 0.0;
  std::optional<bool> has_ecc;
  std::optional<bool> has_nvlink;
  double tdp_watts = 0.0;
  int64_t matmul_size = 0;
  double nvlink_warn_ratio = 0.7;
  double nvlink_fail_ratio = 0.5;
  double nccl_warn_ratio = 0.65;
  double nccl_fail_ratio = 0.4;
  double reference_warn_ratio = 0.8;
  double reference_fail_ratio = 0.6;
};

// A profile with its NVLink, collective and reference warn/fail levels derived by ratio().
// No range checks: a ratio above 1 gives a level above the expected figure.
GPUProfile make_profile(const ProfileSpec& spec);

// ---- The table --------------------------------------------------------------------------

// The twenty known models in lookup order, "B200 SXM" first and "generic" last. Built once on
// first use (thread-safe), never changed. Use it like a read-only sequence:
//   for (const GPUProfile& p : kSpecfolio) ...;  kSpecfolio.size();  kSpecfolio[3]
struct SpecfolioTable {
  const std::vector<GPUProfile>& rows() const;
  auto begin() const { return rows().begin(); }
  auto end() const { return rows().end(); }
  std::size_t size() const { return rows().size(); }
  const GPUProfile& operator[](std::size_t i) const { return rows()[i]; }
  const GPUProfile& front() const { return rows().front(); }
  const GPUProfile& back() const { return rows().back(); }
};
inline constexpr SpecfolioTable kSpecfolio{};

// The fallback row, "generic".
const GPUProfile& generic_profile();

// ---- Detection and per-cluster corrections ----------------------------------------------

// The table row for a raw GPU name: the name is stripped and lower-cased, then the first row in
// table order (skipping "generic") with a fragment occurring anywhere in it wins; "generic"
// when none does.
const GPUProfile& find_base_profile(std::string_view gpu_name);

// The `cluster.specfolio` map of a configuration (a null configuration counts as empty).
// Missing keys, or a `specfolio` that is not a map, give an empty map. A `cluster` that is
// present but not a map throws environment::ConfigError. The view points into `config`.
environment::ConfigView normalize_override_map(const Json& config);
environment::ConfigView normalize_override_map(const Json&& config) = delete;

// The first `cluster.specfolio` entry, in configuration order, that applies to a node: the
// entry's stripped, lower-cased key equals the profile's name or the raw name (both
// normalised the same way), or is not empty and occurs in the raw name. Entries that are not
// maps are skipped. Returns the entry unchanged (possibly empty), or an empty map when none
// applies. Later entries are never merged in. The result points into `config` (or a shared
// empty map).
const Json& matching_override(std::string_view raw_gpu_name, std::string_view profile_name, const Json& config);
const Json& matching_override(std::string_view raw_gpu_name, std::string_view profile_name,
                              const Json&& config) = delete;

// `profile` with the matching entry's overridable fields applied (other keys are dropped
// silently); unchanged when no entry applies or it is empty. Levels are not recomputed when an
// expected figure changes. Values must fit the field: numbers for figures (integers are taken
// as reals), whole numbers for counts, sizes and PCIe figures, booleans for the two flags, and
// null for the optional ones; anything else throws environment::ConfigError naming
// "cluster.specfolio.<entry>.<field>".
GPUProfile apply_profile_overrides(const GPUProfile& profile, std::string_view raw_gpu_name, const Json& config);
GPUProfile apply_profile_overrides(const GPUProfile& profile, std::string_view raw_gpu_name = {});

// The node's profile: find_base_profile() of the raw name with the cluster's correction applied.
// Throws only for a `cluster` that is not a map or an unusable correction value.
GPUProfile detect_gpu_profile(std::string_view raw_gpu_name, const Json& config);
GPUProfile detect_gpu_profile(std::string_view raw_gpu_name = {});

// ---- Description and percent helpers ----------------------------------------------------

// One line, e.g.
// "GPU: NVIDIA H100 80GB HBM3 (detected profile: H100 SXM) | Reference target: 480 TFLOPS |
//  Peak FP16: 990 TFLOPS | 3350 GB/s memory | 450 GB/s NVLink | ECC: yes"
// The raw name is shown unchanged when not empty, else the profile's name. Figures are whole
// numbers rounded half-even.
std::string describe_gpu_profile(const GPUProfile& profile, std::string_view raw_gpu_name = {});

// value / base x 100, rounded half-even to two places, against `fp16_tflops_expected`
// (expected) or `reference_tflops_expected` (reference). Absent when the value is absent or
// the base is zero or negative.
std::optional<double> profile_percent_of_expected(const GPUProfile& profile, std::optional<double> value);
std::optional<double> profile_percent_of_reference(const GPUProfile& profile, std::optional<double> value);

}  // namespace corvane::profiles
