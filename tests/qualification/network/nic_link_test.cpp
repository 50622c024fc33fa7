// The NIC link check: `ibstat` texts, the NIC inventory judgement on chosen answers, the
// inventory payload against the real /sys/class/net and a fixture tree, and both paths run on
// this host and over the loopback sshd.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "embedded/corvane_qualification_network.hpp"
#include "qualification/network/network_checks.hpp"
#include "qualification/network/network_fixture.hpp"
#include "qualification/node_routes.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::network::test::nic_link_test {
namespace {

using common::Json;
using testing::HasSubstr;
namespace fs = std::filesystem;

// Two ports without a "Link layer" line, which the checks below still expect to be judged as
// InfiniBand. The exact wording matters to the tests: one of them replaces the last "State:
// Active", and another cuts the text at "CA 'mlx5_1'" to keep the first adapter only.
const std::string kTwoActivePorts =
    "CA 'mlx5_0'\n\tCA type: MT4123\n\tPort 1:\n\t\tState: Active\n\t\tPhysical state: LinkUp\n\t\tRate: 200\n"
    "CA 'mlx5_1'\n\tCA type: MT4123\n\tPort 1:\n\t\tState: Active\n\t\tPhysical state: LinkUp\n\t\tRate: 200\n";

// Hands made-up command results straight to nic_ibstat_result, so no ibstat is run. In each result
// the number is the exit code, followed by stdout and then stderr.
TEST(NicLink, IbstatOutput) {
  struct Row {
    std::string name;
    CommandResult run;
    std::string status, summary, value;
  };
  std::string one_down = kTwoActivePorts;
  // rfind picks the second port, and 13 is the length of "State: Active". The "Physical state:"
  // lines do not match because of their lower-case s. The first port stays Active, so the expected
  // value is "Active, Down": one port down is enough to fail the node.
  one_down.replace(one_down.rfind("State: Active"), 13, "State: Down");
  // A passing row expects the rates as its value, or the states where there is no rate; a row that
  // fails on a port expects the states. Two entries at most are expected: "states only" has three
  // states and shows "Active, active". Equal entries are not merged, as "200, 200" shows.
  const std::vector<Row> rows = {
      {"two active ports", {{}, 0, kTwoActivePorts, ""}, "PASS", "InfiniBand link looks active", "200, 200"},
      {"one port down", {{}, 0, one_down, ""}, "FAIL", "InfiniBand port is not active", "Active, Down"},
      {"physical state lines only",
       {{}, 0, "Port 1:\n\tPhysical state: LinkUp\n\tRate: 100", ""},
       "PASS",
       "InfiniBand link looks active",
       "100"},
      {"neither state nor rate",
       {{}, 0, "CA 'mlx5_0'\n\tPhysical state: LinkUp", ""},
       "PASS",
       "InfiniBand link looks active",
       ""},
      {"upper-case ACTIVE",
       {{}, 0, "State: ACTIVE\nRate: 400 Gb/sec (4X NDR)", ""},
       "PASS",
       "InfiniBand link looks active",
       "400 Gb/sec (4X NDR)"},
      {"states only",
       {{}, 0, "State: Active\nState: active\nState: ACTIVE", ""},
       "PASS",
       "InfiniBand link looks active",
       "Active, active"},
      {"initializing",
       {{}, 0, "State: Initializing\nRate: 200", ""},
       "FAIL",
       "InfiniBand port is not active",
       "Initializing"},
      {"white space only", {{}, 0, "  \n\t ", ""}, "SKIP", "ibstat produced no output", ""},
      {"text on stderr only", {{}, 0, "", "State: Down"}, "FAIL", "InfiniBand port is not active", "Down"},
      // A failed or timed-out run says nothing about the ports.
      {"failed run",
       {{}, 1, "", "ibpanic: [12] main: stat of IB device 'mlx5_0' failed: No such file"},
       "SKIP",
       "ibstat failed",
       "ibpanic: [12] main: stat of IB device 'mlx5_0' failed: No such file"},
      {"timed out",
       {{}, 1, "", "Command timed out after 30 seconds"},
       "SKIP",
       "ibstat failed",
       "Command timed out after 30 seconds"},
      {"failed after listing an active port",
       {{}, 2, "State: Active\nRate: 200\nibwarn: oops", ""},
       "SKIP",
       "ibstat failed",
       "ibwarn: oops"},
      {"failed after listing a port down",
       {{}, 2, "State: Down\nibwarn: oops", ""},
       "FAIL",
       "InfiniBand port is not active",
       "Down"},
      // A partial report, then ibpanic on stderr: the reason, not the report's last line.
      {"partial report, then ibpanic",
       {{},
        255,
        "CA 'mlx5_0'\n\tCA type: MT4123\n\tPort 1:\n\t\tState: Active\n\t\tRate: 200\n\t\tLink layer: InfiniBand",
        "ibpanic: [2291] main: stat of IB device 'mlx5_1' failed: No such file or directory"},
       "SKIP",
       "ibstat failed",
       "ibpanic: [2291] main: stat of IB device 'mlx5_1' failed: No such file or directory"},
      // RoCE and bonded ports (link layer Ethernet) are no InfiniBand links: a down RoCE port
      // does not fail the node, its 25 Gb/s is not shown as an InfiniBand rate.
      {"InfiniBand port beside a RoCE port that is down",
       {{},
        0,
        kTwoActivePorts.substr(0, kTwoActivePorts.find("CA 'mlx5_1'")) + "\t\tLink layer: InfiniBand\n" +
            "CA 'mlx5_1'\n\tPort 1:\n\t\tState: Down\n\t\tPhysical state: Disabled\n\t\tRate: 40\n"
            "\t\tLink layer: Ethernet\n" +
            "CA 'mlx5_2'\n\tPort 1:\n\t\tState: Active\n\t\tRate: 25\n\t\tLink layer: Ethernet\n",
        ""},
       "PASS",
       "InfiniBand link looks active",
       "200"},
      {"Ethernet ports only",
       {{}, 0, "CA 'mlx5_bond_0'\n\tPort 1:\n\t\tState: Active\n\t\tRate: 100\n\t\tLink layer: Ethernet\n", ""},
       "SKIP",
       "ibstat lists only Ethernet ports",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = nic_ibstat_result(row.run);
    EXPECT_EQ(r.name, "nic_link");
    EXPECT_EQ(r.stage, "system");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // The verdict is carried by status, summary and value alone; details stay an empty object, for
    // failures too.
    EXPECT_EQ(r.details, Json::object());
  }
}

// Builds one interface entry as the inventory payload would report it. The entries of `extra` are
// written last, so a key such as "operstate" in it would replace the argument. Attributes that are
// not passed stay absent, which the judgement treats differently from a value of 0: "unknown"
// without a carrier is up, with carrier 0 it is down.
Json nic(const std::string& name, const std::string& state, Json extra = Json::object()) {
  Json item = {{"name", name}, {"operstate", state}};
  for (const auto& [key, value] : extra.items()) item[key] = value;
  return item;
}

TEST(NicLink, InventoryJudgement) {
  struct Row {
    std::string name;
    // The rows fill this from a braced list. nlohmann makes an object of such a list only when
    // each element is a pair that starts with a string; entries that are objects themselves, like
    // those nic() returns, therefore give an array, even when there is just one.
    Json interfaces;
    std::string status, summary, value;
  };
  Json eight_down = Json::array();
  // Carrier 0 makes these really down, since "down" with carrier 1 counts as up. Eight names are
  // two more than the value shows, so eth6 and eth7 must be missing from it.
  for (int i = 0; i < 8; ++i) eight_down.push_back(nic("eth" + std::to_string(i), "down", {{"carrier", 0}}));
  // eth0 is up so that the verdict reaches the error counters: with no interface up the result
  // would be FAIL, whatever the counters say. The loop index doubles as the error count, so eth1
  // to eth3 appear with 1 to 3 errors, and eth4 and eth5 are cut off.
  Json five_issues = Json::array({nic("eth0", "up")});
  for (int i = 1; i <= 5; ++i) five_issues.push_back(nic("eth" + std::to_string(i), "down", {{"rx_errors", i}}));
  // Receive and transmit counters are added up: 3 + 4 gives "errors=7" and 5 + 1 gives "drops=6".
  // An interface with both shows its errors only, so 2 errors and 9 drops give "errors=2". In the
  // row with speed and MTU the down eth1 is passed over, and eth3, the fourth interface that is
  // up, is left out because three labels are shown.
  const std::vector<Row> rows = {
      {"down with carrier 1 is up",
       {nic("eth0", "down", {{"carrier", 1}})},
       "PASS",
       "Detected active network interfaces",
       "eth0"},
      {"unknown without carrier is up", {nic("eth0", "unknown")}, "PASS", "Detected active network interfaces", "eth0"},
      {"unknown with carrier 0 is down",
       {nic("eth0", "unknown", {{"carrier", 0}})},
       "FAIL",
       "No active non-loopback network interfaces found",
       "eth0"},
      {"no operstate and no carrier is up", {{{"name", "eth0"}}}, "PASS", "Detected active network interfaces", "eth0"},
      {"UP in capitals", {nic("eth0", "UP", {{"carrier", 0}})}, "PASS", "Detected active network interfaces", "eth0"},
      {"errors on a down interface still warn",
       {nic("eth0", "up"), nic("eth1", "down", {{"carrier", 0}, {"rx_errors", 3}, {"tx_errors", 4}})},
       "WARN",
       "Network interfaces are up but showing errors or drops",
       "eth1:errors=7"},
      {"drops",
       {nic("eth0", "up", {{"rx_errors", 0}, {"tx_errors", 0}, {"rx_dropped", 5}, {"tx_dropped", 1}})},
       "WARN",
       "Network interfaces are up but showing errors or drops",
       "eth0:drops=6"},
      {"errors take precedence over drops",
       {nic("eth0", "up", {{"tx_errors", 2}, {"rx_dropped", 9}})},
       "WARN",
       "Network interfaces are up but showing errors or drops",
       "eth0:errors=2"},
      {"first three of five issues", five_issues, "WARN", "Network interfaces are up but showing errors or drops",
       "eth1:errors=1; eth2:errors=2; eth3:errors=3"},
      {"no interface up: first six names", eight_down, "FAIL", "No active non-loopback network interfaces found",
       "eth0,eth1,eth2,eth3,eth4,eth5"},
      {"a nameless interface shows as an empty name",
       {nic("eth0", "down", {{"carrier", 0}}), {{"operstate", "down"}}, nic("eth2", "down", {{"carrier", 0}})},
       "FAIL",
       "No active non-loopback network interfaces found",
       "eth0,,eth2"},
      {"no interface up beats errors",
       {nic("eth0", "down", {{"carrier", 0}, {"rx_errors", 1}})},
       "FAIL",
       "No active non-loopback network interfaces found",
       "eth0"},
      {"labels with speed and MTU",
       {nic("eth0", "up", {{"speed", 25000}, {"mtu", 9000}}), nic("ib0", "up", {{"mtu", 2044}}),
        nic("eth1", "down", {{"carrier", 0}, {"speed", 1000}}), nic("eth2", "up"), nic("eth3", "up")},
       "PASS",
       "Detected active network interfaces",
       "eth0:25000Mb/s mtu=9000; ib0 mtu=2044; eth2"},
      {"null speed is left out",
       {nic("eth0", "up", {{"speed", nullptr}, {"mtu", 1500}})},
       "PASS",
       "Detected active network interfaces",
       "eth0 mtu=1500"},
      {"null counters count as 0",
       {nic("eth0", "up", {{"rx_errors", nullptr}, {"tx_dropped", nullptr}})},
       "PASS",
       "Detected active network interfaces",
       "eth0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Wraps the list in the object the payload prints. The second member is the raw text of the
    // run; it plays no part here because an answer was parsed.
    const CheckResult r = nic_inventory_result({Json{{"interfaces", row.interfaces}}, "x"});
    EXPECT_EQ(r.name, "nic_link");
    EXPECT_EQ(r.stage, "system");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.details, Json::object());
  }

  // Answers that give nothing to judge. They must end as SKIP, not as FAIL, because they do not
  // show that a link is down.
  struct Skip {
    JsonAnswer run;
    std::string summary, value;
  };
  // Without a parsed answer the value is the last line of the text, here the exception under the
  // traceback header, or "unavailable" when the text is empty. A missing list, an empty one and an
  // "interfaces" that is no array all count as no interfaces.
  const std::vector<Skip> skips = {
      {{std::nullopt, "Traceback (most recent call last):\nOSError: nope"},
       "NIC inventory unavailable",
       "OSError: nope"},
      {{std::nullopt, ""}, "NIC inventory unavailable", "unavailable"},
      {{Json::object(), "{}"}, "No non-loopback interfaces found", ""},
      {{Json{{"interfaces", Json::array()}}, "x"}, "No non-loopback interfaces found", ""},
      {{Json{{"interfaces", "eth0"}}, "x"}, "No non-loopback interfaces found", ""},
  };
  for (const Skip& s : skips) {
    SCOPED_TRACE(s.run.text);
    const CheckResult r = nic_inventory_result(s.run);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, s.summary);
    EXPECT_EQ(r.value, s.value);
  }
}

// This host's node shell with ibstat out of sight, so the inventory path runs.
struct InventoryNode {
  // Declared before `env`, so it is destroyed after it: the changed PATH points into directories
  // below this object's root.
  FakeTools tools;
  testing_support::ScopedEnv env;
  InventoryNode() {
    // Must come with the PATH set below: an ibstat installed in /usr/bin would otherwise answer
    // first, and the inventory would not be reached.
    only_fakes_on_path(tools);
    // python3 is not among the system tools that only_fakes_on_path links, so the payload would
    // have no interpreter without this.
    pass_through(tools, "python3", "/usr/bin/python3");
    env = tools.activate();
    // The profile line covers login shells; this gives the test process itself the same search
    // path.
    env.set("PATH", restricted_path(tools));
  }
};

// Compares the payload with a directory listing made here, so it holds on any host, whatever
// interfaces it has.
TEST(NicLink, InventoryOfTheRealSysClassNet) {
  InventoryNode node;
  const JsonAnswer run = run_python_json(kLocal, kNoConfig, embedded::nic_inventory_py);
  ASSERT_TRUE(run.answer.has_value()) << run.text;
  std::set<std::string> expected;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    if (entry.path().filename() != "lo") expected.insert(entry.path().filename().string());
  }
  std::set<std::string> listed;
  for (const Json& item : (*run.answer)["interfaces"]) {
    listed.insert(item["name"].get<std::string>());
    // The speed is optional. A negative one, such as the -1 in the fixture tree below, must be
    // left out and not reported.
    if (item.contains("speed")) {
      EXPECT_GE(item["speed"].get<int>(), 0);
    }
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(common::strip(run.text).find('\n'), std::string::npos) << run.text;  // one line

  // Runs the payload again through the whole check. The status depends on the state of this host's
  // links, so the test only demands that the inventory was obtained and, if there is an interface
  // besides lo, that it was judged.
  const CheckResult r = check_nic_link(kLocal, kNoConfig);
  EXPECT_EQ(r.name, "nic_link");
  EXPECT_NE(r.summary, "NIC inventory unavailable") << r.value;
  if (!expected.empty()) {
    EXPECT_NE(r.status, "SKIP") << r.summary;
  }
}

TEST(NicLink, InventoryPayloadOnAFixtureTree) {
  InventoryNode node;
  testing_support::TempDir root;
  // A file name may hold a subdirectory, as in "statistics/rx_errors".
  const auto iface = [&](const std::string& name, const std::map<std::string, std::string>& files) {
    for (const auto& [file, text] : files) root.write("sys/class/net/" + name + "/" + file, text);
  };
  // Only the exact name "lo" is left out of the listing; lo0 has to appear in the expected answer.
  iface("lo", {{"operstate", "unknown\n"}, {"carrier", "1\n"}});
  iface("lo0", {{"operstate", "up\n"}});
  iface("eth0", {{"operstate", "up\n"},
                 {"carrier", "1\n"},
                 {"mtu", "9000\n"},
                 {"speed", "25000\n"},
                 {"statistics/rx_errors", "0\n"},
                 {"statistics/tx_errors", "0\n"},
                 {"statistics/rx_dropped", "2\n"},
                 {"statistics/tx_dropped", "1\n"}});
  // Values that are no number, and the speed of -1, must drop their key without losing the
  // interface. White space around a number is accepted, so " 1500 " becomes 1500.
  iface("eth1", {{"operstate", "down\n"},
                 {"carrier", "junk\n"},
                 {"speed", "-1\n"},
                 {"mtu", " 1500 \n"},
                 {"statistics/rx_errors", "x\n"}});
  // A directory in the file's place makes the read fail for root as well, which removing
  // permissions would not.
  fs::create_directories(root.path() / "sys/class/net/eth2/carrier");  // unreadable: a directory
  // An entry without readable attributes is still listed, by its name alone.
  root.write("sys/class/net/stray", "a plain file");
  // Replaces the pass-through python3 that InventoryNode installed, so both runs below read the
  // fixture tree.
  python_with_sys_below(node.tools, root.path());

  const JsonAnswer run = run_python_json(kLocal, kNoConfig, embedded::nic_inventory_py);
  ASSERT_TRUE(run.answer.has_value()) << run.text;
  // Compares the whole text, so an extra key or a different order of interfaces fails too. Keys
  // come out sorted by name, and the interfaces are expected in name order.
  EXPECT_EQ(run.answer->dump(),
            R"({"interfaces":[)"
            R"({"carrier":1,"mtu":9000,"name":"eth0","operstate":"up","rx_dropped":2,"rx_errors":0,)"
            R"("speed":25000,"tx_dropped":1,"tx_errors":0},)"
            R"({"mtu":1500,"name":"eth1","operstate":"down"},)"
            R"({"name":"eth2"},)"
            R"({"name":"lo0","operstate":"up"},)"
            R"({"name":"stray"}]})");
  const CheckResult r = check_nic_link(kLocal, kNoConfig);
  EXPECT_EQ(r.status, "WARN");
  // The 2 received and 1 transmitted drops of eth0. The unreadable error counter of eth1 must not
  // add an issue.
  EXPECT_EQ(r.value, "eth0:drops=3");
}

// With no directory to list, the payload must still name the interfaces. The names are this
// host's, so the expectations are built from the answer itself.
TEST(NicLink, InventoryFallsBackToTheInterfaceTableWithoutSysClassNet) {
  InventoryNode node;
  testing_support::TempDir root;  // no sys/class/net below it
  python_with_sys_below(node.tools, root.path());
  const JsonAnswer run = run_python_json(kLocal, kNoConfig, embedded::nic_inventory_py);
  ASSERT_TRUE(run.answer.has_value()) << run.text;
  std::vector<std::string> names;
  for (const Json& item : (*run.answer)["interfaces"]) {
    // This source gives names only, with no state, carrier or counters.
    EXPECT_EQ(item.size(), 1u);
    names.push_back(item["name"].get<std::string>());
  }
  // Stricter than the directory listing: any name that begins with "lo" is left out here, while
  // lo0 was kept there.
  for (const std::string& name : names) EXPECT_FALSE(name.starts_with("lo")) << name;
  const CheckResult r = check_nic_link(kLocal, kNoConfig);
  if (names.empty()) {
    EXPECT_EQ(r.summary, "No non-loopback interfaces found");
  } else {
    // An entry with neither operstate nor carrier counts as up, and without counters there is
    // nothing to warn about. A single name is therefore enough for PASS, and the first one is
    // within the labels shown.
    EXPECT_EQ(r.status, "PASS");
    EXPECT_THAT(r.value, HasSubstr(names[0]));
  }
}

// Runs check_nic_link as a whole, with a canned ibstat on the node. The tools are added before
// start() in each test, and node_ and config_ are then passed to the check.
class NicLinkRoutes : public qualification_test::NodeRoutes {};

TEST_P(NicLinkRoutes, IbstatDecidesWhenTheNodeHasIt) {
  tools_.add_canned("ibstat", {.out = kTwoActivePorts});
  start();
  const CheckResult r = check_nic_link(node_, config_);
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.summary, "InfiniBand link looks active");
  EXPECT_EQ(r.value, "200, 200");
}

// Unlike a failed ibstat, a report of Ethernet ports only does not end the check:
// nic_ibstat_result alone would give SKIP, and the inventory has to replace that result.
TEST_P(NicLinkRoutes, EthernetOnlyIbstatFallsBackToTheInterfaces) {
  tools_.add_canned("ibstat",
                    {.out = "CA 'mlx5_0'\n\tPort 1:\n\t\tState: Active\n\t\tRate: 100\n\t\tLink layer: Ethernet\n"});
  start();
  // The interfaces of this host judge the links (the inventory payload's outcomes).
  const CheckResult r = check_nic_link(node_, config_);
  EXPECT_EQ(r.name, "nic_link");
  // Only the two ibstat summaries are ruled out, because the actual verdict depends on the
  // interfaces of the host.
  EXPECT_NE(r.summary, "ibstat lists only Ethernet ports");
  EXPECT_NE(r.summary, "InfiniBand link looks active");
}

// A failing ibstat is reported as such, with its stderr as the value. The check must not fall back
// to the inventory here, where an Ethernet interface that is up could hide the InfiniBand trouble
// behind a PASS.
TEST_P(NicLinkRoutes, FailingIbstatIsNoPass) {
  tools_.add_canned("ibstat", {.out = "", .err = "ibpanic: [3] main: can't init UMAD library", .exit_code = 255});
  start();
  const CheckResult r = check_nic_link(node_, config_);
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "ibstat failed");
  EXPECT_EQ(r.value, "ibpanic: [3] main: can't init UMAD library");
}

// Each TEST_P above runs once per route, locally and over ssh, so its expectations must hold for
// both.
INSTANTIATE_TEST_SUITE_P(Routes, NicLinkRoutes,
                         testing::Values(qualification_test::Route::local, qualification_test::Route::ssh),
                         qualification_test::route_name);

}  // namespace
}  // namespace corvane::qualification::network::test::nic_link_test
