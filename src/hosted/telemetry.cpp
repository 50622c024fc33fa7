/*
 * Turns GPU readings into JSON records, queues them in memory and posts them to the hosted service
 * in chunks. The loop calls sample() to append at the back and flush() to remove from the front,
 * and a record leaves the queue only after its post returns or when the cap pushes it out. A
 * backend outage therefore costs the oldest records first. The loop and the reporter share no
 * lock, so one thread should drive both.
 */
#include "hosted/telemetry.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>

#include "common/failure.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"
#include "environment/gpu_telemetry.hpp"
#include "hosted/identity.hpp"

namespace corvane::hosted {

using common::Json;

namespace {

// A missing key means "no reading", so an absent value is never turned into 0, which would look
// like a real measurement.
void put_real(Json& sample, const char* key, const std::optional<double>& value) {
  if (value && std::isfinite(*value)) sample[key] = *value;
}

void put_count(Json& sample, const char* key, const std::optional<std::int64_t>& value) {
  if (value) sample[key] = *value;
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

std::optional<double> mb(std::optional<std::int64_t> bytes) {
  if (!bytes) return std::nullopt;
  // 1572864 bytes give 1.5. A tie goes to the even digit, so 1310720 bytes, exactly 1.25, give
  // 1.2.
  return common::round_half_even(static_cast<double>(*bytes) / 1048576.0, 1);
}

Json gpu_telemetry_to_sample(const environment::GpuTelemetry& gpu) {
  Json sample = Json::object();
  sample["name"] = gpu.name;
  sample["vendor"] = gpu.vendor;
  put_real(sample, "temperature_c", gpu.temperature_c);
  put_real(sample, "util_gpu", gpu.gpu_utilization_pct);
  put_real(sample, "mem_util_pct", gpu.mem_utilization_pct);
  put_real(sample, "power_draw_w", gpu.power_watts);
  put_real(sample, "power_limit_w", gpu.power_limit_watts);
  put_real(sample, "sm_clock_mhz", gpu.sm_clock_mhz);
  put_real(sample, "mem_clock_mhz", gpu.mem_clock_mhz);
  put_real(sample, "memory_used_mb", mb(gpu.memory_used_bytes));
  put_real(sample, "memory_total_mb", mb(gpu.memory_total_bytes));
  put_count(sample, "ecc_corrected", gpu.ecc_ce_volatile_total);
  put_count(sample, "ecc_uncorrected", gpu.ecc_ue_volatile_total);
  if (gpu.throttle_reasons) sample["throttle_reasons"] = *gpu.throttle_reasons;
  return sample;
}

HostedTelemetryReporter::HostedTelemetryReporter(std::string cluster_id, ReporterOptions options)
    : cluster_id_(std::move(cluster_id)),
      creds_(std::move(options.creds)),
      max_buffer_samples_(options.max_buffer_samples),
      telemetry_fn_(std::move(options.telemetry_fn)),
      node_scoped_(options.node_scoped) {
  // Tests the member because options.creds has already been moved from. flush() dereferences
  // creds_ in node mode and relies on this check.
  if (node_scoped_ && !creds_) throw std::invalid_argument("a node's telemetry stream needs its credentials");
  if (max_buffer_samples_ < 1) {
    throw std::invalid_argument("the telemetry buffer must hold at least 1 sample, not " +
                                std::to_string(max_buffer_samples_));
  }
  node_id_ = options.node_id ? common::first_chars(*options.node_id, kMaxNodeIdLength) : detect_node_id();
}

std::size_t HostedTelemetryReporter::sample(std::optional<double> now) {
  // The time is taken once, before the GPUs are queried, so all records of one pass carry the same
  // "ts".
  const double ts = now ? *now : common::unix_seconds();
  const std::vector<environment::GpuTelemetry> gpus =
      telemetry_fn_ ? telemetry_fn_() : environment::detect_gpu_telemetry();
  std::size_t count = 0;
  for (const auto& gpu : gpus) {
    Json record = Json::object();
    record["ts"] = ts;
    record["gpu_index"] = gpu.index;
    record["node_id"] = node_id_;
    record["sample"] = gpu_telemetry_to_sample(gpu);
    buffer_.push_back(std::move(record));
    ++count;
  }
  const auto cap = static_cast<std::size_t>(max_buffer_samples_);
  // With a cap of 3600 and 3604 records queued, the first 4 are erased. The cast to size_t above
  // is sound because the constructor refuses caps below 1. The returned count covers what was
  // appended, even if trimming then drops some of it.
  if (buffer_.size() > cap) buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(cap));
  return count;
}

std::size_t HostedTelemetryReporter::flush() {
  std::size_t delivered = 0;
  while (!buffer_.empty()) {
    // A queue of 2500 goes out as 1000, 1000 and 500.
    const std::size_t n = std::min(kFlushChunk, buffer_.size());
    Json chunk = Json::array();
    // Records are copied, not moved, so the queue is still whole if the post fails.
    for (std::size_t i = 0; i < n; ++i) chunk.push_back(buffer_[i]);
    try {
      if (node_scoped_) {
        post_node_telemetry(node_id_, chunk, *creds_);
      } else {
        post_telemetry(cluster_id_, chunk, creds_);
      }
    } catch (...) {
      break;  // the chunk and everything behind it stay for the next flush
    }
    // Erasing comes only after the post has returned. If a later chunk fails, the earlier ones are
    // already gone from the queue and counted in `delivered`.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    delivered += n;
  }
  return delivered;
}

void run_reporter_loop(HostedTelemetryReporter& reporter, const StopEvent& stop, const LoopOptions& options,
                       std::ostream& err) {
  if (!finite_positive(options.sample_interval)) {
    throw std::invalid_argument("the sample interval must be a positive number of seconds");
  }
  if (!finite_positive(options.flush_interval)) {
    throw std::invalid_argument("the flush interval must be a positive number of seconds");
  }
  // The defaults of 15 and 30 seconds give a tick of 5; a sample interval of 2 gives 2. A shorter
  // tick than the cadences keeps due times from being overshot by much.
  const double tick = std::min({options.sample_interval, options.flush_interval, 5.0});
  // Zero lies far enough before the current epoch time that ordinary intervals are due on the
  // first pass.
  double last_sample = 0.0;
  double last_flush = 0.0;
  std::int64_t stuck = 0;
  while (!stop.is_set()) {
    const double now = common::unix_seconds();
    if (now - last_sample >= options.sample_interval) {
      try {
        reporter.sample(now);
      } catch (...) {
        // A flaky GPU tool must not end the stream; try again at the next due time.
      }
      // Set after a failure too, so a broken source is retried once per interval and not on every
      // tick.
      last_sample = now;
    }
    if (now - last_flush >= options.flush_interval) {
      std::size_t delivered = 0;
      try {
        delivered = reporter.flush();
      } catch (...) {
        delivered = 0;
      }
      // An empty buffer is not a stuck one: with nothing to send, the counter is left as it was. A
      // flush that delivers some chunks before failing counts as progress.
      if (delivered == 0 && reporter.buffered() > 0) {
        // Tested before the increment, so counts 0, 10 and 20 warn. At the default flush interval
        // that is about one warning every five minutes.
        if (stuck % 10 == 0) {
          common::report_warning(err, "telemetry is not reaching the backend (" + std::to_string(reporter.buffered()) +
                                          " samples buffered). Check the cluster is still connected and the token "
                                          "is valid.");
        }
        ++stuck;
      } else if (delivered > 0 && stuck > 0) {
        err << "Telemetry delivery recovered.\n" << std::flush;
        stuck = 0;
      }
      last_flush = now;
    }
    stop.wait(tick);
  }
}

}  // namespace corvane::hosted
