// Fan-out of `corvane test --quick` over loopback "nodes": 32 private sshds on the loopback
// addresses 127.0.0.2 to 127.0.0.33, whose login shells wait a fixed time (1 s) before every
// command, so a node run is bound by its round trips and not by this machine's cores. The
// nodes answer with a fake nvidia-smi (an 8-GPU H100 node). Each iteration runs the built
// program on the first node alone (the baseline) and then on all 32 with the default
// parallelism; the figure to read is the ratio of the two. Skipped when sshd cannot be started.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace fanout_bench {
namespace {

namespace fs = std::filesystem;
using corvane::testing_support::FakeTools;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::SshServer;
using corvane::testing_support::SshServerOptions;
using corvane::testing_support::TempDir;

constexpr int kNodes = 32;
// Seconds every remote login shell waits before it runs its command.
constexpr const char* kNodeDelay = "1.0";

std::string node_address(int i) { return "127.0.0." + std::to_string(2 + i); }

// nvidia-smi of an idle 8-GPU H100 node, answering the queries of the quick checks.
constexpr const char* kFakeSmi = R"(#!/bin/sh
case "$*" in
  --query-gpu=index,name,temperature.gpu,driver_version,pci.bus_id*)
    for i in 0 1 2 3 4 5 6 7; do echo "$i, NVIDIA H100 80GB HBM3, 3$i, 550.54.15, 00000000:1$i:00.0"; done;;
  --query-gpu=index,power.draw*)
    for i in 0 1 2 3 4 5 6 7; do echo "$i, 68.35, 700.00, 1980, 1980, 0x0000000000000000"; done;;
  --query-gpu=index,ecc.errors*)
    for i in 0 1 2 3 4 5 6 7; do echo "$i, 0, 0, 0, 0, 0"; done;;
  "nvlink -s")
    for i in 0 1 2 3 4 5 6 7; do echo "GPU $i: NVIDIA H100 80GB HBM3"; for l in 0 1 2 3; do printf '\t Link %s: 26.562 GB/s\n' $l; done; done;;
  *) exit 0;;
esac
)";

// Runs the program with our environment, its output to `out` (/dev/null when empty); the exit
// status, or -1 when it could not be run or did not exit.
int run_program(std::vector<std::string> args, const std::string& out = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The loopback cluster, made once for every benchmark of this file.
class LoopbackCluster {
 public:
  static LoopbackCluster& get() {
    static LoopbackCluster cluster;
    return cluster;
  }

  // Why the cluster cannot be used; empty when it can.
  const std::string& failure() const { return failure_; }

  // `corvane test --quick` on the first `nodes` nodes; false when it did not finish normally.
  bool run(int nodes) const {
    std::vector<std::string> args = base_args_;
    for (int i = 0; i < nodes; ++i) args.push_back(node_address(i));
    // 0: every node passed, 1: some node failed a check; anything else is trouble.
    const int rc = run_program(args);
    return rc == 0 || rc == 1;
  }

 private:
  LoopbackCluster() {
    if (auto reason = SshServer::unavailable_reason()) {
      failure_ = *reason;
      return;
    }
    try {
      start();
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }

  void start() {
    tools_.add("nvidia-smi", kFakeSmi);
    // The wait is a read with a time-out on a FIFO that nobody writes, so it costs no process
    // of its own: this machine's cores run every node's sessions, and they should stay idle.
    const fs::path fifo = work_.path() / "delay.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    tools_.add_profile_line("if [ -n \"${FANOUT_NODE_DELAY:-}\" ]; then read -r -t \"$FANOUT_NODE_DELAY\" _ <> '" +
                            fifo.string() + "'; fi");
    // One sshd per node (an sshd listens on at most 16 addresses), each on its own port: the
    // client configuration names every node's port, and the ssh wrapper drops the single -p
    // that the program passes for all nodes alike.
    for (int i = 0; i < kNodes; ++i) {
      servers_.push_back(
          std::make_unique<SshServer>(SshServerOptions{.address = node_address(i),
                                                       .remote_home = tools_.home(),
                                                       .remote_env = {{"FANOUT_NODE_DELAY", kNodeDelay}}}));
      servers_.back()->write_client_config(tools_.home(), node_address(i));
    }
    const std::string client_config = (tools_.home() / ".ssh" / "config").string();
    tools_.add("ssh",
               "#!/bin/sh\nn=$#\nwhile [ \"$n\" -gt 0 ]; do\n  a=$1; shift; n=$((n - 1))\n"
               "  if [ \"$a\" = -p ]; then shift; n=$((n - 1)); continue; fi\n  set -- \"$@\" \"$a\"\ndone\n"
               "exec /usr/bin/ssh -F '" +
                   client_config + "' \"$@\"\n");
    const fs::path config = work_.path() / "corvane.yaml";
    std::ofstream(config) << "cluster:\n  expected_gpu_count: 8\n  gpu_type: H100\n"
                          << "remote:\n  mode: ssh\n"
                          << "test:\n  quick:\n    idle_temp_warn: 65\n    idle_temp_fail: 75\n"
                          << "    ecc_dbe_threshold: 0\n";
    base_args_ = {::corvane::testing_support::corvane_program(), "--config", config.string(), "--registry",
                  (work_.path() / "trust.db").string(),          "test",     "--quick"};
    env_.emplace(tools_.activate());

    // One run over every node first: it opens each node's shared connection and shows that
    // every node answers.
    std::vector<std::string> args = base_args_;
    args.push_back("--json");
    args.push_back("--parallel");
    args.push_back(std::to_string(kNodes));
    for (int i = 0; i < kNodes; ++i) args.push_back(node_address(i));
    const std::string out = (work_.path() / "warmup.json").string();
    const int rc = run_program(args, out);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    int answered = 0;
    for (auto pos = text.str().find("\"node_id\": \"127.0.0."); pos != std::string::npos;
         pos = text.str().find("\"node_id\": \"127.0.0.", pos + 1)) {
      ++answered;
    }
    if ((rc != 0 && rc != 1) || answered != kNodes) {
      failure_ = "the warm-up run over " + std::to_string(kNodes) + " nodes failed (exit status " + std::to_string(rc) +
                 ", " + std::to_string(answered) + " nodes answered)";
    }
  }

  TempDir work_{"corvane-fanout"};
  FakeTools tools_;
  std::vector<std::unique_ptr<SshServer>> servers_;
  std::optional<ScopedEnv> env_;
  std::vector<std::string> base_args_;
  std::string failure_;
};

// Each iteration runs the baseline (one node) and then all nodes; the counters give both wall
// times and their ratio, pair by pair, so a drift in the machine's speed hits both alike.
void BM_FanoutAllNodesVsOneNode(benchmark::State& state) {
  const LoopbackCluster& cluster = LoopbackCluster::get();
  if (!cluster.failure().empty()) {
    state.SkipWithError(cluster.failure().c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  double one = 0, all = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool one_ok = cluster.run(1);
    const auto t1 = Clock::now();
    const bool all_ok = cluster.run(kNodes);
    const auto t2 = Clock::now();
    if (!one_ok || !all_ok) {
      state.SkipWithError("corvane test did not finish normally");
      return;
    }
    one += std::chrono::duration<double>(t1 - t0).count();
    all += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["one_node_s"] = one / n;
  state.counters["all_nodes_s"] = all / n;
  state.counters["ratio"] = all / one;
}

}  // namespace

BENCHMARK(BM_FanoutAllNodesVsOneNode)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace fanout_bench
