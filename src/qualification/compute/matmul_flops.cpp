// Matrix-multiply throughput: FP16 TFLOPS of every GPU, the slowest judged against the profile.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_compute.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/compute/support.hpp"

namespace corvane::qualification::compute {

namespace {

using common::Json;

constexpr std::string_view kMatmulName = "matmul_flops";
constexpr FixedOutcome kMatmulNoGpus{kMatmulName, kStageCompute, kStatusSkip, "No GPUs detected for FLOPS benchmark"};
constexpr FixedOutcome kMatmulUnavailable{kMatmulName, kStageCompute, kStatusSkip, "FLOPS benchmark unavailable"};
constexpr FixedOutcome kMatmulSkipped{kMatmulName, kStageCompute, kStatusSkip, "FLOPS benchmark skipped"};
constexpr FixedOutcome kMatmulNoResults{kMatmulName, kStageCompute, kStatusSkip,
                                        "FLOPS benchmark produced no GPU results"};
constexpr std::string_view kMatmulBalanced = "Per-GPU matrix multiply FLOPS matches profile baseline";

}  // namespace

// Keeps the profile's matrix size within the benchmark's limits: a smaller size is raised to the
// minimum, a larger one cut to the maximum. std::clamp requires the minimum not to exceed the
// maximum.
std::int64_t matmul_edge(const profiles::GPUProfile& profile) {
  return std::clamp(profile.matmul_size(), kMatmulMinSize, kMatmulMaxSize);
}

// The script is a template whose two markers are replaced as plain text, so their spelling here
// must match the embedded script exactly.
std::string matmul_flops_payload(std::int64_t edge) {
  std::string text = common::strip(embedded::matmul_flops_py);
  text = common::replace_all(text, "__SIZE__", std::to_string(edge));
  return common::replace_all(text, "__ITERATIONS__", std::to_string(kMatmulIterations));
}

// Judges the node by its slowest GPU, so one weak GPU is enough to lower the result. The edge is
// the size that was asked for and is reported when the reply names none.
CheckResult matmul_flops_result(const JsonAnswer& run, const profiles::GPUProfile& profile, std::int64_t edge) {
  if (!run.answer) return kMatmulUnavailable.result(detail::last_line_or_unavailable(run.text));
  const Json& answer = *run.answer;
  if (detail::is_skip(answer)) return kMatmulSkipped.result(detail::skip_summary(answer));

  std::vector<Json> rows;
  std::vector<double> tflops;
  std::int64_t matrix_size = edge;
  try {
    rows = detail::result_rows(answer);
    // A row without "tflops" counts as 0.0. That is a finite number, so unlike NaN it does become
    // the minimum.
    for (const Json& row : rows) tflops.push_back(detail::real_or(row, "tflops", 0.0));
    if (const auto size = answer.find("size"); size != answer.end()) matrix_size = detail::integer_of(*size, "size");
  } catch (const ReplyError& e) {
    return kMatmulUnavailable.result(e.what());
  }
  if (rows.empty()) return kMatmulNoResults.result();

  // A NaN or infinite figure is no measurement: it must neither become the minimum (every
  // comparison with NaN is false, so the node would pass) nor hide behind the other GPUs.
  std::vector<double> finite;
  for (double x : tflops) {
    if (std::isfinite(x)) finite.push_back(x);
  }
  // Eight rows of which one is NaN give seven finite figures and invalid = 1; the minimum and
  // maximum then come from those seven.
  const std::size_t invalid = tflops.size() - finite.size();
  const double lowest = finite.empty() ? 0.0 : *std::min_element(finite.begin(), finite.end());
  const double highest = finite.empty() ? 0.0 : *std::max_element(finite.begin(), finite.end());
  // The percentage is for display and metrics; the verdict below compares the throughput with the
  // profile's limits directly. It shows 0 when the profile yields no percentage.
  const double pct = profiles::profile_percent_of_reference(profile, lowest).value_or(0.0);

  std::string_view status = kStatusPass;
  std::string summary(kMatmulBalanced);
  // Set before the baseline tests so that a fail can still replace it.
  if (invalid > 0) {
    status = kStatusWarn;
    summary = std::to_string(invalid) + " of " + std::to_string(tflops.size()) +
              " GPU(s) gave no valid FLOPS measurement (NaN or infinite)";
  }
  // Without this branch the 0.0 put in for the missing minimum would be compared with the baseline
  // as if it had been measured. The warning set above stands, since with rows present and no
  // finite figure every row is invalid.
  if (finite.empty()) {
    // Nothing to compare with the baseline.
  } else if (lowest < profile.reference_tflops_fail()) {
    status = kStatusFail;
    summary = "One or more GPUs are far below the " + profile.name() + " FLOPS baseline";
  } else if (lowest < profile.reference_tflops_warn() && invalid == 0) {
    // The condition on invalid keeps the summary about missing measurements from being replaced by
    // another warning. With one NaN and the rest in the warn range, the result is a warning either
    // way and names the NaN.
    status = kStatusWarn;
    summary = "One or more GPUs are below the " + profile.name() + " FLOPS healthy range";
  }
  using common::format_fixed;
  std::string value = "min=" + format_fixed(lowest, 2) + " max=" + format_fixed(highest, 2) +
                      " TFLOPS ref=" + format_fixed(pct, 0) + "% of " +
                      format_fixed(profile.reference_tflops_expected(), 0);
  Json details = Json::object();
  details["metrics"] =
      Json{{"matmul_tflops_min", lowest}, {"matmul_tflops_max", highest}, {"matmul_reference_pct", pct}};
  // Every row is kept here, so the GPU behind an invalid figure can still be found.
  details["per_gpu"] = Json(rows);
  details["matrix_size"] = matrix_size;
  return detail::make_result(kMatmulName, kStageCompute, status, std::move(summary), std::move(value),
                             std::move(details));
}

CheckResult check_matmul_flops(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                               const std::optional<profiles::GPUProfile>& gpu_profile) {
  const profiles::GPUProfile profile = resolve_profile(config, gpu_profile);
  if (detail::expected_gpu_count(config) <= 0) return kMatmulNoGpus.result();
  // The same edge goes into the script and into the result, so the reported size matches the one
  // that was asked for.
  const std::int64_t edge = matmul_edge(profile);
  return matmul_flops_result(
      detail::run_payload(node_id, config, matmul_flops_payload(edge), timeout, kTorchCudaUnavailable), profile, edge);
}

}  // namespace corvane::qualification::compute
