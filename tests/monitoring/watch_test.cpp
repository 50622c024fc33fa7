/*
 * Checks the watch loop from two sides. Most tests start the real corvane program as a child, with
 * scripted nvidia-smi and dmesg supplied through its environment, read its output until an
 * expected text appears, then signal it and check its exit code and findings. One test calls
 * run_watch directly, with manual clocks and injected data sources, so that it needs no real time
 * or tools. The child tests depend on a fixed order: the fake tools and configuration must exist
 * before the child starts, and the signal goes out only after the awaited text or the read limit.
 */
#include "monitoring/watch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "built_paths.hpp"
#include "common/json.hpp"
#include "environment/child.hpp"
#include "monitor_support.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace watch_test {

using namespace corvane::monitoring;
using corvane::common::Json;
using corvane::environment::ChildOptions;
using corvane::environment::ChildProcess;
using corvane::testing_support::FakeTools;
using corvane::testing_support::TempDir;

namespace {

// The fake GPUs report 40 and 97 degrees, so only GPU 1 passes a threshold here: 97 is above
// critical (95), while 40 is below warn (85). The 30 s interval is longer than the 20 s that
// read_until waits, so what a test awaits under this interval has to come from the first poll.
constexpr const char* kConfig = R"(monitor:
  poll_interval: 30s
  thermal: {warn: 85, critical: 95}
  ecc: {sbe_rate_warn: 100}
)";

// nvidia-smi answering the inventory query and the telemetry query; GPU 1 runs hot.
void add_gpu_tools(FakeTools& tools, const std::filesystem::path& pid_file) {
  // The pattern is matched against all arguments joined by blanks, and the first match wins: a
  // query that mentions name gets the inventory rows, any other call the telemetry rows. The raw
  // string keeps each \n as two characters, which the shell's printf turns into line ends. Index
  // and bus address must agree between both answers.
  tools.add("nvidia-smi", R"(
case "$*" in
  *name*) printf '0, NVIDIA H100 80GB HBM3, 40, 550.54, 00000000:3B:00.0, GPU-a\n1, NVIDIA H100 80GB HBM3, 97, 550.54, 00000000:3C:00.0, GPU-b\n' ;;
  *) printf '0, 00000000:3B:00.0, 40, 0, 512, 81920, 70, 700, Not Active, 0, 0\n1, 00000000:3C:00.0, 97, 0, 512, 81920, 70, 700, Not Active, 0, 0\n' ;;
esac)");
  // Only a call whose first argument is -W follows the log; any other call exits at once with no
  // output. The script writes its own pid before exec, and exec keeps that pid, so the file names
  // the process that stays alive as sleep. Without exec, sleep would have another pid and the
  // later process_alive checks would look at the wrong process.
  tools.add("dmesg", "[ \"$1\" = -W ] || exit 0; echo $$ > '" + pid_file.string() +
                         "'; echo 'NVRM: Xid (PCI:0000:3c:00): 79, pid=77, fell off'; exec sleep 60");
}

// `corvane watch` (with `flags`) on the host of add_gpu_tools, whose kernel log follower prints
// `lines` (printf arguments, quoted for the shell) and then waits.
struct KernelLinesWatch {
  // Declaration order matters: pid_file is built from dir, so dir must come first. Destruction
  // runs in reverse, so the child is released before the tools and the directory it was started
  // with.
  TempDir dir;
  FakeTools tools;
  std::filesystem::path pid_file = dir.path() / "dmesg.pid";
  std::unique_ptr<ChildProcess> watch;
  KernelLinesWatch(const std::string& lines, std::vector<std::string> flags) {
    add_gpu_tools(tools, pid_file);
    // This dmesg has to take the place of the one add_gpu_tools just added, whose own Xid 79 line
    // would upset the expected findings. The shell's printf repeats its format for each argument,
    // so every quoted argument in lines becomes one line of kernel log.
    tools.add("dmesg", "[ \"$1\" = -W ] || exit 0; echo $$ > '" + pid_file.string() + "'; printf '%s\\n' " + lines +
                           "; exec sleep 60");
    const auto config = dir.write("corvane.yaml", kConfig);
    std::vector<std::string> argv = {corvane::testing_support::corvane_program(), "--config", config.string(), "watch"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The child is held by pointer because it can be built only here, once the tools, the
    // configuration and the full argument list are ready.
    watch = std::make_unique<ChildProcess>(
        argv, ChildOptions{.environment = corvane::monitoring_test::environment_with(tools.env_overrides())});
  }
};

// Reads the child's output until `done` holds for it or 20 s pass.
std::string read_until(ChildProcess& child, const std::function<bool(const std::string&)>& done) {
  // Running out of time is not reported as an error here, so callers have to check the returned
  // text themselves.
  return corvane::testing_support::read_until(child.output_fd(), done, std::chrono::seconds(20));
}

}  // namespace

TEST(WatchCommand, PrintsJsonLinesUntilSigterm) {
  TempDir dir;
  FakeTools tools;
  const auto pid_file = dir.path() / "dmesg.pid";
  add_gpu_tools(tools, pid_file);
  const auto config = dir.write("corvane.yaml", kConfig);
  ChildProcess watch({corvane::testing_support::corvane_program(), "--config", config.string(), "watch", "--json"},
                     ChildOptions{.environment = corvane::monitoring_test::environment_with(tools.env_overrides())});
  // The two findings come from separate sources, dmesg and nvidia-smi, so the wait asks for both
  // and assumes no order between them.
  std::string out = read_until(watch, [](const std::string& o) {
    return o.find("xid_critical") != std::string::npos && o.find("thermal_warning") != std::string::npos;
  });
  watch.signal_group(SIGTERM);
  ASSERT_EQ(watch.wait_for(10), 0) << out;
  char buf[4096];
  // read_until may stop in the middle of a line, and half a JSON line would not parse. After the
  // child has exited, this loop collects what is left in the pipe, until read gives 0 at the end
  // or a negative value on error.
  for (ssize_t n; (n = ::read(watch.output_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));

  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(corvane::common::parse_json(line));
  // A later line of the same type replaces an earlier one in this map, so a repeated finding makes
  // the map smaller than the list of lines. The size comparison below relies on that: two
  // thermal_warning lines would give one entry but count twice in lines.
  std::map<std::string, Json> by_type;
  for (const auto& l : lines) by_type[l["event_type"].get<std::string>()] = l;
  EXPECT_EQ(by_type["telemetry_ready"]["summary"], "Telemetry backend shell attached to 2 GPU(s)");
  EXPECT_EQ(by_type["thermal_warning"]["summary"], "GPU 1 temperature reached 97.0C");
  // The kernel's four-digit domain meets the inventory's eight-digit one.
  EXPECT_EQ(corvane::common::dumps(by_type["xid_critical"]["details"]),
            R"({"pci_bus_id": "0000:3c:00", "gpu_index": 1, "xid": 79})");
  EXPECT_TRUE(by_type["xid_critical"]["time"].is_string());
  // Each signature once, however many polls repeat it.
  EXPECT_EQ(lines.size(), by_type.size());
  // The log follower would sleep for 60 s if left alone, so its pid being gone shows that the
  // watch ended it on the way out.
  EXPECT_FALSE(corvane::testing_support::process_alive(std::stoi(dir.read("dmesg.pid"))));
}

// The scripted nvidia-smi stays available here, so the nvml in the ready line shows that a
// loadable library is preferred to the shell backend. SIGINT, unlike the SIGTERM of the other
// tests, must also end the watch with exit code 0.
TEST(WatchCommand, UsesNvmlWhenTheLibraryLoads) {
  TempDir dir;
  FakeTools tools;
  add_gpu_tools(tools, dir.path() / "dmesg.pid");
  const auto config = dir.write("corvane.yaml", kConfig);
  auto overrides = tools.env_overrides();
  overrides["LD_LIBRARY_PATH"] = corvane::monitoring_test::kFakeNvmlDir;
  // 96 is above the configured critical threshold of 95, and the expected 96.0C cannot come from
  // the nvidia-smi script, which reports 40 and 97.
  overrides["FAKE_NVML_TEMP"] = "96";
  ChildProcess watch(
      {corvane::testing_support::corvane_program(), "--config", config.string(), "watch", "--interval", "1"},
      ChildOptions{.environment = corvane::monitoring_test::environment_with(overrides)});
  std::string out =
      read_until(watch, [](const std::string& o) { return o.find("GPU 1 temperature") != std::string::npos; });
  watch.signal_group(SIGINT);
  EXPECT_EQ(watch.wait_for(10), 0);
  EXPECT_NE(out.find("INFO] telemetry_ready - Telemetry backend nvml attached to 2 GPU(s)"), std::string::npos) << out;
  EXPECT_NE(out.find("CRITICAL] thermal_warning - GPU 0 temperature reached 96.0C"), std::string::npos) << out;
}

// With no configuration file the built-in monitor settings apply.
TEST(WatchCommand, RunsWithNoConfigurationFile) {
  TempDir dir;
  FakeTools tools;
  add_gpu_tools(tools, dir.path() / "dmesg.pid");
  ChildProcess watch({corvane::testing_support::corvane_program(), "watch"},
                     ChildOptions{.environment = corvane::monitoring_test::environment_with(tools.env_overrides())});
  std::string out = read_until(watch, [](const std::string& o) {
    return o.find("xid_critical") != std::string::npos && o.find("thermal_warning") != std::string::npos;
  });
  watch.signal_group(SIGTERM);
  EXPECT_EQ(watch.wait_for(10), 0) << out;
  EXPECT_NE(out.find("INFO] telemetry_ready - Telemetry backend shell attached to 2 GPU(s)"), std::string::npos) << out;
  // 97 C is above the built-in critical threshold (90 C).
  EXPECT_NE(out.find("CRITICAL] thermal_warning - GPU 1 temperature reached 97.0C"), std::string::npos) << out;
  EXPECT_NE(out.find("xid_critical"), std::string::npos) << out;
}

// A missing or bad monitor value stops the watch before it starts, naming the key and showing
// what to write.
TEST(WatchCommand, MissingSettingsFailBeforeStarting) {
  TempDir dir;
  FakeTools tools;
  struct Case {
    const char* file;
    const char* err;
  } cases[] = {
      {"monitor: {thermal: {warn: hot}}\n",
       "Error: invalid configuration key monitor.thermal.warn: expected a number, got 'hot'\n"
       "Write it in the configuration file (--config), e.g.:\n  monitor:\n    thermal:\n      warn: 83\n"},
      {"monitor: {ecc: null}\n",
       "Error: invalid configuration key monitor.ecc: expected a map, got null\n"
       "Write it in the configuration file (--config), e.g.:\n  monitor:\n    ecc:\n      sbe_rate_warn: 10\n"},
      {"monitor: {poll_interval: soon}\n",
       "Error: invalid configuration key monitor.poll_interval: expected a duration, got 'soon'\n"
       "Write it in the configuration file (--config), e.g.:\n  monitor:\n    poll_interval: 10s\n"},
  };
  for (const auto& c : cases) {
    const auto config = dir.write("c.yaml", c.file);
    // No signal is sent in this test: the program has to end by itself. The whole error text is
    // compared, so a change of wording or of an example value in the message must be repeated in
    // the cases above.
    auto result = corvane::testing_support::run_capture(
        {corvane::testing_support::corvane_program(), "--config", config.string(), "watch"},
        {.env = tools.env_overrides()});
    EXPECT_EQ(result.exit_code, 1) << c.file;
    EXPECT_EQ(result.err, c.err) << c.file;
  }
  // The same bad duration as in the last case, but given as a flag: it counts as a usage error
  // with exit code 2, where a bad configuration value gives 1.
  auto result = corvane::testing_support::run_capture(
      {corvane::testing_support::corvane_program(), "watch", "--interval", "soon"}, {.env = tools.env_overrides()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("Error: --interval"), std::string::npos);
}

TEST(Watch, PrintsEachNewFindingOnceInPlainForm) {
  const Json config = corvane::common::parse_json(
      R"({"monitor": {"poll_interval": "5", "thermal": {"warn": 85, "critical": 95}, "ecc": {"sbe_rate_warn": 100}}})");
  // One instant clock per thread: the printing loop's and the telemetry loop's.
  corvane::monitoring_test::ManualClock clock, telemetry_clock;
  StopEvent stop;
  // Atomic because the telemetry thread increments it while the printing loop reads it. The
  // lambdas below hold references to these locals, so they must stay alive until run_watch
  // returns.
  std::atomic<int> polls{0};
  WatchOptions options{
      .clock = &clock,
      .telemetry = {.clock = &telemetry_clock,
                    .build_backend = [] { return TelemetryBackend{.mode = "shell"}; },
                    .read_snapshots =
                        [&](const TelemetryBackend&, int64_t) {
                          ++polls;
                          // Every poll reports the same lost GPU, which gives a repeated finding
                          // the chance to show up in the output.
                          return std::vector<Json>{Json{{"index", 2}, {"gpu_lost", true}}};
                        },
                    .inventory = [] { return std::vector<corvane::environment::GpuInfo>{}; }},
      .kernel_log = {.follow_commands = {},
                     .periodic_command = "true",
                     .inventory = [] { return std::vector<corvane::environment::GpuInfo>{}; }},
  };
  // Stop once the lost GPU has been polled a few times.
  clock.on_wait = [&](int) {
    // run_watch returns only after a stop, so this hook on the printing loop's clock is what ends
    // the test. Stopping before a second poll would leave the once-only check below with nothing
    // to prove.
    if (polls >= 3) stop.set();
  };
  std::ostringstream out;
  EXPECT_EQ(run_watch(config, options, stop, corvane::display::plain_target(out)).code(), 0);
  const std::string text = out.str();
  // The injected inventory is empty, hence unknown in place of a GPU count.
  EXPECT_NE(text.find("INFO] telemetry_ready - Telemetry backend shell attached to unknown GPU(s)"), std::string::npos);
  const std::string lost = "CRITICAL] metric_disappearance - GPU 2 was lost from NVML";
  const auto first = text.find(lost);
  ASSERT_NE(first, std::string::npos) << text;
  // The search resumes just past the first match, so any hit is a second print. The ASSERT above
  // is needed first, since npos plus a length is no usable position.
  EXPECT_EQ(text.find(lost, first + lost.size()), std::string::npos) << text;
}

// The same fatal NVLink fault on two GPUs (and once more on the first) gives one finding per GPU.
TEST(WatchCommand, SameFaultOnTwoGpusGivesTwoFindings) {
  // Four kernel lines must give three findings: the third repeats fault and address of the first
  // and is dropped, while the second differs by address and the fourth by its Xid number. Neither
  // address is in the fake inventory (3B and 3C), so the summary can name only the PCI address and
  // no GPU index.
  KernelLinesWatch run(
      "'[ 9001.1] NVRM: Xid (PCI:0019:01:00): 149, NETIR Fatal error detected on link 3' "
      "'[ 9001.2] NVRM: Xid (PCI:0000:00:00): 149, NETIR Fatal error detected on link 3' "
      "'[ 9001.3] NVRM: Xid (PCI:0019:01:00): 149, NETIR Fatal error detected on link 3' "
      "'[ 9001.4] NVRM: Xid (PCI:0000:00:00): 154, GPU recovery action changed from 0x0 (None) "
      "to 0x1 (Reset Required)'",
      {"--json"});
  ChildProcess& watch = *run.watch;
  // Xid 154 is the last line the follower prints, which makes it the marker that the three lines
  // before it have been read.
  std::string out = read_until(watch, [](const std::string& o) { return o.find("XID 154") != std::string::npos; });
  watch.signal_group(SIGTERM);
  ASSERT_EQ(watch.wait_for(10), 0) << out;
  std::vector<Json> xids;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    Json l = corvane::common::parse_json(line);
    // Telemetry findings such as the hot GPU 1 share this output, so only the kernel reports are
    // kept, in the order printed.
    if (l["event_type"] == "xid_critical") xids.push_back(l);
  }
  ASSERT_EQ(xids.size(), 3u) << out;
  for (const auto& x : xids) EXPECT_EQ(x["severity"], "CRITICAL") << x.dump();
  EXPECT_EQ(xids[0]["details"]["pci_bus_id"], "0019:01:00");
  EXPECT_EQ(xids[1]["details"]["pci_bus_id"], "0000:00:00");
  EXPECT_EQ(xids[2]["summary"],
            "Kernel reported XID 154 (GPU recovery action changed: Reset Required) on the GPU at PCI 0000:00:00");
  EXPECT_FALSE(corvane::testing_support::process_alive(std::stoi(run.dir.read("dmesg.pid"))));
}

// The plain view names the GPU of each kernel report, so that the same fault on two GPUs reads
// as two lines an operator can act on; Xid 140 (an ECC error the driver could not handle) is
// critical.
TEST(WatchCommand, PlainLinesNameTheGpuOfEachKernelReport) {
  // Both addresses match inventory rows, 3b being GPU 0 and 3c GPU 1, so the lines carry an index
  // as well as the address. In the last argument the run of mixed quotes closes the single-quoted
  // text, adds a literal apostrophe and opens it again, so that the log line reads
  // pid='<unknown>'.
  KernelLinesWatch run(
      "'[ 7001.1] NVRM: Xid (PCI:0000:3b:00): 79, pid=912, GPU has fallen off the bus.' "
      "'[ 7001.2] NVRM: Xid (PCI:0000:3c:00): 79, pid=912, GPU has fallen off the bus.' "
      "'[ 7002.5] NVRM: Xid (PCI:0000:3b:00): 140, pid='\"'\"'<unknown>'\"'\"', name=<unknown>, An "
      "uncorrectable ECC error detected (possible firmware handling failure) DRAM:-1840691462, "
      "LTC:0, MMU:0, RM:0'",
      {});
  ChildProcess& watch = *run.watch;
  std::string out = read_until(watch, [](const std::string& o) { return o.find("XID 140") != std::string::npos; });
  watch.signal_group(SIGTERM);
  EXPECT_EQ(watch.wait_for(10), 0) << out;
  // Each expected text ends with a line break, so nothing may follow the GPU's address on its
  // line.
  for (const char* line : {"CRITICAL] xid_critical - Kernel reported XID 79 (GPU fell off the bus) on GPU 0 (PCI "
                           "0000:3b:00)\n",
                           "CRITICAL] xid_critical - Kernel reported XID 79 (GPU fell off the bus) on GPU 1 (PCI "
                           "0000:3c:00)\n",
                           "CRITICAL] xid_critical - Kernel reported XID 140 (Unrecovered ECC error) on GPU 0 (PCI "
                           "0000:3b:00)\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
  EXPECT_FALSE(corvane::testing_support::process_alive(std::stoi(run.dir.read("dmesg.pid"))));
}

}  // namespace watch_test
