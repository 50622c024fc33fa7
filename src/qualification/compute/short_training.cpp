// Short training probe: a few optimizer steps of a tiny model on every GPU; non-finite losses,
// a straggling GPU and a rising loss are judged in that order.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_compute.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/compute/support.hpp"

namespace corvane::qualification::compute {

namespace {

using common::Json;

constexpr std::string_view kTrainingName = "short_training_probe";
constexpr FixedOutcome kTrainingNoGpus{kTrainingName, kStageCompute, kStatusSkip,
                                       "No GPUs detected for short training probe"};
constexpr FixedOutcome kTrainingUnavailable{kTrainingName, kStageCompute, kStatusSkip,
                                            "Short training probe unavailable"};
constexpr FixedOutcome kTrainingSkipped{kTrainingName, kStageCompute, kStatusSkip, "Short training probe skipped"};
constexpr FixedOutcome kTrainingNoResults{kTrainingName, kStageCompute, kStatusSkip,
                                          "Short training probe produced no GPU results"};

// A loss that rose by more than this during the probe is worth a warning.
constexpr double kLossRiseLimit = -0.1;

// min() as Python computes it: the first value, replaced by every later one that is smaller.
double python_min(const std::vector<double>& values, double empty) {
  // The caller chooses the value for an empty list, since front() must not be called on one.
  if (values.empty()) return empty;
  double best = values.front();
  for (double v : values) {
    // A comparison with NaN is false, so a leading NaN stays the result and a later one is
    // ignored: NaN, -0.5 gives NaN, while -0.5, NaN gives -0.5.
    if (v < best) best = v;
  }
  return best;
}

}  // namespace

std::int64_t short_training_steps(const ConfigView& config) {
  const std::int64_t steps = environment::get_int(performance_section(config), "short_training_steps",
                                                  kShortTrainingDefaultSteps, environment::Empty::as_absent);
  // A configured number outside the range is moved to the nearer bound and not rejected.
  return std::max(kShortTrainingMinSteps, std::min(kShortTrainingMaxSteps, steps));
}

// The marker must be spelled as in the embedded script, because it is replaced as plain text.
std::string short_training_payload(std::int64_t steps) {
  return common::replace_all(common::strip(embedded::short_training_py), "__STEPS__", std::to_string(steps));
}

// Collects the figures of all GPUs first and judges them afterwards, so one unreadable row makes
// the whole probe a skip. The steps argument is the number asked for and is shown unless the reply
// states its own.
CheckResult short_training_result(const JsonAnswer& run, std::int64_t steps, const StragglerRatios& ratios) {
  if (!run.answer) return kTrainingUnavailable.result(detail::last_line_or_unavailable(run.text));
  const Json& answer = *run.answer;
  if (detail::is_skip(answer)) return kTrainingSkipped.result(detail::skip_summary(answer));

  std::vector<Json> rows;
  std::vector<double> step_times;
  std::vector<double> tokens;
  std::vector<double> loss_deltas;
  bool nonfinite = false;
  std::int64_t steps_run = steps;
  try {
    rows = detail::result_rows(answer);
    for (const Json& row : rows) {
      const double step_ms = detail::real_or(row, "step_ms", 0.0);
      // Zero or negative step times and token rates are left out as not measured, so they cannot
      // become the minimum.
      if (step_ms > 0.0) step_times.push_back(step_ms);
      const double tok = detail::real_or(row, "tokens_sec", 0.0);
      if (tok > 0.0) tokens.push_back(tok);
      // Loss changes are kept for every row, because zero and negative values mean something here:
      // a negative one is a loss that rose.
      loss_deltas.push_back(detail::real_or(row, "loss_delta", 0.0));
      const auto finite = row.find("finite");
      // One GPU that reports a false flag marks the whole probe. A row without the flag does not
      // count as non-finite.
      if (finite != row.end() && !common::is_truthy(*finite)) nonfinite = true;
    }
    if (const auto it = answer.find("steps"); it != answer.end()) steps_run = detail::integer_of(*it, "steps");
  } catch (const ReplyError& e) {
    return kTrainingUnavailable.result(e.what());
  }
  if (rows.empty()) return kTrainingNoResults.result();

  // Both stay 0.0 when no row had a usable step time, and are then reported as 0.00 ms.
  double fastest = 0.0;
  double slowest = 0.0;
  if (!step_times.empty()) {
    fastest = *std::min_element(step_times.begin(), step_times.end());
    slowest = *std::max_element(step_times.begin(), step_times.end());
  }
  // A gap needs two usable times; with fewer the ratio is 0.0, which also avoids dividing by zero.
  // Step times of 30 and 24 ms give 30 / 24 - 1 = 0.25, reported as 25 percent.
  const double ratio = (fastest > 0.0 && step_times.size() >= 2) ? slowest / fastest - 1.0 : 0.0;
  const double min_tokens = python_min(tokens, 0.0);
  const double min_delta = python_min(loss_deltas, 0.0);

  std::string_view status = kStatusPass;
  std::string_view summary = "Short transformer-like training probe completed";
  // The first matching branch wins, so its order is the order of severity: non-finite values make
  // the other figures meaningless, and a straggler takes precedence over a rising loss. A node
  // with both is reported for the straggler.
  if (nonfinite) {
    status = kStatusFail;
    summary = "Short training probe produced non-finite loss/gradients";
  } else if (ratio >= ratios.fail) {
    status = kStatusFail;
    summary = "Short training probe exposes a severe GPU straggler";
  } else if (ratio >= ratios.warn) {
    status = kStatusWarn;
    summary = "Short training probe exposes a slower GPU";
  } else if (min_delta < kLossRiseLimit) {
    // The smallest change over all GPUs is tested, so one GPU is enough: changes of 0.4 and -0.25
    // give a warning. Exactly -0.1 does not.
    status = kStatusWarn;
    summary = "Short training loss increased during the probe";
  }
  using common::format_fixed;
  std::string value = "steps=" + std::to_string(steps_run) + " slowest=" + format_fixed(slowest, 2) +
                      "ms fastest=" + format_fixed(fastest, 2) + "ms min_tok/s=" + format_fixed(min_tokens, 0) +
                      " loss_delta_min=" + format_fixed(min_delta, 3);
  Json details = Json::object();
  details["metrics"] = Json{{"short_training_step_ms_max", slowest},
                            {"short_training_step_ms_min", fastest},
                            {"short_training_tokens_sec_min", min_tokens},
                            {"short_training_loss_delta_min", min_delta},
                            {"short_training_straggler_pct", ratio * 100.0}};
  // The unfiltered rows, so a GPU whose timing was left out above still appears.
  details["per_gpu"] = Json(rows);
  return detail::make_result(kTrainingName, kStageCompute, status, std::string(summary), std::move(value),
                             std::move(details));
}

// Settles the step count once and uses it for both the script and the result. The straggler limits
// come from attention_ratios, not from kernel_straggler_ratios, so changing the kernel check's
// limits there does not touch this probe.
CheckResult check_short_training_probe(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  if (detail::expected_gpu_count(config) <= 0) return kTrainingNoGpus.result();
  const std::int64_t steps = short_training_steps(config);
  const StragglerRatios ratios = attention_ratios(config);
  return short_training_result(
      detail::run_payload(node_id, config, short_training_payload(steps), timeout, kTorchCudaUnavailable), steps,
      ratios);
}

}  // namespace corvane::qualification::compute
