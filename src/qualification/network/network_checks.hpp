#pragma once
// The network check family: reachability and TCP throughput from a node to its peers (with the
// iperf3 throughput probe it runs per peer), the link state of the node's network interfaces,
// the InfiniBand ports' state and negotiated rates, and topology hints gathered from local tools.
//
// Every check asks the node afresh through the node shell, on the caller's thread, one command
// after another, and returns one CheckResult; none keeps state between calls. Trouble on the
// node or with a peer (a missing tool, a failed, silent or timed-out run, unreadable output, an
// unreachable peer) never throws: it gives the check's SKIP or shows in its result. A
// configuration value the check needs and cannot convert throws environment::ConfigError naming
// the key.
//
// These checks are registered by the interconnect catalogue under the function names below;
// this family binds the names to the functions and registers no rows of its own.
//
// The *_result functions hold a check's judgement of a finished run, so that the rules can be
// checked on chosen answers; the check_* functions are the run plus that judgement.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "checks/catalogue/catalogue.hpp"
#include "common/json.hpp"
#include "environment/config.hpp"
#include "environment/records.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification::network {

using environment::ConfigView;

// ---- Inter-node reachability and throughput ("inter_node_network", stage "network") ---------

inline constexpr std::int64_t kInterNodeNetworkTimeout = 60;
// Throughput probes get at least this many seconds for their client run.
inline constexpr std::int64_t kMinIperfClientTimeout = 20;
// Error texts shown in the result's value are cut to this many characters.
inline constexpr std::size_t kInterNodeValueLimit = 140;

// Defaults of test.network.* (a missing, null, zero or empty value gives the default).
inline constexpr double kDefaultBandwidthWarnRatio = 0.7;
inline constexpr double kDefaultBandwidthFailRatio = 0.4;

// One configured peer: the host text and the TCP port to try (none: the payload uses 22).
struct PeerPair {
  std::string host{};
  std::optional<std::int64_t> port{};
  bool operator==(const PeerPair&) const = default;
};

// The peers of cluster.peers, or else the entries of cluster.nodes other than `node_id`, in
// configuration order, trimmed, blank entries dropped. An entry with exactly one ":" whose
// port part reads as an integer splits there; any other entry stays whole with no port.
// `refused` names the first entry whose host could be read as an option or split into words
// (a leading "-", white space, a control character); such names never reach ssh or ping.
struct PeerList {
  bool configured = false;  // any entry at all (before trimming)
  std::vector<PeerPair> pairs{};
  std::optional<std::string> refused{};
};
PeerList configured_peers(const std::string& node_id, const ConfigView& config);

// The payload's arguments, each "host:port" (or "host:" without a port or with port 0),
// shell-quoted and joined with blanks.
std::string peer_arguments(const std::vector<PeerPair>& pairs);

// "python3 - <arguments> <<'PY'" + payload + "PY".
std::string reachability_command(const std::vector<PeerPair>& pairs);

// The reachability payload's answer: its probe entries (objects) and the iperf3 flag.
struct ReachabilityAnswer {
  common::Json probes;  // list of objects
  bool iperf3_available = false;
};

// Reads the payload run: the answer, or the check's SKIP ("Inter-node probe unavailable" for a
// failed or silent run, "Inter-node probe output unparseable" for a last line that is not the
// payload's object or whose probes do not cover the `expected_entries` peers).
std::variant<ReachabilityAnswer, CheckResult> read_reachability_answer(const CommandResult& run,
                                                                       std::size_t expected_entries);

// What the bandwidth rules compare against (test.network.*).
struct BandwidthExpectation {
  double expected_gbps = 0.0;  // <= 0: no bandwidth rule applies
  double warn_ratio = kDefaultBandwidthWarnRatio;
  double fail_ratio = kDefaultBandwidthFailRatio;
};
BandwidthExpectation bandwidth_expectation(const ConfigView& config);

// Merges the throughput records into the probe entries by host and grades the whole:
// reachability first, then (expected bandwidth above 0) the slowest measured peer and failed
// throughput probes.
CheckResult inter_node_network_result(const ReachabilityAnswer& answer, const std::vector<common::Json>& records,
                                      const BandwidthExpectation& expectation);

// The check: the reachability payload on the node for all peers in one run, then one
// throughput probe per peer, in peer order.
CheckResult check_inter_node_network(const std::string& node_id, const ConfigView& config,
                                     std::int64_t timeout = kInterNodeNetworkTimeout);

// ---- iperf3 throughput probe (no check of its own) ------------------------------------------

inline constexpr std::int64_t kDefaultIperfPort = 46262;
inline constexpr std::int64_t kDefaultIperfSeconds = 3;
inline constexpr std::int64_t kMaxIperfSeconds = 15;
inline constexpr std::int64_t kIperfServerStartTimeout = 10;
inline constexpr std::int64_t kIperfCleanupTimeout = 5;
inline constexpr std::size_t kIperfTokenLimit = 80;
inline constexpr std::size_t kIperfErrorLimit = 160;

// test.network.iperf_seconds clamped to 1..15 and test.network.iperf_port.
struct IperfSettings {
  std::int64_t seconds = kDefaultIperfSeconds;
  std::int64_t base_port = kDefaultIperfPort;
};
IperfSettings iperf_settings(const ConfigView& config);

// Sum of the code points of node + "->" + peer, modulo 1000 (the same in both directions).
std::int64_t iperf_port_offset(std::string_view node_id, std::string_view peer_host);

// node + "-" + peer + "-" + unix_time with every run of characters outside [A-Za-z0-9_.-]
// replaced by one "-", cut to 80 characters.
std::string iperf_token(std::string_view node_id, std::string_view peer_host, std::int64_t unix_time);

// "/tmp/corvane-iperf-" + token + ".log".
std::string iperf_server_log(std::string_view token);

// Removes an old log, creates the log afresh with noclobber (a file or link planted in its
// place fails the start instead of being written through), then starts a one-shot JSON-mode
// server in the background writing to it and prints its process id.
std::string iperf_server_command(std::string_view server_log, std::int64_t port);
// "iperf3 -c <peer quoted> -p <port> -t <seconds> -J".
std::string iperf_client_command(std::string_view peer_host, std::int64_t port, std::int64_t seconds);
// "pkill -f 'iperf3 -s -1 -p <port>' >/dev/null 2>&1 || true".
std::string iperf_cleanup_command(std::int64_t port);

// The record of a finished client run: {"host", "iperf_ok", "iperf_gbps", "iperf_retransmits"}
// read from the JSON report's end-of-run summary (the receiver's rate first), or
// {"host", "iperf_ok": false, "iperf_error"} for a failed, silent or non-JSON run.
common::Json iperf_client_record(std::string_view peer_host, const CommandResult& client);

// One best-effort throughput measurement from the node to the peer: nullopt (and nothing run)
// when the peer is the node itself or either end lacks iperf3; otherwise the record above, or
// a failure record when the server could not be started. `timeout` bounds the client run.
std::optional<common::Json> inter_node_iperf_probe(const std::string& node_id, const ConfigView& config,
                                                   const std::string& peer_host, std::int64_t timeout);

// ---- NIC link ("nic_link", stage "system") ---------------------------------------------------

inline constexpr std::int64_t kNicLinkTimeout = 30;
inline constexpr std::string_view kIbstatCommand = "ibstat";

// The judgement of an `ibstat` run: every InfiniBand port state active (or none printed)
// passes, any other state fails; ports whose link layer is Ethernet (RoCE, bonds) are not
// judged, and a report of only such ports skips ("ibstat lists only Ethernet ports"). No output
// skips, and so does a failed or timed-out run that shows no state other than active, with the
// last line it wrote to standard error as the value.
CheckResult nic_ibstat_result(const CommandResult& run);

// The judgement of the NIC inventory payload: no interface up fails, errors or drops warn.
CheckResult nic_inventory_result(const JsonAnswer& run);

// `ibstat` when the node has it (unless it lists only Ethernet ports), otherwise the NIC
// inventory payload.
CheckResult check_nic_link(const std::string& node_id, const ConfigView& config,
                           std::int64_t timeout = kNicLinkTimeout);

// ---- InfiniBand link rates ("infiniband_bandwidth", stage "interconnect") --------------------

inline constexpr std::int64_t kInfinibandTimeout = 30;

// Speed generation of a rate in Gb/s: NDR >= 400, HDR >= 200, EDR >= 100, FDR >= 56,
// QDR >= 40, else SDR; "unknown" without a rate.
std::string infiniband_fabric(std::optional<double> rate_gbps);

// The judgement of the port payload against the expected rate (cluster.ib_expected_link_rate_gbps;
// 0 or less: no rate expectation).
CheckResult infiniband_result(const JsonAnswer& run, double expected_rate_gbps);

CheckResult check_infiniband_bandwidth(const std::string& node_id, const ConfigView& config,
                                       std::int64_t timeout = kInfinibandTimeout);

// ---- Topology discovery ("topology_discovery", stage "interconnect") -------------------------

inline constexpr std::int64_t kTopologyDiscoveryTimeout = 30;

// The four source commands, run in this order; each prints nothing when its tool is missing.
inline constexpr std::string_view kNvidiaTopologyCommand = "nvidia-smi topo -m 2>/dev/null || true";
inline constexpr std::string_view kSlurmTopologyCommand =
    "cat /etc/slurm/topology.conf 2>/dev/null || cat /etc/slurm-llnl/topology.conf 2>/dev/null || true";
inline constexpr std::string_view kLldpCommand = "command -v lldpctl >/dev/null 2>&1 && lldpctl 2>/dev/null || true";
inline constexpr std::string_view kIpmiFruCommand =
    "command -v ipmitool >/dev/null 2>&1 && ipmitool fru 2>/dev/null || true";

// A source's text: stdout, a line break and stderr, stripped. A run that the node runner could
// not carry out (non-zero return code: the commands themselves always exit 0) contributes only
// what the tool printed on stdout, so an ssh or time-out message is never taken for a hint.
std::string topology_source_text(const CommandResult& run);

// PASS with the snapshot's sources, WARN when the GPU matrix is missing on a node expecting
// more than one GPU, SKIP when no source answered. `expected_gpu_count` is only consulted when
// the GPU matrix is missing.
CheckResult topology_discovery_result(const common::Json& snapshot, std::int64_t expected_gpu_count);

// Throws environment::ConfigError when cluster.expected_gpu_count is needed and is no integer.
CheckResult check_topology_discovery(const std::string& node_id, const ConfigView& config,
                                     std::int64_t timeout = kTopologyDiscoveryTimeout);

// ---- Shared by the family's checks ----------------------------------------------------------

namespace detail {
// The sub-map `key` of `parent`; an absent or null entry reads as an empty map, anything else
// that is not a map throws environment::ConfigError.
ConfigView optional_section(const ConfigView& parent, std::string_view key);

// The last line of the stripped text (Python line breaks), or "" for blank text.
std::string last_line(std::string_view text);
}  // namespace detail

// ---- Bindings --------------------------------------------------------------------------------

// The names under which catalogue rows call these checks.
namespace function_names {
inline constexpr std::string_view kInterNodeNetwork = "_check_inter_node_network";
inline constexpr std::string_view kNicLink = "_nic_link_check";
inline constexpr std::string_view kInfinibandBandwidth = "_check_infiniband_bandwidth";
inline constexpr std::string_view kTopologyDiscovery = "_check_topology_discovery";
inline constexpr std::array kAll = {kInterNodeNetwork, kNicLink, kInfinibandBandwidth, kTopologyDiscovery};
}  // namespace function_names

// No rows: the interconnect catalogue registers these checks.
const std::vector<checks::CatalogueRow>& catalogue();
// The same rows as constant data, which the front end registers in place.
std::span<const checks::FixedRow> fixed_catalogue();
// The same rows made anew, for a caller that keeps them.
std::vector<checks::CatalogueRow> build_catalogue();

// Adds the family's check functions to `functions`, keeping entries already there.
void add_check_functions(checks::CheckFunctionTable& functions);

}  // namespace corvane::qualification::network
