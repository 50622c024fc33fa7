/*
 * Holds metric names and help texts as compile-time constants, plus two tables that fix the order
 * of the fleet and node families. collect_fleet walks kFleetFamilies, reads each key from the
 * fleet summary and emits one gauge for it, then adds kAdverseRate, which it computes itself.
 * Being inline constexpr, each constant is one object shared by the source files that include this
 * header.
 */
#pragma once
// The exposition's metric families: names, help texts and where the node families stand in the
// output.
#include <cstddef>

#include "exporter/exposition_text.hpp"

namespace corvane::exporter::detail {

inline constexpr Family kTrustScore{"corvane_node_trust_score",
                                    "Per-node trust score (0.0 = no trust, 1.0 = full trust)."};
inline constexpr Family kFaults{"corvane_node_faults_total", "Cumulative faults attributed to the node."};
inline constexpr Family kTestRuns{"corvane_node_test_runs_total",
                                  "Total qualification test runs recorded for the node."};
inline constexpr Family kJobRuns{"corvane_node_job_runs_total",
                                 "Total monitored training job runs that touched the node."};
inline constexpr Family kNodeStatus{"corvane_node_status",
                                    "Node lifecycle state encoded as a label; value is always 1."};
// SKIP lies below FAIL, so a query for values under 0.5 catches skipped checks along with failed
// ones.
inline constexpr Family kCheckStatus{"corvane_check_status", "Latest check result. 1=PASS, 0.5=WARN, 0=FAIL, -1=SKIP."};
inline constexpr Family kCheckMetric{"corvane_check_metric",
                                     "Numeric metrics emitted by the latest check run on each node."};
// collect_fleet divides the suspect, quarantine and rma counts by the total: 1, 2 and 1 of 20
// nodes give 0.2. With a total of 0 the family is left out.
inline constexpr Family kAdverseRate{"corvane_fleet_adverse_node_rate",
                                     "Fraction of fleet currently in suspect/quarantine/rma state."};
inline constexpr Family kRecoveryEvents{"corvane_recovery_events_total",
                                        "Recovery events recorded, partitioned by terminal status."};
inline constexpr Family kSimulatedRecoveryEvents{
    "corvane_recovery_simulated_events_total",
    "Simulated recovery events recorded (nothing drained or restarted), partitioned by status; not in "
    "corvane_recovery_events_total or the downtime figures."};
inline constexpr Family kDowntimeSum{"corvane_recovery_downtime_seconds_sum",
                                     "Sum of recovery downtime in seconds across all live (not simulated) events."};
inline constexpr Family kDowntimeCount{"corvane_recovery_downtime_seconds_count",
                                       "Number of live recovery events contributing to the downtime sum."};
inline constexpr Family kMonitoringEvents{
    "corvane_monitoring_events_total",
    "Runtime monitoring events recorded per node, partitioned by event_type and severity."};

// The fleet families with their summary keys, in output order.
struct FleetFamily {
  Family family;
  // Looked up in the fleet summary, and named in the error when its value can't be read as a
  // number; a missing or empty value counts as 0.
  const char* key;
};
inline constexpr FleetFamily kFleetFamilies[] = {
    {{"corvane_fleet_total_nodes", "Total nodes in the registry."}, "total_nodes"},
    {{"corvane_fleet_ok_nodes", "Nodes currently in 'ok' status."}, "ok_nodes"},
    {{"corvane_fleet_suspect_nodes", "Nodes currently in 'suspect' status."}, "suspect_nodes"},
    {{"corvane_fleet_quarantine_nodes", "Nodes currently in 'quarantine' status."}, "quarantine_nodes"},
    {{"corvane_fleet_rma_nodes", "Nodes pending RMA replacement."}, "rma_nodes"},
    {{"corvane_fleet_average_trust_score", "Mean trust score across all nodes."}, "average_trust_score"},
};

// The node families in output order, with their types.
inline constexpr size_t kNodeFamilyCount = 7;
struct NodeFamilyType {
  const Family* family;
  const char* type;
};
// More entries than kNodeFamilyCount do not compile, but fewer would leave null pointers at the
// end, so the count must change together with the list.
inline constexpr NodeFamilyType kNodeFamilyTypes[kNodeFamilyCount] = {
    {&kTrustScore, "gauge"}, {&kFaults, "counter"},    {&kTestRuns, "counter"}, {&kJobRuns, "counter"},
    {&kNodeStatus, "gauge"}, {&kCheckStatus, "gauge"}, {&kCheckMetric, "gauge"}};

}  // namespace corvane::exporter::detail
