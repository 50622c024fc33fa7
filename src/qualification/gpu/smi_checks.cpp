// Checks that read nvidia-smi on the node: power and clocks, NVLink state and error counters,
// ECC health and ECC counters.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/values.hpp"

namespace corvane::qualification::gpu {

namespace {

using environment::get_int;
using environment::get_text;
using environment::require_int;
using environment::require_section;
using environment::section;

// A throttle is a WARN at most: no outcome of the power and clock check fails a node.
constexpr FixedOutcome kPowerUnavailable{"power_clock_health", "gpu", "SKIP", "Power and clock telemetry unavailable"};
constexpr FixedOutcome kPowerThrottled{"power_clock_health", "gpu", "WARN", "Hardware thermal/power throttle active"};
constexpr FixedOutcome kPowerHealthy{"power_clock_health", "gpu", "PASS", "Idle clocks and power rails look healthy"};

constexpr FixedOutcome kNvlinkAbsent{"nvlink_status", "interconnect", "SKIP",
                                     "NVLink is not present on this GPU profile"};
constexpr FixedOutcome kNvlinkUnavailable{"nvlink_status", "interconnect", "SKIP", "NVLink status unavailable"};
constexpr FixedOutcome kNvlinkSingleGpu{"nvlink_status", "interconnect", "SKIP",
                                        "Single-GPU host does not expose meaningful NVLink fabric state"};
constexpr FixedOutcome kNvlinkInactive{"nvlink_status", "interconnect", "FAIL",
                                       "One or more NVLink links are inactive"};
constexpr FixedOutcome kNvlinkActive{"nvlink_status", "interconnect", "PASS", "NVLink links look active"};

// Non-zero error counters only warn, while an inactive link in the status check above fails.
constexpr FixedOutcome kNvlinkErrorsAbsent{"nvlink_errors", "interconnect", "SKIP",
                                           "NVLink is not present on this GPU profile"};
constexpr FixedOutcome kNvlinkErrorsUnavailable{"nvlink_errors", "interconnect", "SKIP",
                                                "NVLink error counters unavailable"};
constexpr FixedOutcome kNvlinkErrorsNonzero{"nvlink_errors", "interconnect", "WARN",
                                            "NVLink error counters are non-zero"};
constexpr FixedOutcome kNvlinkErrorsClean{"nvlink_errors", "interconnect", "PASS", "NVLink error counters are clean"};

// The three ECC skips differ in how far the check came: kEccNotAvailable is decided from the
// profile before any command runs, kEccUnavailable means the command failed or gave no GPU row,
// and kEccNotExposed means rows came but none held a readable counter.
constexpr FixedOutcome kEccNotAvailable{"ecc_health", "gpu", "SKIP", "ECC is not available on this GPU class"};
constexpr FixedOutcome kEccUnavailable{"ecc_health", "gpu", "SKIP", "ECC telemetry unavailable"};
constexpr FixedOutcome kEccUncorrectable{"ecc_health", "gpu", "FAIL", "Detected uncorrectable ECC errors"};
constexpr FixedOutcome kEccRetired{"ecc_health", "gpu", "FAIL", "Retired pages exceed RMA threshold"};
constexpr FixedOutcome kEccCorrectable{"ecc_health", "gpu", "WARN", "Correctable ECC errors accumulating"};
constexpr FixedOutcome kEccHealthy{"ecc_health", "gpu", "PASS", "ECC counters look healthy"};
constexpr FixedOutcome kEccNotExposed{"ecc_health", "gpu", "SKIP", "GPU ECC counters not exposed on this GPU"};

constexpr FixedOutcome kCountersNoGpus{"gpu_ecc_counters", "gpu", "SKIP", "No GPUs detected for ECC counter query"};
constexpr FixedOutcome kCountersUnavailable{"gpu_ecc_counters", "gpu", "SKIP", "GPU ECC telemetry unavailable"};
// The three with errors get their count after the summary.
constexpr FixedOutcome kCountersUncorrectable{"gpu_ecc_counters", "gpu", "FAIL",
                                              "Uncorrectable GPU ECC errors detected"};
constexpr FixedOutcome kCountersCorrectable{"gpu_ecc_counters", "gpu", "WARN", "Correctable GPU ECC errors detected"};
constexpr FixedOutcome kCountersHistorical{"gpu_ecc_counters", "gpu", "WARN",
                                           "Historical uncorrectable GPU ECC errors present"};
constexpr FixedOutcome kCountersClean{"gpu_ecc_counters", "gpu", "PASS", "No GPU ECC errors detected"};
constexpr FixedOutcome kCountersNotExposed{"gpu_ecc_counters", "gpu", "SKIP",
                                           "GPU ECC counters not exposed on this GPU"};

// Upper limit, in characters, on the error text that gpu_ecc_counters_result puts in its value.
constexpr std::size_t kErrorTextChars = 140;

// The fields of one nvidia-smi CSV line: split at every comma, each trimmed.
std::vector<std::string> csv_fields(std::string_view line) {
  // A short line gives a short vector, so callers test the field count before they index into it.
  std::vector<std::string> fields = common::split(line, ",");
  for (std::string& field : fields) field = common::strip(field);
  return fields;
}

// stderr, else stdout, else `fallback`.
std::string error_text(const CommandResult& result, std::string_view fallback) {
  // Only stderr goes through plain_shell_error; stdout is returned unchanged. Empty texts are
  // passed over, so the fallback appears only when the command printed nothing at all.
  if (!result.stderr_text.empty()) return common::plain_shell_error(result.stderr_text);
  if (!result.stdout_text.empty()) return result.stdout_text;
  return std::string(fallback);
}

profiles::GPUProfile resolve_profile(const ConfigView& config, const OptionalProfile& given) {
  // A profile from the caller wins over the configured gpu_type. Without either, detection is
  // given an empty type.
  if (given) return *given;
  const std::string raw = get_text(section(config, "cluster"), "gpu_type", "");
  return profiles::detect_gpu_profile(raw, config.json());
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Signed overflow is undefined in C++, so the builtin detects it instead of a check afterwards.
  // Two numbers can only overflow when they have the same sign, so the sign of b alone tells which
  // end was passed: INT64_MAX plus 1 stays at INT64_MAX.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// A counter reading of the ECC health rows: the integer part of its first number, 0 when it
// has none; counts beyond the 64-bit range are held at its ends.
std::int64_t counter_reading(std::string_view field) {
  if (std::optional<std::int64_t> whole = parse_reading_int(field)) return *whole;
  std::optional<double> real = parse_reading(field);
  // Reached only when no 64-bit integer could be read. Without a number, or with NaN, the counter
  // is 0; any other number is taken to lie outside the range, and its sign picks the end.
  if (!real || std::isnan(*real)) return 0;
  return *real > 0 ? INT64_MAX : INT64_MIN;
}

// A field that is exactly an optional sign and ASCII digits; held at the 64-bit ends when longer.
std::optional<std::int64_t> whole_number(std::string_view text) {
  // Stricter than counter_reading: "[N/A]", "12 W" and "1.5" give nullopt instead of a number. The
  // row loops below rely on this to tell a GPU's index from other output.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Covers both empty text and a sign with no digits after it.
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Digits of a negative number are subtracted as they come, so INT64_MIN is reached without
    // first forming its positive counterpart, which does not fit. After an overflow the loop still
    // runs on, because a later non-digit must turn the whole field into nullopt.
    if (!saturated && (__builtin_mul_overflow(value, 10, &value) ||
                       __builtin_add_overflow(value, negative ? -digit : digit, &value))) {
      saturated = true;
    }
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  return value;
}

// The value of an "unavailable" result for output that holds no reading: its first line.
std::string unreadable_output(const std::string& output) {
  // The whole output is stripped before it is split, so leading blank lines do not take the place
  // of the first line with text.
  const std::vector<std::string> lines = common::splitlines(common::strip(output));
  return "unreadable output: " + common::first_chars(lines.empty() ? std::string() : common::strip(lines.front()), 80);
}

// Decimal text without leading zeros ("0" for all zeros).
std::string without_leading_zeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // No non-zero digit is found in all-zero text or in empty text; both become "0".
  if (first == std::string_view::npos) return "0";
  return std::string(digits.substr(first));
}

// Sum of two non-negative decimal texts.
std::string add_decimal(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  auto ia = a.rbegin();
  auto ib = b.rbegin();
  // Adds from the last digit to the first and keeps going while a carry is left. For "95" and "7":
  // 5+7 writes 2 and carries 1, 9+1 writes 0 and carries 1, then the carry writes 1; "201"
  // reversed is "102".
  while (ia != a.rend() || ib != b.rend() || carry != 0) {
    int sum = carry;
    if (ia != a.rend()) sum += *ia++ - '0';
    if (ib != b.rend()) sum += *ib++ - '0';
    out.push_back(static_cast<char>('0' + sum % 10));
    carry = sum / 10;
  }
  std::reverse(out.begin(), out.end());
  return without_leading_zeros(out);
}

}  // namespace

// ---- Power and clocks ----------------------------------------------------------------------

CheckResult check_power_clock_health(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  return power_clock_health_result(run_node_shell_checked(node_id, config, std::string(kPowerClockCommand), timeout));
}

CheckResult power_clock_health_result(const CommandResult& result) {
  // Output with a failing exit status is not parsed, even if it contains rows.
  if (result.returncode != 0 || result.stdout_text.empty())
    return kPowerUnavailable.result(error_text(result, "unavailable"));

  std::vector<std::string> samples;
  // Holds positions in samples, not GPU indexes: skipped rows or gaps in the numbering would make
  // the two differ.
  std::vector<std::size_t> throttled;  // the samples of the GPUs with a harmful reason
  for (const std::string& line : common::splitlines(result.stdout_text)) {
    const std::vector<std::string> parts = csv_fields(line);
    // A row starts with the GPU's index; anything else (a driver error printed with exit
    // status 0, garbage) is no reading at all.
    if (parts.size() < 6 || !whole_number(parts[0])) continue;
    // Unreadable and zero readings (negative zero included) show as 0.
    double current_clock = parse_reading(parts[3]).value_or(0.0);
    double max_clock = parse_reading(parts[4]).value_or(0.0);
    // -0.0 equals 0.0, so this assignment replaces a negative zero with a positive one and the
    // sample shows no minus sign.
    if (current_clock == 0.0) current_clock = 0.0;
    if (max_clock == 0.0) max_clock = 0.0;
    const std::string& throttle = parts[5];
    // A GPU whose clocks are held below 80% of maximum for a harmful reason meets the harmful
    // rule below as well; the result keeps the harmful-reason summary for both.
    samples.push_back("gpu" + parts[0] + " " + common::format_fixed(current_clock, 0) + "/" +
                      common::format_fixed(max_clock, 0) + "MHz power=" + parts[1] + "/" + parts[2] +
                      "W throttle=" + throttle);
    // Must follow the push_back above, as the position noted is that of the sample just added.
    if (is_harmful_throttle(throttle)) throttled.push_back(samples.size() - 1);
  }
  // The command succeeded but printed no usable row. This is a skip, since an empty list of
  // throttled GPUs would otherwise read as healthy.
  if (samples.empty()) return kPowerUnavailable.result(unreadable_output(result.stdout_text));
  std::string value;
  if (throttled.empty()) {
    // A healthy node shows its first two GPUs only, joined by "; ", which keeps the value short on
    // large nodes.
    for (std::size_t i = 0; i < samples.size() && i < 2; ++i) value += (i == 0 ? "" : "; ") + samples[i];
    return kPowerHealthy.result(std::move(value));
  }
  // The finding is about the throttled GPUs: their readings (the first two), and the others
  // named after them, whichever GPUs of the node they are.
  for (std::size_t i = 0; i < throttled.size() && i < 2; ++i) value += (i == 0 ? "" : "; ") + samples[throttled[i]];
  // With GPUs 1, 4, 6 and 7 throttled, the value holds the full samples of gpu1 and gpu4 and then
  // "; also throttled: gpu6, gpu7".
  if (throttled.size() > 2) {
    std::vector<std::string> more;
    for (std::size_t i = 2; i < throttled.size(); ++i) {
      const std::string& sample = samples[throttled[i]];
      // A sample begins with "gpu" and the index followed by a space, and the index passed
      // whole_number and so holds no space itself. Cutting at the first space therefore leaves the
      // name; a change to the sample format must keep that.
      more.push_back(sample.substr(0, sample.find(' ')));
    }
    value += "; also throttled: " + common::join(more, ", ");
  }
  return kPowerThrottled.result(std::move(value));
}

// ---- NVLink --------------------------------------------------------------------------------

CheckResult check_nvlink_status(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                                const OptionalProfile& gpu_profile, const CommandResult* answered) {
  const profiles::GPUProfile profile = resolve_profile(config, gpu_profile);
  // The profile is asked first, so a GPU type without NVLink is skipped by name and no command is
  // run.
  if (profile.has_nvlink() == false) return kNvlinkAbsent.result(profile.name());

  // When the caller already holds the command's output, it is judged as it is and the node is not
  // asked again.
  const CommandResult result =
      answered != nullptr ? *answered
                          : run_node_shell_checked(node_id, config, std::string(kNvlinkStatusCommand), timeout);
  return nvlink_status_result(result, config);
}

CheckResult nvlink_status_result(const CommandResult& result, const ConfigView& config) {
  // The overload called below makes the same test. Here it comes before the config is read, so a
  // failed command is reported as unavailable without needing the cluster section.
  if (result.returncode != 0 || result.stdout_text.empty()) return kNvlinkUnavailable.result();

  const std::int64_t expected = get_int(require_section(config, "cluster"), "expected_gpu_count", 0);
  return nvlink_status_result(result, expected);
}

CheckResult nvlink_status_result(const CommandResult& result, std::int64_t expected) {
  if (result.returncode != 0 || result.stdout_text.empty()) return kNvlinkUnavailable.result();
  // State words are searched in this lowered copy. Speeds can be read from the original text, as
  // the pattern ignores case.
  const std::string lowered = common::to_lower_ascii(result.stdout_text);
  static const common::Regex kSpeed(R"(([0-9]+(?:\.[0-9]+)?)\s*gb/s)", {.case_insensitive = true});
  // A link is active when its line gives its speed ("Link 0: 26.562 GB/s") or calls it active;
  // "Link 3: <inactive>" is not.
  std::int64_t active_links = 0;
  for (const std::string& line : common::splitlines(lowered)) {
    // This test has to come first: "inactive" contains "active", so a dead link would otherwise be
    // counted as active.
    if (common::contains(line, "inactive")) continue;
    if (common::contains(line, "active") || kSpeed.contains_match(line)) ++active_links;
  }
  std::optional<double> slowest;
  // Takes the minimum over the speeds of the whole output. Lines with 26.562 GB/s and 25 GB/s give
  // active_links=2 and a bandwidth metric of 25, the speed of one link and not a sum.
  for (const common::RegexMatch& match : kSpeed.find_all(result.stdout_text)) {
    const double speed = std::strtod(match.str(1).c_str(), nullptr);
    if (!slowest || speed < *slowest) slowest = speed;
  }
  // Output that names no link state and no link speed (a driver error printed with exit
  // status 0) is no report on the links.
  if (active_links == 0 && !slowest && !common::contains(lowered, "inactive")) return kNvlinkUnavailable.result();
  common::Json metrics = common::Json::object();
  // The metric is left out when no speed was printed, so that it is not mistaken for a measured 0.
  if (slowest) metrics["nvlink_bandwidth_gbps"] = *slowest;
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  std::string value = "active_links=" + std::to_string(active_links);

  // Comes before the inactive test, so a host expected to have one GPU is skipped even when its
  // links are down. A missing expected_gpu_count reads as 0 and ends here too.
  if (expected <= 1) return kNvlinkSingleGpu.result(std::move(value), std::move(details));
  // The whole output is searched, so a single inactive link fails the node however many others are
  // active. The word "failed" anywhere does the same.
  if (common::contains(lowered, "inactive") || common::contains(lowered, "failed")) {
    return kNvlinkInactive.result(std::move(value), std::move(details));
  }
  return kNvlinkActive.result(std::move(value), std::move(details));
}

namespace {

// The counter lines of an NVLink error report: a number, and a counter's name.
std::vector<std::string> nvlink_counter_lines(std::string_view output) {
  // The word boundaries leave out digits glued to letters: "crc16" alone does not count as a
  // number.
  static const common::Regex kNumber(R"(\b\d+\b)");
  std::vector<std::string> lines;
  for (const std::string& line : common::splitlines(output)) {
    if (kNumber.find_all(line).empty()) continue;
    const std::string lowered = common::to_lower_ascii(line);
    // A number alone is not enough, or the heading "GPU 0: ..." would count as a counter and add
    // its index to the total.
    if (!common::contains(lowered, "crc") && !common::contains(lowered, "replay") &&
        !common::contains(lowered, "recovery") && !common::contains(lowered, "error")) {
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

bool has_nvlink_error_counters(std::string_view output) { return !nvlink_counter_lines(output).empty(); }

}  // namespace

std::string sum_nvlink_error_counters(std::string_view output) {
  static const common::Regex kNumber(R"(\b\d+\b)");
  // The total is kept as decimal text, so counters of any length add up exactly, without a 64-bit
  // limit.
  std::string total = "0";
  for (const std::string& line : nvlink_counter_lines(output)) {
    // The last number on the line is taken as the count, since link numbers come before it: "Link
    // 0: Replay Errors: 3" adds 3. back() needs at least one match, which nvlink_counter_lines
    // ensures by filtering with the same pattern; the two patterns must change together.
    total = add_decimal(total, without_leading_zeros(kNumber.find_all(line).back().str()));
  }
  return total;
}

CheckResult check_nvlink_errors(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                                const OptionalProfile& gpu_profile) {
  const profiles::GPUProfile profile = resolve_profile(config, gpu_profile);
  if (profile.has_nvlink() == false) return kNvlinkErrorsAbsent.result(profile.name());

  return nvlink_errors_result(run_node_shell_checked(node_id, config, std::string(kNvlinkErrorsCommand), timeout));
}

CheckResult nvlink_errors_result(const CommandResult& result) {
  if (result.returncode != 0 || result.stdout_text.empty()) return kNvlinkErrorsUnavailable.result();

  // Without this test, output holding no counter line would sum to "0" and pass as clean.
  if (!has_nvlink_error_counters(result.stdout_text)) return kNvlinkErrorsUnavailable.result();
  const std::string total = sum_nvlink_error_counters(result.stdout_text);
  // Comparing with the text "0" works because the sum carries no leading zeros; a report of "000"
  // also ends as "0".
  if (total != "0") return kNvlinkErrorsNonzero.result("errors=" + total);
  return kNvlinkErrorsClean.result("errors=0");
}

// ---- ECC ------------------------------------------------------------------------------------

CheckResult check_ecc_health(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                             const OptionalProfile& gpu_profile) {
  const profiles::GPUProfile profile = resolve_profile(config, gpu_profile);
  if (profile.has_ecc() == false) return kEccNotAvailable.result(profile.name());

  return ecc_health_result(run_node_shell_checked(node_id, config, std::string(kEccHealthCommand), timeout), config);
}

CheckResult ecc_health_result(const CommandResult& result, const ConfigView& config) {
  if (result.returncode != 0 || result.stdout_text.empty())
    return kEccUnavailable.result(error_text(result, "unavailable"));

  // rows counts the lines that start with a GPU index, exposed those among them with a readable
  // counter. The difference decides which skip is returned after the loop.
  std::int64_t rows = 0;
  std::int64_t exposed = 0;
  std::int64_t corrected_total = 0;
  std::int64_t uncorrectable_peak = 0;
  std::int64_t retired_peak = 0;
  for (const std::string& line : common::splitlines(result.stdout_text)) {
    const std::vector<std::string> parts = csv_fields(line);
    if (parts.size() < 6 || !whole_number(parts[0])) continue;  // a row starts with the GPU's index
    ++rows;
    // A board without ECC (an RTX 4080) answers "[N/A]" for every counter: nothing was read.
    bool readable = false;
    // Only fields 1 to 4 decide whether the row was read. A number in field 5 is added to the
    // retired count below but does not make a row readable by itself.
    for (std::size_t i = 1; i <= 4; ++i) readable = readable || parse_reading(parts[i]).has_value();
    if (!readable) continue;
    ++exposed;
    const std::int64_t corrected = counter_reading(parts[1]);
    const std::int64_t uncorrectable = counter_reading(parts[2]);
    // The last three fields are added up for one GPU: 2, 3 and 1 give 6 retired. A field without a
    // number adds 0.
    const std::int64_t retired =
        saturating_add(saturating_add(counter_reading(parts[3]), counter_reading(parts[4])), counter_reading(parts[5]));
    // Corrected errors are summed over the node, while the other two keep the worst single GPU.
    // Two GPUs with 10 and 20 corrected and 1 and 2 uncorrectable give corrected=30 and
    // uncorrectable=2.
    corrected_total = saturating_add(corrected_total, corrected);
    uncorrectable_peak = std::max(uncorrectable_peak, uncorrectable);
    retired_peak = std::max(retired_peak, retired);
  }
  if (rows == 0) return kEccUnavailable.result("no rows");
  if (exposed == 0) return kEccNotExposed.result("not supported");

  // The limits are read only once there is a counter to judge, so a node without ECC readings
  // needs none of them in its config.
  const ConfigView test = require_section(config, "test");
  const std::int64_t threshold = require_int(require_section(test, "quick"), "ecc_dbe_threshold");
  std::string value = "corrected=" + std::to_string(corrected_total) +
                      " uncorrectable=" + std::to_string(uncorrectable_peak) +
                      " retired=" + std::to_string(retired_peak);
  // The limits are the highest accepted values: with a threshold of 0, a single uncorrectable
  // error fails. The FAIL rules come before the WARN rule, so accumulating correctable errors
  // cannot hide a worse finding.
  if (uncorrectable_peak > threshold) return kEccUncorrectable.result(std::move(value));
  if (retired_peak > kRetiredPagesRmaLimit) return kEccRetired.result(std::move(value));
  // Unlike ecc_dbe_threshold this limit has a default, used when the config gives no max_ecc_sbe.
  const std::int64_t max_sbe = get_int(require_section(test, "full"), "max_ecc_sbe", kDefaultMaxEccSbe);
  if (corrected_total > max_sbe) return kEccCorrectable.result(std::move(value));
  return kEccHealthy.result(std::move(value));
}

CheckResult check_gpu_ecc_counters(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const std::int64_t expected = get_int(require_section(config, "cluster"), "expected_gpu_count", 0);
  // Nothing is run on a node that is expected to have no GPUs; a missing count reads as 0.
  if (expected <= 0) return kCountersNoGpus.result();

  return gpu_ecc_counters_result(run_node_shell_checked(node_id, config, std::string(kGpuEccCountersCommand), timeout));
}

CheckResult gpu_ecc_counters_result(const CommandResult& result) {
  // Stripping first makes output of nothing but whitespace count as empty.
  const std::string output = common::strip(result.stdout_text);
  if (result.returncode != 0 || output.empty()) {
    // Only stderr is used for the reason; with an empty stderr the value is "unavailable",
    // whatever stdout holds.
    const std::string error = result.stderr_text.empty() ? std::string("unavailable") : result.stderr_text;
    return kCountersUnavailable.result(common::first_chars(common::strip(error), kErrorTextChars));
  }

  common::Json per_gpu = common::Json::array();
  bool not_supported = false;
  std::int64_t ce_volatile = 0;
  std::int64_t ue_volatile = 0;
  std::int64_t ue_aggregate = 0;
  for (const std::string& line : common::splitlines(output)) {
    const std::vector<std::string> parts = csv_fields(line);
    if (parts.size() < 5) continue;
    bool marked = false;
    // Starts at 1 because field 0 is the GPU's index. One marked field drops the whole row, even
    // when its other counters are numbers.
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string lowered = common::to_lower_ascii(parts[i]);
      if (lowered.starts_with("[n/a]") || lowered.starts_with("not supported")) marked = true;
    }
    if (marked) {
      not_supported = true;
      continue;
    }
    // The index and four counters. The array starts uninitialised and is filled only up to the
    // first field that is not a whole number, so it may be read only after the readable test
    // below.
    std::int64_t numbers[5];
    bool readable = true;
    for (std::size_t i = 0; i < 5 && readable; ++i) {
      std::optional<std::int64_t> number = whole_number(parts[i]);
      if (number) {
        numbers[i] = *number;
      } else {
        readable = false;
      }
    }
    // Drops header lines and messages that happen to have enough commas, without marking the
    // counters as unsupported.
    if (!readable) continue;
    common::Json entry = common::Json::object();
    entry["gpu"] = numbers[0];
    entry["ce_volatile"] = numbers[1];
    entry["ue_volatile"] = numbers[2];
    entry["ce_aggregate"] = numbers[3];
    entry["ue_aggregate"] = numbers[4];
    per_gpu.push_back(std::move(entry));
    // numbers[3], the aggregate correctable count, is kept in the GPU's entry but takes no part in
    // the totals or the verdict.
    ce_volatile = saturating_add(ce_volatile, numbers[1]);
    ue_volatile = saturating_add(ue_volatile, numbers[2]);
    ue_aggregate = saturating_add(ue_aggregate, numbers[4]);
  }
  // Applies only when no GPU could be read. If some rows were marked unsupported and others gave
  // numbers, the node is judged by those that did.
  if (per_gpu.empty()) return kCountersNotExposed.result(not_supported ? "not supported" : "no rows");

  const FixedOutcome* outcome = &kCountersClean;
  std::string count;  // shown after the summary
  // The first matching rule wins. With ue_volatile 0, ce_volatile 4 and ue_aggregate 2 the result
  // is the correctable WARN with " (4 volatile)"; the aggregate 2 still shows in the value and
  // metrics.
  if (ue_volatile > 0) {
    outcome = &kCountersUncorrectable;
    count = " (" + std::to_string(ue_volatile) + " volatile)";
  } else if (ce_volatile > 0) {
    outcome = &kCountersCorrectable;
    count = " (" + std::to_string(ce_volatile) + " volatile)";
  } else if (ue_aggregate > 0) {
    outcome = &kCountersHistorical;
    count = " (" + std::to_string(ue_aggregate) + " aggregate)";
  }
  common::Json metrics = common::Json::object();
  metrics["gpu_ecc_ce_volatile_total"] = ce_volatile;
  metrics["gpu_ecc_ue_volatile_total"] = ue_volatile;
  metrics["gpu_ecc_ue_aggregate_total"] = ue_aggregate;
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  details["per_gpu"] = std::move(per_gpu);
  CheckResult check =
      outcome->result("ce_vol=" + std::to_string(ce_volatile) + " ue_vol=" + std::to_string(ue_volatile) +
                          " ue_agg=" + std::to_string(ue_aggregate),
                      std::move(details));
  // The count is added to this result's own summary, since the FixedOutcome texts are constants
  // shared by every call.
  check.summary += count;
  return check;
}

}  // namespace corvane::qualification::gpu
