#include "monitoring/watch.hpp"

#include <ctime>
#include <ostream>

#include <nlohmann/json.hpp>

#include "common/timeutil.hpp"
#include "display/cost.hpp"
#include "display/views.hpp"
#include "monitoring/worker.hpp"

namespace corvane::monitoring {

std::string finding_json_line(const MonitorFinding& finding, const std::string& time) {
  Json line = Json::object();
  line["time"] = time;
  line["event_type"] = finding.event_type;
  line["severity"] = finding.severity;
  line["summary"] = finding.summary;
  line["details"] = finding.details;
  return common::dumps(line, {.nan_as_null = true});
}

common::ExitStatus run_watch(const common::Json& config, const WatchOptions& options, const StopEvent& stop,
                             const display::Target& target) {
  Json effective = config.is_object() ? config : Json::object();
  if (options.interval) {
    if (!effective.contains("monitor") || !effective["monitor"].is_object()) effective["monitor"] = Json::object();
    effective["monitor"]["poll_interval"] = std::to_string(*options.interval);
  }
  read_telemetry_settings(effective);  // fail before anything starts
  const display::CostConfig costs = display::cost_config(effective);
  const Clock& clock = options.clock ? *options.clock : system_clock();

  FindingList findings;
  StopEvent stop_workers;
  // No training command: the job never counts as active.
  const std::atomic<double> last_output_at{0.0};
  SignatureSet delivered;
  auto print_new = [&] {
    for (const auto& finding : delivered.new_findings(findings.copy())) {
      if (options.json) {
        *target.out << finding_json_line(finding, common::utc_now_iso()) << std::endl;
      } else {
        display::display_monitoring_finding(finding.view(), costs, common::local_time_of_day(), target);
      }
    }
  };
  {
    Worker telemetry("telemetry monitor", [&] {
      hardware_telemetry_loop(
          TelemetryLoopArgs{
              .config = effective, .findings = findings, .stop = stop_workers, .last_output_at = last_output_at},
          options.telemetry);
    });
    Worker kernel_log("kernel log watcher", [&] { dmesg_watcher_loop(findings, stop_workers, options.kernel_log); });
    // Destroyed before the workers, however this block is left: they notice the event within
    // one wait, and their destructors wait for them.
    struct StopOnExit {
      StopEvent& event;
      ~StopOnExit() { event.set(); }
    } stop_on_exit{stop_workers};
    while (!clock.wait(stop, options.print_interval)) print_new();
  }
  print_new();
  return common::kExitOk;
}

}  // namespace corvane::monitoring
