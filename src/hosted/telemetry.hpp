#pragma once
// Streaming this host's GPU telemetry to the hosted service: sample maps, the bounded
// reporter buffer shipped in chunks, and the loop that drives both until a stop event.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/stop_signals.hpp"
#include "environment/records.hpp"
#include "hosted/client.hpp"

namespace corvane::hosted {

// Most samples carried by one telemetry post.
inline constexpr std::size_t kFlushChunk = 1000;
// Default buffer cap, in samples.
inline constexpr std::int64_t kDefaultMaxBuffer = 3600;

// Bytes to the dashboard's MB (MiB), as a real rounded to one decimal, halves to even.
std::optional<double> mb(std::optional<std::int64_t> bytes);

// The sample map of one GPU: name, vendor, then the readings that are present and finite
// (temperature_c, util_gpu, mem_util_pct, power_draw_w, power_limit_w, sm_clock_mhz,
// mem_clock_mhz, memory_used_mb, memory_total_mb, ecc_corrected, ecc_uncorrected,
// throttle_reasons, in that order). A NaN or infinite reading is left out like an absent one:
// written as a bare token it would make the whole post invalid JSON.
common::Json gpu_telemetry_to_sample(const environment::GpuTelemetry& gpu);

using TelemetrySource = std::function<std::vector<environment::GpuTelemetry>()>;

struct ReporterOptions {
  std::optional<Credentials> creds{};                   // absent: every post resolves them itself
  std::int64_t max_buffer_samples = kDefaultMaxBuffer;  // at least 1
  TelemetrySource telemetry_fn{};                       // empty: environment::detect_gpu_telemetry
  std::optional<std::string> node_id{};                 // absent: detect_node_id(); cut to 253 characters
  // The node agent's stream: post to the node's own endpoint (post_node_telemetry, `creds`
  // holding the node token, required) instead of the cluster's.
  bool node_scoped = false;
};

// Buffers sample records {"ts", "gpu_index", "node_id", "sample"} oldest first and ships them
// in chunks of kFlushChunk. A failed chunk stays buffered and is sent again, byte for byte,
// at the next flush; only the cap drops samples (the oldest). Not thread-safe.
class HostedTelemetryReporter {
 public:
  // Throws std::invalid_argument for a cap below 1.
  explicit HostedTelemetryReporter(std::string cluster_id, ReporterOptions options = {});

  // Appends one record per GPU of the telemetry source, stamped `now` (seconds since the
  // epoch; the wall clock when absent), then trims the buffer to the cap from the front.
  // Returns the number appended. Errors of the source reach the caller.
  std::size_t sample(std::optional<double> now = std::nullopt);
  // Posts the buffer chunk by chunk; stops silently at the first failing post. Returns the
  // number of records delivered.
  std::size_t flush();
  std::size_t buffered() const { return buffer_.size(); }

  const std::string& cluster_id() const { return cluster_id_; }
  const std::string& node_id() const { return node_id_; }
  std::int64_t max_buffer_samples() const { return max_buffer_samples_; }

 private:
  std::string cluster_id_;
  std::optional<Credentials> creds_;
  std::int64_t max_buffer_samples_;
  TelemetrySource telemetry_fn_;
  std::string node_id_;
  std::deque<common::Json> buffer_;
  bool node_scoped_ = false;
};

using common::StopEvent;

struct LoopOptions {
  double sample_interval = 15.0;
  double flush_interval = 30.0;
};

// Samples and flushes on their wall-clock cadences, waiting on `stop` for one tick
// (min(sample_interval, flush_interval, 5 s)) between passes, until `stop` is set; the first
// pass does both. Errors of sample() and flush() never end the loop. A stuck flush (nothing
// delivered, something buffered) writes "Warning: telemetry is not reaching the backend (<n>
// samples buffered). Check the cluster is still connected and the token is valid." to `err`
// at the 1st, 11th, 21st ... stuck flush in a row; the first delivering flush after that
// writes "Telemetry delivery recovered.". Does not flush on its way out. Throws
// std::invalid_argument for an interval that is not a finite positive number.
void run_reporter_loop(HostedTelemetryReporter& reporter, const StopEvent& stop, const LoopOptions& options,
                       std::ostream& err);

}  // namespace corvane::hosted
