// The InfiniBand link rate check: speed generations, the judgement on chosen port lists, the
// port payload on fixture sysfs trees with a fake ibstat, and the real no-InfiniBand skip of
// this host.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embedded/corvane_qualification_network.hpp"
#include "qualification/network/network_checks.hpp"
#include "qualification/network/network_fixture.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::network::test::infiniband_test {
namespace {

using common::Json;
using testing::StartsWith;
namespace fs = std::filesystem;

TEST(Infiniband, SpeedGenerations) {
  // The rows sit on both sides of the lower bounds: 400 is NDR and 399.9 still HDR, 200 is HDR and
  // 199 EDR, 56 is FDR and 55 QDR, 40 is QDR and 39 SDR. The rate is not rounded first, or 399.9
  // would count as 400. A missing rate gives "unknown", unlike a rate of 0.
  const std::vector<std::pair<std::optional<double>, std::string>> rows = {
      {400, "NDR"}, {800, "NDR"}, {200, "HDR"}, {399.9, "HDR"}, {199, "EDR"}, {100, "EDR"},
      {56, "FDR"},  {55, "QDR"},  {40, "QDR"},  {39, "SDR"},    {0, "SDR"},   {std::nullopt, "unknown"}};
  for (const auto& [rate, fabric] : rows) EXPECT_EQ(infiniband_fabric(rate), fabric) << rate.value_or(-1);
}

// A port entry with the payload's keys but without link_layer; such an entry is judged as an
// InfiniBand port. phys_state is LINKUP for exactly "ACTIVE" and DISABLED for other states.
Json port(const std::string& dev, int number, const std::string& state, std::optional<double> rate) {
  return {{"dev", dev},
          {"port", number},
          {"state", state},
          {"phys_state", state == "ACTIVE" ? "LINKUP" : "DISABLED"},
          {"rate_gbps", rate ? Json(*rate) : Json(nullptr)},
          {"fabric", infiniband_fabric(rate)},
          {"source", "sysfs"}};
}

// The text "x" is filler: with a usable answer the result is taken from the ports and not from the
// text.
JsonAnswer ports_answer(const Json& ports) { return {Json{{"status", "pass"}, {"ports", ports}}, "x"}; }

// No active port is a FAIL, an inactive port among active ones or a minimum rate below the
// expectation a WARN, the rest a PASS. Minimum, maximum and generation come from the active ports
// that have a rate: with all three ports down, the rates of 200 and 100 are left out and the
// metrics hold null.
TEST(Infiniband, GradesPortsAndRates) {
  struct Row {
    std::string name;
    Json ports;
    // In Gb/s; 0 means that no rate is expected and no rate flag is raised.
    double expected;
    std::string status, summary, value, metrics;
  };
  // Where both findings apply they are joined by "; ": 1 of 2 ports is down and 200 is below 400.
  // The expectation is compared unrounded, 200 < 200.4, although both print as 200. Halves go to
  // the even neighbour in the text, 102.5 to 102 and 103.5 to 104, while the metrics keep them.
  // Generation names are listed once and in alphabetical order: HDR before EDR in the input prints
  // as EDR/HDR.
  const std::vector<Row> rows = {
      {"two active HDR ports on two devices",
       {port("mlx5_0", 1, "ACTIVE", 200), port("mlx5_1", 1, "ACTIVE", 200)},
       0,
       "PASS",
       "InfiniBand healthy: 2 port(s) active at 200 Gb/s (HDR)",
       "2/2 ports active  200 Gb/s (HDR)",
       R"({"ib_active_ports":2,"ib_total_ports":2,"ib_devices":2,"ib_min_link_rate_gbps":200.0,)"
       R"("ib_max_link_rate_gbps":200.0})"},
      {"mixed rates",
       {port("mlx5_0", 1, "ACTIVE", 200), port("mlx5_0", 2, "ACTIVE", 100)},
       0,
       "PASS",
       "InfiniBand healthy: 2 port(s) active at 100-200 Gb/s (EDR/HDR)",
       "2/2 ports active  100-200 Gb/s (EDR/HDR)",
       R"({"ib_active_ports":2,"ib_total_ports":2,"ib_devices":1,"ib_min_link_rate_gbps":100.0,)"
       R"("ib_max_link_rate_gbps":200.0})"},
      {"one of two down",
       {port("mlx5_0", 1, "ACTIVE", 200), port("mlx5_0", 2, "DOWN", 200)},
       0,
       "WARN",
       "1 of 2 IB port(s) not active",
       "1/2 ports active  200 Gb/s (HDR)",
       R"({"ib_active_ports":1,"ib_total_ports":2,"ib_devices":1,"ib_min_link_rate_gbps":200.0,)"
       R"("ib_max_link_rate_gbps":200.0})"},
      {"one of two down and below expectation",
       {port("mlx5_0", 1, "ACTIVE", 200), port("mlx5_0", 2, "DOWN", std::nullopt)},
       400,
       "WARN",
       "1 of 2 IB port(s) not active; min link rate 200 Gb/s below expected 400 Gb/s -- check negotiated link speed",
       "1/2 ports active  200 Gb/s (HDR)",
       R"({"ib_active_ports":1,"ib_total_ports":2,"ib_devices":1,"ib_min_link_rate_gbps":200.0,)"
       R"("ib_max_link_rate_gbps":200.0})"},
      {"exact comparison, rounded text",
       {port("mlx5_0", 1, "ACTIVE", 200)},
       200.4,
       "WARN",
       "min link rate 200 Gb/s below expected 200 Gb/s -- check negotiated link speed",
       "1/1 ports active  200 Gb/s (HDR)",
       R"({"ib_active_ports":1,"ib_total_ports":1,"ib_devices":1,"ib_min_link_rate_gbps":200.0,)"
       R"("ib_max_link_rate_gbps":200.0})"},
      {"all down",
       {port("mlx5_0", 1, "DOWN", 200), port("mlx5_0", 2, "INIT", std::nullopt), port("mlx5_1", 1, "ARMED", 100)},
       400,
       "FAIL",
       "all 3 IB port(s) down -- check cables and switch",
       "0/3 ports active  unknown Gb/s (unknown)",
       R"({"ib_active_ports":0,"ib_total_ports":3,"ib_devices":2,"ib_min_link_rate_gbps":null,)"
       R"("ib_max_link_rate_gbps":null})"},
      {"active port without a rate",
       {port("mlx5_0", 1, "ACTIVE", std::nullopt)},
       400,
       "PASS",
       "InfiniBand healthy: 1 port(s) active at unknown Gb/s (unknown)",
       "1/1 ports active  unknown Gb/s (unknown)",
       R"({"ib_active_ports":1,"ib_total_ports":1,"ib_devices":1,"ib_min_link_rate_gbps":null,)"
       R"("ib_max_link_rate_gbps":null})"},
      {"no expectation: no rate flag",
       {port("mlx5_0", 1, "ACTIVE", 56)},
       0,
       "PASS",
       "InfiniBand healthy: 1 port(s) active at 56 Gb/s (FDR)",
       "1/1 ports active  56 Gb/s (FDR)",
       R"({"ib_active_ports":1,"ib_total_ports":1,"ib_devices":1,"ib_min_link_rate_gbps":56.0,)"
       R"("ib_max_link_rate_gbps":56.0})"},
      {"state must be exactly ACTIVE",
       {port("mlx5_0", 1, "ACTIVE", 100), port("mlx5_0", 2, "Active", 100)},
       0,
       "WARN",
       "1 of 2 IB port(s) not active",
       "1/2 ports active  100 Gb/s (EDR)",
       R"({"ib_active_ports":1,"ib_total_ports":2,"ib_devices":1,"ib_min_link_rate_gbps":100.0,)"
       R"("ib_max_link_rate_gbps":100.0})"},
      {"halves round to even in labels",
       {port("mlx5_0", 1, "ACTIVE", 102.5), port("mlx5_0", 2, "ACTIVE", 103.5)},
       0,
       "PASS",
       "InfiniBand healthy: 2 port(s) active at 102-104 Gb/s (EDR)",
       "2/2 ports active  102-104 Gb/s (EDR)",
       R"({"ib_active_ports":2,"ib_total_ports":2,"ib_devices":1,"ib_min_link_rate_gbps":102.5,)"
       R"("ib_max_link_rate_gbps":103.5})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = infiniband_result(ports_answer(row.ports), row.expected);
    EXPECT_EQ(r.name, "infiniband_bandwidth");
    EXPECT_EQ(r.stage, "interconnect");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // Compared as text, so the order of the keys and the form of the numbers (200.0, not 200) are
    // fixed as well.
    EXPECT_EQ(r.details["metrics"].dump(), row.metrics);
    EXPECT_EQ(r.details["ports"], row.ports);
    if (row.status == "PASS") {
      EXPECT_EQ(r.details["flags"], Json::array());
    }
  }
}

// An answer that cannot be judged says nothing about the links, so it is a SKIP and not a FAIL.
// Without an answer the value is the last line of the text, which in a Python traceback names the
// error, or "unavailable" when the text is empty. A port list whose entries are not objects is
// handled like a missing answer and shows the text too.
TEST(Infiniband, SkipsWithoutPortsOrAnswer) {
  struct Row {
    std::string name;
    JsonAnswer run;
    std::string summary, value;
  };
  const std::vector<Row> rows = {
      {"no answer",
       {std::nullopt, "Traceback (most recent call last):\nValueError: invalid literal for int()"},
       "IB device probe unavailable",
       "ValueError: invalid literal for int()"},
      {"silent", {std::nullopt, ""}, "IB device probe unavailable", "unavailable"},
      {"payload skip",
       {Json{{"status", "skip"}, {"summary", "no InfiniBand devices found"}}, "x"},
       "no InfiniBand devices found",
       ""},
      {"skip without a summary", {Json{{"status", "skip"}}, "x"}, "no InfiniBand devices", ""},
      {"no ports", {Json{{"status", "pass"}}, "x"}, "No InfiniBand ports found", ""},
      {"null ports", {Json{{"status", "pass"}, {"ports", nullptr}}, "x"}, "No InfiniBand ports found", ""},
      {"empty ports", {Json{{"status", "pass"}, {"ports", Json::array()}}, "x"}, "No InfiniBand ports found", ""},
      {"ports that are not port objects",
       {Json{{"status", "pass"}, {"ports", {1, 2}}}, "{\"ports\": [1, 2]}"},
       "IB device probe unavailable",
       "{\"ports\": [1, 2]}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = infiniband_result(row.run, 0);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.details, Json::object());
  }
}

// This host as the node: the payload reads a fixture sysfs tree; `ibstat` is a canned fake or
// absent.
struct IbNode {
  FakeTools tools;
  testing_support::TempDir root;
  // Declared last and so destroyed first, before tools and root, whose directories its values
  // refer to.
  testing_support::ScopedEnv env;
  // PATH is set after env has taken over the result of activate(); set earlier, it would be lost
  // with the assignment. The restricted PATH keeps an ibstat of the host out of the test.
  IbNode() {
    only_fakes_on_path(tools);
    python_with_sys_below(tools, root.path());
    env = tools.activate();
    env.set("PATH", restricted_path(tools));
  }
  // A port directory as the kernel lays it out; `link_layer` "" leaves that file out (older
  // kernels).
  void add_port(const std::string& dev, const std::string& number, const std::string& state, const std::string& rate,
                const std::string& phys, const std::string& link_layer = "") {
    const std::string base = "sys/class/infiniband/" + dev + "/ports/" + number + "/";
    // The files end in a newline as in real sysfs, so the payload has to strip it.
    root.write(base + "state", state + "\n");
    root.write(base + "rate", rate + "\n");
    root.write(base + "phys_state", phys + "\n");
    if (!link_layer.empty()) root.write(base + "link_layer", link_layer + "\n");
  }
};

// sysfs decides which ports exist; ibstat refreshes state and rate of those with the same device
// and port number. mlx5_0 port 1 goes from DOWN at 100 to ACTIVE at 200, its generation follows to
// HDR and its source becomes ibstat, but phys_state stays DISABLED although ibstat says LinkUp.
// Port 7 and mlx5_9 are in ibstat alone and add no entry.
TEST(Infiniband, PayloadReadsSysfsAndRefreshesFromIbstat) {
  IbNode node;
  node.add_port("mlx5_0", "1", "1: DOWN", "100 Gb/sec (4X EDR)", "3: Disabled");
  node.add_port("mlx5_0", "10", "4: ACTIVE", "400 Gb/sec (4X NDR)", "5: LinkUp");
  node.add_port("mlx5_0", "2", "4: ACTIVE", "10 Gb/sec (4X SDR)", "5: LinkUp");
  // A rate without a leading number becomes null and "unknown"; the port still counts as active.
  node.add_port("mlx5_1", "1", "4: ACTIVE", "garbled", "5: LinkUp");
  node.root.write("sys/class/infiniband/hfi1_0/node_type", "1: CA\n");  // no ports directory: skipped
  node.tools.add_canned(
      "ibstat", {.out = "CA 'mlx5_0'\n\tCA type: MT4123\n\tPort 1:\n\t\tState: Active\n\t\tPhysical state: LinkUp\n"
                        "\t\tRate: 200\n\tPort 7:\n\t\tState: Down\n\t\tRate: 10\n"
                        "CA 'mlx5_9'\n\tPort 1:\n\t\tState: Down\n"});

  // The payload runs alone first, so its raw answer is seen before the check judges it. Ports come
  // out in text order of their directory names, hence 10 before 2.
  const JsonAnswer run = run_python_json(kLocal, kNoConfig, embedded::infiniband_ports_py);
  ASSERT_TRUE(run.answer.has_value()) << run.text;
  EXPECT_EQ(run.answer->dump(),
            R"({"status":"pass","ports":[)"
            R"({"dev":"mlx5_0","port":1,"state":"ACTIVE","phys_state":"DISABLED","rate_gbps":200.0,)"
            R"("fabric":"HDR","source":"ibstat","link_layer":"InfiniBand"},)"
            R"({"dev":"mlx5_0","port":10,"state":"ACTIVE","phys_state":"LINKUP","rate_gbps":400.0,)"
            R"("fabric":"NDR","source":"sysfs","link_layer":"InfiniBand"},)"
            R"({"dev":"mlx5_0","port":2,"state":"ACTIVE","phys_state":"LINKUP","rate_gbps":10.0,)"
            R"("fabric":"SDR","source":"sysfs","link_layer":"InfiniBand"},)"
            R"({"dev":"mlx5_1","port":1,"state":"ACTIVE","phys_state":"LINKUP","rate_gbps":null,)"
            R"("fabric":"unknown","source":"sysfs","link_layer":"InfiniBand"}]})");

  // Now the whole check on the same node: the rates are 200, 400, 10 and none, so the minimum is
  // 10 and below 100. hfi1_0 has no port and is not among the two devices.
  const CheckResult r =
      check_infiniband_bandwidth(kLocal, held(Json{{"cluster", {{"ib_expected_link_rate_gbps", 100}}}}));
  EXPECT_EQ(r.status, "WARN");
  EXPECT_EQ(r.summary, "min link rate 10 Gb/s below expected 100 Gb/s -- check negotiated link speed");
  EXPECT_EQ(r.value, "4/4 ports active  10-400 Gb/s (HDR/NDR/SDR)");
  EXPECT_EQ(r.details["metrics"]["ib_devices"], 2);
}

// Both passes must give the same result: a report from an ibstat that exits with 1 counts as
// little as no ibstat at all. Had the fake's output been used, the port would be active at 200.
TEST(Infiniband, PayloadKeepsSysfsValuesWhenIbstatFailsOrIsMissing) {
  for (const bool with_failing_ibstat : {false, true}) {
    SCOPED_TRACE(with_failing_ibstat);
    IbNode node;
    node.add_port("mlx5_0", "1", "1: DOWN", "100 Gb/sec (4X EDR)", "3: Disabled");
    if (with_failing_ibstat)
      node.tools.add_canned("ibstat", {.out = "CA 'mlx5_0'\n Port 1:\nState: Active\nRate: 200\n", .exit_code = 1});
    const CheckResult r = check_infiniband_bandwidth(kLocal, kNoConfig);
    EXPECT_EQ(r.status, "FAIL");
    EXPECT_EQ(r.summary, "all 1 IB port(s) down -- check cables and switch");
    EXPECT_EQ(r.details["ports"][0]["rate_gbps"], 100.0);
    EXPECT_EQ(r.details["ports"][0]["source"], "sysfs");
  }
}

// Counted as links, the 25 Gb/s port would pull the minimum below 400 and the port that is down
// would add a finding of its own. All three ports stay in the details, where the Ethernet ones are
// also named as device/port.
TEST(Infiniband, EthernetPortsAreNoInfinibandLinks) {
  // A ConnectX card with one InfiniBand port and a RoCE port, plus a bonded RoCE card: the
  // Ethernet ports' 25 and 100 Gb/s (and the one that is down) are not InfiniBand links.
  IbNode node;
  node.add_port("mlx5_0", "1", "4: ACTIVE", "400 Gb/sec (4X NDR)", "5: LinkUp", "InfiniBand");
  node.add_port("mlx5_1", "1", "4: ACTIVE", "25 Gb/sec (1X EDR)", "5: LinkUp", "Ethernet");
  node.add_port("mlx5_bond_0", "1", "1: DOWN", "100 Gb/sec (4X EDR)", "3: Disabled", "Ethernet");
  const CheckResult r =
      check_infiniband_bandwidth(kLocal, held(Json{{"cluster", {{"ib_expected_link_rate_gbps", 400}}}}));
  EXPECT_EQ(r.status, "PASS") << r.summary;
  EXPECT_EQ(r.value, "1/1 ports active  400 Gb/s (NDR)");
  EXPECT_EQ(r.details["ethernet_ports"], (Json{"mlx5_1/1", "mlx5_bond_0/1"}));
  EXPECT_EQ(r.details["ports"].size(), 3u);
  EXPECT_EQ(r.details["metrics"]["ib_total_ports"], 1);

  // Only Ethernet ports: no InfiniBand port to judge.
  IbNode roce;
  roce.add_port("mlx5_0", "1", "4: ACTIVE", "100 Gb/sec (4X EDR)", "5: LinkUp", "Ethernet");
  const CheckResult none = check_infiniband_bandwidth(kLocal, kNoConfig);
  // A SKIP and not a FAIL: there is no InfiniBand port that could be down. The list of Ethernet
  // ports is kept to explain the skip.
  EXPECT_EQ(none.status, "SKIP");
  EXPECT_EQ(none.summary, "No InfiniBand ports found");
  EXPECT_EQ(none.details["ethernet_ports"], (Json{"mlx5_0/1"}));
}

// The partial report gives port 1 of mlx5_0 a rate of 100; had it been merged, the value would
// read 100-200 Gb/s (EDR/HDR).
TEST(Infiniband, IbstatThatFailsAfterAPartialReportIsNamed) {
  // ibstat printed the first CA, then could not open the second device's umad port.
  IbNode node;
  node.add_port("mlx5_0", "1", "4: ACTIVE", "200 Gb/sec (4X HDR)", "5: LinkUp", "InfiniBand");
  node.add_port("mlx5_1", "1", "4: ACTIVE", "200 Gb/sec (4X HDR)", "5: LinkUp", "InfiniBand");
  node.tools.add_canned(
      "ibstat",
      {.out = "CA 'mlx5_0'\n\tCA type: MT4123\n\tNumber of ports: 1\n\tPort 1:\n\t\tState: Active\n\t\tRate: 100\n",
       .err = "ibpanic: [2291] main: stat of IB device 'mlx5_1' failed: No such file or directory\n",
       .exit_code = 255});
  const CheckResult r = check_infiniband_bandwidth(kLocal, kNoConfig);
  EXPECT_EQ(r.status, "PASS");
  // The partial report's figures are not taken; sysfs stands and the reason is kept.
  EXPECT_EQ(r.value, "2/2 ports active  200 Gb/s (HDR)");
  // Exit code and error text in one line; this is a note in the details and does not lower the
  // PASS.
  EXPECT_EQ(r.details["ibstat_error"],
            "ibstat exited 255: ibpanic: [2291] main: stat of IB device 'mlx5_1' failed: No such file or directory");
}

// The payload turns the directory name into an integer. "one" raises a ValueError that ends the
// script without an answer, so the check goes the same way as for other missing answers and shows
// the traceback's last line.
TEST(Infiniband, PortDirectoryThatIsNoNumberEndsInTheUnavailableSkip) {
  IbNode node;
  node.add_port("mlx5_0", "one", "4: ACTIVE", "200 Gb/sec (4X HDR)", "5: LinkUp");
  const CheckResult r = check_infiniband_bandwidth(kLocal, kNoConfig);
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "IB device probe unavailable");
  EXPECT_THAT(r.value, StartsWith("ValueError: invalid literal for int()"));
}

TEST(Infiniband, ThisHostWithoutInfinibandSkips) {
  if (fs::exists("/sys/class/infiniband")) GTEST_SKIP() << "this host has InfiniBand devices";
  FakeTools tools;
  // The real python3 without a sysfs tree of the test's own, so the payload looks at this host's
  // /sys.
  pass_through(tools, "python3", "/usr/bin/python3");
  auto env = tools.activate();
  // A null cluster section must read as no expected rate, not as an error.
  const CheckResult r = check_infiniband_bandwidth(kLocal, held(Json{{"cluster", nullptr}}));
  EXPECT_EQ(r.name, "infiniband_bandwidth");
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "no InfiniBand devices found");
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(r.details, Json::object());
}

}  // namespace
}  // namespace corvane::qualification::network::test::infiniband_test
