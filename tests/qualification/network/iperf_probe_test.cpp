// The iperf3 throughput probe: its port, token, settings and command texts, the reading of the
// client's report, when it runs nothing, and real iperf3 runs between loopback "nodes" (this
// host and the private sshd on 127.0.0.2, reached also as 127.0.0.3).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "environment/config.hpp"
#include "environment/process.hpp"
#include "qualification/network/network_checks.hpp"
#include "qualification/network/network_fixture.hpp"
#include "support/env.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::network::test::iperf_probe_test {
namespace {

using common::Json;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

// The text "node->peer" is summed by code point and taken modulo 1000. For "a->b" that is 97 + 45
// + 62 + 98 = 302, and for "gpu-a->gpu-b" 1056 becomes 56. A sum does not depend on order, so
// swapping node and peer gives the same offset, and so can different pairs: "gpu-01"/"gpu-02" also
// lands on 56.
TEST(IperfProbe, PortOffsetIsTheCodePointSumModulo1000InBothDirections) {
  struct Row {
    std::string node, peer;
    std::int64_t offset;
  };
  const std::vector<Row> rows = {
      {"a", "b", 302},
      {"b", "a", 302},
      {"gpu-a", "gpu-b", 56},
      {"gpu-b", "gpu-a", 56},
      {"gpu-01", "gpu-02", 56},
      {"node1", "10.0.0.2", 959},
      // Non-ASCII names count code points, not bytes: "é" is 233.
      {"\xC3\xA9", "", (233 + '-' + '>') % 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node + "->" + row.peer);
    EXPECT_EQ(iperf_port_offset(row.node, row.peer), row.offset);
  }
  // The rows above pin exact values; these peers of very different lengths pin only the range 0 to
  // 999 that the modulo leaves.
  for (const char* peer : {"x", "a-very-long-peer-name-with-many-characters.example.org", "10.255.255.255"}) {
    const auto offset = iperf_port_offset("gpu-node-0001", peer);
    EXPECT_GE(offset, 0);
    EXPECT_LE(offset, 999);
  }
}

// The three parts are joined with "-" and each run of other characters turns into a single "-". A
// "-" already in the text is kept and not merged with its neighbours, which is why " -rf" yields
// "--rf" and the ")'" ending the node name sits next to the joining "-" as "rf--caf".
TEST(IperfProbe, TokenKeepsSafeCharactersAndIsCut) {
  EXPECT_EQ(iperf_token("node a:1", "peer/x", 1700000000), "node-a-1-peer-x-1700000000");
  EXPECT_EQ(iperf_token("gpu-a", "gpu-b", 5), "gpu-a-gpu-b-5");
  // Runs of other characters (quotes, blanks, multi-byte text, a shell's $( ) ) become one "-";
  // "-", "_" and "." stay.
  EXPECT_EQ(iperf_token("n$(rm -rf /)'", "caf\xC3\xA9..x", 7), "n-rm--rf--caf-..x-7");
  // The cut to 80 characters applies to the joined text, not to each part. With a node name of 90
  // characters nothing of the peer or the number is left in the token.
  const std::string long_name(90, 'n');
  const std::string token = iperf_token(long_name, "peer", 1700000000);
  EXPECT_EQ(token.size(), 80u);
  EXPECT_EQ(token, std::string(80, 'n'));
  EXPECT_EQ(iperf_server_log("gpu-a-gpu-b-5"), "/tmp/corvane-iperf-gpu-a-gpu-b-5.log");
}

// Missing, null, zero and empty-text values all count as unset and give 3 seconds and port 46262.
// The length is then held between 1 and 15: 40 becomes 15 and -2 becomes 1, while 0 gives the
// default 3 and not the lower bound 1.
TEST(IperfProbe, SettingsTakeDefaultsForEmptyValuesAndClampTheLength) {
  struct Row {
    std::string name;
    Json config;
    std::int64_t seconds, port;
  };
  const std::vector<Row> rows = {
      {"no test section", Json::object(), 3, 46262},
      {"null network", {{"test", {{"network", nullptr}}}}, 3, 46262},
      {"zeros", {{"test", {{"network", {{"iperf_seconds", 0}, {"iperf_port", 0}}}}}}, 3, 46262},
      {"nulls and empty texts", {{"test", {{"network", {{"iperf_seconds", nullptr}, {"iperf_port", ""}}}}}}, 3, 46262},
      {"too long", {{"test", {{"network", {{"iperf_seconds", 40}}}}}}, 15, 46262},
      {"negative", {{"test", {{"network", {{"iperf_seconds", -2}}}}}}, 1, 46262},
      {"texts and reals", {{"test", {{"network", {{"iperf_seconds", "5"}, {"iperf_port", 50000.0}}}}}}, 5, 50000},
      // No range check: a base near the top of the port range is used as it is.
      {"high base", {{"test", {{"network", {{"iperf_port", 65500}}}}}}, 3, 65500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const IperfSettings s = iperf_settings(row.config);
    EXPECT_EQ(s.seconds, row.seconds);
    EXPECT_EQ(s.base_port, row.port);
  }
  // A text that reads as a number, such as "5" above, is accepted, but one that does not is a
  // configuration error and does not fall back to the default.
  const Json bad = {{"test", {{"network", {{"iperf_seconds", "three"}}}}}};
  EXPECT_THROW(iperf_settings(bad), environment::ConfigError);
}

TEST(IperfProbe, CommandTexts) {
  // 46318 is the default base port 46262 plus 56, the offset of the pair gpu-a and gpu-b.
  EXPECT_EQ(iperf_client_command("gpu-b", 46318, 3), "iperf3 -c gpu-b -p 46318 -t 3 -J");
  // The host is quoted only when the shell needs it. A single quote inside the name closes the
  // quoted text, adds the quote within double quotes and opens the text again, so the remote or
  // local shell sees one argument.
  EXPECT_EQ(iperf_client_command("odd name'", 1, 1), "iperf3 -c 'odd name'\"'\"'' -p 1 -t 1 -J");
  // pkill matches the full command line, so the text must agree with how the server is started,
  // down to the order of its options. The trailing "|| true" keeps the status at zero when no
  // server is left to stop.
  EXPECT_EQ(iperf_cleanup_command(46564), "pkill -f 'iperf3 -s -1 -p 46564' >/dev/null 2>&1 || true");
  const std::string server = iperf_server_command("/tmp/corvane-iperf-a-b-1.log", 46564);
  // The old log is removed first, and then "set -C" makes a plain ">" refuse a file that exists.
  // The order matters: with "set -C" in force, a log left at that path would make the start fail.
  EXPECT_THAT(server, StartsWith("rm -f /tmp/corvane-iperf-a-b-1.log; set -C; "));
  // ">>" is not covered by "set -C", so the server can append to a log that is already there.
  // "echo $!" prints the process id of the background server, and -1 makes that server exit after
  // one client.
  EXPECT_THAT(server, HasSubstr("nohup iperf3 -s -1 -p 46564 -J >> /tmp/corvane-iperf-a-b-1.log 2>&1 & echo $!"));
}

// A non-empty "error" in the report decides first, whatever the exit status. Without one, a
// readable report gives a rate, taken from the receiver, then the sender or the plain sum. Output
// that is no report gives a failure whose reason is stderr, else the last line of stdout, else
// "client failed".
TEST(IperfProbe, ClientReportsBecomeMeasurementOrFailureRecords) {
  struct Row {
    std::string name;
    CommandResult client;
    Json record;
  };
  // The error is 200 characters long and the record keeps 160 of them, so this report shows both
  // that the reason is taken out of the JSON and that it is cut.
  const std::string long_report = R"({"start": {}, "error": ")" + std::string(200, 'e') + "\"}";
  const std::vector<Row> rows = {
      {"receiver rate wins, sender retransmits",
       {{},
        0,
        R"({"end": {"sum_sent": {"bits_per_second": 9.5e9, "retransmits": 12},)"
        R"( "sum_received": {"bits_per_second": 9.41e9}}})",
        ""},
       {{"host", "gpu-b"}, {"iperf_ok", true}, {"iperf_gbps", 9.41}, {"iperf_retransmits", 12}}},
      {"only sum",
       {{}, 0, R"({"end": {"sum": {"bits_per_second": 1.2345e9, "retransmits": 3}}})", ""},
       {{"host", "gpu-b"}, {"iperf_ok", true}, {"iperf_gbps", 1.234}, {"iperf_retransmits", 3}}},
      {"zero receiver falls back to sender",
       {{}, 0, R"({"end": {"sum_sent": {"bits_per_second": 2e9}, "sum_received": {"bits_per_second": 0}}})", ""},
       {{"host", "gpu-b"}, {"iperf_ok", true}, {"iperf_gbps", 2.0}, {"iperf_retransmits", 0}}},
      {"tiny rate rounds to zero but counts",
       {{}, 0, R"({"end": {"sum_sent": {"bits_per_second": 400000}}})", ""},
       {{"host", "gpu-b"}, {"iperf_ok", true}, {"iperf_gbps", 0.0}, {"iperf_retransmits", 0}}},
      {"empty end",
       {{}, 0, R"({"end": {}})", ""},
       {{"host", "gpu-b"}, {"iperf_ok", false}, {"iperf_gbps", 0.0}, {"iperf_retransmits", 0}}},
      // The report's own error is the reason, whatever the exit status.
      {"connection error of a JSON-mode client that exits 0",
       {{},
        0,
        R"({"start": {"connected": [], "version": "iperf 3.12"}, "intervals": [], "end": {},)"
        R"( "error": "unable to connect to server: Connection refused"})",
        ""},
       {{"host", "gpu-b"}, {"iperf_ok", false}, {"iperf_error", "unable to connect to server: Connection refused"}}},
      {"the same with exit status 1",
       {{},
        1,
        R"({"start": {}, "intervals": [], "end": {}, "error": "unable to connect to server: Connection refused"})",
        ""},
       {{"host", "gpu-b"}, {"iperf_ok", false}, {"iperf_error", "unable to connect to server: Connection refused"}}},
      {"report that is not an object",
       {{}, 0, "[1, 2]", ""},
       {{"host", "gpu-b"}, {"iperf_ok", false}, {"iperf_gbps", 0.0}, {"iperf_retransmits", 0}}},
      {"summaries that are not objects",
       {{}, 0, R"({"end": {"sum_sent": 5, "sum_received": "x"}})", ""},
       {{"host", "gpu-b"}, {"iperf_ok", false}, {"iperf_gbps", 0.0}, {"iperf_retransmits", 0}}},
      {"failed client with stderr",
       {{}, 1, "", "iperf3: error - unable to connect to server"},
       {{"host", "gpu-b"}, {"iperf_ok", false}, {"iperf_error", "iperf3: error - unable to connect to server"}}},
      {"failed client with a JSON report only",
       {{}, 1, long_report, ""},
       {{"host", "gpu-b"}, {"iperf_ok", false}, {"iperf_error", std::string(160, 'e')}}},
      {"silent success", {{}, 0, "", ""}, {{"host", "gpu-b"}, {"iperf_ok", false}, {"iperf_error", "client failed"}}},
      {"silent success with stderr",
       {{}, 0, "", "warning: x"},
       {{"host", "gpu-b"}, {"iperf_ok", false}, {"iperf_error", "warning: x"}}},
      {"two lines of text",
       {{}, 0, "Connecting to host gpu-b\nsomething odd happened", ""},
       {{"host", "gpu-b"}, {"iperf_ok", false}, {"iperf_error", "something odd happened"}}},
  };
  // iperf_ok follows the rate before rounding to three decimals: 400000 bit/s is 0.0004 Gbit/s,
  // which is recorded as 0.0 and still counts as a success. A rate of zero, or none at all, is a
  // failure with zero figures and no iperf_error.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing the dumped texts also pins the order of the keys and the number types: 2.0 and 2
    // would be equal as JSON values but differ as text.
    EXPECT_EQ(iperf_client_record("gpu-b", row.client).dump(), row.record.dump());
  }
}

TEST(IperfProbe, RunsNothingForItselfOrWithoutIperf3AtEitherEnd) {
  const Json ssh = {{"remote", {{"mode", "ssh"}}}};
  {
    SCOPED_TRACE("the peer is the node itself (exact text)");
    FakeTools tools;
    only_fakes_on_path(tools);
    // Both tools exist here as recorders, so the empty call lists below mean that the probe chose
    // not to run them, not that it failed to find them.
    tools.add_recorder("iperf3");
    tools.add_recorder("ssh");
    testing_support::ScopedEnv env = tools.activate();
    // This comes after activate() so that the restricted PATH is the one in force during the
    // probe; otherwise an iperf3 installed on the host could be found.
    env.set("PATH", restricted_path(tools));
    EXPECT_FALSE(inter_node_iperf_probe("gpu-a", ssh, "gpu-a", 20).has_value());
    EXPECT_FALSE(inter_node_iperf_probe(kLocal, ssh, kLocal, 20).has_value());
    EXPECT_TRUE(tools.calls("iperf3").empty());
    EXPECT_TRUE(tools.calls("ssh").empty());
  }
  {
    SCOPED_TRACE("no iperf3 on the node: the peer is never asked");
    FakeTools tools;
    only_fakes_on_path(tools);
    tools.add_recorder("ssh");  // would answer "found" for the peer
    testing_support::ScopedEnv env = tools.activate();
    env.set("PATH", restricted_path(tools));
    EXPECT_FALSE(inter_node_iperf_probe(kLocal, ssh, "gpu-b", 20).has_value());
    EXPECT_TRUE(tools.calls("ssh").empty());
  }
  {
    SCOPED_TRACE("no iperf3 on the peer (or a peer that cannot be asked)");
    FakeTools tools;
    only_fakes_on_path(tools);
    tools.add_recorder("iperf3");
    // Exit status 1 stands both for a peer without iperf3 and for an ssh that cannot connect; the
    // probe treats the two alike and returns no record.
    tools.add_recorder("ssh", {.exit_code = 1});
    testing_support::ScopedEnv env = tools.activate();
    env.set("PATH", restricted_path(tools));
    EXPECT_FALSE(inter_node_iperf_probe(kLocal, ssh, "gpu-b", 20).has_value());
    const auto calls = tools.calls("ssh");
    // ASSERT and not EXPECT, since the next line indexes the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].args.back(), HasSubstr("command -v iperf3"));
    // The look-up on the node finds iperf3 without running it, so the recorder has seen nothing
    // even though the node passed its check.
    EXPECT_TRUE(tools.calls("iperf3").empty());
    // remote.mode local reaches no other node: the same answer without any ssh.
    EXPECT_FALSE(inter_node_iperf_probe(kLocal, kNoConfig, "gpu-b", 20).has_value());
    // Still the one call from the probe before, so the local mode added none.
    EXPECT_EQ(tools.calls("ssh").size(), 1u);
  }
}

// Starts the private sshd that stands in for the peer(s); the fakes of `tools` are on the
// remote PATH too.
struct Peers {
  // The sshd uses the home directory of the tools, so a test must declare its FakeTools before its
  // Peers; the reverse order of destruction then keeps the tools alive until the server is gone.
  testing_support::SshServer server;
  Json config;

  Peers(FakeTools& tools, const Json& network)
      : server(testing_support::SshServerOptions{.remote_home = tools.home()}) {
    // The same sshd under further loopback addresses, so that every "node" is reached over ssh.
    for (const char* alias : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) server.route(tools, alias);
    // The configuration can be filled in only here, because the ssh port is known once the server
    // member has been constructed.
    config = {{"remote", {{"mode", "ssh"}, {"ssh_port", server.port()}, {"ssh_multiplex", false}}},
              {"test", {{"network", network}}}};
  }
};

TEST(IperfProbe, RealIperf3FromThisHostToAPeerOverSsh) {
  CORVANE_SKIP_WITHOUT_SSHD();
  if (!fs::exists("/usr/bin/iperf3")) GTEST_SKIP() << "iperf3 is not installed (Debian package iperf3)";
  FakeTools tools;
  const int port = free_port("127.0.0.1");
  // The pair given for the offset has to be the pair probed below, since the port that results
  // depends on it and the later check looks for servers on this very port.
  Peers peers(tools, iperf_settings_for(port, iperf_port_offset(kLocal, "127.0.0.2")));
  auto env = tools.activate();

  const IperfLogs logs(kLocal, "127.0.0.2");
  const std::optional<Json> record = inter_node_iperf_probe(kLocal, peers.config, "127.0.0.2", 20);
  ASSERT_TRUE(record.has_value());
  SCOPED_TRACE(record->dump());
  EXPECT_EQ((*record)["host"], "127.0.0.2");
  EXPECT_EQ((*record)["iperf_ok"], true);
  EXPECT_GT((*record)["iperf_gbps"].get<double>(), 0.0);
  EXPECT_TRUE((*record)["iperf_retransmits"].is_number_integer());
  EXPECT_EQ(iperf_servers_on(port), "");
  // The server's own report stays on the peer, under the token of this run.
  const std::vector<fs::path> found = logs.present();
  // Exactly one log must exist before front() is used, as front() of an empty vector is undefined.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(testing_support::read_file(found.front()), HasSubstr("\"end\""));
}

TEST(IperfProbe, RealIperf3RefusedConnectionGivesItsReason) {
  if (!fs::exists("/usr/bin/iperf3")) GTEST_SKIP() << "iperf3 is not installed (Debian package iperf3)";
  // A loopback port nobody listens on: the real client's JSON report carries the reason.
  const int port = free_port("127.0.0.1");
  const CommandResult run =
      environment::run_command({"/usr/bin/iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "1", "-J"}, 20);
  const Json record = iperf_client_record("127.0.0.1", run);
  SCOPED_TRACE(run.stdout_text + run.stderr_text);
  EXPECT_EQ(record["iperf_ok"], false);
  EXPECT_THAT(record["iperf_error"].get<std::string>(), HasSubstr("Connection refused"));
  // No brace in the reason means that the message was taken out of the report and the raw JSON was
  // not passed on.
  EXPECT_THAT(record["iperf_error"].get<std::string>(), testing::Not(HasSubstr("{")));
}

TEST(IperfProbe, RealIperf3BetweenTwoRemoteNodes) {
  CORVANE_SKIP_WITHOUT_SSHD();
  if (!fs::exists("/usr/bin/iperf3")) GTEST_SKIP() << "iperf3 is not installed (Debian package iperf3)";
  FakeTools tools;
  const int port = free_port("127.0.0.1");
  Peers peers(tools, iperf_settings_for(port, iperf_port_offset("127.0.0.2", "127.0.0.3")));
  auto env = tools.activate();

  // Declared outside the block so that the record outlives the logs object, which is gone before
  // an assertion can end the test early.
  std::optional<Json> record;
  {
    const IperfLogs logs("127.0.0.2", "127.0.0.3");
    record = inter_node_iperf_probe("127.0.0.2", peers.config, "127.0.0.3", 20);
  }
  ASSERT_TRUE(record.has_value());
  SCOPED_TRACE(record->dump());
  EXPECT_EQ((*record)["iperf_ok"], true);
  EXPECT_GT((*record)["iperf_gbps"].get<double>(), 0.0);
  EXPECT_EQ(iperf_servers_on(port), "");
}

// A server started with -1 exits by itself only after serving a client. Here the client never
// connects, so the server goes away only if the probe stops it. The fake relies on -c being the
// client's first argument, and its exec replaces the shell, so that the printed process id and the
// command line seen by pkill are those of the real iperf3.
TEST(IperfProbe, FailedClientStillStopsTheServer) {
  CORVANE_SKIP_WITHOUT_SSHD();
  if (!fs::exists("/usr/bin/iperf3")) GTEST_SKIP() << "iperf3 is not installed (Debian package iperf3)";
  FakeTools tools;
  // The server side is the real iperf3; the client fails at once.
  tools.add("iperf3",
            "if [ \"$1\" = -c ]; then echo 'iperf3: error - the client broke' >&2; exit 1; fi\n"
            "exec /usr/bin/iperf3 \"$@\"");
  const int port = free_port("127.0.0.1");
  Peers peers(tools, iperf_settings_for(port, iperf_port_offset(kLocal, "127.0.0.3")));
  auto env = tools.activate();

  std::optional<Json> record;
  {
    const IperfLogs logs(kLocal, "127.0.0.3");
    record = inter_node_iperf_probe(kLocal, peers.config, "127.0.0.3", 20);
  }
  ASSERT_TRUE(record.has_value());
  // A failure with a reason carries no rate or retransmit figures; the exact text would show any
  // extra key.
  EXPECT_EQ(record->dump(),
            R"({"host":"127.0.0.3","iperf_ok":false,"iperf_error":"iperf3: error - the client broke"})");
  // A stopped process may take a moment to disappear, so the check is repeated for up to five
  // seconds.
  EXPECT_TRUE(testing_support::wait_until([&] { return iperf_servers_on(port).empty(); }, std::chrono::seconds(5)));
}

// The fake rm does the real removal and then puts a symbolic link at its last argument, the log
// path. That falls between the server command's "rm -f" and the creation of the log, where "set
// -C" makes the shell refuse the existing target. Without it the shell would follow the link and
// empty the victim file.
TEST(IperfProbe, PlantedLinkAtTheLogFailsTheStartAndIsNotWrittenThrough) {
  CORVANE_SKIP_WITHOUT_SSHD();
  if (!fs::exists("/usr/bin/iperf3")) GTEST_SKIP() << "iperf3 is not installed (Debian package iperf3)";
  testing_support::TempDir victim_dir;
  victim_dir.write("victim", "precious\n");
  const fs::path victim = victim_dir.path() / "victim";
  FakeTools tools;
  tools.add_recorder("iperf3", {.out = "{}"});
  // Someone else's link appears at the log's path right after the old log is removed.
  tools.add("rm", "/bin/rm \"$@\"; ln -s " + common::shell_quote(victim.string()) + " \"${@: -1}\"");
  const int port = free_port("127.0.0.1");
  Peers peers(tools, iperf_settings_for(port, iperf_port_offset(kLocal, "127.0.0.4")));
  auto env = tools.activate();

  std::optional<Json> record;
  {
    // The live runs each probe a different pair of nodes, so the node and peer parts of their log
    // names differ and one test does not pick up the log of another.
    const IperfLogs logs(kLocal, "127.0.0.4");
    record = inter_node_iperf_probe(kLocal, peers.config, "127.0.0.4", 20);
  }
  ASSERT_TRUE(record.has_value());
  SCOPED_TRACE(record->dump());
  EXPECT_EQ((*record)["iperf_ok"], false);
  // This is the shell's own message for a redirection refused under "set -C", which shows that the
  // start failed for this reason and that the remote error text reaches the record.
  EXPECT_THAT((*record)["iperf_error"].get<std::string>(), HasSubstr("cannot overwrite existing file"));
  EXPECT_EQ(testing_support::read_file(victim), "precious\n");
  EXPECT_TRUE(tools.calls("iperf3").empty());  // neither server nor client ran
}

}  // namespace
}  // namespace corvane::qualification::network::test::iperf_probe_test
