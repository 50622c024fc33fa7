/*
 * Checks the path of GPU readings from sampling to delivery against a local HTTP server. A
 * telemetry source is turned into samples, the reporter buffers them up to a cap, and flush posts
 * them in chunks, keeping whatever was not accepted. The later tests run the reporter loop on its
 * own thread and look at its warnings, its stopping and its handling of failures. The server's
 * handler runs on another thread, so tests wait for requests or for flush to return before they
 * read what it recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "hosted/telemetry.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace telemetry_test {

namespace hosted = corvane::hosted;
using corvane::common::Json;
using corvane::environment::GpuTelemetry;
using corvane::testing_support::HttpRequest;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;

namespace {

// Test bodies choose when to call serve(), so a test can fill a reporter's buffer before the
// server has a handler.
class Telemetry : public hosted::test::HostedHome {
 protected:
  // A telemetry service counting samples per post; posts number `fail_from` .. `fail_to`
  // (1-based) are refused.
  void serve(int fail_from = 0, int fail_to = -1) {
    // Calling serve() again installs a fresh handler with its own refusal range, but the post
    // counter carries on unless the test resets it.
    http_.on("POST", "/api/clusters/*", [this, fail_from, fail_to](const HttpRequest& r) {
      // Refused posts are counted too, so the range refers to attempts and not to deliveries.
      const int n = ++posts_;
      // With the defaults 0 and -1 no number fits the range, and nothing is refused.
      if (n >= fail_from && n <= fail_to) return HttpResponse::text("down", 503);
      // Reached for accepted posts alone, so chunk_sizes_ lists deliveries in order.
      chunk_sizes_.push_back(Json::parse(r.body).at("samples").size());
      return HttpResponse::json("{}");
    });
  }
  hosted::Credentials creds() const { return {.api_url = http_.url(), .token = "t"}; }
  // Each call of the returned source gives n fresh readings with indexes 0 to n-1, so one sample()
  // adds n entries to the buffer.
  static hosted::TelemetrySource gpus(size_t n) {
    // n is captured by value because the source outlives this call.
    return [n] {
      std::vector<GpuTelemetry> out;
      for (size_t i = 0; i < n; ++i)
        out.push_back(GpuTelemetry{.index = static_cast<int64_t>(i), .name = "H100", .vendor = "nvidia"});
      return out;
    };
  }

  HttpServer http_;
  // Atomic because the handler increments it on the server thread while tests reset it on their
  // own.
  std::atomic<int> posts_{0};
  std::vector<size_t> chunk_sizes_;  // written by the server thread, read after the calls
};

}  // namespace

// Sizes are divided by 1048576 and kept to one decimal, with ties going to the even digit: 262144
// bytes is 0.25 and becomes 0.2, while 786432 bytes is 0.75 and becomes 0.8.
TEST(TelemetrySample, MegabytesRoundHalfToEven) {
  struct Case {
    int64_t bytes;
    double mb;
  } cases[] = {{262'144, 0.2}, {786'432, 0.8}, {1'572'864, 1.5}, {85'899'345'920, 81920.0}, {0, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(hosted::mb(c.bytes), c.mb) << c.bytes;
  // An absent size stays absent instead of turning into zero.
  EXPECT_EQ(hosted::mb(std::nullopt), std::nullopt);
  // The result remains a float, so a whole number is still written with its ".0".
  EXPECT_EQ(corvane::common::dumps(Json(*hosted::mb(85'899'345'920))), "81920.0");
}

// Samples have a fixed key order that does not follow the order of assignment here. The index,
// uuid, fan speed and aggregate ECC count are set below but do not appear in the sample.
TEST(TelemetrySample, OnlyPresentFiniteReadingsInOrder) {
  GpuTelemetry full{.index = 3, .name = "NVIDIA H100", .vendor = "nvidia"};
  full.uuid = "GPU-1";
  full.temperature_c = 41.0;
  full.power_watts = 120.5;
  full.power_limit_watts = 700.0;
  full.sm_clock_mhz = 1980.0;
  full.mem_clock_mhz = 2619.0;
  full.memory_used_bytes = 262'144;
  full.memory_total_bytes = 85'899'345'920;
  // Zero is a real reading and must be kept; the same goes for the zero ECC count and the empty
  // throttle text below.
  full.gpu_utilization_pct = 0.0;
  full.mem_utilization_pct = 3.0;
  full.fan_speed_pct = 30.0;
  full.ecc_ce_volatile_total = 0;
  full.ecc_ue_volatile_total = 2;
  full.ecc_ce_aggregate_total = 9;
  full.throttle_reasons = "";
  EXPECT_EQ(corvane::common::dumps(hosted::gpu_telemetry_to_sample(full)),
            R"({"name": "NVIDIA H100", "vendor": "nvidia", "temperature_c": 41.0, "util_gpu": 0.0, )"
            R"("mem_util_pct": 3.0, "power_draw_w": 120.5, "power_limit_w": 700.0, "sm_clock_mhz": 1980.0, )"
            R"("mem_clock_mhz": 2619.0, "memory_used_mb": 0.2, "memory_total_mb": 81920.0, "ecc_corrected": 0, )"
            R"("ecc_uncorrected": 2, "throttle_reasons": ""})");

  GpuTelemetry sparse{.index = 0, .name = "MI300X", .vendor = "amd"};
  sparse.gpu_utilization_pct = 0.0;
  // NaN and infinity have no JSON form, so such readings are left out just like unset ones.
  sparse.temperature_c = std::numeric_limits<double>::quiet_NaN();
  sparse.power_watts = std::numeric_limits<double>::infinity();
  EXPECT_EQ(hosted::gpu_telemetry_to_sample(sparse), (Json{{"name", "MI300X"}, {"vendor", "amd"}, {"util_gpu", 0.0}}));
}

// With a cap of 4, two rounds of three GPUs leave GPU 2 from time 1000 followed by GPUs 0, 1 and 2
// from time 1001.5. The node id is cut from 300 to 253 characters.
TEST_F(Telemetry, SampleRecordsAndTheCap) {
  hosted::HostedTelemetryReporter reporter(
      "c-1", {.creds = creds(), .max_buffer_samples = 4, .telemetry_fn = gpus(3), .node_id = std::string(300, 'n')});
  EXPECT_EQ(reporter.node_id(), std::string(253, 'n'));
  EXPECT_EQ(reporter.sample(1000), 3u);
  EXPECT_EQ(reporter.sample(1001.5), 3u);  // 6 appended, the oldest 2 dropped
  EXPECT_EQ(reporter.buffered(), 4u);
  // Set up this late because sampling fills the buffer without posting; flush makes the first
  // request.
  serve();
  EXPECT_EQ(reporter.flush(), 4u);
  const Json sent = Json::parse(http_.requests().at(0).body).at("samples");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(http_.requests().at(0).body,
              testing::StartsWith(R"({"samples": [{"ts": 1000.0, "gpu_index": 2, "node_id": "nnn)"));
  EXPECT_EQ(sent[1]["ts"], 1001.5);
  EXPECT_EQ(sent[1]["gpu_index"], 0);
  EXPECT_EQ(sent[3]["node_id"], std::string(253, 'n'));

  // An empty node id is a valid choice and is not replaced by another name.
  hosted::HostedTelemetryReporter unnamed("c-1", {.telemetry_fn = gpus(1), .node_id = ""});
  EXPECT_EQ(unnamed.node_id(), "");
  EXPECT_THROW(hosted::HostedTelemetryReporter("c-1", {.max_buffer_samples = 0}), std::invalid_argument);
}

TEST_F(Telemetry, NoGpusNoPosts) {
  serve();
  hosted::HostedTelemetryReporter reporter(
      "c-1", {.creds = creds(), .telemetry_fn = [] { return std::vector<GpuTelemetry>{}; }});
  EXPECT_EQ(reporter.sample(), 0u);
  EXPECT_EQ(reporter.flush(), 0u);
  EXPECT_EQ(http_.request_count(), 0u);
}

// One sampling gives 2500 entries, posted as 1000, 1000 and 500. When the second post is refused,
// flush stops there: 1000 are delivered, 1500 stay buffered and the last chunk is not tried.
TEST_F(Telemetry, FlushShipsChunksAndKeepsWhatFailed) {
  struct Case {
    int fail_from, fail_to;
    size_t delivered, left;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, -1, 2500, 0, {1000, 1000, 500}},
      {2, 2, 1000, 1500, {1000}},
      {1, 1, 0, 2500, {}},
  };
  for (const auto& c : cases) {
    // Reset so that the refusal range counts from 1 again for each case.
    posts_ = 0;
    chunk_sizes_.clear();
    http_.clear_requests();
    serve(c.fail_from, c.fail_to);  // replaces the previous case's handler
    hosted::HostedTelemetryReporter reporter("c-1", {.creds = creds(), .telemetry_fn = gpus(2500)});
    reporter.sample(5.0);
    EXPECT_EQ(reporter.flush(), c.delivered);
    EXPECT_EQ(reporter.buffered(), c.left);
    EXPECT_EQ(chunk_sizes_, c.chunks);
    if (c.left == 0) continue;
    // The failed chunk goes out again first, byte for byte.
    const auto requests = http_.requests();
    // Flush stops at the first refusal, so the last request on record is the refused one.
    const std::string failed_body = requests.back().body;
    // The counter is now past the refusal range, so this flush delivers all that was left.
    EXPECT_EQ(reporter.flush(), c.left);
    // The old request count is the index of the first request of the second flush: two requests
    // before means index 2.
    EXPECT_EQ(http_.requests().at(requests.size()).body, failed_body);
  }
}

// Credentials and GPUs are in place, so the switch alone keeps the requests away. The buffer is
// still emptied, and its size is reported as delivered.
TEST_F(Telemetry, SwitchedOffFlushCountsEverythingDelivered) {
  env_.set("CORVANE_HOSTED_ENABLED", "off");
  hosted::HostedTelemetryReporter reporter("c-1", {.creds = creds(), .telemetry_fn = gpus(2)});
  reporter.sample();
  EXPECT_EQ(reporter.flush(), 2u);
  EXPECT_EQ(reporter.buffered(), 0u);
  EXPECT_EQ(http_.request_count(), 0u);
}

// ---- The loop ----

namespace {

// Runs the loop on a thread of its own; stop() sets the event and joins.
struct LoopRun {
  // Options are copied into the thread, but the reporter is held by reference and must outlive
  // this object.
  LoopRun(hosted::HostedTelemetryReporter& reporter, hosted::LoopOptions options)
      : thread([this, &reporter, options] { hosted::run_reporter_loop(reporter, stop_event, options, err); }) {}
  ~LoopRun() { stop(); }
  void stop() {
    stop_event.set();
    // stop() can run twice, once from the test and once from the destructor; the check keeps the
    // second call from joining a finished thread.
    if (thread.joinable()) thread.join();
  }
  hosted::StopEvent stop_event;
  // The loop writes here from its own thread, so read it after stop() has joined.
  std::ostringstream err;
  // Declared last so that the event and the stream exist before the thread starts using them.
  std::thread thread;
};

const std::string kStuck = "Warning: telemetry is not reaching the backend (";
const std::string kStuckTail = " samples buffered). Check the cluster is still connected and the token is valid.\n";

}  // namespace

// Twelve refusals give just two warnings. The first reports 2, one round of two GPUs; the second
// reports 3, the buffer's cap. The first accepted post then brings the recovery line.
TEST_F(Telemetry, LoopWarnsWhenStuckAndWhenRecovered) {
  serve(1, 12);  // the first 12 posts are refused
  hosted::HostedTelemetryReporter reporter("c-1", {.creds = creds(), .max_buffer_samples = 3, .telemetry_fn = gpus(2)});
  LoopRun run(reporter, {.sample_interval = 0.05, .flush_interval = 0.05});
  // Post 13 is the first to succeed. Waiting for post 14 shows that the loop has already dealt
  // with that success and written its message.
  ASSERT_TRUE(http_.wait_for_requests(14, std::chrono::seconds(10)));
  run.stop();
  EXPECT_EQ(run.err.str(), kStuck + "2" + kStuckTail + kStuck + "3" + kStuckTail + "Telemetry delivery recovered.\n");
}

// The server would refuse every post expected here, so a stray one would show both in the request
// count and as a possible warning.
TEST_F(Telemetry, LoopStaysQuietWithoutGpusAndSurvivesAFailingSampler) {
  serve(1, 1000);
  std::atomic<int> calls{0};
  hosted::HostedTelemetryReporter none("c-1", {.creds = creds(), .telemetry_fn = [&] {
                                                 ++calls;
                                                 return std::vector<GpuTelemetry>{};
                                               }});
  // The return type is spelled out because the body just throws and offers nothing to deduce it
  // from.
  hosted::HostedTelemetryReporter failing("c-1", {.creds = creds(), .telemetry_fn = [&]() -> std::vector<GpuTelemetry> {
                                                    ++calls;
                                                    throw std::runtime_error("nvidia-smi vanished");
                                                  }});
  for (auto* reporter : {&none, &failing}) {
    calls = 0;
    LoopRun run(*reporter, {.sample_interval = 0.02, .flush_interval = 0.02});
    // Five calls show that the loop goes on after an exception or an empty result instead of
    // ending at the first.
    EXPECT_TRUE(corvane::testing_support::wait_until([&] { return calls >= 5; }, std::chrono::seconds(5)));
    run.stop();
    EXPECT_EQ(run.err.str(), "");
  }
  EXPECT_EQ(http_.request_count(), 0u);
}

TEST_F(Telemetry, LoopStopsWithinItsWaitWithoutAnotherFlush) {
  serve();
  hosted::HostedTelemetryReporter reporter("c-1", {.creds = creds(), .telemetry_fn = gpus(1)});
  auto run = std::make_unique<LoopRun>(reporter, hosted::LoopOptions{.sample_interval = 10, .flush_interval = 10});
  // This first post comes at once, not after the 10 s interval.
  ASSERT_TRUE(http_.wait_for_requests(1));
  // Gives the loop time to finish its flush and settle into its wait, which is what stop() should
  // interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  run->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // not its 10 s wait
  EXPECT_EQ(http_.request_count(), 1u);

  // Already set: nothing at all happens.
  hosted::StopEvent stopped;
  stopped.set();
  std::ostringstream err;
  hosted::run_reporter_loop(reporter, stopped, {}, err);
  // The earlier sample was delivered, so an empty buffer shows that the loop took no new one.
  EXPECT_EQ(reporter.buffered(), 0u);
  EXPECT_EQ(http_.request_count(), 1u);

  // The event is already set, yet bad intervals still throw, so they are checked before the loop
  // considers stopping.
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(hosted::run_reporter_loop(reporter, stopped, {.sample_interval = bad}, err), std::invalid_argument);
    EXPECT_THROW(hosted::run_reporter_loop(reporter, stopped, {.flush_interval = bad}, err), std::invalid_argument);
  }
}

}  // namespace telemetry_test
