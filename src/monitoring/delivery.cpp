/*
 * Passes a run's findings to the terminal, the tracking bridge and the trust registry, with a
 * failure in one sink kept from the others. Each pass first retries the events the registry
 * refused earlier, then walks a copy of the findings list and delivers the signatures not seen
 * before. Refused events queue in unrecorded_events, which is changed without a lock, so passes
 * must not overlap.
 */
#include "monitoring/delivery.hpp"

#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"
#include "display/views.hpp"
#include "environment/config.hpp"
#include "monitoring/job_allocation.hpp"

namespace corvane::monitoring {

namespace {

// Says a sink's error on the terminal, once for a run of the same error.
void tell_delivery_error(MonitoredRunState& state, const std::string& what, const std::exception& error) {
  const std::string reason = common::OutsideText(common::first_chars(error.what(), 500)).escaped(false);
  const std::string line = what + ": " + reason;
  // Only the last message is remembered: errors A, A, B, A are told as A, B, A.
  if (line == state.last_delivery_error) return;
  state.last_delivery_error = line;
  std::lock_guard lock(*state.out_mutex);
  if (state.finding_target.out) {
    *state.finding_target.out << "[corvane] " << line << "; the command runs on, untouched" << std::endl;
  }
}

// Records the kept events in order; stops at the first the registry still refuses.
bool record_unrecorded(MonitoredRunState& state) {
  auto& kept = state.unrecorded_events;
  std::size_t done = 0;
  try {
    for (; done < kept.size(); ++done) state.registry->record_event(kept[done]);
  } catch (const std::exception& error) {
    // Drops just the recorded front part: with five kept and the third refused, done is 2 and
    // three stay, still in order. Without this the first two would be recorded again.
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(done));
    tell_delivery_error(state, "could not record findings in the trust registry (kept, tried again)", error);
    return false;
  }
  kept.clear();
  return true;
}

}  // namespace

void flush_new_findings(MonitoredRunState& state) {
  // False when the retry failed: this pass then queues its new events behind the older ones
  // without trying the registry.
  bool registry_takes_writes = state.unrecorded_events.empty() || record_unrecorded(state);
  // Other threads append while the run goes on; what arrives after this copy waits for the next
  // pass.
  const std::vector<MonitorFinding> pending = state.findings.copy();
  for (const MonitorFinding& finding : pending) {
    // Marked as reported before any sink is tried, so a failing sink does not make the finding
    // appear again.
    if (!state.reported_signatures.insert(finding)) continue;
    state.delivered_findings.push_back(finding);
    try {
      std::lock_guard lock(*state.out_mutex);
      display::display_monitoring_finding(finding.view(), state.runtime_costs, common::local_time_of_day(),
                                          state.finding_target);
    } catch (const std::exception& error) {
      // The guard in the try block is already released here; tell_delivery_error locks out_mutex
      // itself.
      tell_delivery_error(state, "could not show a finding", error);
    }
    if (state.bridge && state.bridge->active()) {
      try {
        state.bridge->log_finding(finding.event_type, finding.severity, finding.summary,
                                  finding.details.is_null() ? Json::object() : finding.details,
                                  state.training_state.step(), state.training_state.phase());
      } catch (const std::exception& error) {
        tell_delivery_error(state, "could not send a finding to experiment tracking", error);
      }
    }
    // A reading of this host against this host; the command's against every node it runs on
    // (under srun: the allocation's, not this host).
    const std::vector<std::string> nodes =
        finding.read_on_this_host ? std::vector<std::string>{state.host_id} : job_nodes(state);
    // One event per node: if the second of three nodes is refused, the first is recorded, and the
    // second, the third and the events of later findings are queued.
    for (const std::string& node : nodes) {
      registry::EventRecord event{.node_id = node,
                                  .job_id = state.job_id,
                                  .event_type = finding.event_type,
                                  .severity = finding.severity,
                                  .summary = finding.summary,
                                  .details = finding.details,
                                  .gpu_type = state.gpu_type};
      if (!registry_takes_writes) {
        state.unrecorded_events.push_back(std::move(event));
        continue;
      }
      try {
        // Passed without a move, because the catch below still needs the event for the queue.
        state.registry->record_event(event);
      } catch (const std::exception& error) {
        state.unrecorded_events.push_back(std::move(event));
        registry_takes_writes = false;
        tell_delivery_error(state, "could not record findings in the trust registry (kept, tried again)", error);
      }
    }
  }
}

void report_unrecorded_events(MonitoredRunState& state) {
  // Call this after the last flush_new_findings, whose retry may still empty the queue.
  if (state.unrecorded_events.empty()) return;
  std::lock_guard lock(*state.out_mutex);
  if (state.finding_target.out) {
    *state.finding_target.out << "[corvane] " << state.unrecorded_events.size()
                              << " finding(s) of this run could not be recorded in the trust registry" << std::endl;
  }
}

}  // namespace corvane::monitoring
