#pragma once
// Watching this host without a training command: the telemetry loop and the kernel-log
// watcher run until the stop event is set, and each new finding (one per event type,
// severity and summary) is printed as it arrives.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/exit_status.hpp"
#include "common/json.hpp"
#include "display/console.hpp"
#include "monitoring/kernel_log.hpp"
#include "monitoring/records.hpp"
#include "monitoring/telemetry.hpp"

namespace corvane::monitoring {

struct WatchOptions {
  std::optional<int64_t> interval = std::nullopt;  // seconds; replaces monitor.poll_interval
  bool json = false;                               // one JSON object a line instead of the view
  double print_interval = 1.0;                     // seconds between looks at the findings
  const Clock* clock = nullptr;                    // waits of the printing loop
  TelemetryPlatform telemetry{};
  KernelLogOptions kernel_log{};
};

// The JSON line of one finding: {"time", "event_type", "severity", "summary", "details"}.
std::string finding_json_line(const MonitorFinding& finding, const std::string& time);

// Checks the monitor settings first (a missing or bad one throws environment::ConfigError
// before anything starts), then watches until `stop` is set; both workers are stopped and
// waited for before it returns kExitOk. Plain or styled output goes to `target`.
common::ExitStatus run_watch(const common::Json& config, const WatchOptions& options, const StopEvent& stop,
                             const display::Target& target);

}  // namespace corvane::monitoring
