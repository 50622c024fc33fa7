// The topology discovery check: the verdict on chosen snapshots, which text counts as a source,
// and runs with a fake GPU matrix, a fixture topology.conf, the real lldpd (private socket, no
// neighbours) and the real ipmitool (no BMC on this host), locally and over the loopback sshd.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "environment/config.hpp"
#include "qualification/network/network_checks.hpp"
#include "qualification/network/network_fixture.hpp"
#include "qualification/node_routes.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::network::test::topology_discovery_test {
namespace {

using common::Json;
using testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kGpuMatrix =
    "\tGPU0\tGPU1\tNIC0\tCPU Affinity\tNUMA Affinity\n"
    "GPU0\t X \tNV18\tSYS\t0-55\t0\n"
    "GPU1\tNV18\t X \tSYS\t0-55\t0\n"
    "NIC0\tSYS\tSYS\t X \t\t\n";
const std::string kTopologyConf = "SwitchName=leaf1 Nodes=gpu-[01-02]\nSwitchName=spine Switches=leaf1\n";

Json snapshot_with(const std::vector<std::string>& sources) {
  return {{"nodes", Json::object()}, {"racks", Json::object()}, {"rails", Json::object()}, {"sources", sources}};
}

TEST(TopologyDiscovery, VerdictFromTheSnapshotsSources) {
  struct Row {
    std::string name;
    std::vector<std::string> sources;
    std::int64_t expected_gpus;
    std::string status, summary, value;
  };
  const std::string pass = "Discovered topology hints from local system tools";
  const std::string warn = "Topology discovery found host metadata but no GPU topology matrix";
  const std::vector<Row> rows = {
      {"no source", {}, 8, "SKIP", "No topology discovery sources available", "sources=0"},
      {"IPMI only on an 8-GPU node", {"ipmi"}, 8, "WARN", warn, "sources=ipmi"},
      {"IPMI only on a 1-GPU node", {"ipmi"}, 1, "PASS", pass, "sources=ipmi"},
      {"IPMI only without an expectation", {"ipmi"}, 0, "PASS", pass, "sources=ipmi"},
      {"GPU matrix on an 8-GPU node", {"nvidia-smi topo"}, 8, "PASS", pass, "sources=nvidia-smi topo"},
      {"all four",
       {"nvidia-smi topo", "slurm topology.conf", "lldp", "ipmi"},
       8,
       "PASS",
       pass,
       "sources=nvidia-smi topo,slurm topology.conf,lldp,ipmi"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json snapshot = snapshot_with(row.sources);
    const CheckResult r = topology_discovery_result(snapshot, row.expected_gpus);
    EXPECT_EQ(r.name, "topology_discovery");
    EXPECT_EQ(r.stage, "interconnect");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    if (row.status == "SKIP") {
      EXPECT_EQ(r.details, Json::object());
    } else {
      EXPECT_EQ(r.details, Json({{"discovered_topology", snapshot}}));
    }
  }
  EXPECT_EQ(topology_discovery_result(Json{{"sources", nullptr}}, 8).status, "SKIP");
}

TEST(TopologyDiscovery, SourceTextIsOutputAndErrorsOfARunThatHappened) {
  EXPECT_EQ(topology_source_text({{}, 0, "  matrix ", ""}), "matrix");
  EXPECT_EQ(topology_source_text({{}, 0, "out", "err"}), "out\nerr");
  EXPECT_EQ(topology_source_text({{}, 0, "", "Warning: banner"}), "Warning: banner");
  EXPECT_EQ(topology_source_text({{}, 0, " ", " "}), "");
  // A run the node runner could not carry out (the commands themselves always exit 0): its
  // error text is no topology hint.
  EXPECT_EQ(topology_source_text({{}, 255, "", "ssh: connect to host gpu-b port 22: Connection refused"}), "");
  EXPECT_EQ(topology_source_text({{}, 1, "partial", "Command timed out after 30 seconds"}), "partial");
}

TEST(TopologyDiscovery, UnreachableNodeFindsNoSources) {
  const Json config = {{"remote", {{"mode", "ssh"}, {"ssh_port", free_port("127.0.0.2")}}},
                       {"cluster", {{"expected_gpu_count", 8}}}};
  FakeTools tools;
  auto env = tools.activate();
  const CheckResult r = check_topology_discovery("127.0.0.2", config, 10);
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.value, "sources=0");
}

// Whether a connection to the Unix socket PATH is taken: its file appears when the daemon binds
// it, before the daemon listens, and a client that came in between would be refused.
bool takes_connections(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return taken;
}

// A private lldpd (receive-only, no neighbours) on a socket of its own; stopped by its pid.
class PrivateLldpd {
 public:
  PrivateLldpd() {
    if (!fs::exists("/usr/sbin/lldpd") || !fs::exists("/usr/sbin/lldpctl")) return;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto run = testing_support::run_bash(
        "/usr/sbin/lldpd -d -r -u " + common::shell_quote(socket().string()) + " -O /dev/null -L /bin/true > " +
        common::shell_quote((dir_.path() / "lldpd.log").string()) + " 2>&1 & echo $!");
    pid_ = std::stoi(common::strip(run.out));
    // Waits until the daemon takes connections, not for its socket's file, which exists before it
    // listens.
    if (!testing_support::wait_until([&] { return takes_connections(socket()); }, std::chrono::seconds(10))) {
      stop();
    }
  }
  ~PrivateLldpd() { stop(); }
  bool running() const { return pid_ > 0; }
  fs::path socket() const { return dir_.path() / "lldpd.socket"; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    testing_support::wait_until([&] { return !testing_support::process_alive(pid_); }, std::chrono::seconds(5));
    if (testing_support::process_alive(pid_)) ::kill(pid_, SIGKILL);
    pid_ = -1;
  }
  testing_support::TempDir dir_;
  int pid_ = -1;
};

class TopologyDiscoveryRoutes : public qualification_test::NodeRoutes {
 protected:
  // topology.conf is read from `etc` instead of /etc (a fake cat that moves the two paths).
  void slurm_file_below(const fs::path& etc) {
    tools_.add("cat",
               "args=()\nfor a in \"$@\"; do\n  case \"$a\" in\n"
               "    /etc/slurm/*|/etc/slurm-llnl/*) args+=(" +
                   common::shell_quote(etc.string()) +
                   "\"${a#/etc}\") ;;\n"
                   "    *) args+=(\"$a\") ;;\n  esac\ndone\nexec /bin/cat \"${args[@]}\"");
  }
};

TEST_P(TopologyDiscoveryRoutes, RealToolsWithAFakeGpuMatrixAndAFixtureTopologyFile) {
  PrivateLldpd lldpd;
  if (!lldpd.running()) GTEST_SKIP() << "lldpd is not installed (Debian package lldpd) or did not start";
  testing_support::TempDir etc;
  etc.write("slurm-llnl/topology.conf", kTopologyConf);  // only the older location exists
  slurm_file_below(etc.path());
  tools_.add_canned("nvidia-smi", {.out = kGpuMatrix});
  tools_.add("lldpctl", "exec /usr/sbin/lldpctl -u " + common::shell_quote(lldpd.socket().string()) + " \"$@\"");
  // ipmitool is the host's own (no BMC: it prints nothing on stdout and fails).
  start();
  const CheckResult r = check_topology_discovery(node_, config_);
  SCOPED_TRACE(r.details.dump());
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.summary, "Discovered topology hints from local system tools");
  // lldpctl's plain output without neighbours is still text: its header.
  EXPECT_EQ(r.value, "sources=nvidia-smi topo,slurm topology.conf,lldp");
  const Json& snapshot = r.details["discovered_topology"];
  EXPECT_TRUE(snapshot["switches"].contains("leaf1"));
  EXPECT_TRUE(snapshot["nodes"].contains("gpu-01"));
  EXPECT_THAT(snapshot["nodes"][node_]["metadata"]["nvidia_topology"].get<std::string>(), HasSubstr("NV18"));
}

TEST_P(TopologyDiscoveryRoutes, WithoutGpuMatrixTheExpectedCountDecides) {
  testing_support::TempDir etc;
  etc.write("slurm/topology.conf", kTopologyConf);
  slurm_file_below(etc.path());
  tools_.add("nvidia-smi", "exit 1");
  tools_.add("lldpctl", "exit 1");
  tools_.add("ipmitool", "exit 1");
  start();
  Json config = config_;
  config["cluster"] = {{"expected_gpu_count", 8}};
  CheckResult r = check_topology_discovery(node_, config);
  EXPECT_EQ(r.status, "WARN");
  EXPECT_EQ(r.summary, "Topology discovery found host metadata but no GPU topology matrix");
  EXPECT_EQ(r.value, "sources=slurm topology.conf");

  // The rest of the table runs on this host only: each run costs four ssh sessions.
  const std::vector<Json> counts = GetParam() == qualification_test::Route::local
                                       ? std::vector<Json>{Json(1), Json(0), Json(nullptr), Json("")}
                                       : std::vector<Json>{Json(1)};
  for (const Json& count : counts) {
    config["cluster"] = {{"expected_gpu_count", count}};
    EXPECT_EQ(check_topology_discovery(node_, config).status, "PASS") << count.dump();
  }
  if (GetParam() == qualification_test::Route::local) {
    config.erase("cluster");
    EXPECT_EQ(check_topology_discovery(node_, config).status, "PASS");
  }
  config["cluster"] = {{"expected_gpu_count", "eight"}};
  EXPECT_THROW(check_topology_discovery(node_, config), environment::ConfigError);
}

TEST_P(TopologyDiscoveryRoutes, NothingAnswers) {
  only_fakes_on_path(tools_);
  tools_.add("cat", "exit 1");
  start();
  const CheckResult r = check_topology_discovery(node_, config_);
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "No topology discovery sources available");
  EXPECT_EQ(r.value, "sources=0");
  EXPECT_EQ(r.details, Json::object());
}

INSTANTIATE_TEST_SUITE_P(Routes, TopologyDiscoveryRoutes,
                         testing::Values(qualification_test::Route::local, qualification_test::Route::ssh),
                         qualification_test::route_name);

}  // namespace
}  // namespace corvane::qualification::network::test::topology_discovery_test
