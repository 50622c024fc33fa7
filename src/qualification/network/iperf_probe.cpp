// The iperf3 throughput probe from a node to one peer: a one-shot server on the peer, a short
// JSON-mode client run on the node, the clean-up of the server, and the client's report read
// into a small record.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/node.hpp"
#include "qualification/network/network_checks.hpp"

namespace corvane::qualification::network {

namespace {

// Measures TCP throughput for one pair of node and peer and reduces it to a small JSON record.
// inter_node_iperf_probe drives the sequence: look for the tool on both ends, start the server on
// the peer, pause, run the client on the node, clean up on the peer, and only then have
// iperf_client_record read the client's output. Server, client and clean-up must be given the same
// port, which is computed once from the two names. The command builders only return text and run
// nothing themselves.
constexpr std::string_view kServerLogPrefix = "/tmp/corvane-iperf-";
constexpr auto kServerStartPause = std::chrono::milliseconds(500);

using detail::optional_section;

// Compares against ASCII ranges, so the result does not depend on the locale and every byte of a
// multi-byte character is rejected.
bool token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// Carries no iperf_gbps, so a failed probe is counted as a failure and does not enter the
// slowest-peer minimum.
common::Json failure_record(std::string_view peer_host, std::string_view error) {
  common::Json record = common::Json::object();
  record["host"] = std::string(peer_host);
  record["iperf_ok"] = false;
  record["iperf_error"] = common::first_chars(common::strip(error), kIperfErrorLimit);
  return record;
}

// A summary member of the report's "end": present, not null and not empty, and an object.
const common::Json* summary_member(const common::Json& end, std::string_view key) {
  const auto it = end.find(std::string(key));
  if (it == end.end() || !it->is_object() || it->empty()) return nullptr;
  // Points into the caller's `end` object, which has to outlive the returned pointer.
  return &*it;
}

// A number member that is present and not zero; anything else reads as absent.
std::optional<double> nonzero_number(const common::Json* summary, std::string_view key) {
  // Accepting null lets callers pass on the result of summary_member without checking it first.
  if (summary == nullptr) return std::nullopt;
  const auto it = summary->find(std::string(key));
  if (it == summary->end() || !it->is_number()) return std::nullopt;
  const double x = it->get<double>();
  // Zero reads as absent so that a receiver rate of 0 falls through to the sender's rate.
  if (x == 0.0 || !std::isfinite(x)) return std::nullopt;
  return x;
}

bool has_iperf3(const std::string& name, const ConfigView& config) {
  if (environment::is_local_node(name)) return environment::shell_command_exists("iperf3");
  return environment::shell_command_exists("iperf3", name, config);
}

}  // namespace

IperfSettings iperf_settings(const ConfigView& config) {
  using environment::Empty;
  const ConfigView net = optional_section(optional_section(config, "test"), "network");
  IperfSettings s;
  // The default is filled in before the clamp: a missing value gives 3, 60 gives 15 and -5 gives
  // 1.
  s.seconds = std::max<std::int64_t>(
      std::min(environment::get_int(net, "iperf_seconds", kDefaultIperfSeconds, Empty::as_absent), kMaxIperfSeconds),
      1);
  s.base_port = environment::get_int(net, "iperf_port", kDefaultIperfPort, Empty::as_absent);
  return s;
}

// For node "a" and peer "b" the code points of "a->b" add up to 97 + 45 + 62 + 98 = 302, so the
// default base port 46262 leads to port 46564.
std::int64_t iperf_port_offset(std::string_view node_id, std::string_view peer_host) {
  const std::string text = std::string(node_id) + "->" + std::string(peer_host);
  std::int64_t sum = 0;
  for (char32_t cp : common::utf8_decode(text)) sum += static_cast<std::int64_t>(cp);
  return sum % 1000;
}

// "gpu a", "b/c" and time 100 give "gpu-a-b-c-100". A "-" already in the text is an ordinary
// character and ends a run, so "a -b" becomes "a--b".
std::string iperf_token(std::string_view node_id, std::string_view peer_host, std::int64_t unix_time) {
  const std::string raw = std::string(node_id) + "-" + std::string(peer_host) + "-" + std::to_string(unix_time);
  std::string token;
  bool in_run = false;
  for (char c : raw) {
    if (token_char(static_cast<unsigned char>(c))) {
      token += c;
      in_run = false;
    } else if (!in_run) {
      token += '-';
      in_run = true;
    }
  }
  // The token is pure ASCII by now, so cutting by bytes cannot split a character.
  return token.substr(0, std::min(token.size(), kIperfTokenLimit));
}

std::string iperf_server_log(std::string_view token) {
  return std::string(kServerLogPrefix) + std::string(token) + ".log";
}

// The server's output goes to the log and the server to the background, so the command returns
// once the process id is printed. noclobber affects only ">", which is why the later ">>" can
// still write to the new log.
std::string iperf_server_command(std::string_view server_log, std::int64_t port) {
  const std::string log = common::shell_quote(server_log);
  // /tmp is shared: after removing an old log, the new one is made with noclobber, so that a
  // file or link that appears in its place makes the start fail instead of being written
  // through; the server then appends to the file made here.
  return "rm -f " + log + "; set -C; if ! : > " + log + " || [ -L " + log + " ] || [ ! -f " + log +
         " ]; then echo 'cannot create a new iperf3 log at '" + log + " >&2; exit 1; fi; nohup iperf3 -s -1 -p " +
         std::to_string(port) + " -J >> " + log + " 2>&1 & echo $!";
}

std::string iperf_client_command(std::string_view peer_host, std::int64_t port, std::int64_t seconds) {
  return "iperf3 -c " + common::shell_quote(peer_host) + " -p " + std::to_string(port) + " -t " +
         std::to_string(seconds) + " -J";
}

std::string iperf_cleanup_command(std::int64_t port) {
  // The pattern must match the start of the server command line built above; changing the options
  // or their order there would leave the server running. "|| true" covers the case where no
  // process matches, as when the one-shot server has already exited.
  return "pkill -f " + common::shell_quote("iperf3 -s -1 -p " + std::to_string(port)) + " >/dev/null 2>&1 || true";
}

common::Json iperf_client_record(std::string_view peer_host, const CommandResult& client) {
  const std::string output = common::strip(client.stdout_text);
  // iperf3 -J reports its own failures in the JSON document ("error": "unable to connect to
  // server: Connection refused"), with exit status 1 or, in some releases, 0: that text is the
  // reason, whatever the status.
  if (!output.empty()) {
    if (const auto report = common::try_parse_json(output); report && report->is_object()) {
      const auto error = report->find("error");
      if (error != report->end() && error->is_string() && !common::strip(error->get<std::string>()).empty()) {
        return failure_record(peer_host, error->get<std::string>());
      }
    }
  }
  if (client.returncode != 0 || output.empty()) {
    // The reason is taken from standard error, then from standard output, then from a fixed text,
    // so the record never has a blank error here.
    std::string error = common::strip(client.stderr_text);
    if (error.empty()) error = output;
    if (error.empty()) error = "client failed";
    return failure_record(peer_host, error);
  }
  const auto report = common::try_parse_json(output);
  if (!report) {
    const std::vector<std::string> lines = common::split(output, "\n");
    return failure_record(peer_host, lines.empty() ? std::string() : lines.back());
  }
  // Stays empty when the report is not an object or has no usable "end". The rate is then 0 and
  // the record says iperf_ok false, without an iperf_error.
  common::Json end = common::Json::object();
  if (report->is_object()) {
    const auto it = report->find("end");
    if (it != report->end() && it->is_object()) end = *it;
  }
  const common::Json* sender = summary_member(end, "sum_sent");
  if (sender == nullptr) sender = summary_member(end, "sum");
  const common::Json* receiver = summary_member(end, "sum_received");

  double bps = 0.0;
  // The receiver's rate comes first because it counts the data that arrived; the sender's is the
  // fallback.
  if (auto received = nonzero_number(receiver, "bits_per_second")) {
    bps = *received;
  } else if (auto sent = nonzero_number(sender, "bits_per_second")) {
    bps = *sent;
  }
  std::int64_t retransmits = 0;
  if (auto r = nonzero_number(sender, "retransmits")) retransmits = static_cast<std::int64_t>(*r);
  const double gbps = bps / 1e9;

  common::Json record = common::Json::object();
  record["host"] = std::string(peer_host);
  // Judged before rounding: 400000 bits per second is 0.0004 Gb/s, which is ok although iperf_gbps
  // shows 0.0.
  record["iperf_ok"] = gbps > 0;
  record["iperf_gbps"] = common::round_half_even(gbps, 3);
  record["iperf_retransmits"] = retransmits;
  return record;
}

std::optional<common::Json> inter_node_iperf_probe(const std::string& node_id, const ConfigView& config,
                                                   const std::string& peer_host, std::int64_t timeout) {
  if (peer_host == node_id) return std::nullopt;
  if (!has_iperf3(node_id, config)) return std::nullopt;
  if (!has_iperf3(peer_host, config)) return std::nullopt;

  const IperfSettings settings = iperf_settings(config);
  const std::int64_t port = settings.base_port + iperf_port_offset(node_id, peer_host);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string log = iperf_server_log(iperf_token(node_id, peer_host, now));

  const CommandResult server =
      run_node_shell_checked(peer_host, config, iperf_server_command(log, port), kIperfServerStartTimeout);
  // The exit status covers making the log, not the server itself, which runs in the background. A
  // server that cannot listen on its port shows up later as a client error.
  if (server.returncode != 0) {
    std::string error = common::strip(server.stderr_text);
    if (error.empty()) error = common::strip(server.stdout_text);
    if (error.empty()) error = "server failed";
    return failure_record(peer_host, error);
  }

  // The start command returns without waiting for the server to listen, so a client started at
  // once could be refused.
  std::this_thread::sleep_for(kServerStartPause);
  const CommandResult client =
      run_node_shell_checked(node_id, config, iperf_client_command(peer_host, port, settings.seconds), timeout);
  // Runs before the client's result is looked at, because a one-shot server that no client reached
  // would go on waiting. Its own result is ignored and cannot change the record.
  run_node_shell_checked(peer_host, config, iperf_cleanup_command(port), kIperfCleanupTimeout);
  return iperf_client_record(peer_host, client);
}

}  // namespace corvane::qualification::network
