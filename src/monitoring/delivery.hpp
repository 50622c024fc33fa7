#pragma once
// Delivery of a supervised run's findings: the terminal, the tracking bridge, the registry.
#include "monitoring/run_state.hpp"

namespace corvane::monitoring {

// Delivers the findings not delivered yet, one per (event type, severity, summary), in list
// order: shown on the terminal, sent to an active bridge, recorded in the registry. A failing
// sink never ends the run (the training command is never stopped for it): the error is told
// on the terminal, the finding stays delivered, and an event the registry refused is kept and
// recorded, in order, by a later pass once the registry takes writes again.
void flush_new_findings(MonitoredRunState& state);

// Tells on the terminal how many findings never reached the registry (none: nothing).
void report_unrecorded_events(MonitoredRunState& state);

}  // namespace corvane::monitoring
