// GPU burn stress: the installed burn program for 30 seconds, else a 20-second FP16 burn payload.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_compute.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/compute/support.hpp"

namespace corvane::qualification::compute {

namespace {

using common::Json;

constexpr std::string_view kBurnName = "gpu_burn_stress";
constexpr FixedOutcome kBurnNoGpus{kBurnName, kStageGpu, kStatusSkip, "No GPUs detected for stress test"};
constexpr FixedOutcome kProgramFailed{kBurnName, kStageGpu, kStatusFail, "gpu-burn returned a non-zero exit code"};
constexpr FixedOutcome kProgramWarned{kBurnName, kStageGpu, kStatusWarn, "gpu-burn reported warnings"};
constexpr FixedOutcome kProgramPassed{kBurnName, kStageGpu, kStatusPass, "gpu-burn stress completed successfully"};
constexpr FixedOutcome kBurnUnavailable{kBurnName, kStageGpu, kStatusSkip, "GPU stress tool unavailable"};
constexpr FixedOutcome kFallbackPassed{kBurnName, kStageGpu, kStatusPass, "Sustained CUDA stress completed"};

// Error counters of the burn program's progress lines: "errors: 0", one count per GPU in
// "errors: 0 - 0 - 3", "error=2".
const common::Regex& error_counter() {
  // Group 1 takes in the whole dash-separated list, so "errors: 0 - 0 - 3" hands "0 - 0 - 3" to
  // the caller as one match. The pattern is a function-local static, built on the first call and
  // shared by later ones.
  static const common::Regex pattern(R"(errors?\s*[:=]\s*([0-9]+(?:\s*-\s*[0-9]+)*))", {.case_insensitive = true});
  return pattern;
}

// Looks for a digit from 1 to 9 instead of parsing numbers: "0 - 0 - 10" is true, "0 - 00" is
// false, and a very long count cannot overflow.
bool any_nonzero_count(std::string_view counts) { return counts.find_first_of("123456789") != std::string_view::npos; }

}  // namespace

// The path is quoted so that one with spaces stays a single shell word; the duration is the
// program's sole argument.
std::string gpu_burn_command(std::string_view location) {
  return common::shell_quote(location) + " " + std::to_string(kGpuBurnSeconds);
}

// Works in two steps, because the counter "errors: 0" itself contains the word "error". Counters
// are first judged by their numbers and cut out, then the remaining text is searched for trouble
// words. So "errors: 0" alone is no trouble, "errors: 0 - 3" is, and so is "CUDA error" without a
// count.
bool gpu_burn_reports_trouble(std::string_view output) {
  bool counted = false;
  const std::string rest = error_counter().replace_all(output, [&](const common::RegexMatch& m) {
    counted = counted || any_nonzero_count(m.str(1));
    // The blank keeps the text on either side of a removed counter from running together into a
    // new word.
    return std::string(" ");
  });
  const std::string lowered = common::to_lower_ascii(rest);
  return counted || common::contains(lowered, "error") || common::contains(lowered, "fail") ||
         common::contains(lowered, "faulty");
}

// The exit code is judged before the text, so a failing run is a failure whatever it printed, and
// the word search can lower a successful run to a warning at most.
CheckResult gpu_burn_program_result(const CommandResult& run) {
  // Standard error goes last, so when it holds text its final line is the one quoted in the
  // result.
  const std::string output = common::strip(run.stdout_text + "\n" + run.stderr_text);
  const std::vector<std::string> lines = common::splitlines(output);
  if (run.returncode != 0) return kProgramFailed.result(lines.empty() ? std::string("failed") : lines.back());
  if (gpu_burn_reports_trouble(output)) return kProgramWarned.result(lines.empty() ? std::string() : lines.back());
  return kProgramPassed.result(std::to_string(kGpuBurnSeconds) + "s");
}

// The throughput is reported but not held against a profile, so the outcome is either a pass or a
// skip. A reply that cannot be read is a skip as well.
CheckResult gpu_burn_fallback_result(const JsonAnswer& run) {
  if (!run.answer) return kBurnUnavailable.result(detail::last_line_or_unavailable(run.text));
  const Json& answer = *run.answer;
  if (detail::is_skip(answer)) return kBurnUnavailable.result(detail::skip_summary(answer));
  double tflops = 0.0;
  try {
    tflops = detail::real_or(answer, "tflops", 0.0);
  } catch (const ReplyError& e) {
    return kBurnUnavailable.result(e.what());
  }
  const auto loops = answer.find("loops");
  const std::string loops_text = loops == answer.end() ? std::string("0") : common::text_form(*loops);
  Json details = Json::object();
  details["metrics"] = Json{{"gpu_burn_tflops", tflops}};
  return kFallbackPassed.result(loops_text + " loops " + common::format_fixed(tflops, 2) + " TFLOPS",
                                std::move(details));
}

std::string_view gpu_burn_payload() { return embedded::gpu_burn_py; }

// The GPU count comes first, so a node without expected GPUs gets no command at all. The program
// search has a timeout of its own; the caller's timeout goes to the burn itself.
CheckResult check_gpu_burn_stress(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  if (detail::expected_gpu_count(config) <= 0) return kBurnNoGpus.result();
  const std::vector<std::string> candidates(kGpuBurnCandidates.begin(), kGpuBurnCandidates.end());
  const auto location = discover_executable(node_id, config, candidates, kGpuBurnDiscoveryTimeout);
  // An empty location counts as not found and leads to the payload.
  if (location && !location->empty()) {
    return gpu_burn_program_result(run_node_shell_checked(node_id, config, gpu_burn_command(*location), timeout));
  }
  return gpu_burn_fallback_result(
      detail::run_payload(node_id, config, gpu_burn_payload(), timeout, kTorchCudaUnavailable));
}

}  // namespace corvane::qualification::compute
