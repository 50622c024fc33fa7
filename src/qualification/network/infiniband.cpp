// InfiniBand link rates: the node's ports from sysfs (refreshed by `ibstat`), counted by state
// and graded by the slowest active port against the expected link rate.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_network.hpp"
#include "qualification/network/network_checks.hpp"

namespace corvane::qualification::network {

namespace {

// Grades a node's InfiniBand ports by how many are active and how fast the slowest active one
// runs. check_infiniband_bandwidth reads the expected rate from the configuration and runs the
// port payload; infiniband_result turns the answer into a verdict. Ethernet ports are set aside
// first, then the remaining ports are counted, and rates are gathered from the active ones only.
// No active port is FAIL, while inactive ports or a low rate are WARN, and both warnings can
// appear together. Missing or malformed data ends in SKIP.
constexpr std::string_view kInfinibandName = "infiniband_bandwidth";

constexpr FixedOutcome kInfinibandProbeUnavailable{kInfinibandName, kStageInterconnect, kStatusSkip,
                                                   "IB device probe unavailable"};
constexpr FixedOutcome kNoPorts{kInfinibandName, kStageInterconnect, kStatusSkip, "No InfiniBand ports found"};
constexpr std::string_view kDefaultSkipSummary = "no InfiniBand devices";
constexpr std::string_view kInfinibandActive = "ACTIVE";

using detail::last_line;

// Builds results whose text is known only at run time; the FixedOutcome constants cover the fixed
// ones.
CheckResult result(std::string_view status, std::string summary, std::string value = {},
                   common::Json details = common::Json::object()) {
  CheckResult r;
  r.name = std::string(kInfinibandName);
  r.stage = std::string(kStageInterconnect);
  r.status = std::string(status);
  r.summary = std::move(summary);
  r.value = std::move(value);
  r.details = std::move(details);
  return r;
}

// For display only: comparisons use the unrounded rate, so 199.6 prints as 200 and still falls
// below an expected 200.
std::string whole(double x) { return common::format_fixed(x, 0); }

// Absent and null read alike as empty text, so callers need no separate test. The port must be a
// JSON object, which infiniband_result checks before its loop.
std::string text_of(const common::Json& port, std::string_view key) {
  const auto it = port.find(std::string(key));
  if (it == port.end() || it->is_null()) return {};
  return common::text_form(*it);
}

// A port without a finite numeric rate still counts as active but adds nothing to the minimum and
// maximum.
std::optional<double> rate_of(const common::Json& port) {
  const auto it = port.find("rate_gbps");
  if (it == port.end() || !it->is_number()) return std::nullopt;
  const double x = it->get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

}  // namespace

// The thresholds are tested from high to low, so the first one reached names the rate: 100 gives
// EDR, 56 gives FDR and 50 gives QDR. A rate below 40, zero included, gives SDR, and only an
// absent rate is "unknown".
std::string infiniband_fabric(std::optional<double> rate_gbps) {
  if (!rate_gbps) return "unknown";
  const double r = *rate_gbps;
  if (r >= 400) return "NDR";
  if (r >= 200) return "HDR";
  if (r >= 100) return "EDR";
  if (r >= 56) return "FDR";
  if (r >= 40) return "QDR";
  return "SDR";
}

CheckResult infiniband_result(const JsonAnswer& run, double expected_rate_gbps) {
  const auto unavailable = [&] {
    const std::string shown = last_line(run.text);
    return kInfinibandProbeUnavailable.result(shown.empty() ? "unavailable" : shown);
  };
  if (!run.answer) return unavailable();
  const common::Json& answer = *run.answer;
  // Comparing the JSON value directly with "skip" is simply false for a status of another type, so
  // no type test is needed.
  if (const auto status = answer.find("status"); status != answer.end() && *status == "skip") {
    const auto summary = answer.find("summary");
    return result(kStatusSkip,
                  summary == answer.end() ? std::string(kDefaultSkipSummary) : common::text_form(*summary));
  }
  const auto found = answer.find("ports");
  if (found == answer.end() || found->is_null() || (found->is_array() && found->empty())) return kNoPorts.result();
  // Anything but a list of port objects did not come from the port payload.
  if (!found->is_array()) return unavailable();
  // Checked for the whole list before anything is counted: one entry that is no object rejects the
  // answer instead of yielding partial counts.
  for (const common::Json& port : *found) {
    if (!port.is_object()) return unavailable();
  }
  const common::Json& ports = *found;
  // ibstat's reason is cut to 300 characters; an absent or null one becomes empty text and is left
  // out of the details.
  const std::string ibstat_error = [&] {
    const auto it = answer.find("ibstat_error");
    return it == answer.end() || it->is_null() ? std::string() : common::first_chars(common::text_form(*it), 300);
  }();

  // RoCE and bonded ports sit under the same devices with link layer Ethernet: they are no
  // InfiniBand links, and their rates and states are not judged here.
  std::vector<std::string> ethernet;
  std::size_t total = 0;
  std::size_t active = 0;
  std::vector<double> rates;
  std::set<std::string> fabrics;
  std::set<std::string> devices;
  for (const common::Json& port : ports) {
    // Only an explicit Ethernet link layer, in any letter case, sets a port aside; a port that
    // names no link layer counts as InfiniBand.
    if (common::to_lower_ascii(text_of(port, "link_layer")) == "ethernet") {
      ethernet.push_back(text_of(port, "dev") + "/" + text_of(port, "port"));
      continue;
    }
    ++total;
    // A set, so an adapter with two ports counts as one device; devices whose ports are all down
    // are included.
    devices.insert(text_of(port, "dev"));
    // The state must match "ACTIVE" exactly, case included. Leaving here keeps the rate of a port
    // that is down out of the minimum.
    if (text_of(port, "state") != kInfinibandActive) continue;
    ++active;
    if (const auto rate = rate_of(port)) rates.push_back(*rate);
    const std::string fabric = text_of(port, "fabric");
    if (!fabric.empty() && fabric != "unknown") fabrics.insert(fabric);
  }
  // Must precede the active == 0 test, which would otherwise report FAIL with "all 0 IB port(s)
  // down" on a node that has only Ethernet ports.
  if (total == 0) {
    CheckResult r = kNoPorts.result();
    r.details = common::Json::object();
    r.details["ethernet_ports"] = ethernet;
    r.details["ports"] = ports;
    if (!ibstat_error.empty()) r.details["ibstat_error"] = ibstat_error;
    return r;
  }
  std::optional<double> min_rate;
  std::optional<double> max_rate;
  // min_element returns end() for an empty range, which must not be dereferenced. Both values are
  // set together, so testing min_rate below covers max_rate as well.
  if (!rates.empty()) {
    min_rate = *std::min_element(rates.begin(), rates.end());
    max_rate = *std::max_element(rates.begin(), rates.end());
  }

  std::string_view status = kStatusPass;
  std::vector<std::string> flags;
  if (active == 0) {
    status = kStatusFail;
    flags.push_back("all " + std::to_string(total) + " IB port(s) down -- check cables and switch");
  } else {
    if (active < total) {
      status = kStatusWarn;
      flags.push_back(std::to_string(total - active) + " of " + std::to_string(total) + " IB port(s) not active");
    }
    // An expected rate of 0 turns this test off, as does the lack of a readable rate. With 3 of 4
    // ports active at 200, 200 and 100 and 200 expected, both flags are raised and the rates read
    // "100-200".
    if (expected_rate_gbps > 0 && min_rate && *min_rate < expected_rate_gbps) {
      status = kStatusWarn;
      flags.push_back("min link rate " + whole(*min_rate) + " Gb/s below expected " + whole(expected_rate_gbps) +
                      " Gb/s -- check negotiated link speed");
    }
  }

  // The set sorts the names alphabetically, so mixed fabrics read the same whatever the port
  // order, for example "EDR/HDR".
  const std::string fabric_label =
      fabrics.empty() ? "unknown" : common::join(std::vector<std::string>(fabrics.begin(), fabrics.end()), "/");
  std::string rate_label = "unknown";
  if (min_rate) rate_label = *min_rate == *max_rate ? whole(*min_rate) : whole(*min_rate) + "-" + whole(*max_rate);
  const std::string counts = std::to_string(active) + "/" + std::to_string(total);
  std::string value = counts + " ports active  " + rate_label + " Gb/s (" + fabric_label + ")";
  std::string summary = flags.empty() ? "InfiniBand healthy: " + std::to_string(active) + " port(s) active at " +
                                            rate_label + " Gb/s (" + fabric_label + ")"
                                      : common::join(flags, "; ");

  common::Json metrics = common::Json::object();
  metrics["ib_active_ports"] = active;
  metrics["ib_total_ports"] = total;
  metrics["ib_devices"] = devices.size();
  // Unknown rates are written as null, so the key is present either way and cannot be mistaken for
  // a rate of 0.
  metrics["ib_min_link_rate_gbps"] = min_rate ? common::Json(*min_rate) : common::Json(nullptr);
  metrics["ib_max_link_rate_gbps"] = max_rate ? common::Json(*max_rate) : common::Json(nullptr);
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  details["ports"] = ports;
  details["flags"] = flags;
  if (!ethernet.empty()) details["ethernet_ports"] = ethernet;
  // The rates then come from sysfs alone; the reason ibstat gave is kept beside them.
  if (!ibstat_error.empty()) details["ibstat_error"] = ibstat_error;
  return result(status, std::move(summary), std::move(value), std::move(details));
}

CheckResult check_infiniband_bandwidth(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const ConfigView cluster = detail::optional_section(config, "cluster");
  // A missing or empty setting gives 0.0, and the ports are then judged by their state alone.
  const double expected =
      environment::get_real(cluster, "ib_expected_link_rate_gbps", 0.0, environment::Empty::as_absent);
  return infiniband_result(run_python_json(node_id, config, embedded::infiniband_ports_py, timeout), expected);
}

}  // namespace corvane::qualification::network
