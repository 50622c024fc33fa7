// The NUMA affinity penalty check through a fake numactl (hardware report and bound runs) and a
// fake nvidia-smi topology matrix, its configuration errors, and the real numactl of this host.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"

namespace corvane::qualification::host::test::numa_penalty_test {
namespace {

using common::Json;

// Drives check_numa_affinity_penalty through shell fakes that read their answers from files. A
// test writes the hardware report, the topology matrix and one answer per node through NumaFake,
// and the fake numactl looks up the answer of the node it is bound to and logs its arguments. The
// result and that log together show which nodes were chosen and how far the check went. The files
// must be written before the check runs. This configuration supplies the GPU count without which
// the check stops before looking at any node.
const Json kEightGpus = {{"cluster", {{"expected_gpu_count", 8}}}};

// Node n gets CPUs 4n and 4n+1, so node 2 is listed with 8 and 9. The distance table is the same
// two-node text for every list, so the expected far nodes do not follow from it.
std::string hardware(const std::vector<int>& nodes) {
  std::string out = "available: " + std::to_string(nodes.size()) + " nodes\n";
  for (const int n : nodes) {
    out += "node " + std::to_string(n) + " cpus: " + std::to_string(n * 4) + " " + std::to_string(n * 4 + 1) + "\n";
    out += "node " + std::to_string(n) + " size: 128000 MB\nnode " + std::to_string(n) + " free: 120000 MB\n";
  }
  return out + "node distances:\nnode   0   1\n  0:  10  21\n";
}

// gpu0_rows holds zero or more whole lines, each with its own newline. The GPU1 row names node 2,
// which no case expects as the near node, so taking the affinity from the wrong row would show up
// in the logged bindings.
std::string topo(const std::string& gpu0_rows) {
  return "\tGPU0\tGPU1\tNIC0\tCPU Affinity\tNUMA Affinity\tGPU NUMA ID\n" + gpu0_rows +
         "GPU1\tNV18\t X \tSYS\t48-95\t2\t\tN/A\n"
         "NIC0\tSYS\tSYS\t X \n\nLegend:\n  X    = Self\n  SYS  = Connection traversing PCIe\n";
}

// The line ahead of the JSON makes the check find the answer within other output instead of
// parsing the whole text.
std::string pass_answer(double gbps) {
  return "some warning from torch\n" + Json({{"status", "pass"}, {"h2d_gbps", gbps}, {"tflops", 600.5}}).dump();
}

// Keeps only the path of its directory under the root of the tools, not the tools themselves, so
// set, answer and calls work only while that directory exists.
class NumaFake {
 public:
  explicit NumaFake(FakeTools& tools) : dir_(tools.root() / "numa") {
    std::filesystem::create_directories(dir_);
    // The path is pasted into the text of both scripts, so it has to be quoted for the shell.
    const std::string d = common::shell_quote(dir_.string());
    // The --hardware query exits before the log line, so calls holds bound runs only. For those,
    // the node number is cut from the first argument and selects the answer and rc files. The loop
    // drains stdin, where the benchmark program arrives for "python3 -", so the sender does not
    // write into a closed pipe.
    tools.add("numactl", "d=" + d +
                             "\n"
                             "if [ \"$*\" = --hardware ]; then printf '%s\\n' \"$(<\"$d/hardware\")\"; exit 0; fi\n"
                             "n=${1#--cpunodebind=}\n"
                             "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                             "while IFS= read -r line; do :; done\n"
                             "[ -f \"$d/answer_$n\" ] && printf '%s\\n' \"$(<\"$d/answer_$n\")\"\n"
                             "exit \"$(<\"$d/rc_$n\")\"\n");
    // Any arguments other than "topo -m" exit with 97 and print nothing, so a changed query cannot
    // receive the matrix by accident.
    tools.add("nvidia-smi", "d=" + d + "\n[ \"$*\" = 'topo -m' ] || exit 97\nprintf '%s\\n' \"$(<\"$d/topo\")\"\n");
  }
  void set(const std::string& hw, const std::string& topology) const {
    write("hardware", hw);
    write("topo", topology);
  }
  // The exit code is written along with the text because the script reads both files for a bound
  // run.
  void answer(int node, const std::string& text, int rc = 0) const {
    write("answer_" + std::to_string(node), text);
    write("rc_" + std::to_string(node), std::to_string(rc));
  }
  // If no bound run took place the log does not exist; the stream then fails to open, the loop
  // ends at once and the list is empty. Otherwise the order is that of the runs, since the script
  // appends.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  void write(const std::string& name, const std::string& text) const { testing_support::write_file(dir_ / name, text); }
  std::filesystem::path dir_;
};

// CPU and memory go to the same node, and the final dash makes python3 read its program from
// stdin.
std::string bound(int n) {
  return "--cpunodebind=" + std::to_string(n) + " --membind=" + std::to_string(n) + " python3 -";
}

// Near is the node in GPU 0's row, or the first listed node when that gives nothing usable; far is
// the last listed node that is not near. With nodes 0 to 3, near 1 gives far 3, and near 3 gives
// far 2.
TEST(NumaAffinity, ChoosesNodesAndGradesThePenalty) {
  const std::string warn =
      "Near and far NUMA bindings are indistinguishable; topology may be misreported or system is single-socket";
  // near and far are the nodes the check is expected to pick, and they also decide where the two
  // answers are stored.
  struct Row {
    std::string name, hw, topology;
    int near, far;
    std::string near_answer, far_answer;
    std::string status, summary, value;
    double penalty_pct;
  };
  // The penalty is (near - far) / near: 20.0 against 19.5 is 2.5% and warns, 25.0 against 24.25 is
  // exactly 3% and passes. Its size counts and not its sign, so -10% passes too. A GPU 0 row
  // ending in N/A, or one naming unlisted node 7, falls back to node 0, and of two GPU 0 rows the
  // later wins.
  const std::vector<Row> rows = {
      {"GPU 0 on node 1", hardware({0, 1, 2, 3}), topo("GPU0\t X \tNV18\tSYS\t0-47\t1\n"), 1, 3, pass_answer(20.0),
       pass_answer(19.5), "WARN", warn, "near=20.0GB/s far=19.5GB/s penalty=2.5%", 2.5},
      {"GPU 0 on node 3", hardware({0, 1, 2, 3}), topo("GPU0\t X \tNV18\tSYS\t0-47\t3\n"), 3, 2, pass_answer(20.0),
       pass_answer(22.0), "PASS", "NUMA binding has measurable impact (near=3 far=2)",
       "near=20.0GB/s far=22.0GB/s penalty=-10.0%", -10.0},
      {"row ending in N/A, penalty exactly 0.03", hardware({0, 1, 2, 3}),
       topo("GPU0\t X \tNV18\tSYS\t0-47\t1\t\tN/A\n"), 0, 3, pass_answer(25.0), pass_answer(24.25), "PASS",
       "NUMA binding has measurable impact (near=0 far=3)", "near=25.0GB/s far=24.2GB/s penalty=3.0%", 3.0},
      {"GPU 0 on an unlisted node", hardware({0, 1}), topo("GPU0\t X \tNV18\tSYS\t0-47\t7\n"), 0, 1, pass_answer(30.0),
       pass_answer(15.0), "PASS", "NUMA binding has measurable impact (near=0 far=1)",
       "near=30.0GB/s far=15.0GB/s penalty=50.0%", 50.0},
      {"later row replaces earlier", hardware({0, 1, 2}),
       topo("GPU0\t X \tNV18\tSYS\t0-47\t2\nGPU0\t X \tNV18\tSYS\t0-47\t1\n"), 1, 2, pass_answer(10.0),
       pass_answer(12.0), "PASS", "NUMA binding has measurable impact (near=1 far=2)",
       "near=10.0GB/s far=12.0GB/s penalty=-20.0%", -20.0},
      {"no topology at all", hardware({0, 1}), "", 0, 1, pass_answer(20.0), pass_answer(20.0), "WARN", warn,
       "near=20.0GB/s far=20.0GB/s penalty=0.0%", 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTools tools;
    NumaFake fake(tools);
    fake.set(row.hw, row.topology);
    fake.answer(row.near, row.near_answer);
    fake.answer(row.far, row.far_answer);
    auto env = tools.activate();
    const CheckResult result = check_numa_affinity_penalty("localhost", kEightGpus);
    EXPECT_EQ(result.name, "numa_affinity_penalty");
    EXPECT_EQ(result.stage, "interconnect");
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.summary, row.summary);
    EXPECT_EQ(result.value, row.value);
    // Exactly one run per node, near first; a retry or a swapped order fails here.
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{bound(row.near), bound(row.far)}));
    const Json& metrics = result.details.at("metrics");
    EXPECT_DOUBLE_EQ(metrics.at("numa_penalty_pct").get<double>(), row.penalty_pct);
    EXPECT_TRUE(metrics.contains("numa_near_h2d_gbps"));
    EXPECT_TRUE(metrics.contains("numa_far_h2d_gbps"));
  }
}

// The cases stop at successive stages: too few nodes, no second distinct node, unusable output,
// then an unusable figure.
TEST(NumaAffinity, SkipsWhenNothingCanBeCompared) {
  struct Row {
    std::string name, hw;
    std::string near_answer, far_answer;
    int far_rc;
    std::string summary;
    // Either 0 or 2, never 1: the far run takes place even when the near answer is already
    // useless.
    size_t bound_runs;
  };
  const std::string two_nodes = hardware({0, 1});
  // A node listed twice gets past the count of two but leaves no far node. A valid far answer is
  // discarded when its run exits with 1. An absent, textual or NaN h2d_gbps is reported as zero
  // throughput and not as a failed run.
  const std::vector<Row> rows = {
      {"one node line", hardware({0}), "", "", 0, "Only 1 NUMA node(s) visible; cross-NUMA comparison not meaningful",
       0},
      {"no hardware report", "", "", "", 0, "Only 0 NUMA node(s) visible; cross-NUMA comparison not meaningful", 0},
      {"same node listed twice", "node 0 cpus: 0 1\nnode 0 cpus: 0 1\n", "", "", 0,
       "Unable to identify a far NUMA node", 0},
      {"far run prints no JSON", two_nodes, pass_answer(20.0), "Segmentation fault", 0,
       "NUMA-bound benchmark failed to produce results", 2},
      {"far run fails", two_nodes, pass_answer(20.0), pass_answer(10.0), 1,
       "NUMA-bound benchmark failed to produce results", 2},
      {"empty answer object", two_nodes, "{}", pass_answer(10.0), 0, "NUMA-bound benchmark failed to produce results",
       2},
      {"near run skipped", two_nodes, R"({"status": "skip", "summary": "torch.cuda unavailable"})", pass_answer(10.0),
       0, "torch.cuda unavailable for NUMA benchmark", 2},
      {"no h2d figure", two_nodes, R"({"status": "pass", "tflops": 1.0})", pass_answer(10.0), 0,
       "NUMA benchmark produced zero throughput", 2},
      {"h2d figure is no number", two_nodes, R"({"status": "pass", "h2d_gbps": "fast"})", pass_answer(10.0), 0,
       "NUMA benchmark produced zero throughput", 2},
      {"h2d figure is NaN", two_nodes, pass_answer(10.0), R"({"status": "pass", "h2d_gbps": NaN})", 0,
       "NUMA benchmark produced zero throughput", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTools tools;
    NumaFake fake(tools);
    // Without a GPU 0 row the near node is 0, which is why the answers below go to nodes 0 and 1.
    fake.set(row.hw, topo(""));
    fake.answer(0, row.near_answer);
    fake.answer(1, row.far_answer, row.far_rc);
    auto env = tools.activate();
    const CheckResult result = check_numa_affinity_penalty("localhost", kEightGpus);
    EXPECT_EQ(result.status, "SKIP");
    EXPECT_EQ(result.summary, row.summary);
    EXPECT_EQ(result.value, "");
    EXPECT_TRUE(result.details.empty());
    EXPECT_EQ(fake.calls().size(), row.bound_runs);
  }
}

TEST(NumaAffinity, GpuCountAndNumactlComeFirst) {
  {
    SCOPED_TRACE("no GPUs configured");
    FakeTools tools;
    NumaFake fake(tools);
    fake.set(hardware({0, 1}), topo(""));
    auto env = tools.activate();
    // A cluster section without a count behaves like a count of 0. Both skip, whereas a
    // configuration with no cluster section, or with a count that is text, throws ConfigError
    // further down.
    for (const Json& config : {Json{{"cluster", Json::object()}}, Json{{"cluster", {{"expected_gpu_count", 0}}}}}) {
      const CheckResult result = check_numa_affinity_penalty("localhost", config);
      EXPECT_EQ(result.status, "SKIP");
      EXPECT_EQ(result.summary, "No GPUs detected");
    }
    EXPECT_TRUE(fake.calls().empty());
  }
  {
    SCOPED_TRACE("configuration errors");
    FakeTools tools;
    auto env = tools.activate();
    const Json no_cluster = Json::object();
    const Json not_a_count = {{"cluster", {{"expected_gpu_count", "eight"}}}};
    EXPECT_THROW(check_numa_affinity_penalty("localhost", no_cluster), environment::ConfigError);
    EXPECT_THROW(check_numa_affinity_penalty("localhost", not_a_count), environment::ConfigError);
  }
  {
    SCOPED_TRACE("numactl missing");
    FakeTools tools;
    // No fake numactl is added, and the restricted path keeps one installed on the host from being
    // found.
    only_fakes_on_path(tools);
    auto env = tools.activate();
    const CheckResult result = check_numa_affinity_penalty("localhost", kEightGpus);
    EXPECT_EQ(result.status, "SKIP");
    EXPECT_EQ(result.summary, "numactl not installed");
  }
}

// The expected summary comes after the numactl lookup, so this test needs numactl installed on the
// host.
TEST(NumaAffinity, RealNumactlOnThisSingleNodeHost) {
  if (std::filesystem::exists("/sys/devices/system/node/node1")) GTEST_SKIP() << "this host has several NUMA nodes";
  FakeTools tools;
  auto env = tools.activate();
  const CheckResult result = check_numa_affinity_penalty("localhost", kEightGpus);
  EXPECT_EQ(result.status, "SKIP");
  EXPECT_EQ(result.summary, "Only 1 NUMA node(s) visible; cross-NUMA comparison not meaningful");
}

}  // namespace
}  // namespace corvane::qualification::host::test::numa_penalty_test
