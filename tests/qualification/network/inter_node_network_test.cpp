// The inter-node network check: the peer list, the payload's command and answer, the grading
// rules on chosen answers, and real runs of the reachability payload (real ping, loopback
// listeners, a closed port, a name that does not resolve) and of iperf3 over the loopback sshd.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "environment/config.hpp"
#include "qualification/builtin_checks.hpp"
#include "qualification/network/network_checks.hpp"
#include "qualification/network/network_fixture.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/node_run.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::network::test::inter_node_network_test {
namespace {

using common::Json;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

// The dash is written as its three UTF-8 bytes, so it does not depend on the encoding in which the
// compiler reads the source; the space after it ends the last hex escape.
constexpr std::string_view kNoPeersSummary = "No peer nodes configured \xE2\x80\x94 single-node deployment";

// cluster.peers is used when it holds an entry, otherwise cluster.nodes without the node itself.
// `configured` says whether there was a list to use, `pairs` what is left of it: a peers list of
// blanks is configured and empty, a nodes list with just this node is not configured. The check
// has a different SKIP summary for each of the two cases.
TEST(InterNodeNetwork, PeerListFromConfiguration) {
  struct Row {
    std::string name;
    Json config;
    bool configured;
    std::vector<PeerPair> pairs;
  };
  // The node is compared before white space is cut off, so " gpu-a" stays in the list and becomes
  // a peer gpu-a. A text is split into host and port when it has a single colon with an integer
  // after it, sign and spaces allowed: "gpu-b: +7 " gives port 7. "gpu-b:ssh" and "gpu-b:" have no
  // integer and "fe80::1" has two colons, so they stay whole. Port 0 is still told apart from no
  // port here.
  const std::vector<Row> rows = {
      {"no cluster section", Json::object(), false, {}},
      {"null cluster section", {{"cluster", nullptr}}, false, {}},
      {"neither peers nor nodes", {{"cluster", {{"name", "c"}}}}, false, {}},
      {"nodes holding only this node", {{"cluster", {{"nodes", {"gpu-a"}}}}}, false, {}},
      {"other nodes, exact comparison, order and repeats kept",
       {{"cluster", {{"nodes", {"gpu-c", "gpu-a", "GPU-A", " gpu-a", "gpu-c"}}}}},
       true,
       {{"gpu-c", std::nullopt}, {"GPU-A", std::nullopt}, {"gpu-a", std::nullopt}, {"gpu-c", std::nullopt}}},
      {"empty peers fall back to nodes",
       {{"cluster", {{"peers", Json::array()}, {"nodes", {"gpu-b"}}}}},
       true,
       {{"gpu-b", std::nullopt}}},
      {"peers win over nodes, the node itself included",
       {{"cluster", {{"peers", {"gpu-a", "gpu-d:2222"}}, {"nodes", {"gpu-b"}}}}},
       true,
       {{"gpu-a", std::nullopt}, {"gpu-d", 2222}}},
      {"ports",
       {{"cluster", {{"peers", {"gpu-b:2222", "gpu-b", "gpu-b:0", "gpu-b: +7 ", "gpu-b:-5"}}}}},
       true,
       {{"gpu-b", 2222}, {"gpu-b", std::nullopt}, {"gpu-b", 0}, {"gpu-b", 7}, {"gpu-b", -5}}},
      {"entries kept whole",
       {{"cluster", {{"peers", {"gpu-b:ssh", "fe80::1", "a:1:2", "gpu-b:"}}}}},
       true,
       {{"gpu-b:ssh", std::nullopt}, {"fe80::1", std::nullopt}, {"a:1:2", std::nullopt}, {"gpu-b:", std::nullopt}}},
      {"blank entries dropped", {{"cluster", {{"peers", {"  ", "", " gpu-b "}}}}}, true, {{"gpu-b", std::nullopt}}},
      {"only blank entries", {{"cluster", {{"peers", {" ", ""}}}}}, true, {}},
      {"a single text is one peer", {{"cluster", {{"peers", "gpu-b:22"}}}}, true, {{"gpu-b", 22}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PeerList list = configured_peers("gpu-a", row.config);
    EXPECT_EQ(list.configured, row.configured);
    EXPECT_EQ(list.pairs, row.pairs);
    EXPECT_FALSE(list.refused.has_value()) << *list.refused;
  }
  // An entry that is an object has no text to read as a host; it is a configuration error, not a
  // dropped entry.
  EXPECT_THROW(configured_peers("gpu-a", held(Json{{"cluster", {{"peers", {{{"host", "x"}}}}}}})),
               environment::ConfigError);
}

TEST(InterNodeNetwork, PeerNamesThatCouldBeOptionsOrSplitAreRefused) {
  struct Row {
    Json peers;
    std::string reason;
  };
  // The rules apply to the host after the port has been cut off: "gpu b:22" is reported as 'gpu
  // b', and in "gpu-b :22" the space before the colon is found too. The literal with the control
  // character is in two pieces because \x01b would be read as one escape. The reason shows that
  // character as \x01, so the message stays printable.
  const std::vector<Row> rows = {
      {{"gpu-b", "-oProxyCommand=touch /tmp/x"},
       "Refusing cluster.peers entry '-oProxyCommand=touch /tmp/x': it begins with '-', which ssh and srun would "
       "read as an option"},
      {{"gpu b:22"}, "Refusing cluster.peers entry 'gpu b': it contains white space"},
      {{"gpu-b :22"}, "Refusing cluster.peers entry 'gpu-b ': it contains white space"},
      {{"gpu\x01"
        "b"},
       "Refusing cluster.peers entry 'gpu\\x01b': it contains a control character"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.peers.dump());
    const PeerList list = configured_peers("gpu-a", held(Json{{"cluster", {{"peers", row.peers}}}}));
    ASSERT_TRUE(list.refused.has_value());
    EXPECT_EQ(*list.refused, row.reason);
  }
  // With the fallback list the reason has to name cluster.nodes, the key where the entry stands.
  const PeerList nodes = configured_peers("gpu-a", held(Json{{"cluster", {{"nodes", {"gpu-a", "-x"}}}}}));
  ASSERT_TRUE(nodes.refused.has_value());
  EXPECT_THAT(*nodes.refused, StartsWith("Refusing cluster.nodes entry '-x'"));

  // The check stops before anything runs on the node.
  FakeTools tools;
  // The recorder stands in for the payload's interpreter; no call means that no probe was started.
  // One refused entry stops the whole check, although ok-peer would pass on its own.
  tools.add_recorder("python3");
  auto env = tools.activate();
  const CheckResult r =
      check_inter_node_network(kLocal, held(Json{{"cluster", {{"peers", {"ok-peer", "-F/tmp/cfg"}}}}}));
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "Peer entry refused");
  EXPECT_THAT(r.value, StartsWith("Refusing cluster.peers entry '-F/tmp/cfg'"));
  EXPECT_TRUE(tools.calls("python3").empty());
}

// A colon ends the host in each argument, with nothing behind it when the port is missing or 0, so
// the payload can rely on finding one. Quotes are added where the shell would act on the text:
// $(x) must reach the payload as plain characters.
TEST(InterNodeNetwork, PayloadCommandCarriesOneArgumentPerPeer) {
  const std::vector<PeerPair> pairs = {
      {"gpu-b", 2222}, {"gpu-b", std::nullopt}, {"gpu-b", 0}, {"gpu-b:ssh", std::nullopt}, {"h$(x)", 5}};
  EXPECT_EQ(peer_arguments(pairs), "gpu-b:2222 gpu-b: gpu-b: gpu-b:ssh: 'h$(x):5'");
  // python3 reads the script from standard input and the peers as its arguments. The quoted 'PY'
  // keeps the shell from expanding anything inside the script, and the closing PY has to stand
  // alone on its line.
  const std::string command = reachability_command(pairs);
  EXPECT_THAT(command, StartsWith("python3 - gpu-b:2222 gpu-b: gpu-b: gpu-b:ssh: 'h$(x):5' <<'PY'\n"));
  EXPECT_TRUE(command.ends_with("\nPY"));
}

TEST(InterNodeNetwork, SkipsWithoutPeersOrWithoutAReadableAnswer) {
  {
    const CheckResult r = check_inter_node_network("gpu-a", held(Json{{"cluster", {{"nodes", {"gpu-a"}}}}}));
    EXPECT_EQ(r.name, "inter_node_network");
    EXPECT_EQ(r.stage, "network");
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, kNoPeersSummary);
    EXPECT_EQ(r.value, "peers=0");
    EXPECT_EQ(r.details, Json::object());
  }
  {
    // Configured, but nothing is left once the blanks are dropped: another summary than above, the
    // same value.
    const CheckResult r = check_inter_node_network("gpu-a", held(Json{{"cluster", {{"peers", {" ", ""}}}}}));
    EXPECT_EQ(r.summary, "Peer list empty after parsing");
    EXPECT_EQ(r.value, "peers=0");
  }
  {
    // A node that cannot be reached: the runner's error, and no throughput probe afterwards.
    const CheckResult r = check_inter_node_network("gpu-z", held(Json{{"cluster", {{"peers", {"gpu-b"}}}}}));
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, "Inter-node probe unavailable");
    EXPECT_EQ(r.value, "Node gpu-z is not local and remote.mode=local");
  }

  struct Row {
    std::string name;
    CommandResult run;
    std::string summary, value;
  };
  // A complete answer for one peer. Followed by another line it is not found; preceded by a banner
  // it is.
  const std::string object = R"({"probes": [{"host": "b", "ok": true}], "iperf3_available": false})";
  // A failed run or a blank output gives "unavailable" with the trimmed error output as value;
  // output that is there but cannot be used gives "unparseable" with its last line. Both values
  // are cut to 140 characters: 300 x and 200 y come back as 140.
  const std::vector<Row> rows = {
      {"failed run",
       {{}, 1, "", "  Traceback\nOSError: boom  "},
       "Inter-node probe unavailable",
       "Traceback\nOSError: boom"},
      {"failed run, nothing said", {{}, 1, "", ""}, "Inter-node probe unavailable", "unavailable"},
      {"silent run", {{}, 0, "  ", "warning"}, "Inter-node probe unavailable", "warning"},
      {"long error", {{}, 124, "", std::string(300, 'x')}, "Inter-node probe unavailable", std::string(140, 'x')},
      {"last line not JSON", {{}, 0, object + "\nbye", ""}, "Inter-node probe output unparseable", "bye"},
      {"long last line",
       {{}, 0, std::string(200, 'y'), ""},
       "Inter-node probe output unparseable",
       std::string(140, 'y')},
      {"not an object", {{}, 0, "[1, 2]", ""}, "Inter-node probe output unparseable", "[1, 2]"},
      {"no probes",
       {{}, 0, R"({"iperf3_available": true})", ""},
       "Inter-node probe output unparseable",
       R"({"iperf3_available": true})"},
      {"probes not covering the peer",
       {{}, 0, R"({"probes": []})", ""},
       "Inter-node probe output unparseable",
       R"({"probes": []})"},
      {"probe that is not an object",
       {{}, 0, R"({"probes": [1]})", ""},
       "Inter-node probe output unparseable",
       R"({"probes": [1]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The 1 is the number of peers asked about. An answer with fewer probes is refused as a whole,
    // since a peer without a result could be counted neither as reached nor as unreachable.
    auto read = read_reachability_answer(row.run, 1);
    ASSERT_TRUE(std::holds_alternative<CheckResult>(read));
    const CheckResult& r = std::get<CheckResult>(read);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.details, Json::object());
  }
  // A login banner before the answer does no harm: only the last line is read.
  auto read = read_reachability_answer({{}, 0, "Welcome!\n" + object, ""}, 1);
  ASSERT_TRUE(std::holds_alternative<ReachabilityAnswer>(read));
  EXPECT_EQ(std::get<ReachabilityAnswer>(read).probes.size(), 1u);
}

// The builders from here on make the two kinds of input that grading reads: probe entries as the
// payload writes them, and throughput records that are matched to them by host.
Json reached(const std::string& host, double rtt = 0.1) {
  return {{"host", host},          {"ok", true},        {"resolved", "10.0.0.1"}, {"tcp_port", 22},
          {"tcp_latency_ms", 0.5}, {"ping_avg_ms", rtt}};
}
Json unreached(const std::string& host) {
  return {{"host", host}, {"ok", false}, {"resolved", "10.0.0.9"}, {"error", "tcp:timed out"}};
}
Json measured(const std::string& host, double gbps) {
  return {{"host", host}, {"iperf_ok", true}, {"iperf_gbps", gbps}, {"iperf_retransmits", 0}};
}
// A failed record has no iperf_gbps: it counts as a failure and does not pull the minimum to 0.
Json failed(const std::string& host) { return {{"host", host}, {"iperf_ok", false}, {"iperf_error", "x"}}; }

// Three steps in order, where a later one can replace status and summary but does not lower a
// FAIL: reachability (none reached FAIL, some missing WARN), the lowest throughput divided by the
// expectation (below 0.4 FAIL, below 0.7 WARN), then failed throughput probes (WARN). Without an
// expectation the last two leave the status alone.
TEST(InterNodeNetwork, GradesReachabilityThenBandwidth) {
  struct Row {
    std::string name;
    Json probes;
    std::vector<Json> records;
    double expected;
    std::string status, summary, value;
  };
  // The average round trip is (0.1 + 0.2 + 0.126) / 3 = 0.142; with b down it is 0.1, from a and c
  // alone.
  const Json three = {reached("a", 0.1), reached("b", 0.2), reached("c", 0.126)};
  const Json one_down = {reached("a"), unreached("b"), reached("c")};
  const Json all_down = {unreached("a"), unreached("b"), unreached("c")};
  // 35 of 100 is a ratio of 0.35 and a FAIL, 50 is 0.5 and a WARN. Both bounds are strict, so
  // exactly 0.4 warns and exactly 0.7 passes. When a probe fails beside a measured 50, the status
  // stays WARN but the summary becomes the probe failure's; beside a measured 5 the FAIL keeps its
  // own. 62.5 percent prints as 62, the even neighbour. min_bw and iperf_failed stand in the value
  // whenever there is something to show, whatever the status.
  const std::vector<Row> rows = {
      {"all reached, no expectation", three, {}, 0, "PASS", "All 3 peer(s) reachable", "reached=3/3 avg_rtt=0.142ms"},
      {"all reached with throughputs",
       three,
       {measured("a", 9.41), measured("b", 12.0)},
       0,
       "PASS",
       "All 3 peer(s) reachable",
       "reached=3/3 avg_rtt=0.142ms min_bw=9.41Gb/s"},
      {"one of three unreachable", one_down, {}, 0, "WARN", "1 of 3 peer(s) unreachable", "reached=2/3 avg_rtt=0.1ms"},
      {"all unreachable", all_down, {}, 0, "FAIL", "All 3 peer(s) unreachable", "reached=0/3"},
      {"far below expected even when all reached",
       three,
       {measured("a", 35.0)},
       100,
       "FAIL",
       "Inter-node bandwidth is far below expected fabric (35% of 100 Gb/s)",
       "reached=3/3 avg_rtt=0.142ms min_bw=35.00Gb/s"},
      {"below expected",
       three,
       {measured("a", 50.0)},
       100,
       "WARN",
       "Inter-node bandwidth is below expected fabric (50% of 100 Gb/s)",
       "reached=3/3 avg_rtt=0.142ms min_bw=50.00Gb/s"},
      {"ratio exactly 0.4 warns",
       three,
       {measured("a", 40.0)},
       100,
       "WARN",
       "Inter-node bandwidth is below expected fabric (40% of 100 Gb/s)",
       "reached=3/3 avg_rtt=0.142ms min_bw=40.00Gb/s"},
      {"ratio exactly 0.7 is fine",
       three,
       {measured("a", 70.0)},
       100,
       "PASS",
       "All 3 peer(s) reachable",
       "reached=3/3 avg_rtt=0.142ms min_bw=70.00Gb/s"},
      {"unreachable FAIL stays when the ratio only warns",
       all_down,
       {measured("a", 50.0)},
       100,
       "FAIL",
       "All 3 peer(s) unreachable",
       "reached=0/3 min_bw=50.00Gb/s"},
      {"bandwidth FAIL replaces an unreachable WARN",
       one_down,
       {measured("a", 10.0)},
       100,
       "FAIL",
       "Inter-node bandwidth is far below expected fabric (10% of 100 Gb/s)",
       "reached=2/3 avg_rtt=0.1ms min_bw=10.00Gb/s"},
      {"probe failure with an expectation",
       three,
       {measured("a", 95.0), failed("b")},
       100,
       "WARN",
       "Inter-node bandwidth probe failed for 1 peer(s)",
       "reached=3/3 avg_rtt=0.142ms min_bw=95.00Gb/s iperf_failed=1"},
      {"probe failure without an expectation",
       three,
       {failed("b")},
       0,
       "PASS",
       "All 3 peer(s) reachable",
       "reached=3/3 avg_rtt=0.142ms iperf_failed=1"},
      {"bandwidth WARN then a probe failure",
       three,
       {measured("a", 50.0), failed("b")},
       100,
       "WARN",
       "Inter-node bandwidth probe failed for 1 peer(s)",
       "reached=3/3 avg_rtt=0.142ms min_bw=50.00Gb/s iperf_failed=1"},
      {"bandwidth FAIL keeps its summary",
       three,
       {measured("a", 5.0), failed("b")},
       100,
       "FAIL",
       "Inter-node bandwidth is far below expected fabric (5% of 100 Gb/s)",
       "reached=3/3 avg_rtt=0.142ms min_bw=5.00Gb/s iperf_failed=1"},
      {"unreachable FAIL with a probe failure stays",
       all_down,
       {failed("a")},
       100,
       "FAIL",
       "All 3 peer(s) unreachable",
       "reached=0/3 iperf_failed=1"},
      {"percent rounds half to even",
       three,
       {measured("a", 62.5)},
       100,
       "WARN",
       "Inter-node bandwidth is below expected fabric (62% of 100 Gb/s)",
       "reached=3/3 avg_rtt=0.142ms min_bw=62.50Gb/s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Just the expected rate is set; the ratios keep the defaults of their type, so the rows turn
    // at 0.4 and 0.7.
    const CheckResult r = inter_node_network_result({row.probes, true}, row.records, {.expected_gbps = row.expected});
    EXPECT_EQ(r.name, "inter_node_network");
    EXPECT_EQ(r.stage, "network");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_FALSE(r.percentile.has_value());
  }
}

// The throughputs are taken after the merge: the 1.0 for gpu-b:ssh finds no entry and the 3.0 for
// gpu-c is overwritten, so the minimum is 7.5 and not 1.0. The average covers the entries with a
// round trip, (0.25 + 0.5) / 2 = 0.375; gpu-b is reached but has none. A repeated host counts once
// per entry, hence 3 of 5.
TEST(InterNodeNetwork, DetailsMergeRecordsByHost) {
  const Json probes = {
      {{"host", "gpu-b"}, {"ok", true}, {"tcp_port", 22}},  // configured as gpu-b:ssh
      reached("gpu-c", 0.25),
      {{"host", "gpu-d"}, {"ok", false}, {"error", "dns:[Errno -2] Name or service not known"}},
      reached("gpu-c", 0.5),
      {{"host", "gpu-e"}},  // no "ok": unreachable
  };
  const std::vector<Json> records = {measured("gpu-b:ssh", 1.0), measured("gpu-c", 3.0), failed("gpu-d"),
                                     measured("gpu-c", 7.5)};
  const CheckResult r = inter_node_network_result({probes, false}, records, {});
  EXPECT_EQ(r.status, "WARN");
  EXPECT_EQ(r.summary, "2 of 5 peer(s) unreachable");
  EXPECT_EQ(r.value, "reached=3/5 avg_rtt=0.375ms min_bw=7.50Gb/s iperf_failed=1");
  EXPECT_EQ(r.details["metrics"].dump(),
            R"({"peers_reached":3,"peers_total":5,"avg_rtt_ms":0.375,"inter_node_tcp_gbps_min":7.5,)"
            R"("inter_node_iperf_failures":1})");
  const Json& merged = r.details["probes"];
  // The record for "gpu-b:ssh" matches no entry and is dropped.
  EXPECT_EQ(merged[0].dump(), R"({"host":"gpu-b","ok":true,"tcp_port":22})");
  // Both gpu-c entries get the later record.
  EXPECT_EQ(merged[1]["iperf_gbps"], 7.5);
  EXPECT_EQ(merged[3]["iperf_gbps"], 7.5);
  // The record's keys are added behind the entry's own, and the error of the first probe stays
  // beside the iperf error.
  EXPECT_EQ(merged[2].dump(), R"({"host":"gpu-d","ok":false,"error":"dns:[Errno -2] Name or service not known",)"
                              R"("iperf_ok":false,"iperf_error":"x"})");
  EXPECT_EQ(r.details["iperf3_available"], false);
  // Collected in order, because the order of the keys in the details is tested too.
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.details.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"metrics", "probes", "iperf3_available"}));

  // No round trip and no throughput: zeros in the metrics, nothing in the value.
  const CheckResult bare = inter_node_network_result({Json{{{"host", "a"}, {"ok", true}}}, true}, {}, {});
  EXPECT_EQ(bare.value, "reached=1/1");
  // A 0.0 here means not measured; it is the value text, which leaves such parts out, that shows
  // the difference.
  EXPECT_EQ(bare.details["metrics"]["avg_rtt_ms"], 0.0);
  EXPECT_EQ(bare.details["metrics"]["inter_node_tcp_gbps_min"], 0.0);
}

TEST(InterNodeNetwork, ExpectationTakesDefaultsForEmptyValues) {
  struct Row {
    std::string name;
    Json network;
    double expected, warn, fail;
  };
  // Zero and null both select the default, so a ratio of 0 cannot be used to switch a limit off. A
  // number given as text is converted, "25.5" to 25.5, and a text that is no number, such as
  // "fast", is refused instead of being taken as no expectation.
  const std::vector<Row> rows = {
      {"absent", Json::object(), 0.0, 0.7, 0.4},
      {"null section", nullptr, 0.0, 0.7, 0.4},
      {"zero ratios mean the defaults",
       {{"expected_inter_node_gbps", 100}, {"bandwidth_warn_ratio", 0}, {"bandwidth_fail_ratio", nullptr}},
       100.0,
       0.7,
       0.4},
      {"set",
       {{"expected_inter_node_gbps", "25.5"}, {"bandwidth_warn_ratio", 0.9}, {"bandwidth_fail_ratio", 0.5}},
       25.5,
       0.9,
       0.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BandwidthExpectation e = bandwidth_expectation(held(Json{{"test", {{"network", row.network}}}}));
    EXPECT_EQ(e.expected_gbps, row.expected);
    EXPECT_EQ(e.warn_ratio, row.warn);
    EXPECT_EQ(e.fail_ratio, row.fail);
  }
  EXPECT_THROW(bandwidth_expectation(held(Json{{"test", {{"network", {{"expected_inter_node_gbps", "fast"}}}}}})),
               environment::ConfigError);
}

// This host as the node, with only the fakes and basic tools on its PATH (no iperf3: the
// throughput probes run nothing), the real python3 and ping.
struct ReachabilityNode {
  FakeTools tools;
  testing_support::ScopedEnv env;
  // The tools are put in place before activate(), and PATH is narrowed after it, because the
  // assignment to env would replace an earlier setting.
  ReachabilityNode() {
    only_fakes_on_path(tools);
    pass_through(tools, "python3", "/usr/bin/python3");
    // Optional: without ping an entry lacks its round trip, but a peer that accepts the TCP
    // connection still counts as reached.
    if (fs::exists("/usr/bin/ping")) pass_through(tools, "ping", "/usr/bin/ping");
    env = tools.activate();
    env.set("PATH", restricted_path(tools));
  }
};

TEST(InterNodeNetwork, RealProbesOfListenersAClosedPortAndAnUnknownName) {
  ReachabilityNode node;
  // Different loopback addresses give the three peers different hosts, so their entries can be
  // told apart; on Linux the whole 127 network is local.
  LoopbackListener first("127.0.0.1");
  LoopbackListener second("127.0.0.3");
  // A port without a listener: the host resolves but the connection fails, which gives a "tcp:"
  // error and not a "dns:" one.
  const int closed = free_port("127.0.0.2");
  const Json config = {{"cluster",
                        {{"peers",
                          {"127.0.0.1:" + std::to_string(first.port()), "127.0.0.2:" + std::to_string(closed),
                           "127.0.0.3:" + std::to_string(second.port())}}}}};
  const CheckResult r = check_inter_node_network(kLocal, config);
  SCOPED_TRACE(r.details.dump());
  EXPECT_EQ(r.status, "WARN");
  EXPECT_EQ(r.summary, "1 of 3 peer(s) unreachable");
  const Json& probes = r.details["probes"];
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0]["host"], "127.0.0.1");
  EXPECT_EQ(probes[0]["ok"], true);
  EXPECT_EQ(probes[0]["resolved"], "127.0.0.1");
  EXPECT_EQ(probes[0]["tcp_port"], first.port());
  EXPECT_GE(probes[0]["tcp_latency_ms"].get<double>(), 0.0);
  EXPECT_EQ(probes[1]["ok"], false);
  EXPECT_THAT(probes[1]["error"].get<std::string>(), StartsWith("tcp:"));
  EXPECT_FALSE(probes[1].contains("tcp_port"));
  EXPECT_EQ(probes[2]["ok"], true);
  EXPECT_EQ(r.details["iperf3_available"], false);
  EXPECT_EQ(r.details["metrics"]["peers_reached"], 2);
  // iperf3 is not on the PATH, so no throughput was tried, and that must not count as a failure.
  EXPECT_EQ(r.details["metrics"]["inter_node_iperf_failures"], 0);
  // Real ping answers on loopback when the host lets it send echo requests.
  const bool ping_works =
      fs::exists("/usr/bin/ping") &&
      testing_support::run_capture({"/usr/bin/ping", "-c", "1", "-W", "2", "127.0.0.1"}).exit_code == 0;
  // Whether ping may send depends on the host, so both outcomes are accepted, but the value has to
  // agree with what ping can do: an average when it answers, no avg_rtt part when it does not.
  if (ping_works) {
    EXPECT_TRUE(probes[0].contains("ping_avg_ms"));
    EXPECT_THAT(r.value, testing::MatchesRegex(R"(reached=2/3 avg_rtt=[0-9]+\.[0-9]+ms)"));
  } else {
    EXPECT_EQ(r.value, "reached=2/3");
  }
}

// The top-level name .invalid is reserved and does not resolve, with or without a network.
TEST(InterNodeNetwork, RealProbeOfANameThatDoesNotResolve) {
  ReachabilityNode node;
  const CheckResult r =
      check_inter_node_network(kLocal, held(Json{{"cluster", {{"peers", {"no-such-host.invalid:22"}}}}}));
  EXPECT_EQ(r.status, "FAIL");
  EXPECT_EQ(r.summary, "All 1 peer(s) unreachable");
  EXPECT_EQ(r.value, "reached=0/1");
  const Json& entry = r.details["probes"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  // The probe ends at the name lookup, so neither a resolved address nor a port is reported.
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "ok", "error"}));
  EXPECT_THAT(entry["error"].get<std::string>(), StartsWith("dns:"));
}

TEST(InterNodeNetwork, PortTextsReachThePayloadAsTheyShould) {
  // gpu-b:0 and gpu-b: both mean port 22; gpu-b:ssh keeps its whole text for the probe.
  ReachabilityNode node;
  // The recorder takes the place of the real python3 and answers for three peers, as many as are
  // configured; with fewer the answer would be refused. The hosts x and y match no peer and do no
  // harm, since the probes are counted and not compared by name.
  node.tools.add_recorder("python3", {.out = R"({"probes": [{"host": "x", "ok": true}, {"host": "y", "ok": true},)"
                                             R"( {"host": "gpu-b", "ok": true}], "iperf3_available": true})"});
  const CheckResult r =
      check_inter_node_network(kLocal, held(Json{{"cluster", {{"peers", {"gpu-b:2222", "gpu-b:0", "gpu-b:ssh"}}}}}));
  const auto calls = node.tools.calls("python3");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-", "gpu-b:2222", "gpu-b:", "gpu-b:ssh:"}));
  EXPECT_THAT(calls[0].input, HasSubstr("def probe(argument):"));
  EXPECT_EQ(r.status, "PASS");
  // The payload itself splits at the first colon and uses 22 for an empty or unreadable port.
  LoopbackListener listener("127.0.0.1");
  // The script just captured is run again by the real interpreter, called by its full path so that
  // the recorder is not used. Both arguments carry port texts that are no numbers.
  const auto run = testing_support::run_capture(
      {"/usr/bin/python3", "-", "no-such-host.invalid:ssh:", "127.0.0.1:" + std::to_string(listener.port()) + ":x"},
      {.input = calls[0].input});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json answer = common::parse_json(run.out);
  EXPECT_EQ(answer["probes"][0]["host"], "no-such-host.invalid");
  EXPECT_EQ(answer["probes"][1]["host"], "127.0.0.1");
  // "<port>:x" is no integer: the payload tries port 22 instead of the listener.
  EXPECT_FALSE(answer["probes"][1].contains("tcp_port") && answer["probes"][1]["tcp_port"] == listener.port());
}

// The node is this machine reached as 127.0.0.5 over the loopback sshd, its peer the sshd's own
// address (with its port, so that the reachability probe has a listener), iperf3 on `iperf_port`.
Json loopback_pair_config(int ssh_port, int iperf_port) {
  // The expected rate is so low that a real measurement passes, but it has to be there: without an
  // expectation a failed throughput probe would leave the check at PASS. The check adds an offset
  // for the pair to iperf_port, so it is subtracted here: with an offset of 3 and a wanted port of
  // 40003, 40000 is configured and iperf3 ends up on 40003. One second of traffic keeps the test
  // short.
  return {{"remote", {{"mode", "ssh"}, {"ssh_port", ssh_port}, {"ssh_multiplex", false}}},
          {"cluster", {{"peers", {"127.0.0.2:" + std::to_string(ssh_port)}}}},
          {"test",
           {{"network",
             {{"expected_inter_node_gbps", 0.001},
              {"iperf_port", iperf_port - iperf_port_offset("127.0.0.5", "127.0.0.2")},
              {"iperf_seconds", 1}}}}}};
}

// The node 127.0.0.5 and its peer 127.0.0.2, both this machine over the loopback sshd, with the
// test's fakes on the login shell's PATH; iperf3 listens on `port` (loopback_pair_config).
struct LoopbackPair {
  FakeTools tools;
  // The server takes its home from tools, so tools has to be declared before it; env comes last
  // and is destroyed before both.
  testing_support::SshServer server{testing_support::SshServerOptions{.remote_home = tools.home()}};
  const int port = free_port("127.0.0.1");
  Json config;
  testing_support::ScopedEnv env;

  // Node and peer are reached over the same sshd, so both addresses need a route. The
  // configuration is built from the port of that server.
  LoopbackPair() {
    server.route(tools, "127.0.0.2");
    server.route(tools, "127.0.0.5");
    config = loopback_pair_config(server.port(), port);
    env = tools.activate();
  }
};

TEST(InterNodeNetwork, RealIperf3ThroughputOverTheLoopbackSshd) {
  // The requirements are checked before LoopbackPair is built, so a host without them does no
  // setup.
  CORVANE_SKIP_WITHOUT_SSHD();
  if (!fs::exists("/usr/bin/iperf3")) GTEST_SKIP() << "iperf3 is not installed (Debian package iperf3)";
  LoopbackPair pair;
  const IperfLogs logs("127.0.0.5", "127.0.0.2");
  const CheckResult r = check_inter_node_network("127.0.0.5", pair.config);
  SCOPED_TRACE(r.details.dump());
  // With the expectation set, PASS also shows that the throughput probe itself worked; a failed
  // one would be a WARN.
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.summary, "All 1 peer(s) reachable");
  EXPECT_THAT(r.value, HasSubstr(" min_bw="));
  const Json& entry = r.details["probes"][0];
  EXPECT_EQ(entry["ok"], true);
  EXPECT_EQ(entry["iperf_ok"], true);
  EXPECT_GT(entry["iperf_gbps"].get<double>(), 0.0);
  EXPECT_EQ(r.details["iperf3_available"], true);
  EXPECT_GT(r.details["metrics"]["inter_node_tcp_gbps_min"].get<double>(), 0.0);
  // No iperf3 server may stay behind on the port once the check has returned.
  EXPECT_EQ(iperf_servers_on(pair.port), "");
}

TEST(InterNodeNetwork, FullRunWithTheCheckIncludedMeasuresTwoLoopbackNodes) {
  // What `corvane test --full --include inter_node_network` runs: the built-in registry, the full
  // run level, the node reached over ssh.
  CORVANE_SKIP_WITHOUT_SSHD();
  if (!fs::exists("/usr/bin/iperf3")) GTEST_SKIP() << "iperf3 is not installed (Debian package iperf3)";
  LoopbackPair pair;
  pair.config["cluster"]["nodes"] = {"127.0.0.5", "127.0.0.2"};  // cluster.peers wins over them
  checks::CheckRegistry registry;
  ASSERT_TRUE(register_builtin_checks(registry).empty());
  testing_support::TempDir checkpoints;
  const IperfLogs logs("127.0.0.5", "127.0.0.2");
  // include narrows the full level to this check, and the inventory callback returns an empty
  // NodeInventory in place of one collected from the node.
  const NodeTestResult result =
      run_node_test("full", "127.0.0.5", pair.config, checkpoints.path(),
                    {.include = std::set<std::string>{"inter_node_network"},
                     .registry = registry,
                     .inventory = [](const std::string&, const environment::ConfigView&) { return NodeInventory{}; }});
  // ASSERT, because front() on an empty list is undefined.
  ASSERT_EQ(result.checks.size(), 1u);
  const CheckResult& r = result.checks.front();
  SCOPED_TRACE(r.details.dump());
  EXPECT_EQ(r.name, "inter_node_network");
  EXPECT_EQ(r.status, "PASS") << r.summary;
  EXPECT_THAT(r.value, HasSubstr(" min_bw="));
  EXPECT_EQ(r.details["probes"][0]["iperf_ok"], true);
  EXPECT_GT(r.details["metrics"]["inter_node_tcp_gbps_min"].get<double>(), 0.0);
  EXPECT_EQ(iperf_servers_on(pair.port), "");
}

}  // namespace
}  // namespace corvane::qualification::network::test::inter_node_network_test
