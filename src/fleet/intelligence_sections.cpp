#include "fleet/intelligence_state.hpp"

namespace corvane::fleet::detail {

// Sections computed from the working structures; each leaves its list empty until built.
void compute_topology_incidents(ReportState&) {}
void compute_lemon_candidates(ReportState&) {}
void compute_signal_calibration(ReportState&) {}
void compute_profile_baselines(ReportState&) {}
void compute_cohort_outliers(ReportState&) {}

}  // namespace corvane::fleet::detail
