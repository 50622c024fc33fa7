// The commands that run until a stop signal ends them, as the built program: a stop signal that
// comes while the first is being handled (`timeout` signals its command and then the command's
// whole group) is the same request, and the exit is the one the help promises.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "environment/child.hpp"
#include "monitor_support.hpp"
#include "registry/registry.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace stop_signals_test {

using corvane::environment::ChildOptions;
using corvane::environment::ChildProcess;
using corvane::testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 20;

struct Command {
  const char* name;
  std::vector<std::string> args;  // after the program
  const char* ready;              // printed once the command takes its stop signals
};

std::vector<Command> commands(const TempDir& dir) {
  const std::string registry = (dir.path() / "trust.db").string();
  { const corvane::registry::TrustRegistry empty_fleet{registry}; }  // an empty fleet to serve
  return {
      {"watch", {"watch", "--interval", "30"}, "telemetry_"},
      {"metrics serve", {"--registry", registry, "metrics", "serve", "--port", "0"}, "Serving metrics on"},
  };
}

// Everything the child writes, once it has ended.
std::string rest_of(ChildProcess& child, const std::string& seen) {
  return seen + corvane::testing_support::read_until(
                    child.output_fd(), [](const std::string&) { return false; }, 5s);
}

// Starts kRounds copies of the command at once (`wrap` goes before the program), waits until
// each takes its stop signals, and hands each to `stop`; every copy must exit 0.
void stop_each(const TempDir& dir, const Command& command, const std::vector<std::string>& wrap,
               const std::function<void(ChildProcess&)>& stop) {
  std::vector<std::string> argv = wrap;
  argv.push_back(corvane::testing_support::corvane_program());
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::unique_ptr<ChildProcess>> copies;
  for (int i = 0; i < kRounds; ++i) {
    // A home of the test's: the GPU tools' login shells read no profile of the machine's.
    copies.push_back(std::make_unique<ChildProcess>(
        argv,
        ChildOptions{.merge_stderr = true,
                     .environment = corvane::monitoring_test::environment_with({{"HOME", dir.path().string()}})}));
  }
  std::vector<std::string> seen(copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    seen[i] = corvane::testing_support::read_until(
        copies[i]->output_fd(), [&](const std::string& o) { return o.find(command.ready) != std::string::npos; }, 30s);
    ASSERT_NE(seen[i].find(command.ready), std::string::npos) << command.name << ": " << seen[i];
  }
  for (auto& copy : copies) stop(*copy);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const auto code = copies[i]->wait_for(30);
    EXPECT_EQ(code, 0) << command.name << ", copy " << i << ": " << rest_of(*copies[i], seen[i]);
  }
}

}  // namespace

// Two SIGTERMs 0, 1 and 10 ms apart, kRounds times each: every exit 0.
TEST(StopSignals, ARepeatedSigtermEndsAsTheFirstDoes) {
  TempDir dir;
  for (const Command& command : commands(dir)) {
    for (const auto gap : {0ms, 1ms, 10ms}) {
      SCOPED_TRACE(std::string(command.name) + ", " + std::to_string(gap.count()) + " ms apart");
      stop_each(dir, command, {}, [gap](ChildProcess& copy) {
        ::kill(copy.pid(), SIGTERM);
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
        ::kill(copy.pid(), SIGTERM);
      });
    }
  }
}

// A hung-up terminal (SIGHUP) is a stop signal as SIGTERM is: alone, or just after SIGTERM or
// Ctrl-C, kRounds times each: every exit 0.
TEST(StopSignals, AHangUpEndsAsSigtermDoes) {
  TempDir dir;
  const std::vector<std::pair<const char*, std::vector<int>>> sequences = {
      {"SIGHUP", {SIGHUP}}, {"SIGTERM, SIGHUP", {SIGTERM, SIGHUP}}, {"SIGINT, SIGHUP", {SIGINT, SIGHUP}}};
  for (const Command& command : commands(dir)) {
    for (const auto& [name, signals] : sequences) {
      SCOPED_TRACE(std::string(command.name) + ", " + name);
      const std::vector<int>& sequence = signals;
      stop_each(dir, command, {}, [&sequence](ChildProcess& copy) {
        for (const int sig : sequence) ::kill(copy.pid(), sig);
      });
    }
  }
}

// `timeout` sends SIGTERM to its command and then to its own process group, which the command
// is part of: the command still exits 0 (kept by --preserve-status). Its time runs out once
// every copy has started, whenever that is on a busy machine: GNU timeout takes SIGALRM as its
// time running out (its own timer's signal), and the test sends it then.
TEST(StopSignals, StoppedByTimeoutExitsZero) {
  TempDir dir;
  for (const Command& command : commands(dir)) {
    SCOPED_TRACE(command.name);
    stop_each(dir, command, {"timeout", "--preserve-status", "-s", "TERM", "600"},
              [](ChildProcess& copy) { ::kill(copy.pid(), SIGALRM); });
  }
}

}  // namespace stop_signals_test
