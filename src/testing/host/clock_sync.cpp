// Clock synchronisation state of a node from chrony, timedatectl or ntpq.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "testing/host/host_checks.hpp"
#include "testing/node_exec.hpp"

namespace corvane::qualification::host {

namespace {

// Runs one probe script on the node, splits its output at the marker into report and tool name,
// and hands the report to the parser for that tool. Each parser fills a ClockState whose two
// fields stay empty when the report does not give them. The check then turns that state into a
// status, where offset outranks the sync flag, and into a value text and metrics. A probe that
// fails, finds no tool or reports nothing ends earlier as SKIP.
constexpr std::string_view kName = "clock_sync";
constexpr std::string_view kMarker = "---SRC=";
constexpr FixedOutcome kClockNoDaemon{"clock_sync", "system", "SKIP", "No clock-sync daemon detected"};
constexpr FixedOutcome kClockProbeFailed{"clock_sync", "system", "SKIP",
                                         "Clock sync state could not be read (probe command failed)"};

// The number group is loose on purpose of matching: it also accepts text such as "+-e", so the
// parse that follows decides whether it is a number.
const common::Regex& chrony_offset_re() {
  static const common::Regex re(R"(Last offset\s*:\s*([-+0-9.eE]+)\s*seconds)");
  return re;
}

struct ClockState {
  // Signed, negative when the clock is behind in chrony's "System time" line. Empty means not
  // reported, which differs from a measured 0.
  std::optional<double> offset{};  // seconds
  // Three states: true, false and not reported. Only an explicit false leads to a warning.
  std::optional<bool> synced{};
};

// "System time : 7.81 seconds slow of NTP time": the clock's current error (fast: ahead).
const common::Regex& chrony_system_time_re() {
  static const common::Regex re(R"(System time\s*:\s*([-+0-9.eE]+)\s*seconds\s+(fast|slow))");
  return re;
}

// chrony reports two offsets: the current error of the system clock ("System time") and the
// last correction it made ("Last offset"). A clock still slewing towards the right time shows
// a small last offset and a large current error, so the larger of the two is the clock's offset.
ClockState parse_chrony(const std::string& text) {
  ClockState state;
  if (const auto m = chrony_offset_re().search(text)) {
    const auto offset = common::parse_real(m->str(1), true);
    if (offset && !std::isnan(*offset)) state.offset = offset;  // an infinite offset is read (and fails)
  }
  if (const auto m = chrony_system_time_re().search(text)) {
    const auto error = common::parse_real(m->str(1), true);
    if (error && !std::isnan(*error)) {
      const double current = m->str(2) == "slow" ? -std::fabs(*error) : std::fabs(*error);
      // Magnitudes are compared but the signed value is kept. With a last offset of 0.000012 and
      // "7.81 seconds slow", the state becomes -7.81, which later gives WARN; the last offset
      // alone would have passed.
      if (!state.offset || std::fabs(current) > std::fabs(*state.offset)) state.offset = current;
    }
  }
  // Without a "Leap status" line the flag stays empty rather than false, so a cut-off report is
  // not taken for an unsynchronised clock.
  if (common::contains(text, "Leap status")) state.synced = common::contains(text, "Normal");
  return state;
}

// Yields no offset, so a node read through timedatectl can reach PASS or WARN but not FAIL. If the
// key occurs more than once, the last line wins.
ClockState parse_timedatectl(const std::string& text) {
  ClockState state;
  constexpr std::string_view kKey = "NTPSynchronized=";
  for (const std::string& raw : common::splitlines(text)) {
    const std::string line = common::strip(raw);
    if (line.rfind(kKey, 0) != 0) continue;
    state.synced = common::to_lower_ascii(common::strip(line.substr(kKey.size()))) == "yes";
  }
  return state;
}

// Looks for the peer line that ntpq marks with a leading "*", the one the daemon has selected.
// Header lines and other peers are skipped; with no marked line both fields stay empty.
ClockState parse_ntpq(const std::string& text) {
  ClockState state;
  for (const std::string& line : common::splitlines(text)) {
    const std::vector<std::string> fields = common::split_whitespace(line);
    if (fields.size() < 10 || fields[0].rfind('*', 0) != 0) continue;
    const auto millis = common::parse_real(fields[8], true);
    // Column 9 of the peer table is the offset in milliseconds: 12.5 becomes 0.0125 s. An
    // unreadable figure leaves the offset empty, yet the marked peer still counts as synchronised.
    if (millis && !std::isnan(*millis)) state.offset = *millis / 1000.0;
    state.synced = true;
    break;
  }
  return state;
}

CheckResult clock_result(std::string status, std::string summary, std::string value, common::Json details = {}) {
  CheckResult result{.name = std::string(kName),
                     .stage = std::string(kStageSystem),
                     .status = std::move(status),
                     .summary = std::move(summary),
                     .value = std::move(value)};
  // A null default means the caller gave no details, and the result then keeps its own initial
  // ones.
  if (!details.is_null()) result.details = std::move(details);
  return result;
}

}  // namespace

CheckResult check_clock_sync(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const CommandResult run = run_node_shell_checked(node_id, config, std::string(kClockProbeScript), timeout);
  const std::string& text = run.stdout_text;

  std::string source = "none";
  std::string output = text;
  // The last marker is taken, so everything the tool printed before it stays in the report. Its
  // presence, not the return code, shows that the script got through: the tool's own failure is
  // hidden by the echo that follows it.
  const std::size_t marker = text.rfind(kMarker);
  if (marker != std::string::npos) {
    output = text.substr(0, marker);
    const std::string tag = common::strip(std::string_view(text).substr(marker + kMarker.size()));
    // Only the first line after the marker names the source, so text a shell prints later is
    // ignored. The tag is not empty here, so there is a first line.
    source = tag.empty() ? "none" : common::strip(common::splitlines(tag).at(0));
  } else if (run.returncode != 0) {
    // The probe never got as far as a marker: unreachable node, time-out, shell failure.
    return kClockProbeFailed.result(run.stderr_text.empty() ? run.stdout_text : run.stderr_text);
  }
  if (source == "none") return kClockNoDaemon.result("no chronyc/timedatectl/ntpq");

  if (common::strip(output).empty()) {
    // The tool exists but reported nothing (daemon not running, no access, failed call).
    return clock_result(std::string(kStatusSkip), "Clock sync state could not be read (daemon=" + source + ")",
                        "src=" + source);
  }

  ClockState state;
  if (source == "chrony") {
    state = parse_chrony(output);
  } else if (source == "timedatectl") {
    state = parse_timedatectl(output);
  } else if (source == "ntp") {
    state = parse_ntpq(output);
  }

  std::string status(kStatusPass);
  std::string summary = "Clock sync via " + source;
  // An empty optional does not equal false, so an unreported sync state passes this test without a
  // warning.
  if (state.synced == false) {
    status = kStatusWarn;
    summary = "Clock not synchronized (daemon=" + source + ")";
  }
  // The tests run from mildest to most severe and each overwrites the one before. An offset of
  // -12.3456 s first becomes WARN, then FAIL with "-12.3s". Exactly 1.0 s is still accepted, and
  // the bounds are in seconds.
  if (state.offset && std::fabs(*state.offset) > 1.0) {
    status = kStatusWarn;
    summary = "Clock offset " + common::format_fixed(*state.offset, 3) + "s exceeds 1s (daemon=" + source + ")";
  }
  if (state.offset && std::fabs(*state.offset) > 10.0) {
    status = kStatusFail;
    summary = "Clock offset " + common::format_fixed(*state.offset, 1) + "s exceeds 10s (daemon=" + source + ")";
  }

  // Unreported readings are left out of the value text, so an offset of 0.00123 s gives
  // "offset=1.2ms" while a missing one gives no part.
  std::vector<std::string> parts{"src=" + source};
  if (state.offset) parts.push_back("offset=" + common::format_fixed(*state.offset * 1000.0, 1) + "ms");
  if (state.synced) parts.push_back(std::string("sync=") + (*state.synced ? "yes" : "no"));

  common::Json details = common::Json::object();
  details["metrics"] = common::Json::object();
  // The metrics are always present as numbers, so unknown readings appear as 0 here; the value
  // text tells a missing reading from a real zero.
  details["metrics"]["clock_offset_ms"] = state.offset ? *state.offset * 1000.0 : 0.0;
  details["metrics"]["clock_synchronized"] = state.synced.value_or(false) ? 1 : 0;
  details["source"] = source;
  return clock_result(std::move(status), std::move(summary), common::join(parts, " "), std::move(details));
}

}  // namespace corvane::qualification::host
