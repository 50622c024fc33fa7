/*
 * Feeds snapshots to a TelemetryRules engine and checks the findings that each poll raises. The
 * engine carries counts and last readings from one poll to the next, so the order of the polls
 * within a test is part of the case. Rules keeps the settings, the growing list of findings and
 * the engine together, and its poll() returns what that one call added. The inventory check is
 * driven separately, with times in seconds counted from a start at 0.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor_support.hpp"
#include "monitoring/telemetry.hpp"

namespace telemetry_rules_test {

using namespace corvane::monitoring;
using corvane::common::Json;

namespace {

// One rule engine over a fixed configuration, fed poll by poll.
struct Rules {
  // The settings are filled in before start() builds the engine from them. The default baseline
  // equals the default inventory of 8, so nothing has shrunk unless a test lowers the inventory.
  explicit Rules(int64_t poll_interval = 10, int64_t baseline = 8) {
    settings.poll_interval = poll_interval;
    settings.warn_temp = 85;
    settings.critical_temp = 95;
    settings.ecc_warn_rate = 100;
    start(baseline);
  }
  // Replaces the engine and with it all its counts and last readings, using the settings as they
  // are now. The findings and inventory_reads carry on, so a test that starts again compares with
  // their earlier values.
  void start(int64_t baseline) {
    // The callback holds a pointer to this object, so a Rules must stay where it was built.
    engine.emplace(settings, baseline, 0.0, findings, [this] {
      ++inventory_reads;
      return inventory;
    });
  }
  // Findings raised by one poll of these snapshots.
  std::vector<MonitorFinding> poll(const std::vector<Json>& snaps, bool active = true) {
    // Remembers where this poll's findings begin, since the list keeps growing: with 2 before and
    // 3 after, the third alone is returned.
    const size_t before = findings.size();
    for (const auto& s : snaps) engine->apply_snapshot(s, active);
    auto all = findings.copy();
    return {all.begin() + static_cast<long>(before), all.end()};
  }
  std::vector<MonitorFinding> poll(const Json& snap, bool active = true) {
    return poll(std::vector<Json>{snap}, active);
  }

  TelemetrySettings settings;
  FindingList findings;
  // What the engine's inventory callback reports; a test lowers it to act out a lost GPU.
  size_t inventory = 8;
  int inventory_reads = 0;
  // Optional because the engine can be built only once the settings are filled in. As the last
  // member it is destroyed first, while the findings it writes to still exist.
  std::optional<TelemetryRules> engine;
};

// A nullptr value becomes a JSON null, which is how a test gives a field without a reading.
Json gpu0(std::initializer_list<std::pair<const char*, Json>> values) {
  Json s = Json::object();
  s["index"] = 0;
  for (const auto& [k, v] : values) s[k] = v;
  return s;
}

// Gives an empty string for no finding, so a table can state "nothing raised" as "". More than one
// finding fails the test here.
std::string only_summary(const std::vector<MonitorFinding>& fs) {
  if (fs.empty()) return "";
  EXPECT_EQ(fs.size(), 1u);
  return fs[0].summary;
}

}  // namespace

TEST(TelemetryRules, Temperature) {
  Rules r;
  const std::pair<Json, std::string> polls[] = {
      {86.0, ""},
      {87.0, ""},
      {88.0, "GPU 0 temperature stayed above 85C"},
      {89.0, "GPU 0 temperature stayed above 85C"},
      {85.0, ""},  // not above: the count starts again
      {86.0, ""},
      {96.2, "GPU 0 temperature reached 96.2C"},
      {nullptr, ""},  // no reading: the count (2) stays
      {87.0, "GPU 0 temperature stayed above 85C"},
  };
  for (const auto& [reading, expected] : polls) {
    auto fs = r.poll(gpu0({{"temperature_c", reading}}));
    EXPECT_EQ(only_summary(fs), expected) << reading;
    if (!fs.empty()) {
      // An exact comparison works here, because the reading is the same literal that went into the
      // table.
      EXPECT_EQ(fs[0].severity, reading == 96.2 ? "CRITICAL" : "WARN");
      EXPECT_EQ(fs[0].details["gpu_index"], 0);
      EXPECT_EQ(fs[0].details["temperature_c"], reading);
    }
  }
}

TEST(TelemetryRules, UncorrectableEcc) {
  Rules r;
  // An empty delta means no finding. The rise from 0 to 2 reports 2; the fall back to 0 is silent
  // and becomes the new baseline, so the last reading reports 1 although it is below the earlier
  // 2.
  const std::pair<int, std::optional<int>> polls[] = {{0, {}}, {0, {}}, {2, 2}, {0, {}}, {1, 1}};
  for (const auto& [count, delta] : polls) {
    auto fs = r.poll(gpu0({{"ecc_uncorrected", count}}));
    if (!delta) {
      EXPECT_TRUE(fs.empty()) << count;
      continue;
    }
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].event_type, "ecc_dbe");
    EXPECT_EQ(fs[0].severity, "CRITICAL");
    EXPECT_EQ(fs[0].summary, "GPU 0 reported a new uncorrectable ECC error");
    EXPECT_EQ(fs[0].details["delta"], *delta);
  }
}

TEST(TelemetryRules, CorrectableEccRateAssumesOnePollBetweenReadings) {
  // One new error between two polls is scaled to an hour: 3600 / 10 = 360 is above the limit of
  // 100, 3600 / 60 = 60 is not.
  for (const auto& [interval, raised] : {std::pair{10, true}, std::pair{60, false}}) {
    Rules r(interval);
    // The first reading is the baseline: the 4 errors already counted are not reported.
    EXPECT_TRUE(r.poll(gpu0({{"ecc_corrected", 4}})).empty());
    auto fs = r.poll(gpu0({{"ecc_corrected", 5}}));
    ASSERT_EQ(fs.size(), raised ? 1u : 0u) << interval;
    if (raised) {
      EXPECT_EQ(fs[0].summary, "GPU 0 correctable ECC error rate is elevated");
      EXPECT_EQ(corvane::common::dumps(fs[0].details), R"({"gpu_index": 0, "rate_per_hour": 360.0})");
    }
    EXPECT_TRUE(r.poll(gpu0({{"ecc_corrected", 0}})).empty());  // a reset is no negative rate
  }
}

TEST(TelemetryRules, ClockThrottling) {
  Rules r;
  // 72 is 64 + 8, so one poll gives two findings, the thermal one first. The text adds no third
  // while there is a mask.
  auto fs = r.poll(gpu0({{"throttle_reasons", 72}, {"throttle_reasons_text", "HW Slowdown"}}));
  EXPECT_EQ(corvane::monitoring_test::summaries(fs),
            (std::vector<std::string>{"GPU 0 reported hardware thermal slowdown", "GPU 0 reported hardware slowdown"}));
  EXPECT_EQ(fs[0].details["mask"], 64);
  EXPECT_EQ(fs[1].details["mask"], 8);
  // With a mask present the text is not consulted, so 4 raises nothing despite its wording.
  EXPECT_TRUE(r.poll(gpu0({{"throttle_reasons", 4}, {"throttle_reasons_text", "HW SLOWDOWN"}})).empty());
  fs = r.poll(gpu0({{"throttle_reasons_text", "0x8 HW SLOWDOWN ACTIVE"}}));
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].summary, "GPU 0 reported active clock throttling");
  EXPECT_EQ(fs[0].details["reason"], "0x8 HW SLOWDOWN ACTIVE");
  EXPECT_TRUE(r.poll(gpu0({{"throttle_reasons_text", "Not Active"}})).empty());
}

// Four low polls, an inactive one that is passed over, then the fifth active low poll, which
// raises the finding.
TEST(TelemetryRules, LowUtilisationCountsActivePollsOnly) {
  Rules r;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.poll(gpu0({{"util_gpu", 3.0}})).empty());
  EXPECT_TRUE(r.poll(gpu0({{"util_gpu", 3.0}}), /*active=*/false).empty());  // neither counts nor resets
  auto fs = r.poll(gpu0({{"util_gpu", 3.0}}));
  EXPECT_EQ(only_summary(fs), "GPU 0 utilization stayed below 10%");
  EXPECT_TRUE(r.poll(gpu0({{"util_gpu", 50.0}})).empty());
}

TEST(TelemetryRules, MemoryDrop) {
  struct Case {
    std::optional<double> total;
    double before, after;
    bool raised;
  };
  // The reading after has to be below half of the one before: 12000 is below 20000, 25000 is not.
  // In the third case 1000 is below half of 6000, but 6000 is under the floor of 8192. Without a
  // total the fixed floors apply, and 2000 to 900 passes them.
  const Case cases[] = {
      {81920.0, 40000.0, 12000.0, true},    // floors 8192 and 4096
      {81920.0, 40000.0, 25000.0, false},   // not below half
      {81920.0, 6000.0, 1000.0, false},     // too little in use before
      {std::nullopt, 2000.0, 900.0, true},  // floors 1024 and 512
  };
  for (const auto& c : cases) {
    Rules r;
    // Leaves the total out of the snapshot altogether when the case has none.
    auto snap = [&](double used) {
      Json s = gpu0({{"memory_used_mb", used}});
      if (c.total) s["memory_total_mb"] = *c.total;
      return s;
    };
    EXPECT_TRUE(r.poll(snap(c.before)).empty());
    // Had this reading of 100 been recorded, the next poll would see a rise and before_mb would
    // not be the case's own value.
    EXPECT_TRUE(r.poll(snap(100.0), /*active=*/false).empty());  // not compared, not recorded
    auto fs = r.poll(snap(c.after));
    ASSERT_EQ(fs.size(), c.raised ? 1u : 0u) << c.before << " -> " << c.after;
    if (c.raised) {
      EXPECT_EQ(fs[0].summary, "GPU 0 memory usage dropped suddenly");
      EXPECT_EQ(fs[0].details["before_mb"], c.before);
      EXPECT_EQ(fs[0].details["after_mb"], c.after);
    }
  }
}

TEST(TelemetryRules, Power) {
  Rules r;
  // The margin is 10 percent: with a limit of 400 W, 440 is still accepted and 441 is not. A limit
  // of 0 is taken as no limit, so even 900 W raises nothing.
  EXPECT_EQ(only_summary(r.poll(gpu0({{"power_draw_w", 441.0}, {"power_limit_w", 400.0}}))),
            "GPU 0 power draw exceeded expected limit");
  EXPECT_TRUE(r.poll(gpu0({{"power_draw_w", 440.0}, {"power_limit_w", 400.0}})).empty());
  EXPECT_TRUE(r.poll(gpu0({{"power_draw_w", 900.0}, {"power_limit_w", 0.0}})).empty());
  // 50 W of 400 W at 95 percent utilisation has to last three polls, so the first two are silent.
  const Json busy_but_low = gpu0({{"power_draw_w", 50.0}, {"power_limit_w", 400.0}, {"util_gpu", 95}});
  EXPECT_TRUE(r.poll(busy_but_low).empty());
  EXPECT_TRUE(r.poll(busy_but_low).empty());
  auto fs = r.poll(busy_but_low);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].summary, "GPU 0 power draw stayed unusually low for a busy device");
  EXPECT_EQ(corvane::common::dumps(fs[0].details),
            R"({"gpu_index": 0, "power_draw_w": 50.0, "power_limit_w": 400.0, "util_gpu": 95})");
}

TEST(TelemetryRules, NvlinkSeverityFollowsTheRate) {
  // One replay error per poll becomes 60 / interval per minute. The 6 s interval gives exactly 10
  // and is still a warning, so critical starts above 10.
  const std::pair<int, std::string> cases[] = {{5, "CRITICAL"}, {10, "WARN"}, {6, "WARN"}};  // 12, 6, 10 per min
  for (const auto& [interval, severity] : cases) {
    Rules r(interval);
    auto links = [](int replay) {
      Json l = Json::object();
      // The link is a text key in the snapshot but a number in the finding's details.
      l["2"] = Json{{"replay", replay}};
      return gpu0({{"nvlink_errors", l}});
    };
    EXPECT_TRUE(r.poll(links(7)).empty());
    auto fs = r.poll(links(8));
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].severity, severity) << interval;
    EXPECT_EQ(fs[0].summary, "GPU 0 link 2 accumulated replay errors");
    EXPECT_EQ(corvane::common::dumps(fs[0].details), R"({"gpu_index": 0, "link": 2, "counter": "replay", "delta": 1})");
    EXPECT_TRUE(r.poll(links(0)).empty());  // a reset becomes the new baseline
    EXPECT_EQ(r.poll(links(3)).size(), 1u);
  }
}

TEST(TelemetryRules, LostGpusFailedQueriesAndMissingIndex) {
  Rules r;
  // Three snapshots in one poll. The lost GPU reports its loss and nothing about its 120 degrees,
  // the failed query raises nothing, and the snapshot without an index is reported as GPU -1.
  auto fs = r.poll(std::vector<Json>{
      Json{{"index", 3}, {"nvlink_errors", Json::object()}, {"temperature_c", 120.0}, {"gpu_lost", true}},
      Json{{"index", 4}, {"temperature_c", 120.0}, {"query_error", "Unknown Error"}}, Json{{"temperature_c", 99.0}}});
  EXPECT_EQ(corvane::monitoring_test::summaries(fs),
            (std::vector<std::string>{"GPU 3 was lost from NVML", "GPU -1 temperature reached 99.0C"}));
  EXPECT_EQ(fs[0].severity, "CRITICAL");
  EXPECT_EQ(fs[0].event_type, "metric_disappearance");
  EXPECT_EQ(corvane::common::dumps(fs[0].details), R"({"gpu_index": 3})");
  // A reading of the wrong type is thrown to the caller rather than passed over as a missing one.
  EXPECT_THROW(r.poll(gpu0({{"temperature_c", "hot"}})), std::invalid_argument);
}

TEST(TelemetryRules, InventoryShrinks) {
  Rules r;
  r.inventory = 7;
  r.engine->apply_inventory(59.9);
  EXPECT_EQ(r.inventory_reads, 0);  // the first check comes 60 s after the start
  // The check at 60 s reads the inventory, 61 s is too soon after it, and 125 s reads again: two
  // reads and two findings. The baseline stays at 8 after the first finding, so the second reports
  // 8 to 7 as well.
  r.engine->apply_inventory(60.0);
  r.engine->apply_inventory(61.0);
  r.engine->apply_inventory(125.0);
  auto fs = r.findings.copy();
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(r.inventory_reads, 2);
  EXPECT_EQ(fs[0].summary, "GPU inventory shrank during runtime monitoring");
  EXPECT_EQ(corvane::common::dumps(fs[1].details), R"({"before": 8, "after": 7})");

  // With structural monitoring off even a check long overdue does not read the inventory, so the
  // count stays at 2.
  r.settings.structural_monitoring = false;
  r.start(8);
  r.engine->apply_inventory(500.0);
  EXPECT_EQ(r.inventory_reads, 2);

  // A baseline of 0 leaves nothing that could shrink.
  Rules empty_start(10, /*baseline=*/0);
  empty_start.inventory = 0;
  empty_start.engine->apply_inventory(100.0);
  EXPECT_EQ(empty_start.findings.size(), 0u);
}

}  // namespace telemetry_rules_test
