// Inter-node network: reachability of every configured peer from the node (one payload run for
// all of them), then the TCP throughput to each through the iperf3 probe, graded by
// reachability and, when an expected fabric bandwidth is configured, by the slowest peer.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_network.hpp"
#include "environment/node.hpp"
#include "qualification/network/network_checks.hpp"

namespace corvane::qualification::network {

namespace {

// Turns the configured peer list into one graded CheckResult. configured_peers yields host and
// port pairs, reachability_command hands them to the embedded payload, and
// read_reachability_answer returns either the payload's probe entries or a finished skip result
// that ends the check. inter_node_iperf_probe then runs for one peer after another, and
// inter_node_network_result merges the returned records into the probe entries and judges the
// merged list. Peer list and configuration problems are settled before the first command runs. The
// functions share no mutable state; data moves through arguments and return values.
constexpr std::string_view kInterNodeName = "inter_node_network";

constexpr FixedOutcome kNoPeers{kInterNodeName, kStageNetwork, kStatusSkip,
                                "No peer nodes configured \xE2\x80\x94 single-node deployment"};
constexpr FixedOutcome kEmptyAfterParsing{kInterNodeName, kStageNetwork, kStatusSkip, "Peer list empty after parsing"};
constexpr FixedOutcome kPeerRefused{kInterNodeName, kStageNetwork, kStatusSkip, "Peer entry refused"};
constexpr FixedOutcome kInterNodeProbeUnavailable{kInterNodeName, kStageNetwork, kStatusSkip,
                                                  "Inter-node probe unavailable"};
constexpr FixedOutcome kProbeUnparseable{kInterNodeName, kStageNetwork, kStatusSkip,
                                         "Inter-node probe output unparseable"};

using detail::optional_section;

ConfigView network_section(const ConfigView& config) {
  // An absent section reads as an empty map, so the two lookups chain without checks and the
  // readers below fall back to their defaults.
  return optional_section(optional_section(config, "test"), "network");
}

// The entries of a peer list key: none when missing, null or empty; a single text is one entry.
std::vector<std::string> entries_of(const ConfigView& cluster, std::string_view key) {
  return environment::get_text_list(cluster, key, {}, environment::Empty::as_absent, environment::SingleText::as_list);
}

// "n1:2222" gives host "n1" and port 2222. "n1:ssh" has no integer after the colon and "fe80::1"
// has more than one colon, so both stay whole with no port.
PeerPair parse_entry(const std::string& text) {
  if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    if (const auto port = common::parse_int(std::string_view(text).substr(colon + 1))) {
      return {text.substr(0, colon), *port};
    }
  }
  return {text, std::nullopt};
}

// Goes by truthiness rather than by a strict boolean, so a 1 from the payload counts as true; an
// absent key is false.
bool is_true(const common::Json& entry, std::string_view key) {
  const auto it = entry.find(std::string(key));
  return it != entry.end() && common::is_truthy(*it);
}

std::string count(std::size_t n) { return std::to_string(n); }

CheckResult unparseable(std::string_view line) {
  return kProbeUnparseable.result(common::first_chars(line, kInterNodeValueLimit));
}

}  // namespace

PeerList configured_peers(const std::string& node_id, const ConfigView& config) {
  const ConfigView cluster = optional_section(config, "cluster");
  std::vector<std::string> entries = entries_of(cluster, "peers");
  std::string source = "cluster.peers";
  // The two keys are never combined: cluster.nodes is read only when cluster.peers gives no entry
  // at all.
  if (entries.empty()) {
    source = "cluster.nodes";
    std::vector<std::string> others;
    for (std::string& node : entries_of(cluster, "nodes")) {
      if (node != node_id) others.push_back(std::move(node));
    }
    entries = std::move(others);
  }
  PeerList list;
  // Taken before blank entries are dropped, so that the caller can tell two skips apart: a list
  // holding only " " is configured but yields no pairs, while a cluster.nodes list naming just
  // this node is not configured.
  list.configured = !entries.empty();
  for (const std::string& entry : entries) {
    const std::string text = common::strip(entry);
    if (text.empty()) continue;
    PeerPair pair = parse_entry(text);
    // The host goes to ssh as a destination, to iperf3 and to ping: refuse names that could be
    // read as options or split into words before anything runs.
    if (!list.refused) {
      // Only the first refusal is kept, and its text names the key the entry came from. The pair
      // is still added to the list, so a caller must look at `refused` before using any of the
      // pairs.
      if (auto why = environment::unsafe_remote_name(pair.host, source + " entry")) list.refused = std::move(why);
    }
    list.pairs.push_back(std::move(pair));
  }
  return list;
}

std::string peer_arguments(const std::vector<PeerPair>& pairs) {
  std::vector<std::string> words;
  for (const PeerPair& pair : pairs) {
    std::string argument = pair.host + ":";
    // The colon is always written, so host "n1" without a port becomes "n1:" and with port 2222
    // becomes "n1:2222".
    if (pair.port && *pair.port != 0) argument += std::to_string(*pair.port);
    words.push_back(common::shell_quote(argument));
  }
  return common::join(words, " ");
}

std::string reachability_command(const std::vector<PeerPair>& pairs) {
  std::string command = heredoc_command(embedded::inter_node_reachability_py);
  // "python3 - <<'PY'..." becomes "python3 - <arguments> <<'PY'...".
  command.insert(std::string_view("python3 - ").size(), peer_arguments(pairs) + " ");
  return command;
}

std::variant<ReachabilityAnswer, CheckResult> read_reachability_answer(const CommandResult& run,
                                                                       std::size_t expected_entries) {
  const std::string output = common::strip(run.stdout_text);
  // A failed run is never parsed, even if it printed something. The skip shows its standard error,
  // or "unavailable" when that is blank.
  if (run.returncode != 0 || output.empty()) {
    const std::string error = common::strip(run.stderr_text);
    return kInterNodeProbeUnavailable.result(
        common::first_chars(error.empty() ? "unavailable" : error, kInterNodeValueLimit));
  }
  // Only the last line has to be JSON, so anything printed ahead of the payload's answer does no
  // harm.
  const std::vector<std::string> lines = common::splitlines(output);
  const std::string last = lines.empty() ? std::string() : lines.back();
  const auto parsed = common::try_parse_json(last);
  if (!parsed || !parsed->is_object()) return unparseable(last);
  // Only the payload's own object can be judged: a probe list that is missing, holds something
  // other than objects or does not cover every peer would otherwise pass for "all reachable".
  const auto probes = parsed->find("probes");
  if (probes == parsed->end() || !probes->is_array() || probes->size() != expected_entries) return unparseable(last);
  for (const common::Json& entry : *probes) {
    if (!entry.is_object()) return unparseable(last);
  }
  ReachabilityAnswer answer{*probes, false};
  const auto flag = parsed->find("iperf3_available");
  // A missing flag reads as false. It is only reported in the details; the throughput probes do
  // their own lookup of the tool.
  answer.iperf3_available = flag != parsed->end() && common::is_truthy(*flag);
  return answer;
}

BandwidthExpectation bandwidth_expectation(const ConfigView& config) {
  using environment::Empty;
  const ConfigView net = network_section(config);
  BandwidthExpectation e;
  // The default of 0.0 switches the bandwidth rules off; throughput is then measured and reported
  // but does not affect the status.
  e.expected_gbps = environment::get_real(net, "expected_inter_node_gbps", 0.0, Empty::as_absent);
  e.warn_ratio = environment::get_real(net, "bandwidth_warn_ratio", kDefaultBandwidthWarnRatio, Empty::as_absent);
  e.fail_ratio = environment::get_real(net, "bandwidth_fail_ratio", kDefaultBandwidthFailRatio, Empty::as_absent);
  return e;
}

CheckResult inter_node_network_result(const ReachabilityAnswer& answer, const std::vector<common::Json>& records,
                                      const BandwidthExpectation& expectation) {
  // Works on a copy, because the answer is const and the merge below writes into the entries.
  common::Json probes = answer.probes;

  // Merge the throughput records by host; a later record for the same host wins.
  std::map<std::string, const common::Json*> by_host;
  // The map holds pointers into `records`, which must therefore stay unchanged until the merge is
  // done. Records without a text host are passed over.
  for (const common::Json& record : records) {
    const auto host = record.find("host");
    if (host != record.end() && host->is_string()) by_host[host->get<std::string>()] = &record;
  }
  if (!by_host.empty()) {
    for (common::Json& entry : probes) {
      const auto host = entry.find("host");
      if (host == entry.end() || !host->is_string()) continue;
      const auto it = by_host.find(host->get<std::string>());
      if (it == by_host.end()) continue;
      // Every key of the record is copied and replaces a value of the same name in the entry. A
      // peer listed twice gets the same record in both entries.
      for (const auto& [key, value] : it->second->items()) entry[key] = value;
    }
  }

  std::size_t reached = 0;
  std::vector<double> round_trips;
  std::vector<double> throughputs;
  std::size_t failures = 0;
  for (const common::Json& entry : probes) {
    if (is_true(entry, "ok")) ++reached;
    if (const auto rtt = entry.find("ping_avg_ms"); rtt != entry.end() && rtt->is_number()) {
      round_trips.push_back(rtt->get<double>());
    }
    // Three cases: a truthy iperf_ok adds a throughput, a false one counts as a failure, and an
    // entry without the key was not measured and counts as neither.
    if (const auto ok = entry.find("iperf_ok"); ok != entry.end()) {
      if (common::is_truthy(*ok)) {
        const auto gbps = entry.find("iperf_gbps");
        // A success without a numeric rate counts as 0.0, which pulls the minimum below down to 0.
        throughputs.push_back(gbps != entry.end() && gbps->is_number() ? gbps->get<double>() : 0.0);
      } else {
        ++failures;
      }
    }
  }
  const std::size_t total = probes.size();
  // Cannot wrap around, since `reached` grows at most once per entry.
  const std::size_t unreachable = total - reached;

  std::optional<double> avg_rtt;
  if (!round_trips.empty()) {
    double sum = 0.0;
    for (double x : round_trips) sum += x;
    avg_rtt = common::round_half_even(sum / static_cast<double>(round_trips.size()), 3);
  }
  const double min_gbps = throughputs.empty() ? 0.0 : *std::min_element(throughputs.begin(), throughputs.end());

  std::string status;
  std::string summary;
  // An empty probe list would pass here as "All 0 peer(s) reachable"; the check avoids that by
  // returning early when there are no pairs.
  if (unreachable == 0) {
    status = kStatusPass;
    summary = "All " + count(reached) + " peer(s) reachable";
  } else if (reached > 0) {
    status = kStatusWarn;
    summary = count(unreachable) + " of " + count(total) + " peer(s) unreachable";
  } else {
    status = kStatusFail;
    summary = "All " + count(unreachable) + " peer(s) unreachable";
  }
  if (expectation.expected_gbps > 0) {
    const std::string expected_text = common::format_fixed(expectation.expected_gbps, 0);
    if (!throughputs.empty()) {
      const double ratio = min_gbps / expectation.expected_gbps;
      const std::string share = common::format_fixed(ratio * 100.0, 0);
      // With 100 Gb/s expected and the default ratios, a slowest peer at 35 gives 0.35 and fails,
      // 55 gives 0.55 and warns, and 75 leaves the reachability grade alone. The fail rule
      // replaces any earlier summary, while the warn rule never softens a failure.
      if (ratio < expectation.fail_ratio) {
        status = kStatusFail;
        summary = "Inter-node bandwidth is far below expected fabric (" + share + "% of " + expected_text + " Gb/s)";
      } else if (ratio < expectation.warn_ratio && status != kStatusFail) {
        status = kStatusWarn;
        summary = "Inter-node bandwidth is below expected fabric (" + share + "% of " + expected_text + " Gb/s)";
      }
    }
    // Runs last, so its text replaces an earlier warning about unreachable peers or low bandwidth,
    // but not a failure.
    if (failures > 0 && status != kStatusFail) {
      status = kStatusWarn;
      summary = "Inter-node bandwidth probe failed for " + count(failures) + " peer(s)";
    }
  }

  std::string value = "reached=" + count(reached) + "/" + count(total);
  if (avg_rtt) value += " avg_rtt=" + common::float_repr(*avg_rtt) + "ms";
  if (!throughputs.empty()) value += " min_bw=" + common::format_fixed(min_gbps, 2) + "Gb/s";
  if (failures > 0) value += " iperf_failed=" + count(failures);

  common::Json metrics = common::Json::object();
  metrics["peers_reached"] = reached;
  metrics["peers_total"] = total;
  // The metrics hold 0.0 for an average or minimum that was not measured, whereas the value text
  // above leaves such a part out.
  metrics["avg_rtt_ms"] = avg_rtt.value_or(0.0);
  metrics["inter_node_tcp_gbps_min"] = min_gbps;
  metrics["inter_node_iperf_failures"] = failures;
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  details["probes"] = std::move(probes);
  details["iperf3_available"] = answer.iperf3_available;

  CheckResult r;
  r.name = std::string(kInterNodeName);
  r.stage = std::string(kStageNetwork);
  r.status = std::move(status);
  r.summary = std::move(summary);
  r.value = std::move(value);
  r.details = std::move(details);
  return r;
}

CheckResult check_inter_node_network(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const PeerList peers = configured_peers(node_id, config);
  // These three exits go in order of how far the peer list got, and each returns before any
  // command is run.
  if (!peers.configured) return kNoPeers.result("peers=0");
  if (peers.pairs.empty()) return kEmptyAfterParsing.result("peers=0");
  if (peers.refused) return kPeerRefused.result(*peers.refused);
  // Configuration errors surface before anything runs on the node.
  const BandwidthExpectation expectation = bandwidth_expectation(config);
  (void)iperf_settings(config);

  const CommandResult run = run_node_shell_checked(node_id, config, reachability_command(peers.pairs), timeout);
  auto read = read_reachability_answer(run, peers.pairs.size());
  // The variant holds a CheckResult only when the payload run could not be judged; it is already
  // complete, and no throughput probe is started.
  if (auto* skip = std::get_if<CheckResult>(&read)) return std::move(*skip);
  const ReachabilityAnswer& answer = std::get<ReachabilityAnswer>(read);

  // A caller's timeout of 10 becomes 20, which leaves room above the longest client run of 15
  // seconds; a larger timeout is kept.
  const std::int64_t probe_timeout = std::max(timeout, kMinIperfClientTimeout);
  std::vector<common::Json> records;
  for (const PeerPair& pair : peers.pairs) {
    // A peer that yields no record is left out, so its entry carries no throughput keys from here
    // and is not counted as a failure.
    if (auto record = inter_node_iperf_probe(node_id, config, pair.host, probe_timeout)) {
      records.push_back(std::move(*record));
    }
  }
  return inter_node_network_result(answer, records, expectation);
}

}  // namespace corvane::qualification::network
