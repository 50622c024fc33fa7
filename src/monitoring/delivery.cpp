#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/timeutil.hpp"
#include "display/views.hpp"
#include "environment/config.hpp"
#include "monitoring/driver.hpp"

namespace corvane::monitoring {

void flush_new_findings(MonitoredRunState& state) {
  const std::vector<MonitorFinding> pending = state.findings.copy();
  for (const MonitorFinding& finding : pending) {
    if (!state.reported_signatures.insert(finding)) continue;
    state.delivered_findings.push_back(finding);
    {
      std::lock_guard lock(*state.out_mutex);
      display::display_monitoring_finding(finding.view(), state.runtime_costs, common::local_time_of_day(),
                                          state.finding_target);
    }
    if (state.bridge && state.bridge->active()) {
      state.bridge->log_finding(finding.event_type, finding.severity, finding.summary,
                                finding.details.is_null() ? Json::object() : finding.details,
                                state.training_state.step(), state.training_state.phase());
    }
    state.registry->record_event(registry::EventRecord{.node_id = state.node_id,
                                                       .job_id = state.job_id,
                                                       .event_type = finding.event_type,
                                                       .severity = finding.severity,
                                                       .summary = finding.summary,
                                                       .details = finding.details,
                                                       .gpu_type = state.gpu_type});
  }
}

}  // namespace corvane::monitoring
