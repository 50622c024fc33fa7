#include "monitoring/hook_monitor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "common/numbers.hpp"
#include "monitor_support.hpp"
#include "support/tempdir.hpp"

namespace hook_monitor_test {

using namespace corvane::monitoring;
using corvane::common::Json;
using corvane::monitoring_test::ManualClock;
using corvane::testing_support::TempDir;

namespace {

struct Hooks {
  TempDir dir;
  std::filesystem::path path = dir.path() / "job-1-hooks.jsonl";
  ManualClock clock{5000.0};
  FindingList findings;
  TrainingState state;
  Json config = Json{{"monitor", Json::object()}};
  HookMonitor monitor{path, config, findings, &state, HookMonitorOptions{.clock = &clock}};

  void append(const std::string& text) { std::ofstream(path, std::ios::app) << text; }
  // Records at one time stamp, handled in order.
  void records(const std::vector<std::string>& lines) {
    for (const auto& l : lines) monitor.handle_line(l);
  }
  std::vector<MonitorFinding> all() const { return findings.copy(); }
};

std::string rec(int rank, double value, const char* key = "gradient_norm", double ts = 100.0) {
  return R"({"rank": )" + std::to_string(rank) + R"(, "timestamp": )" + corvane::common::float_repr(ts) + R"(, ")" +
         key + R"(": )" + corvane::common::float_repr(value) + "}";
}

}  // namespace

TEST(HookStatistics, MedianAndSpread) {
  EXPECT_EQ(median({3.0, 1.0, 2.0}), 2.0);
  EXPECT_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
  EXPECT_EQ(stdev({}, 0.0), 0.0);
  EXPECT_EQ(stdev({7.0}, 1.0), 0.0);
  EXPECT_NEAR(stdev({1, 1, 1, 1, 5}, 1.0), 1.78885, 1e-5);
  // NaN sorts last instead of breaking the sort.
  EXPECT_EQ(median({std::nan(""), 1.0, 2.0}), 2.0);
}

TEST(HookMonitor, GradientDivergence) {
  {
    Hooks h;
    h.records({rec(0, 1.0), rec(1, 1.0), rec(2, 1.0), rec(3, 1.0), rec(4, 5.0)});
    auto fs = h.all();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].summary, "Rank 4 gradient norm diverged from peers");
    EXPECT_EQ(corvane::common::dumps(fs[0].details),
              R"({"rank": 4, "gradient_norm": 5.0, "median_gradient_norm": 1.0, "z_score": 2.24, )"
              R"("ratio_trigger": false, "peer_ranks": [0, 1, 2, 3, 4]})");
  }
  struct Case {
    std::vector<double> norms;
    bool raised;
  };
  const Case cases[] = {
      {{1.0, 1.0, 1.0, 5.0}, false},  // z exactly 2.0: the test is strict
      {{1.0, 4.0}, true},             // z 1.0, ratio 4.0 > 3.0
      {{1.0, 3.0}, false},            // ratio exactly 3.0
      {{0.0, 5.0}, false},            // the zero is left out of the ratio
      {{2.0, 2.0, 2.0}, false},       // no spread: the fallback scale, z 0
      {{1.0}, false},                 // a single rank never raises
  };
  for (const auto& c : cases) {
    Hooks h;
    for (size_t i = 0; i < c.norms.size(); ++i) h.monitor.handle_line(rec(static_cast<int>(i), c.norms[i]));
    EXPECT_EQ(h.findings.size(), c.raised ? 1u : 0u) << c.norms.size() << " ranks, last " << c.norms.back();
    if (c.raised) {
      EXPECT_EQ(h.all()[0].details["ratio_trigger"], true);
    }
  }
}

TEST(HookMonitor, Stragglers) {
  Hooks h;
  h.records({rec(0, 1.0, "step_time"), rec(1, 1.0, "step_time"), rec(2, 1.3, "step_time")});
  auto fs = h.all();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].summary, "Rank 2 is consistently slower than peers");
  EXPECT_EQ(corvane::common::dumps(fs[0].details),
            R"({"rank": 2, "step_time": 1.3, "median_step_time": 1.0, "slowdown_pct": 30.0, "peer_ranks": [0, 1, 2]})");
  Hooks edge;
  edge.records({rec(0, 1.0, "step_time"), rec(1, 1.0, "step_time"), rec(2, 1.1, "step_time")});  // not above 1.1
  edge.records({rec(3, 0.0, "step_time", 200), rec(4, 0.0, "step_time", 200), rec(5, 9.0, "step_time", 200)});
  EXPECT_EQ(edge.findings.size(), 0u);  // 1.1 is not above the limit; a zero median disables the rule
}

TEST(HookMonitor, CooldownPerKindAndRank) {
  Hooks h;
  h.records({rec(0, 1.0), rec(1, 4.0)});
  h.records({R"({"rank": 1, "timestamp": 101.0, "gradient_norm": 4.0, "step_time": 2.0})",
             R"({"rank": 0, "timestamp": 101.0, "step_time": 1.0, "gradient_norm": 1.0})",
             R"({"rank": 1, "timestamp": 102.0, "gradient_norm": 4.0, "step_time": 2.0})"});
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& f : h.all()) out.push_back(f.event_type + ":" + f.details["rank"].dump());
    return out;
  };
  // Rank 1 diverges first; rank 0 is reported too when its own record arrives (the pair test
  // does not know which side is off); the straggler finding has its own cooldown.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"rank_divergence:1", "rank_divergence:0", "rank_straggler:1"}));
  h.clock.advance(29.0);
  h.records({R"({"rank": 1, "timestamp": 103.0, "gradient_norm": 4.0})"});
  EXPECT_EQ(h.findings.size(), 3u);
  h.clock.advance(1.0);
  h.records({R"({"rank": 1, "timestamp": 104.0, "gradient_norm": 4.0})"});
  EXPECT_EQ(h.findings.size(), 4u);
}

TEST(HookMonitor, FreshnessAndTrainingState) {
  Hooks h;
  // Rank 1 stopped writing 16 s before rank 0's record; rank 2 has no time stamp (always fresh).
  h.records({R"({"rank": 1, "timestamp": 84.0, "gradient_norm": 1.0})", R"({"rank": 2, "gradient_norm": 1.0})",
             R"({"timestamp": 100.0, "gradient_norm": 1.0, "phase": 3, "step": 12.7})"});
  h.records({R"({"rank": 4, "timestamp": 100.0, "gradient_norm": 1.0})",
             R"({"rank": 5, "timestamp": 99.0, "gradient_norm": 1.0})",
             R"({"rank": 3, "timestamp": 100.0, "gradient_norm": 50.0, "phase": "eval", "step": 99})"});
  auto fs = h.all();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].details["peer_ranks"], Json::array({0, 2, 3, 4, 5}));
  EXPECT_EQ(h.state.phase(), "3");  // rank 0's phase as text; rank 3 changes nothing
  EXPECT_EQ(h.state.step(), 12);
}

TEST(HookMonitor, OddRecords) {
  Hooks h;
  h.records({"", "   ", "not json", "[1, 2]", R"({"rank": null, "gradient_norm": 1.0})",
             R"({"rank": "x", "gradient_norm": 1.0})", R"({"rank": 0, "timestamp": 100, "gradient_norm": NaN})",
             R"({"rank": 1, "timestamp": 100, "gradient_norm": 1.0})",
             R"({"rank": 2, "timestamp": 100, "gradient_norm": Infinity})"});
  // NaN and Infinity tokens are read and compared without harm: an infinite distance over an
  // infinite median gives no number, so nothing is raised.
  EXPECT_EQ(h.findings.size(), 0u);
  // With a NaN peer the spread is no number, so the fallback scale applies and a clear outlier
  // is still reported.
  h.records({rec(3, 1.0), rec(4, 1.0), rec(5, 1.0), rec(6, 1.0), rec(7, 1.0), rec(8, 30.0)});
  ASSERT_EQ(h.findings.size(), 1u);
  EXPECT_EQ(h.all()[0].details["rank"], 8);
}

TEST(HookMonitor, FollowsTheFileWholeLinesOnly) {
  Hooks h;
  h.monitor.poll();  // no file yet
  h.append(rec(0, 1.0, "step_time") + "\n" + rec(1, 1.0, "step_time") + "\n" +
           R"({"rank": 2, "timestamp": 100.0, "step_)");
  h.monitor.poll();
  EXPECT_EQ(h.findings.size(), 0u);
  h.append("time\": 1.5}\n");  // the record caught mid-write is read whole now
  h.monitor.poll();
  ASSERT_EQ(h.findings.size(), 1u);
  EXPECT_EQ(h.all()[0].details["step_time"], 1.5);

  // A shorter file is a new one: read from its start.
  std::ofstream(h.path, std::ios::trunc) << rec(3, 1.0, "step_time", 300) << "\n"
                                         << rec(4, 2.0, "step_time", 300) << "\n";
  h.monitor.poll();
  EXPECT_EQ(h.findings.size(), 2u);
}

TEST(HookMonitor, OverlongLinesAreSkipped) {
  TempDir dir;
  FindingList findings;
  ManualClock clock;
  const auto path = dir.path() / "hooks.jsonl";
  HookMonitor monitor(path, Json::object(), findings, nullptr,
                      HookMonitorOptions{.clock = &clock, .max_bytes_per_poll = 256, .max_line_bytes = 100});
  std::ofstream(path) << R"({"rank": 0, "timestamp": 1, "step_time": 1.0, "pad": ")" << std::string(300, 'x')
                      << "\"}\n";
  for (int i = 0; i < 3; ++i) monitor.poll();
  std::ofstream(path, std::ios::app) << rec(0, 1.0, "step_time", 1) << "\n" << rec(1, 5.0, "step_time", 1) << "\n";
  monitor.poll();
  EXPECT_EQ(findings.size(), 1u);
}

TEST(HookMonitor, RefusesLinksFifosAndOtherOwners) {
  TempDir dir;
  const auto real = dir.write("elsewhere.jsonl", rec(0, 1.0, "step_time") + "\n" + rec(1, 9.0, "step_time") + "\n");
  const auto link = dir.path() / "link.jsonl";
  std::filesystem::create_symlink(real, link);
  const auto fifo = dir.path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto foreign = dir.write("foreign.jsonl", rec(0, 1.0, "step_time") + "\n" + rec(1, 9.0, "step_time") + "\n");
  const bool can_chown = ::chown(foreign.c_str(), 65534, 65534) == 0;
  for (const auto& path : {link, fifo, foreign}) {
    if (path == foreign && !can_chown) continue;
    FindingList findings;
    HookMonitor monitor(path, Json::object(), findings, nullptr);
    monitor.poll();  // must neither block on the FIFO nor read through the link
    EXPECT_EQ(findings.size(), 0u) << path;
  }
  FindingList findings;
  HookMonitor monitor(real, Json::object(), findings, nullptr);
  monitor.poll();
  EXPECT_EQ(findings.size(), 1u);
}

TEST(HookMonitor, LoopStopsAtTheEvent) {
  Hooks h;
  StopEvent stop;
  h.append(rec(0, 1.0, "step_time") + "\n" + rec(1, 3.0, "step_time") + "\n");
  h.clock.on_wait = [&](int n) {
    if (n == 2) stop.set();
  };
  hook_monitor_loop(h.path, h.config, h.findings, stop, &h.state, HookMonitorOptions{.clock = &h.clock});
  EXPECT_EQ(h.findings.size(), 1u);
  EXPECT_EQ(h.clock.waited, (std::vector<double>{1.0, 1.0}));
}

}  // namespace hook_monitor_test
