// The tracking bridge over a recording client: attach, finish, metric maps, alerts, messages,
// and logging threads racing finish().
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "tracking_fixture.hpp"

namespace corvane::integrations::bridge_test {
namespace {

// The dash is spelled as UTF-8 bytes because the warning is compared byte for byte.
const std::string kNotInstalled =
    "[corvane] wandb not installed \xe2\x80\x94 hardware metrics will not be logged to W&B. Install with: pip install "
    "wandb";

// A missing library is not an error for the caller: the bridge is built but inactive, and its
// methods can still be called without effect.
TEST(WandbBridge, WithoutTheTrackerEveryConstructionWarnsAndStaysInert) {
  Harness h;
  h.tracker->available = false;
  const BridgeSettings settings{.api_key = "k", .entity = "team", .project = "proj"};
  auto first = h.bridge("run-1", settings);
  auto second = h.bridge("run-1", settings);
  for (auto* bridge : {first.get(), second.get()}) {
    EXPECT_FALSE(bridge->active());
    bridge->log_gpu_metrics({Json{{"index", 0}, {"temperature_c", 50}}}, 1, "train");
    bridge->log_finding("xid", "CRITICAL", "s", Json::object());
    bridge->finish();
  }
  EXPECT_TRUE(h.tracker->recorded().empty());
  EXPECT_EQ(h.out.str(), "");
  // Two bridges give two warnings, so the message is not held back after the first, and the calls
  // on the inactive bridges add none.
  ASSERT_EQ(h.messages.records.size(), 2u);
  for (const auto& record : h.messages.records) {
    EXPECT_EQ(record.level, LogLevel::warning);
    EXPECT_EQ(record.logger, "corvane.tracklink");
    EXPECT_EQ(record.message, kNotInstalled);
  }
}

// Login needs a non-empty key. Empty strings for entity and project are treated like unset ones,
// and both reach the client as None.
TEST(WandbBridge, AttachLogsInOnlyWithAKeyAndPassesEmptySettingsAsNone) {
  struct Case {
    BridgeSettings settings;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{}, {"init id=run-1 entity=None project=None"}},
      {{.api_key = "", .entity = "", .project = ""}, {"init id=run-1 entity=None project=None"}},
      {{.api_key = "k3y", .entity = "team", .project = "proj"},
       {"login k3y", "init id=run-1 entity=team project=proj"}},
  };
  for (const Case& c : cases) {
    // A fresh harness per case keeps the recorded calls and output of one case out of the next.
    Harness h;
    auto bridge = h.bridge("run-1", c.settings);
    EXPECT_TRUE(bridge->active());
    EXPECT_EQ(h.tracker->recorded(), c.calls);
    EXPECT_EQ(h.out.str(), "[corvane] W&B bridge attached to run run-1\n");
    EXPECT_TRUE(h.messages.records.empty());
  }
}

// The two failures are handled differently. A run that cannot be opened leaves an inactive bridge
// and a warning, while a refused key makes the constructor throw.
TEST(WandbBridge, FailedAttachWarnsFailedLoginThrowsWithoutTheKey) {
  Harness h;
  h.tracker->fail_init = true;
  auto bridge = h.bridge("run-9");
  EXPECT_FALSE(bridge->active());
  EXPECT_EQ(h.out.str(), "");
  ASSERT_EQ(h.messages.records.size(), 1u);
  EXPECT_EQ(h.messages.records[0].level, LogLevel::warning);
  EXPECT_EQ(h.messages.records[0].message, "[corvane] Failed to attach to W&B run run-9: run not found");

  Harness refused;
  refused.tracker->fail_login = true;
  // Caught by hand instead of with EXPECT_THROW because the message matters: the key inside it
  // must be replaced by ***.
  try {
    refused.bridge("run-1", {.api_key = "sekrit-key"});
    ADD_FAILURE() << "constructed";
  } catch (const TrackingError& error) {
    EXPECT_EQ(std::string(error.what()), "invalid API key ***");
  }
  // The recording client notes the raw key, which proves that the real key was passed and just the
  // error text was masked.
  EXPECT_EQ(refused.tracker->recorded(), std::vector<std::string>{"login sekrit-key"});  // no init after it
  EXPECT_TRUE(refused.messages.records.empty());
}

// The bridge turns inactive whether or not the client's finish fails, and the failure leaves no
// message. The second call does nothing, so the client sees a single finish.
TEST(WandbBridge, FinishEndsTheRunOnceAndSwallowsItsError) {
  for (bool fails : {false, true}) {
    Harness h;
    h.tracker->fail_finish = fails;
    auto bridge = h.bridge();
    bridge->finish();
    bridge->finish();
    EXPECT_FALSE(bridge->active());
    EXPECT_EQ(h.tracker->recorded().back(), "finish");
    EXPECT_EQ(std::count(h.tracker->calls.begin(), h.tracker->calls.end(), "finish"), 1);
    EXPECT_TRUE(h.messages.records.empty());
    // Logging after finish is dropped quietly; the two recorded calls checked below are the init
    // and the finish.
    bridge->log_gpu_metrics({Json{{"index", 0}, {"temperature_c", 50}}});
    bridge->log_finding("xid", "CRITICAL", "s", Json::object());
    EXPECT_EQ(h.tracker->recorded().size(), 2u);  // init and finish only
  }
}

// Memory is divided by 1024 and rounded to two decimals with ties to even: 128 gives 0.125 and
// becomes 0.12, while 384 gives 0.375 and becomes 0.38. Power keeps one decimal, so 0.25 becomes
// 0.2. The used percentage needs a total above zero: 256 of 1024 gives 25.0. A missing index
// counts as GPU 0, a later snapshot overwrites an earlier one for the same GPU, and lost or failed
// GPUs are skipped.
TEST(WandbBridge, MetricMapsFollowTheSnapshots) {
  // NaN is passed on as a temperature instead of being filtered out.
  const Json nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<Json> snapshots;
    // An empty phase adds no key, just like an absent one.
    std::optional<std::string> phase;
    Json expected;
  };
  const Case cases[] = {
      {"tie to even", {Json{{"index", 0}, {"memory_used_mb", 128}}}, {}, {{"corvane/gpu0/mem_used_gb", 0.12}}},
      {"384 MiB", {Json{{"index", 0}, {"memory_used_mb", 384}}}, {}, {{"corvane/gpu0/mem_used_gb", 0.38}}},
      {"1 MiB", {Json{{"index", 0}, {"memory_used_mb", 1}}}, {}, {{"corvane/gpu0/mem_used_gb", 0.0}}},
      {"full",
       {Json{{"index", 3}, {"memory_used_mb", 81920}, {"memory_total_mb", 81920}}},
       {},
       {{"corvane/gpu3/mem_used_gb", 80.0}, {"corvane/gpu3/mem_util_pct", 100.0}}},
      {"total 0 or none",
       {Json{{"index", 0}, {"memory_used_mb", 512}, {"memory_total_mb", 0}},
        Json{{"index", 1}, {"memory_used_mb", 512}, {"memory_total_mb", nullptr}}},
       {},
       {{"corvane/gpu0/mem_used_gb", 0.5}, {"corvane/gpu1/mem_used_gb", 0.5}}},
      {"used none", {Json{{"index", 0}, {"memory_used_mb", nullptr}, {"memory_total_mb", 100}}}, {}, Json::object()},
      {"power",
       {Json{{"index", 0}, {"power_draw_w", 312.456}}, Json{{"index", 1}, {"power_draw_w", 0.25}}},
       {},
       {{"corvane/gpu0/power_w", 312.5}, {"corvane/gpu1/power_w", 0.2}}},
      {"zero readings",
       {Json{{"index", 0}, {"temperature_c", 0}, {"util_gpu", 0.0}, {"ecc_uncorrected", 0}}},
       {},
       {{"corvane/gpu0/temp_c", 0}, {"corvane/gpu0/util_pct", 0.0}, {"corvane/gpu0/ecc_uncorrected", 0}}},
      {"index missing, later wins",
       {Json{{"temperature_c", 40}}, Json{{"temperature_c", 41}}, Json{{"index", 2.0}, {"temperature_c", 42}}},
       {},
       {{"corvane/gpu0/temp_c", 41}, {"corvane/gpu2/temp_c", 42}}},
      {"lost and failed skipped",
       {Json{{"index", 0}, {"temperature_c", 40}, {"gpu_lost", true}},
        Json{{"index", 1}, {"temperature_c", 41}, {"query_error", "GPU is lost"}},
        Json{{"index", 2}, {"temperature_c", 42}, {"gpu_lost", false}, {"query_error", ""}}},
       {},
       {{"corvane/gpu2/temp_c", 42}}},
      {"phase alone", {Json{{"index", 0}, {"gpu_lost", true}}}, "train", {{"corvane/phase", "train"}}},
      {"empty phase", {}, "", Json::object()},
      {"order per snapshot",
       {Json{{"index", 1},
             {"ecc_uncorrected", 2},
             {"power_draw_w", 300},
             {"memory_total_mb", 1024},
             {"memory_used_mb", 256},
             {"util_gpu", 97},
             {"temperature_c", nan}}},
       "eval",
       {{"corvane/gpu1/temp_c", nan},
        {"corvane/gpu1/util_pct", 97},
        {"corvane/gpu1/mem_used_gb", 0.25},
        {"corvane/gpu1/mem_util_pct", 25.0},
        {"corvane/gpu1/power_w", 300},
        {"corvane/gpu1/ecc_uncorrected", 2},
        {"corvane/phase", "eval"}}},
  };
  for (const Case& c : cases) {
    // Called on the class, so the mapping is tested without a client or a run.
    const Json got = WandbBridge::metric_map(c.snapshots, c.phase);
    // Comparing the written text also checks key order and the difference between 0 and 0.0. It
    // copes with NaN too, which never equals itself.
    EXPECT_EQ(common::dumps(got), common::dumps(c.expected)) << c.name;
  }
  // Text where a number belongs is refused, in contrast to null, which counts as no reading.
  EXPECT_THROW(WandbBridge::metric_map({Json{{"index", "two"}}}, {}), std::invalid_argument);
  EXPECT_THROW(WandbBridge::metric_map({Json{{"index", 0}, {"memory_used_mb", "lots"}}}, {}), std::invalid_argument);
}

// All GPUs of one poll share a single log call, and a poll that yields an empty map makes none.
TEST(WandbBridge, LogGpuMetricsCallsTheRunOncePerPollWithItsStep) {
  Harness h;
  auto bridge = h.bridge();
  bridge->log_gpu_metrics({});                                        // nothing to log
  bridge->log_gpu_metrics({Json{{"index", 0}, {"gpu_lost", true}}});  // likewise
  bridge->log_gpu_metrics({Json{{"index", 0}, {"temperature_c", 50}}, Json{{"index", 1}, {"temperature_c", 51}}});
  // The phase alone is enough for a call, and step 0 is sent as a real step instead of being taken
  // for a missing one.
  bridge->log_gpu_metrics({}, 0, "train");
  // A fractional step loses its fraction, so 12.9 is logged as 12.
  bridge->log_gpu_metrics({Json{{"index", 0}, {"temperature_c", 52}}}, step_value(Json(12.9)));
  const std::vector<std::string> expected = {
      "init id=run-1 entity=None project=None",
      R"(log {"corvane/gpu0/temp_c":50,"corvane/gpu1/temp_c":51})",
      R"(log {"corvane/phase":"train"} step=0)",
      R"(log {"corvane/gpu0/temp_c":52} step=12)",
  };
  EXPECT_EQ(h.tracker->recorded(), expected);
  EXPECT_EQ(step_value(Json()), std::nullopt);
  // The fraction is cut toward zero, so -3.7 gives -3 and not -4.
  EXPECT_EQ(step_value(Json(-3.7)), -3);
  EXPECT_THROW(step_value(Json("7")), std::invalid_argument);

  // From here the client fails each log call. The bridge swallows the error and notes it at debug
  // level, so a network problem does not reach the caller.
  h.tracker->fail_log = true;
  bridge->log_gpu_metrics({Json{{"index", 0}, {"temperature_c", 53}}});
  ASSERT_EQ(h.messages.records.size(), 1u);
  EXPECT_EQ(h.messages.records[0].level, LogLevel::debug);
  EXPECT_EQ(h.messages.records[0].message, "[corvane] W&B metric log failed: network down");
}

// The severity decides whether an alert goes out: WARN stays WARN, CRITICAL becomes ERROR, and the
// other values tried here send nothing.
TEST(WandbBridge, FindingAlertsCarryTitleTextAndLevel) {
  Harness h;
  auto bridge = h.bridge();
  bridge->log_finding("low_gpu_util", "WARN", "GPU 0 idle", Json::object());
  bridge->log_finding("thermal_warning", "CRITICAL", "GPU 0 at 91 C", Json{{"gpu_index", 0}}, 1200, "train");
  // Lower-case "warn" and "critical" are among the ignored values, so the match is case-sensitive.
  for (const char* severity : {"INFO", "warn", "critical", ""}) bridge->log_finding("x", severity, "s", Json::object());
  const std::vector<std::string> expected = {
      "init id=run-1 entity=None project=None",
      "alert title=[corvane] low_gpu_util level=WARN text=GPU 0 idle",
      "alert title=[corvane] thermal_warning level=ERROR text=GPU 0 at 91 C\nPhase: train\nStep: 1200\n"
      "Details: {'gpu_index': 0}",
  };
  EXPECT_EQ(h.tracker->recorded(), expected);

  // The text is the summary, then phase, step and details in that order, each on its own line and
  // left out when absent. An empty phase or an empty details object counts as absent, but step 0
  // does not. Details are written in Python style, with True, None and single quotes, switching to
  // double quotes when the text holds an apostrophe.
  struct Case {
    std::string summary;
    Json details;
    std::optional<int64_t> step;
    std::optional<std::string> phase;
    std::string text;
  };
  const Case cases[] = {
      {"s", Json::object(), 0, "", "s\nStep: 0"},
      {"s", Json::object(), step_value(Json(7.9)), std::nullopt, "s\nStep: 7"},
      {"", Json::object(), std::nullopt, std::nullopt, ""},
      {"", Json::object(), std::nullopt, "train", "\nPhase: train"},
      {"s", Json{{"note", "it's"}}, std::nullopt, std::nullopt, "s\nDetails: {'note': \"it's\"}"},
      {"s", Json{{"per_gpu", Json::array({Json{{"i", 1}, {"ok", true}}, nullptr})}, {"m", {{"x", 1.0}}}}, std::nullopt,
       std::nullopt, "s\nDetails: {'per_gpu': [{'i': 1, 'ok': True}, None], 'm': {'x': 1.0}}"},
  };
  // Calls the text builder directly, so cases with unusual values need no alert to be sent.
  for (const Case& c : cases) EXPECT_EQ(WandbBridge::alert_text(c.summary, c.details, c.step, c.phase), c.text);

  h.tracker->fail_alert = true;
  bridge->log_finding("xid", "CRITICAL", "s", Json::object());
  ASSERT_EQ(h.messages.records.size(), 1u);
  EXPECT_EQ(h.messages.records[0].level, LogLevel::debug);
  EXPECT_EQ(h.messages.records[0].message, "[corvane] W&B alert failed: alert refused");
  // Details that are not an object throw to the caller, unlike the client failure just above,
  // which is merely noted.
  EXPECT_THROW(bridge->log_finding("xid", "WARN", "s", Json::array()), std::invalid_argument);
}

// Two threads log while the main thread finishes the run. Whatever the timing, the client must see
// exactly one finish and no log call after it has returned.
TEST(WandbBridge, LoggingThreadsRaceFinishSafely) {
  for (int round = 0; round < 20; ++round) {
    Harness h;
    auto bridge = h.bridge();
    // Holds both threads back until both exist, so that they start logging at about the same time.
    std::atomic<bool> go{false};
    auto logger = [&](int gpu) {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        // The run may end between this check and the call, so the logging methods have to cope
        // with a finished bridge themselves.
        if (bridge->active()) bridge->log_gpu_metrics({Json{{"index", gpu}, {"temperature_c", i}}}, i);
        if (bridge->active()) bridge->log_finding("xid", "WARN", "s", Json{{"i", i}}, i);
      }
    };
    std::thread a(logger, 0);
    std::thread b(logger, 1);
    go = true;
    // Moves finish() to a different point of the logging: the delay goes through 0, 200, 400, 600
    // and 800 microseconds and then starts over.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    bridge->finish();
    // Both threads are joined before the recorded calls are examined, so no late call can slip in
    // behind the check.
    a.join();
    b.join();
    EXPECT_FALSE(bridge->active());
    const auto calls = h.tracker->recorded();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish"), 1);
    // Once finish() has returned, nothing more reaches the run.
    const int after = h.tracker->logs;
    bridge->log_gpu_metrics({Json{{"index", 0}, {"temperature_c", 1}}});
    EXPECT_EQ(h.tracker->logs, after);
  }
}

}  // namespace
}  // namespace corvane::integrations::bridge_test
