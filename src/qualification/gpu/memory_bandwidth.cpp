// Device-memory copy bandwidth of every GPU of a node, judged by the slowest one.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_gpu.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::gpu {

namespace {

using common::Json;
using environment::get_int;
using environment::require_section;

// These four outcomes end the check before any reading is judged. All are SKIP, so a node where
// nothing was measured neither passes nor fails. A judged result is built field by field in
// gpu_memory_bandwidth_result, because its summary carries computed percentages.
constexpr FixedOutcome kBwNoGpus{"gpu_memory_bandwidth", "gpu", "SKIP", "No GPUs detected for memory bandwidth test"};
constexpr FixedOutcome kBwUnavailable{"gpu_memory_bandwidth", "gpu", "SKIP",
                                      "GPU memory bandwidth benchmark unavailable"};
constexpr FixedOutcome kBwSkipped{"gpu_memory_bandwidth", "gpu", "SKIP", "GPU memory bandwidth benchmark skipped"};
constexpr FixedOutcome kBwNoResults{"gpu_memory_bandwidth", "gpu", "SKIP", "No GPU memory bandwidth results"};

// Both bounds are compared with a strict less-than: a ratio of exactly 0.5 is a WARN, and exactly
// 0.75 still passes.
constexpr double kFailRatio = 0.5;
constexpr double kWarnRatio = 0.75;

// A reading of one results entry: a number, or a text holding one; anything else is 0.0.
double entry_gbps(const Json& entry) {
  if (!entry.is_object()) return 0.0;
  const auto it = entry.find("gbps");
  if (it == entry.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  // Text that does not parse becomes 0.0 rather than being dropped. As the slowest GPU decides,
  // one unreadable entry brings the minimum down to 0 and, when a speed is expected, fails the
  // node.
  if (it->is_string()) return common::parse_real(common::strip(it->get<std::string>()), true).value_or(0.0);
  return 0.0;
}

std::string whole(double x) { return common::format_fixed(x, 0); }

}  // namespace

std::string_view memory_bandwidth_payload() { return embedded::memory_bandwidth_py; }

CheckResult check_gpu_memory_bandwidth(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                                       const std::optional<profiles::GPUProfile>& gpu_profile) {
  // A missing count reads as 0, and zero or less returns before anything is run on the node.
  const std::int64_t expected_count = get_int(require_section(config, "cluster"), "expected_gpu_count", 0);
  if (expected_count <= 0) return kBwNoGpus.result();

  // 0.0 stands for "no expectation": the result function then reports the speeds without judging
  // them.
  const double expected = gpu_profile ? gpu_profile->memory_bw_expected_gbps() : 0.0;

  const JsonAnswer run = run_python_json_with_base_fallback(
      node_id, config, memory_bandwidth_payload(), timeout,
      {.retry_skip_summaries = std::set<std::string>{std::string(kTorchCudaUnavailable)}});
  return gpu_memory_bandwidth_result(run, expected);
}

CheckResult gpu_memory_bandwidth_result(const JsonAnswer& run, double expected) {
  if (!run.answer || !run.answer->is_object()) {
    // Without a JSON object the last line of the text is shown, since a Python traceback ends with
    // the error itself.
    const std::vector<std::string> lines = common::splitlines(run.text);
    return kBwUnavailable.result(lines.empty() ? std::string("unavailable") : lines.back());
  }
  const Json& answer = *run.answer;

  const auto status = answer.find("status");
  if (status != answer.end() && status->is_string() && status->get<std::string>() == "skip") {
    const auto summary = answer.find("summary");
    if (summary == answer.end()) return kBwSkipped.result("skip");
    // A summary that is not text is written out as JSON, so the reason given for the skip still
    // reaches the value.
    return kBwSkipped.result(summary->is_string() ? summary->get<std::string>() : common::dumps(*summary));
  }

  const auto found = answer.find("results");
  // The empty test also protects the dereferences of min_element and max_element below, which need
  // at least one reading.
  if (found == answer.end() || !found->is_array() || found->empty()) return kBwNoResults.result();
  const Json& results = *found;

  std::vector<double> readings;
  readings.reserve(results.size());
  for (const Json& entry : results) readings.push_back(entry_gbps(entry));
  const double slowest = *std::min_element(readings.begin(), readings.end());
  const double fastest = *std::max_element(readings.begin(), readings.end());

  CheckResult r;
  r.name = "gpu_memory_bandwidth";
  r.stage = std::string(kStageGpu);
  r.status = std::string(kStatusPass);
  r.summary = "GPU memory bandwidth healthy";
  // Stays 0.0 when no speed is expected, so a PASS with a ratio metric of 0 means "not judged",
  // not "no bandwidth".
  double ratio = 0.0;
  r.value = "min=" + whole(slowest) + "GB/s max=" + whole(fastest) + "GB/s";
  if (expected > 0) {
    // With slowest 1200 and expected 2000 the ratio is 0.6: WARN, shown as "60% of 2000". The
    // percentage is rounded for display only; a ratio of 0.7496 shows as 75% and is still a WARN.
    ratio = slowest / expected;
    const std::string pct = whole(ratio * 100);
    if (ratio < kFailRatio) {
      r.status = std::string(kStatusFail);
      r.summary = "GPU memory bandwidth under half of spec (" + pct + "% of ~" + whole(expected) + " GB/s)";
    } else if (ratio < kWarnRatio) {
      r.status = std::string(kStatusWarn);
      r.summary = "GPU memory bandwidth below expected (" + pct + "% of ~" + whole(expected) + " GB/s)";
    }
    r.value += " (" + pct + "% of " + whole(expected) + ")";
  }
  r.details = Json::object();
  r.details["metrics"] =
      Json{{"gpu_mem_bw_min_gbps", slowest}, {"gpu_mem_bw_max_gbps", fastest}, {"gpu_mem_bw_ratio_of_spec", ratio}};
  // The entries are kept as they were answered, so a reading that counted as 0.0 above can be
  // traced to its original form.
  r.details["per_gpu"] = results;
  return r;
}

}  // namespace corvane::qualification::gpu
