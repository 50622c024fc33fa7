/*
 * Tests the one-line summary of load, memory and disk at three levels: a parsed snapshot, the raw
 * text a node sends back, and the whole check on the local host and over SSH. The first two use
 * fixed input and pin exact text, while the live runs can match nothing tighter than a pattern. A
 * reply that cannot be used becomes a SKIP under the check's own name. When the remote runner
 * fails, its result comes back under the name remote_python instead, so callers may see either
 * name.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "support/fake_tools.hpp"
#include "support/ssh_server.hpp"

namespace corvane::qualification::host::test::host_basic_health_test {
namespace {

using common::Json;
using testing_support::SshServer;
using testing_support::SshServerOptions;

// MatchesRegex has to match the whole value, so stray text before or after it fails. Each number
// needs digits on both sides of the point, which means the exponent form 1e-05 accepted in the
// table below would not match here.
const char* const kFactsPattern = R"(load=[0-9]+\.[0-9]+ avail_mem=[0-9]+\.[0-9]+GB free_disk=[0-9]+\.[0-9]+GB)";

TEST(HostBasicHealth, FactsLineFromSnapshot) {
  struct Case {
    Json snapshot;
    std::string value;
  };
  // Whole numbers still print with a decimal, so 2 becomes 2.0. Available memory that is 0.0, null
  // or absent falls back to memory_gb, which is why 0.0 with a total of 62.8 gives
  // avail_mem=62.8GB. Free disk has no such fallback and stays 0.0GB.
  const std::vector<Case> cases = {
      {{{"load1", 0.52}, {"memory_available_gb", 503.76}, {"memory_gb", 1007.5}, {"disk_free_gb", 120.5}},
       "load=0.52 avail_mem=503.76GB free_disk=120.5GB"},
      {{{"load1", 2}, {"memory_available_gb", 12.0}, {"memory_gb", 16}, {"disk_free_gb", 3}},
       "load=2.0 avail_mem=12.0GB free_disk=3.0GB"},
      {{{"load1", 2.0}, {"memory_available_gb", 0.0}, {"memory_gb", 62.8}, {"disk_free_gb", 0.0}},
       "load=2.0 avail_mem=62.8GB free_disk=0.0GB"},
      {{{"load1", 0.1}, {"memory_available_gb", nullptr}, {"memory_gb", 62.8}, {"disk_free_gb", 1e-05}},
       "load=0.1 avail_mem=62.8GB free_disk=1e-05GB"},
      {{{"load1", 0.0}, {"memory_gb", 8.0}, {"disk_free_gb", 1234.57}}, "load=0.0 avail_mem=8.0GB free_disk=1234.57GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshot.dump());
    const CheckResult r = host_basic_health_result(c.snapshot);
    EXPECT_EQ(r.name, "host_basic_health");
    EXPECT_EQ(r.stage, "system");
    EXPECT_EQ(r.status, "PASS");
    EXPECT_EQ(r.summary, "Host basic health collected");
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.details, Json::object());
  }
}

TEST(HostBasicHealth, UnusableSnapshotOrOutputSkips) {
  struct Case {
    std::string output;
    std::string value;
  };
  // The second row shows the memory fallback failing in turn: 0.0 available sends the check to
  // memory_gb, which is null, so that field is the one named. Output that is not a JSON object is
  // quoted by its last line, as with the OSError, and empty output becomes "unavailable".
  const std::vector<Case> cases = {
      {R"({"memory_gb": 8.0, "disk_free_gb": 1.0})", "missing or non-numeric load1"},
      {R"({"load1": 0.5, "memory_available_gb": 0.0, "memory_gb": null, "disk_free_gb": 1.0})",
       "missing or non-numeric memory_gb"},
      {R"({"load1": 0.5, "memory_available_gb": 4.0, "disk_free_gb": "lots"})", "missing or non-numeric disk_free_gb"},
      {"Traceback (most recent call last):\nOSError: load average unavailable", "OSError: load average unavailable"},
      {"[1, 2]", "[1, 2]"},
      {"", "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const CheckResult r = host_basic_health_from_output(c.output);
    EXPECT_EQ(r.name, "host_basic_health");
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, "Host basic health unavailable");
    EXPECT_EQ(r.value, c.value);
  }
  // A login banner around the reply does no harm.
  const CheckResult r = host_basic_health_from_output(
      "Welcome to node7\n"
      R"({"cpu_count": 8, "disk_free_gb": 72.48, "load1": 2.0, "memory_available_gb": 11.01, "memory_gb": 23.54})"
      "\n");
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.value, "load=2.0 avail_mem=11.01GB free_disk=72.48GB");
}

TEST(HostBasicHealth, LocalHostReadsTheSnapshotWithoutAPayload) {
  LocalNode node;
  // Replaces the working python3 that LocalNode installed, so a payload run would both fail and
  // leave a recorded call.
  node.tools.add_recorder("python3", {.err = "must not run", .exit_code = 1});
  const CheckResult r = check_host_basic_health(kLocal, node.config);
  EXPECT_EQ(r.name, "host_basic_health");
  EXPECT_EQ(r.status, "PASS");
  EXPECT_THAT(r.value, testing::MatchesRegex(kFactsPattern));
  EXPECT_TRUE(node.tools.calls("python3").empty());
}

TEST(HostBasicHealth, RemoteNodeOverSsh) {
  CORVANE_SKIP_WITHOUT_SSHD();
  LocalNode node;
  SshServer server(SshServerOptions{.remote_home = node.tools.home()});
  server.route(node.tools, server.host());
  // Built after the server has started, because the port comes from it.
  const Json config = {{"remote", {{"mode", "ssh"}, {"ssh_port", server.port()}, {"ssh_multiplex", false}}}};

  const CheckResult r = check_host_basic_health(server.host(), config);
  EXPECT_EQ(r.name, "host_basic_health");
  EXPECT_EQ(r.status, "PASS") << r.value;
  EXPECT_THAT(r.value, testing::MatchesRegex(kFactsPattern));

  // The payload failing on the node: the runner's own SKIP result, under its own name.
  node.tools.add("python3", "cat >/dev/null; echo 'payload broke' >&2; exit 3");
  // Server and config are unchanged from the passing call above, so the different result comes
  // from python3 alone. The value is the payload's stderr, without the exit code 3.
  const CheckResult failed = check_host_basic_health(server.host(), config);
  EXPECT_EQ(failed.name, "remote_python");
  EXPECT_EQ(failed.stage, "system");
  EXPECT_EQ(failed.status, "SKIP");
  EXPECT_EQ(failed.summary, "Remote python execution failed");
  EXPECT_EQ(failed.value, "payload broke");
}

TEST(HostBasicHealth, RemoteNodeWithoutRemoteExecution) {
  const Json config = {{"remote", {{"mode", "local"}}}};
  const CheckResult r = check_host_basic_health("node-elsewhere", config);
  EXPECT_EQ(r.name, "remote_python");
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.value, "Node node-elsewhere is not local and remote.mode=local");
}

}  // namespace
}  // namespace corvane::qualification::host::test::host_basic_health_test
