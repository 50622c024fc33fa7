// Host memory bandwidth of a node: STREAM's Triad rate, or a dd copy as a rough proxy.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "environment/node.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::host {

namespace {

constexpr std::string_view kSummaryComplete = "Host memory bandwidth benchmark complete";
constexpr std::string_view kSummaryFallback = "Fallback dd bandwidth proxy complete";
constexpr FixedOutcome kBandwidthUnavailable{"host_mem_bw", "system", "SKIP",
                                             "Host memory bandwidth benchmark unavailable"};
constexpr FixedOutcome kBandwidthUnparsed{"host_mem_bw", "system", "SKIP", "Host memory bandwidth could not be parsed"};

// The static local compiles the pattern once, on the first call, and later calls share it. The
// other pattern functions do the same.
const common::Regex& triad_re() {
  static const common::Regex re(R"(Triad:\s+([0-9.]+))");
  return re;
}
const common::Regex& gbps_re() {
  static const common::Regex re(R"(([0-9.]+)\s*GB/s)", {.case_insensitive = true});
  return re;
}
const common::Regex& mbps_re() {
  static const common::Regex re(R"(([0-9.]+)\s*MB/s)", {.case_insensitive = true});
  return re;
}
// Matches a plain byte rate in parentheses, such as "(536870912 bytes/sec)".
const common::Regex& bytes_re() {
  static const common::Regex re(R"(\((\d+)\s+bytes/sec\))", {.case_insensitive = true});
  return re;
}

// The captured figure of the first match divided by `divisor`. A capture that is no number
// ("..", ".") counts as no rate; the caller does not go on to the next pattern.
struct Capture {
  // Kept apart from rate so that the caller can tell a pattern that was not found from one whose
  // figure was unusable.
  bool matched = false;
  std::optional<double> rate{};
};
Capture capture(const common::Regex& re, const std::string& text, double divisor) {
  const auto m = re.search(text);
  if (!m) return {};
  const auto figure = common::parse_real(m->str(1));
  if (!figure || !std::isfinite(*figure)) return {.matched = true, .rate = std::nullopt};
  return {.matched = true, .rate = *figure / divisor};
}

}  // namespace

CheckResult benchmark_host_memory_bandwidth(const std::string& node_id, const ConfigView& config,
                                            std::int64_t timeout) {
  // The answer decides three things below: the command to run, the patterns that read its output,
  // and whether the rate is held to a limit.
  const bool stream = environment::is_local_node(node_id)
                          ? environment::shell_command_exists("stream")
                          : environment::shell_command_exists("stream", node_id, config);
  const std::string command = stream ? std::string("stream") : std::string(kDdBandwidthCommand);
  const CommandResult run = run_node_shell_checked(node_id, config, command, timeout);
  // dd reports its rate on stderr, so both streams are searched. The newline keeps the end of one
  // from joining the start of the other.
  const std::string text = run.stdout_text + "\n" + run.stderr_text;
  // A failing exit ends the check here only when there is no text at all; otherwise the patterns
  // are still tried.
  if (run.returncode != 0 && common::strip(text).empty()) return kBandwidthUnavailable.result();

  std::optional<double> rate;
  std::string summary(kSummaryComplete);
  if (stream) {
    // The Triad figure is in MB/s, so 20480.0 becomes 20 GB/s.
    rate = capture(triad_re(), text, 1024.0).rate;
  } else {
    const Capture gb = capture(gbps_re(), text, 1.0);
    if (gb.matched) {
      rate = gb.rate;
    } else {
      summary = kSummaryFallback;
      // Each unit is brought to GB/s by its own divisor: 512 MB/s gives 0.5, and so do 536870912
      // bytes/sec.
      Capture fallback = capture(mbps_re(), text, 1024.0);
      if (!fallback.matched) fallback = capture(bytes_re(), text, 1073741824.0);
      rate = fallback.rate;
    }
  }
  if (!rate) {
    // With no rate to show, the last line of the output becomes the value.
    const std::vector<std::string> lines = common::splitlines(text);
    return kBandwidthUnparsed.result(lines.empty() ? std::string() : lines.back());
  }
  // Only a STREAM rate can warn, and one equal to kStreamPassGbps passes. The dd figure is a rough
  // proxy and passes at any rate.
  const std::string status(stream && *rate < kStreamPassGbps ? kStatusWarn : kStatusPass);
  // The value is rounded to two decimals, while the metric keeps the full figure.
  return CheckResult{.name = "host_mem_bw",
                     .stage = std::string(kStageSystem),
                     .status = status,
                     .summary = summary,
                     .value = common::format_fixed(*rate, 2) + " GB/s",
                     .details = common::Json{{"metrics", {{"host_mem_bw_gbps", *rate}}}}};
}

}  // namespace corvane::qualification::host
