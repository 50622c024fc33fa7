/*
 * Runs hardware_telemetry_loop against canned backends and a hand-driven clock, then checks the
 * findings, reads, inventory checks, shutdowns and bridge calls it leaves behind. Loop holds the
 * state and the counters: a test sets its fields, calls run() once and reads the results
 * afterwards. No time passes in those runs, because the clock's wait hook sets the stop event
 * after the chosen number of waits and so ends the loop. The last test does without the
 * hand-driven clock and runs the loop in a Worker, to measure how soon a real wait ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "monitor_support.hpp"
#include "monitoring/telemetry.hpp"
#include "monitoring/worker.hpp"

namespace telemetry_loop_test {

using namespace corvane::monitoring;
using corvane::common::Json;
using corvane::environment::GpuInfo;
using corvane::monitoring_test::ManualClock;
using corvane::monitoring_test::summaries;

namespace {

// Reduces what each poll hands over to the number of snapshots, the step and the phase, so a test
// can compare calls without looking into the JSON.
class RecordingBridge : public TrackingBridge {
 public:
  // Set to false by a test to check that an inactive bridge is sent nothing.
  bool is_active = true;
  struct Call {
    size_t snapshots;
    std::optional<int64_t> step;
    std::optional<std::string> phase;
  };
  // In poll order, so its size is the number of polls that reached the bridge.
  std::vector<Call> calls;
  bool active() const override { return is_active; }
  void log_gpu_metrics(const std::vector<Json>& s, std::optional<int64_t> step,
                       std::optional<std::string> phase) override {
    calls.push_back({s.size(), step, phase});
  }
  // Dropped, so that calls counts metric polls and nothing else.
  void log_finding(const std::string&, const std::string&, const std::string&, const Json&, std::optional<int64_t>,
                   std::optional<std::string>) override {}
};

// The critical limit is given as text and the warning limit as a number, so each run with this
// configuration reads both forms.
Json monitor_config(const std::string& poll) {
  return Json{
      {"monitor",
       {{"poll_interval", poll}, {"thermal", {{"warn", 85}, {"critical", "95"}}}, {"ecc", {{"sbe_rate_warn", 100}}}}}};
}

GpuInfo gpu(int64_t i) { return GpuInfo{.index = i, .name = "NVIDIA H100 80GB HBM3"}; }

// One loop run against canned backends: `polls` gives each poll's snapshots (the last one
// repeats), and the stop event is set after `stop_after` waits.
struct Loop {
  ManualClock clock;
  StopEvent stop;
  FindingList findings;
  // On the same clock as clock.now(), in seconds; it is atomic because the loop takes it as a
  // value another thread may update.
  std::atomic<double> last_output{0.0};
  Json config = monitor_config("5s");
  std::string mode = "shell";
  // The outer list is by poll and the inner one by GPU. The outer list needs at least one entry,
  // because the read below takes size() - 1; a poll without snapshots is an empty inner list.
  std::vector<std::vector<Json>> polls{{Json{{"index", 0}, {"temperature_c", 40.0}}}};
  std::vector<GpuInfo> gpus{gpu(0)};
  // The link count the loop asked for at each read, in order.
  std::vector<int64_t> link_counts;
  int reads = 0, inventory_reads = 0, shutdowns = 0;
  // Equals the number of polls as well, since each poll is followed by one wait.
  int stop_after = 3;
  // Optional; runs at each wait before the stop check, so it can prepare the state for the next
  // poll.
  std::function<void()> after_wait{};

  // Good for one run per Loop: nothing here clears the stop event or the counters, and a loop that
  // starts with the event set reads nothing. A null bridge or training state is allowed.
  void run(std::optional<corvane::profiles::GPUProfile> profile = std::nullopt, TrackingBridge* bridge = nullptr,
           const TrainingState* state = nullptr) {
    // Called from inside the loop's own wait with the number of waits so far, on the same thread,
    // so the fields it touches need no lock.
    clock.on_wait = [this](int n) {
      if (after_wait) after_wait();
      if (n >= stop_after) stop.set();
    };
    TelemetryPlatform platform{
        .clock = &clock,
        .build_backend = [this] { return TelemetryBackend{.mode = mode}; },
        .read_snapshots =
            [this](const TelemetryBackend&, int64_t links) {
              link_counts.push_back(links);
              // Past the end of the list the last poll repeats: with two polls, reads 0, 1, 2 and
              // 3 take entries 0, 1, 1 and 1.
              const auto& p = polls[std::min<size_t>(static_cast<size_t>(reads), polls.size() - 1)];
              ++reads;
              return p;
            },
        .inventory =
            [this] {
              ++inventory_reads;
              return gpus;
            },
        .shutdown_nvml = [this] { ++shutdowns; },
    };
    hardware_telemetry_loop(TelemetryLoopArgs{.config = config,
                                              .findings = findings,
                                              .stop = stop,
                                              .last_output_at = last_output,
                                              .gpu_profile = std::move(profile),
                                              .bridge = bridge,
                                              .training_state = state},
                            platform);
  }
};

// has_nvlink may be left open with nullopt, which is a different case from false: the link count
// test gets 18 for the one and 0 for the other.
corvane::profiles::GPUProfile profile(std::optional<bool> has_nvlink, int64_t links) {
  return corvane::profiles::make_profile({.name = "test",
                                          .match_substrings = {"test"},
                                          .nvlink_expected_bw_gbps = {},
                                          .nvlink_link_count = links,
                                          .has_ecc = {},
                                          .has_nvlink = has_nvlink});
}

}  // namespace

// Mode "none" ends the run before the first read and before the cleanup that the nvml runs get, so
// both counters stay at zero.
TEST(TelemetryLoop, NoBackendAnnouncesAndReturns) {
  Loop loop;
  loop.mode = "none";
  loop.run();
  auto fs = loop.findings.copy();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].event_type, "telemetry_unavailable");
  EXPECT_EQ(fs[0].severity, "INFO");  // a fact about the monitoring, no fault of the node
  EXPECT_EQ(fs[0].summary, "GPU telemetry backend unavailable");
  EXPECT_TRUE(fs[0].details.empty());
  EXPECT_EQ(loop.reads, 0);
  EXPECT_EQ(loop.shutdowns, 0);
}

// An empty inventory changes the wording to "unknown GPU(s)", but the details still carry the
// count 0.
TEST(TelemetryLoop, AnnouncesTheBackend) {
  for (const auto& [gpus, summary, count] :
       {std::tuple{std::vector<GpuInfo>{}, "Telemetry backend shell attached to unknown GPU(s)", 0},
        std::tuple{std::vector<GpuInfo>{gpu(0), gpu(1)}, "Telemetry backend shell attached to 2 GPU(s)", 2}}) {
    Loop loop;
    loop.gpus = gpus;
    loop.stop_after = 1;
    loop.run();
    auto fs = loop.findings.copy();
    ASSERT_FALSE(fs.empty());
    EXPECT_EQ(fs[0].event_type, "telemetry_ready");
    EXPECT_EQ(fs[0].severity, "INFO");
    EXPECT_EQ(fs[0].summary, summary);
    EXPECT_EQ(corvane::common::dumps(fs[0].details),
              R"({"backend": "shell", "gpu_count": )" + std::to_string(count) + "}");
  }
}

// The backend is already attached when the stop is noticed, so the announcement and the shutdown
// both happen although no poll does.
TEST(TelemetryLoop, StopBeforeTheFirstPassStillShutsNvmlDown) {
  Loop loop;
  loop.mode = "nvml";
  loop.stop.set();
  loop.run();
  EXPECT_EQ(loop.reads, 0);
  EXPECT_EQ(loop.shutdowns, 1);
  EXPECT_EQ(summaries(loop.findings.copy()), (std::vector<std::string>{"Telemetry backend nvml attached to 1 GPU(s)"}));
}

// The text "hot" in place of a temperature makes the rules throw. The exception has to reach the
// caller, and NVML has to be shut down on the way out.
TEST(TelemetryLoop, ErrorsEndTheLoopAfterShuttingNvmlDown) {
  Loop loop;
  loop.mode = "nvml";
  loop.polls = {{Json{{"index", 0}, {"temperature_c", "hot"}}}};
  EXPECT_THROW(loop.run(), std::invalid_argument);
  EXPECT_EQ(loop.shutdowns, 1);

  // A configuration without the thermal and ecc sections is refused before the backend is
  // announced, hence no finding at all.
  Loop unconfigured;
  unconfigured.config = Json{{"monitor", {{"poll_interval", "5s"}}}};
  EXPECT_THROW(unconfigured.run(), corvane::environment::ConfigError);
  EXPECT_TRUE(unconfigured.findings.copy().empty());
}

TEST(TelemetryLoop, LinkCountFollowsTheProfile) {
  // In order: no NVLink gives 0 whatever the profile's count; a known count of 12 is used as it
  // is; a count of 0 falls back to 18, whether NVLink is left open or stated.
  const std::tuple<std::optional<bool>, int64_t, int64_t> cases[] = {
      {false, 12, 0}, {true, 12, 12}, {std::nullopt, 0, 18}, {true, 0, 18}};
  for (const auto& [has, links, expected] : cases) {
    Loop loop;
    loop.stop_after = 1;
    loop.run(profile(has, links));
    ASSERT_FALSE(loop.link_counts.empty());
    EXPECT_EQ(loop.link_counts[0], expected);
  }
}

// The window has a floor: intervals of 1 s and 2 s both give 15 s, while 5 s gives 30 s.
TEST(TelemetryLoop, PollIntervalAndActivityWindow) {
  EXPECT_EQ(activity_window(1), 15.0);
  EXPECT_EQ(activity_window(2), 15.0);
  EXPECT_EQ(activity_window(5), 30.0);
  Loop loop;
  loop.config = monitor_config("0");  // parses to 0 s: polled every second
  loop.run();
  // Three waits and three reads: each poll comes before its wait, and the wait that sets the stop
  // event is the last.
  EXPECT_EQ(loop.clock.waited, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(loop.reads, 3);
}

// At the 5 s interval the window is 30 s. Silence of 29 s still counts as an active job and 30 s
// no longer does, so the end of the window is exclusive.
TEST(TelemetryLoop, ActiveJobUsesTheLastOutputTime) {
  // Five low-utilisation polls raise a finding only while output came within the window.
  for (const auto& [silence, raised] : {std::pair{29.0, true}, std::pair{30.0, false}}) {
    Loop loop;
    loop.polls = {{Json{{"index", 0}, {"util_gpu", 1.0}}}};
    // The fifth low poll in a row is the first that can raise the finding.
    loop.stop_after = 5;
    // The last line always came `silence` seconds before the poll.
    loop.last_output = loop.clock.now() - silence;
    // Moves the output time along with the clock; without it the silence would grow by 5 s at each
    // wait and the 29 s case would leave the window at the second poll.
    loop.after_wait = [&loop, silence = silence] { loop.last_output = loop.clock.now() - silence; };
    loop.run();
    bool found = false;
    for (const auto& f : loop.findings.copy()) found |= f.event_type == "low_gpu_util";
    EXPECT_EQ(found, raised) << silence;
  }
}

TEST(TelemetryLoop, EmptyPollsDoNothing) {
  Loop loop;
  loop.polls = {{}};
  loop.stop_after = 5;
  RecordingBridge bridge;
  loop.run(std::nullopt, &bridge);
  EXPECT_EQ(loop.findings.size(), 1u);  // telemetry_ready only
  EXPECT_TRUE(bridge.calls.empty());
  // Five polls 5 s apart span 20 s, short of the 60 s after which the inventory is read again.
  EXPECT_EQ(loop.inventory_reads, 1);  // the start inventory
}

// Telemetry that answered and then falls silent for two polls in a row (nvidia-smi failing, NVML
// failing for every GPU) is a warning about the GPUs; one missed poll is not, nor a backend
// that never answered (above).
TEST(TelemetryLoop, TelemetryThatStopsAnsweringIsAWarning) {
  const std::vector<Json> answer{Json{{"index", 0}, {"temperature_c", 40.0}}};
  const std::vector<Json> silence{};
  // Every snapshot carries a query error, so the poll counts as silence although its list is not
  // empty.
  const std::vector<Json> failed{Json{{"index", 0}, {"query_error", "Unknown Error"}},
                                 Json{{"index", 1}, {"query_error", "Unknown Error"}}};
  // A lost GPU is an answer of the backend, so this poll ends or prevents a stretch of silence.
  const std::vector<Json> lost{Json{{"index", 0}, {"gpu_lost", true}}};
  struct Case {
    const char* name;
    std::vector<std::vector<Json>> polls;  // the last one repeats
    int warnings;
  };
  // A stretch of silence warns once, at its second poll, however long it lasts. In the fourth case
  // polls 2 and 3 give the first warning, the answer at poll 4 ends the stretch, and polls 5 to 8
  // give the second.
  const Case cases[] = {
      {"answers, then nothing", {answer, silence}, 1},
      {"answers, then failed queries only", {answer, failed}, 1},
      {"one missed poll", {answer, silence, answer}, 0},
      {"two stretches of silence", {answer, silence, silence, answer, silence}, 2},
      {"a lost GPU still answers", {answer, lost}, 0},
      {"never answered", {silence}, 0},
  };
  for (const Case& c : cases) {
    Loop loop;
    loop.polls = c.polls;
    loop.stop_after = 8;
    loop.run();
    int warnings = 0;
    for (const auto& f : loop.findings.copy()) {
      // The other findings of the run, such as the announcement of the backend, are not counted.
      if (f.event_type != "telemetry_unavailable") continue;
      ++warnings;
      EXPECT_EQ(f.severity, "WARN") << c.name;
      EXPECT_EQ(f.summary, "GPU telemetry stopped answering") << c.name;
      EXPECT_EQ(corvane::common::dumps(f.details), R"({"backend": "shell"})") << c.name;
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
}

// Three runs: with a training state, whose step and phase go with each poll; without one, where
// both stay empty; and with an inactive bridge, which gets no call.
TEST(TelemetryLoop, BridgeGetsEachPollWithTheTrainingState) {
  Loop loop;
  loop.stop_after = 2;
  RecordingBridge bridge;
  TrainingState state;
  state.set_step(120);
  state.set_phase("train");
  loop.run(std::nullopt, &bridge, &state);
  ASSERT_EQ(bridge.calls.size(), 2u);
  EXPECT_EQ(bridge.calls[0].snapshots, 1u);
  EXPECT_EQ(bridge.calls[0].step, 120);
  EXPECT_EQ(bridge.calls[0].phase, "train");

  Loop no_state;
  no_state.stop_after = 1;
  RecordingBridge second;
  no_state.run(std::nullopt, &second);
  ASSERT_EQ(second.calls.size(), 1u);
  EXPECT_FALSE(second.calls[0].step || second.calls[0].phase);

  Loop inactive;
  inactive.stop_after = 1;
  RecordingBridge off;
  off.is_active = false;
  inactive.run(std::nullopt, &off);
  EXPECT_TRUE(off.calls.empty());
}

// The clock moves by the configured 30 s at each wait, so a third poll is needed to reach the 60 s
// mark.
TEST(TelemetryLoop, InventoryIsReadAgainAfterSixtySeconds) {
  Loop loop;
  loop.config = monitor_config("30s");
  loop.gpus = {gpu(0), gpu(1)};
  loop.stop_after = 3;
  loop.run();
  // Polls at t, t+30, t+60: the start inventory, then one check at t+60.
  EXPECT_EQ(loop.inventory_reads, 2);
}

TEST(TelemetryLoop, NoticesTheStopEventWithinOneWait) {
  FindingList findings;
  StopEvent stop;
  // Shared between the worker's thread and this one, so it has to be atomic.
  std::atomic<double> last{0.0};
  const Json config = monitor_config("1h");
  TelemetryPlatform platform{.build_backend = [] { return TelemetryBackend{.mode = "shell"}; },
                             .read_snapshots = [](const TelemetryBackend&, int64_t) { return std::vector<Json>{}; },
                             .inventory = [] { return std::vector<GpuInfo>{}; }};
  // Declared after everything its lambda refers to, so it is destroyed before them.
  Worker worker("telemetry", [&] {
    hardware_telemetry_loop(
        TelemetryLoopArgs{.config = config, .findings = findings, .stop = stop, .last_output_at = last}, platform);
  });
  while (findings.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above saw the first finding, so the worker's start is not part of the measured time.
  const auto start = std::chrono::steady_clock::now();
  stop.set();
  EXPECT_TRUE(worker.wait_for(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // not the hour it waits
}

}  // namespace telemetry_loop_test
