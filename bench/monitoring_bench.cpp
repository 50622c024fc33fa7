// The supervised run's output path against `cat` on the same pipe: a command printing many
// short lines, read, split, classified, kept and echoed by the run (to a null stream, or to a
// terminal stand-in that is slow), beside the same command piped into `cat > /dev/null`. The
// slow-terminal case reports how long the command itself ran ("command_s"): the echo runs
// apart from the reader, so a slow terminal must not stretch it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "environment/process.hpp"
#include "monitoring/driver.hpp"

namespace monitoring_bench {
namespace {

using namespace corvane::monitoring;
using corvane::common::Json;

std::string producer(int64_t lines) {
  return "yes 'step 1234 loss=2.3456 lr=3.0e-04 tokens/s=123456.7 grad_norm=0.98' | head -n " + std::to_string(lines);
}

class NullRegistry : public RunRegistry {
 public:
  void ensure_node(const std::string&, const std::string&) override {}
  void start_job(const std::string&, const std::string&, const Json&) override {}
  void record_event(const corvane::registry::EventRecord&) override {}
  void record_recovery_event(const corvane::registry::RecoveryEventRecord&) override {}
  void finish_job(const std::string&, const std::string&, const std::vector<std::string>&) override {}
};

// Discards everything; optionally sleeps on every write, as a terminal that cannot keep up.
class SinkBuf : public std::streambuf {
 public:
  explicit SinkBuf(std::chrono::microseconds delay) : delay_(delay) {}

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    return n;
  }
  int overflow(int c) override { return c == EOF ? 0 : c; }

 private:
  std::chrono::microseconds delay_;
};

const Json& config() {
  static const Json c = Json{{"cluster", Json::object()},
                             {"monitor",
                              {{"poll_interval", "1s"},
                               {"hang_detection_timeout", "300s"},
                               {"thermal", {{"warn", 85}, {"critical", 95}}},
                               {"ecc", {{"sbe_rate_warn", 100}}}}},
                             {"recovery", {{"enabled", false}}}};
  return c;
}

LaunchResult supervised(const std::string& command, std::ostream& out) {
  NullRegistry registry;
  const auto dir = std::filesystem::temp_directory_path() / "corvane-bench-ckpt";
  DriverPlatform platform{
      .host_snapshot =
          [] {
            return Json{{"hostname", "bench"}, {"disk_free_gb", 100.0}};
          },
      .inventory = [] { return std::vector<corvane::environment::GpuInfo>{}; },
      .telemetry = {.build_backend = [] { return TelemetryBackend{.mode = "none"}; }},
      .kernel_log = {.follow_commands = {{"sleep", "600"}}},
      .out = &out,
      .finding_target = corvane::display::plain_target(out),
  };
  return run_monitored_command(
      LaunchRequest{
          .command = {"/bin/sh", "-c", command}, .config = config(), .registry = registry, .checkpoint_dir = dir},
      platform);
}

void BM_CatThroughPipe(benchmark::State& state) {
  const std::string command = producer(state.range(0)) + " | cat > /dev/null";
  for (auto _ : state) {
    auto r = corvane::environment::run_command({"/bin/sh", "-c", command}, 120);
    if (r.returncode != 0) state.SkipWithError("the pipe failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CatThroughPipe)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SupervisedOutput(benchmark::State& state) {
  static SinkBuf buf(std::chrono::microseconds(0));
  static std::ostream out(&buf);
  for (auto _ : state) {
    auto r = supervised(producer(state.range(0)), out);
    if (r.output_line_count != static_cast<uint64_t>(state.range(0))) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SupervisedOutput)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SupervisedOutputSlowTerminal(benchmark::State& state) {
  // Static: an echo that is still behind when the run ends finishes writing on its own.
  static SinkBuf buf(std::chrono::milliseconds(3));
  static std::ostream out(&buf);
  double command_seconds = 0;
  for (auto _ : state) {
    const std::string command =
        "s=$(date +%s%N); " + producer(state.range(0)) + "; e=$(date +%s%N); echo elapsed $(( (e - s) / 1000 ))";
    auto r = supervised(command, out);
    const std::string& last = r.output_lines.back();
    command_seconds = std::stod(last.substr(last.find(' ') + 1)) / 1e6;
  }
  state.counters["command_s"] = command_seconds;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SupervisedOutputSlowTerminal)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace monitoring_bench
