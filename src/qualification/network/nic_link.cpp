// NIC link: InfiniBand port states from `ibstat` where it is installed, else the kernel's
// network interfaces (link state, carrier, error and drop counters) from a payload.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_network.hpp"
#include "environment/node.hpp"
#include "qualification/network/network_checks.hpp"

namespace corvane::qualification::network {

namespace {

// Judges whether a node's network links work and reports that as one CheckResult. check_nic_link
// picks the route: where the shell finds ibstat, its text goes to nic_ibstat_result; otherwise, or
// when that finds Ethernet ports alone, the JSON of a Python payload goes to nic_inventory_result.
// Both of these work on captured output and run no command themselves. Their tests stand in a
// fixed order and the first that fits decides, so moving one changes the outcome.
constexpr std::string_view kNicName = "nic_link";

constexpr FixedOutcome kIbstatSilent{kNicName, kStageSystem, kStatusSkip, "ibstat produced no output"};
constexpr FixedOutcome kIbstatFailed{kNicName, kStageSystem, kStatusSkip, "ibstat failed"};
constexpr FixedOutcome kIbstatEthernetOnly{kNicName, kStageSystem, kStatusSkip, "ibstat lists only Ethernet ports"};
constexpr FixedOutcome kIbPortDown{kNicName, kStageSystem, kStatusFail, "InfiniBand port is not active"};
constexpr FixedOutcome kIbActive{kNicName, kStageSystem, kStatusPass, "InfiniBand link looks active"};
constexpr FixedOutcome kInventoryUnavailable{kNicName, kStageSystem, kStatusSkip, "NIC inventory unavailable"};
constexpr FixedOutcome kNoInterfaces{kNicName, kStageSystem, kStatusSkip, "No non-loopback interfaces found"};
constexpr FixedOutcome kNoneActive{kNicName, kStageSystem, kStatusFail,
                                   "No active non-loopback network interfaces found"};
constexpr FixedOutcome kErrorsOrDrops{kNicName, kStageSystem, kStatusWarn,
                                      "Network interfaces are up but showing errors or drops"};
constexpr FixedOutcome kNicActive{kNicName, kStageSystem, kStatusPass, "Detected active network interfaces"};

// These three limits cap how many entries a result value lists; the verdicts themselves are
// reached from the full lists.
constexpr std::size_t kShownNames = 6;
constexpr std::size_t kShownIssues = 3;
constexpr std::size_t kShownLabels = 3;

// The count is clamped to the list's size, so asking for 6 of 2 items joins both instead of
// running past the end.
std::string joined_first(const std::vector<std::string>& items, std::size_t n, std::string_view sep) {
  return common::join(
      std::vector<std::string>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(n, items.size()))),
      sep);
}

using detail::last_line;

// A member as text (Python str()), or `fallback` when absent or null.
std::string text_member(const common::Json& item, std::string_view key, std::string_view fallback) {
  const auto it = item.find(std::string(key));
  if (it == item.end() || it->is_null()) return std::string(fallback);
  return common::text_form(*it);
}

// A counter as an integer; 0 when absent, null or not a number.
std::int64_t counter(const common::Json& item, std::string_view key) {
  const auto it = item.find(std::string(key));
  // A JSON true or false is not a number to is_number(), so it counts as 0 as well.
  if (it == item.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double x = it->get<double>();
  // The cast drops the fraction, so 3.9 becomes 3. Infinity and NaN are caught first because
  // converting them to an integer is undefined behaviour.
  return std::isfinite(x) ? static_cast<std::int64_t>(x) : 0;
}

}  // namespace

CheckResult nic_ibstat_result(const CommandResult& run) {
  // Standard error is read only when standard output is blank, so warnings printed beside a real
  // report do not reach the port parser.
  std::string output = common::strip(run.stdout_text);
  if (output.empty()) output = common::strip(run.stderr_text);
  if (output.empty()) return kIbstatSilent.result();

  // One entry per "Port N:" block (a state before any such line counts as a port of its own).
  // RoCE and bonded ports ("Link layer: Ethernet") are no InfiniBand links: not judged here.
  struct Port {
    // A field stays empty until its line has been seen, and the code below relies on that to tell
    // "not reported" from a value.
    std::string state, rate, layer;
  };
  std::vector<Port> ports;
  // The patterns are anchored at the start of a stripped line. That keeps "Port GUID:" from
  // opening a port and "Physical state:" from being taken for the logical state. Being static,
  // they are built once, on the first call.
  static const common::Regex kPortLine(R"(^Port\s+\d+:)");
  static const common::Regex kState(R"(^State:\s*([A-Za-z]+))");
  static const common::Regex kRate(R"(^Rate:\s*(.+)$)");
  static const common::Regex kLayer(R"(^Link layer:\s*(\S+))");
  for (const std::string& raw : common::splitlines(output)) {
    const std::string line = common::strip(raw);
    if (kPortLine.contains_match(line)) {
      ports.emplace_back();
    } else if (const auto m = kState.search(line)) {
      // A second state without a "Port N:" line between also opens a new entry. "State: Down"
      // followed by "State: Active" therefore gives two ports, and the first state is not
      // overwritten.
      if (ports.empty() || !ports.back().state.empty()) ports.emplace_back();
      ports.back().state = m->str(1);
    } else if (const auto r = kRate.search(line); r && !ports.empty()) {
      // Rate and link layer belong to the latest port; before any port has been opened they are
      // dropped, as there is nothing to attach them to.
      ports.back().rate = r->str(1);
    } else if (const auto l = kLayer.search(line); l && !ports.empty()) {
      ports.back().layer = l->str(1);
    }
  }
  std::vector<std::string> states;
  std::vector<std::string> rates;
  bool ethernet = false;
  for (const Port& port : ports) {
    // The layer is known only once the whole block has been read, which is why ports are filtered
    // in this second pass and not while parsing.
    if (common::to_lower_ascii(port.layer) == "ethernet") {
      ethernet = true;
      continue;
    }
    if (!port.state.empty()) states.push_back(port.state);
    if (!port.rate.empty()) rates.push_back(port.rate);
  }

  const bool any_inactive = std::any_of(states.begin(), states.end(),
                                        [](const std::string& s) { return common::to_lower_ascii(s) != "active"; });
  // One port in any state but "active" fails the check even if others are up: "Active, Down" fails
  // and shows both. This comes before the exit status test, so a port reported as down counts even
  // when ibstat itself ended with an error.
  if (any_inactive) return kIbPortDown.result(common::join(states, ", "));
  // A run that failed or timed out proves nothing about the ports: its reason is what it wrote
  // to standard error last ("ibpanic: ... failed"), not the last line of a partial report.
  if (run.returncode != 0) {
    const std::string reason = last_line(run.stderr_text);
    return kIbstatFailed.result(reason.empty() ? last_line(output) : reason);
  }
  // check_nic_link looks for exactly this outcome to switch to the interface inventory. A single
  // InfiniBand state in the list is enough to rule it out.
  if (states.empty() && ethernet) return kIbstatEthernetOnly.result();
  // Rates say more than the word "Active", so states are shown only when no rate was read. At most
  // two are listed.
  if (!rates.empty()) return kIbActive.result(joined_first(rates, 2, ", "));
  return kIbActive.result(joined_first(states, 2, ", "));
}

CheckResult nic_inventory_result(const JsonAnswer& run) {
  if (!run.answer) {
    const std::string shown = last_line(run.text);
    return kInventoryUnavailable.result(shown.empty() ? "unavailable" : shown);
  }
  common::Json interfaces = common::Json::array();
  if (const auto it = run.answer->find("interfaces"); it != run.answer->end() && it->is_array()) {
    // An entry that is not an object is replaced by an empty one, so the loops below deal with
    // objects throughout and the entry count is kept.
    for (const common::Json& item : *it) interfaces.push_back(item.is_object() ? item : common::Json::object());
  }
  if (interfaces.empty()) return kNoInterfaces.result();

  std::vector<std::string> names;
  std::set<std::string> active;
  std::vector<std::string> issues;
  for (const common::Json& item : interfaces) {
    const std::string name = text_member(item, "name", "");
    std::string state = text_member(item, "operstate", "");
    if (state.empty()) state = "unknown";
    state = common::to_lower_ascii(state);
    const auto carrier = item.find("carrier");
    const bool has_carrier = carrier != item.end() && !carrier->is_null();
    // Carrier must be the number 1; a JSON true does not pass is_number().
    const bool carrier_up = has_carrier && carrier->is_number() && carrier->get<double>() == 1.0;
    // Any one of three signs makes an interface up. State "down" with carrier 1 is up; state
    // "unknown" is up when no carrier is given, but not when carrier is 0.
    const bool up = state == "up" || carrier_up || (!has_carrier && (state.empty() || state == "unknown"));
    names.push_back(name);
    if (up) active.insert(name);

    const std::int64_t errors = counter(item, "rx_errors") + counter(item, "tx_errors");
    const std::int64_t drops = counter(item, "rx_dropped") + counter(item, "tx_dropped");
    // The counters are tested one by one and not as a sum, since values such as 5 and -5 would
    // cancel out.
    const bool any_errors = counter(item, "rx_errors") != 0 || counter(item, "tx_errors") != 0;
    const bool any_drops = counter(item, "rx_dropped") != 0 || counter(item, "tx_dropped") != 0;
    // Errors take precedence: an interface with both errors and drops gets one entry, showing its
    // errors.
    if (any_errors) {
      issues.push_back(name + ":errors=" + std::to_string(errors));
    } else if (any_drops) {
      issues.push_back(name + ":drops=" + std::to_string(drops));
    }
  }

  // With nothing active the check fails before the counters are considered, and the value lists
  // the interfaces that were seen.
  if (active.empty()) return kNoneActive.result(joined_first(names, kShownNames, ","));
  if (!issues.empty()) return kErrorsOrDrops.result(joined_first(issues, kShownIssues, "; "));

  // Builds labels such as "eth0:25000Mb/s mtu=9000"; a speed or MTU that is absent or null leaves
  // its part out.
  std::vector<std::string> labels;
  for (const common::Json& item : interfaces) {
    const std::string name = text_member(item, "name", "");
    if (!active.contains(name)) continue;
    std::string label = name;
    if (const auto speed = item.find("speed"); speed != item.end() && !speed->is_null()) {
      label += ":" + common::text_form(*speed) + "Mb/s";
    }
    if (const auto mtu = item.find("mtu"); mtu != item.end() && !mtu->is_null()) {
      label += " mtu=" + common::text_form(*mtu);
    }
    labels.push_back(std::move(label));
  }
  return kNicActive.result(joined_first(labels, kShownLabels, "; "));
}

CheckResult check_nic_link(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const bool has_ibstat = environment::is_local_node(node_id)
                              ? environment::shell_command_exists("ibstat")
                              : environment::shell_command_exists("ibstat", node_id, config);
  if (has_ibstat) {
    // Other ibstat outcomes, including the skips for silence or failure, are returned as they are
    // and do not fall back to the interface inventory.
    CheckResult ib = nic_ibstat_result(run_node_shell_checked(node_id, config, std::string(kIbstatCommand), timeout));
    // A node whose adapters all run Ethernet (RoCE) has its links judged as interfaces.
    if (ib.summary != kIbstatEthernetOnly.summary) return ib;
  }
  return nic_inventory_result(run_python_json(node_id, config, embedded::nic_inventory_py, timeout));
}

}  // namespace corvane::qualification::network
