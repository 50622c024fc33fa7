// Clock synchronisation state of a node from chrony, timedatectl or ntpq.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::host {

namespace {

constexpr std::string_view kClockName = "clock_sync";
constexpr std::string_view kMarker = "---SRC=";
constexpr std::string_view kStatusMarker = "---RC=";
constexpr std::size_t kReasonLimit = 200;
constexpr FixedOutcome kClockNoDaemon{"clock_sync", "system", "SKIP", "No clock-sync daemon detected"};
constexpr FixedOutcome kClockProbeFailed{"clock_sync", "system", "SKIP",
                                         "Clock sync state could not be read (probe command failed)"};

const common::Regex& chrony_offset_re() {
  static const common::Regex re(R"(Last offset\s*:\s*([-+0-9.eE]+)\s*seconds)");
  return re;
}

struct ClockState {
  std::optional<double> offset{};  // seconds
  std::optional<bool> synced{};
  bool local_reference = false;  // chrony follows its own clock ("local" directive), no outside source
};

// "Reference ID    : 7F7F0101 ()": the source chrony follows, as a hex id and a name.
const common::Regex& chrony_reference_re() {
  static const common::Regex re(R"(Reference ID\s*:\s*([0-9A-Fa-f]+)\s*\(([^)\r\n]*)\))");
  return re;
}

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
      if (!state.offset || std::fabs(current) > std::fabs(*state.offset)) state.offset = current;
    }
  }
  if (common::contains(text, "Leap status")) state.synced = common::contains(text, "Normal");
  // 127.127.1.1 (7F7F0101, named LOCL by older releases) is chrony's own clock: it says
  // "Normal" then, though nothing outside vouches for the time.
  if (const auto m = chrony_reference_re().search(text)) {
    if (common::to_lower_ascii(m->str(1)) == "7f7f0101" || common::strip(m->str(2)) == "LOCL") {
      state.local_reference = true;
      state.synced = false;
    }
  }
  return state;
}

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

bool is_octal(const std::string& field) {
  return !field.empty() && field.find_first_not_of("01234567") == std::string::npos;
}

// The peer table of `ntpq -p`. The peer marked "*" (or "o", the pulse-per-second peer) is the
// one the daemon follows: its offset column is the clock's offset. Without one the clock is not
// synchronised, and the reached peers (never "x", a falseticker) still say how far off it is:
// the smallest of their offsets. A text without a peer row is no answer (`answered` false).
struct NtpReading {
  ClockState state{};
  bool answered = false;
};

NtpReading parse_ntpq(const std::string& text) {
  NtpReading reading;
  std::optional<double> nearest;  // ms
  for (const std::string& line : common::splitlines(text)) {
    const std::vector<std::string> fields = common::split_whitespace(line);
    if (fields.size() < 10 || !is_octal(fields[6])) continue;
    reading.answered = true;
    const auto millis = common::parse_real(fields[8], true);
    const char tally = line.empty() ? ' ' : line.front();
    if (tally == '*' || tally == 'o') {
      if (millis && !std::isnan(*millis)) reading.state.offset = *millis / 1000.0;
      reading.state.synced = true;
      return reading;
    }
    if (tally == 'x' || fields[6] == "0" || !millis || std::isnan(*millis)) continue;
    if (!nearest || std::fabs(*millis) < std::fabs(*nearest)) nearest = *millis;
  }
  if (reading.answered) {
    reading.state.synced = false;
    if (nearest) reading.state.offset = *nearest / 1000.0;
  }
  return reading;
}

// The tool's own words, on one line: why it gave no reading.
std::string tool_reason(const std::string& output, std::optional<int> rc) {
  std::vector<std::string> lines;
  for (const std::string& raw : common::splitlines(output)) {
    std::string line = common::strip(raw);
    if (!line.empty()) lines.push_back(std::move(line));
    if (lines.size() == 2) break;
  }
  if (lines.empty()) return rc && *rc != 0 ? "exit status " + std::to_string(*rc) + ", no output" : "no output";
  return common::terminal_line(common::join(lines, "; "), kReasonLimit);
}

CheckResult clock_result(std::string status, std::string summary, std::string value, common::Json details = {}) {
  CheckResult result{.name = std::string(kClockName),
                     .stage = std::string(kStageSystem),
                     .status = std::move(status),
                     .summary = std::move(summary),
                     .value = std::move(value)};
  if (!details.is_null()) result.details = std::move(details);
  return result;
}

// One tool's part of the probe's output: its report and the source its marker names.
struct ProbeSection {
  std::string source;
  std::string output;  // the report, with its "---RC=" line
};

bool known_source(std::string_view tag) { return tag == "chrony" || tag == "timedatectl" || tag == "ntp"; }

// Whether the line that ends right before byte `end` of `text` (its '\n') is "---RC=<digits>".
bool status_line_before(const std::string& text, std::size_t end) {
  if (end == 0) return false;
  const std::size_t start = text.rfind('\n', end - 1);
  const std::string_view line = std::string_view(text).substr(start == std::string::npos ? 0 : start + 1,
                                                              end - (start == std::string::npos ? 0 : start + 1));
  if (!line.starts_with(kStatusMarker) || line.size() == kStatusMarker.size()) return false;
  return line.substr(kStatusMarker.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// The probe's output cut into the tools' sections. The last "---SRC=" marker ends the last
// section (what follows it names the source). An earlier section ends only where the probe
// itself wrote: a line "---SRC=<known source>" right after a line "---RC=<digits>"; a marker the
// tool printed in its own report is part of that report.
std::vector<ProbeSection> probe_sections(const std::string& text) {
  const std::size_t last = text.rfind(kMarker);
  if (last == std::string::npos) return {{"none", text}};
  std::vector<ProbeSection> sections;
  std::size_t begin = 0;
  for (std::size_t at = text.find(kMarker); at < last; at = text.find(kMarker, at + 1)) {
    if (at == 0 || text[at - 1] != '\n' || !status_line_before(text, at - 1)) continue;
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos || eol > last) continue;
    const std::string tag = text.substr(at + kMarker.size(), eol - at - kMarker.size());
    if (!known_source(tag)) continue;
    sections.push_back({tag, text.substr(begin, at - begin)});
    begin = eol + 1;
  }
  const std::string tag = common::strip(std::string_view(text).substr(last + kMarker.size()));
  sections.push_back(
      {tag.empty() ? "none" : common::strip(common::splitlines(tag).at(0)), text.substr(begin, last - begin)});
  return sections;
}

// What one tool's section says.
struct SectionReading {
  std::string source;
  std::string output;  // the report without its status line
  std::optional<int> rc{};
  ClockState state{};
  bool answered = false;
};

SectionReading read_section(const ProbeSection& section) {
  SectionReading reading{.source = section.source, .output = section.output};
  std::string& output = reading.output;
  // The tool's exit status, printed after its report.
  if (const std::size_t at = output.rfind(kStatusMarker); at != std::string::npos) {
    // "---RC=" may be the last thing before the source line: no status then.
    const std::vector<std::string> after = common::splitlines(output.substr(at + kStatusMarker.size()));
    const std::string digits = after.empty() ? std::string() : common::strip(after.front());
    if (const auto n = common::parse_int(digits)) reading.rc = static_cast<int>(*n);
    output.erase(at);
  }
  bool answered = reading.rc.value_or(0) == 0 && !common::strip(output).empty();
  if (answered && reading.source == "chrony") {
    reading.state = parse_chrony(output);
  } else if (answered && reading.source == "timedatectl") {
    reading.state = parse_timedatectl(output);
  } else if (answered && reading.source == "ntp") {
    NtpReading ntp = parse_ntpq(output);
    answered = ntp.answered;
    reading.state = ntp.state;
  }
  // A report that says nothing about the clock ("506 Cannot talk to daemon" with exit status 0)
  // is no answer either. One that says the clock is not synchronised is an answer.
  reading.answered = answered && (reading.state.offset || reading.state.synced);
  return reading;
}

CheckResult graded(const SectionReading& reading) {
  const ClockState& state = reading.state;
  const std::string& source = reading.source;
  std::string status(kStatusPass);
  std::string summary = "Clock sync via " + source;
  if (state.synced == false) {
    status = kStatusWarn;
    summary = "Clock not synchronized (daemon=" + source + ")";
    if (state.local_reference) summary += ": it follows only its own local clock, no outside time source";
  }
  if (state.offset && std::fabs(*state.offset) > 1.0) {
    status = kStatusWarn;
    summary = "Clock offset " + common::format_fixed(*state.offset, 3) + "s exceeds 1s (daemon=" + source + ")";
  }
  if (state.offset && std::fabs(*state.offset) > 10.0) {
    status = kStatusFail;
    summary = "Clock offset " + common::format_fixed(*state.offset, 1) + "s exceeds 10s (daemon=" + source + ")";
  }

  std::vector<std::string> parts{"src=" + source};
  if (state.offset) parts.push_back("offset=" + common::format_fixed(*state.offset * 1000.0, 1) + "ms");
  if (state.synced) parts.push_back(std::string("sync=") + (*state.synced ? "yes" : "no"));

  common::Json details = common::Json::object();
  details["metrics"] = common::Json::object();
  details["metrics"]["clock_offset_ms"] = state.offset ? *state.offset * 1000.0 : 0.0;
  details["metrics"]["clock_synchronized"] = state.synced.value_or(false) ? 1 : 0;
  details["source"] = source;
  return clock_result(std::move(status), std::move(summary), common::join(parts, " "), std::move(details));
}

}  // namespace

CheckResult check_clock_sync(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  return clock_sync_result(run_node_shell_checked(node_id, config, std::string(kClockProbeScript), timeout));
}

CheckResult clock_sync_result(const CommandResult& run) {
  const std::string& text = run.stdout_text;

  const std::size_t marker = text.rfind(kMarker);
  if (marker == std::string::npos && run.returncode != 0) {
    // The probe never got as far as a marker: unreachable node, time-out, shell failure.
    return kClockProbeFailed.result(run.stderr_text.empty() ? run.stdout_text : run.stderr_text);
  }
  const std::vector<ProbeSection> sections = probe_sections(text);
  if (sections.size() == 1 && sections.front().source == "none") {
    return kClockNoDaemon.result("no chronyc/timedatectl/ntpq");
  }

  // The first tool that answers speaks for the clock; one that cannot gives way to the next.
  std::optional<SectionReading> silent;  // the first that did not answer, preferring a daemon's
  for (const ProbeSection& section : sections) {
    if (section.source == "none") continue;
    SectionReading reading = read_section(section);
    if (reading.answered) return graded(reading);
    if (!silent || (silent->source == "timedatectl" && reading.source != "timedatectl")) silent = std::move(reading);
  }
  if (!silent) return kClockNoDaemon.result("no chronyc/timedatectl/ntpq");

  // No tool gave a reading: a daemon that is down ("506 Cannot talk to daemon"), no access, no
  // systemd. Nobody vouches for the clock.
  const std::string reason = tool_reason(silent->output, silent->rc);
  common::Json details = common::Json::object();
  details["metrics"] = {{"clock_offset_ms", 0.0}, {"clock_synchronized", 0}};
  details["source"] = silent->source;
  if (silent->source == "timedatectl") {
    // Without systemd there is nothing to ask; the host may keep time another way.
    return clock_result(std::string(kStatusSkip), "Clock sync state could not be read (daemon=timedatectl): " + reason,
                        "src=" + silent->source, std::move(details));
  }
  return clock_result(std::string(kStatusWarn),
                      "Clock sync daemon did not answer (daemon=" + silent->source + "): " + reason,
                      "src=" + silent->source, std::move(details));
}

}  // namespace corvane::qualification::host
