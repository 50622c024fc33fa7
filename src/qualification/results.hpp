#pragma once
// The result records and words of src/checks/results as the qualification core names them: its
// checks, node runs and fleet pass write CheckResult, NodeTestResult and the status, stage and
// mode words without the checks:: prefix.
#include "checks/results/results.hpp"

namespace corvane::qualification {

using checks::CheckResult;
using checks::NodeTestResult;
using checks::ProgressCallback;

using checks::kStatusFail;
using checks::kStatusPass;
using checks::kStatusSkip;
using checks::kStatusStart;
using checks::kStatusWarn;

using checks::kStageCompute;
using checks::kStageGpu;
using checks::kStageInterconnect;
using checks::kStageNetwork;
using checks::kStageSystem;
using checks::kStageTraining;

using checks::kModeBurnin;
using checks::kModeFull;
using checks::kModeQuick;

using checks::check_priority;
using checks::dump_into;
using checks::dump_recorded_metrics_into;
using checks::now_iso;
using checks::to_json;

using checks::FleetPercentileTable;
using checks::recorded_metrics;
using checks::UnwrittenPercentiles;
using checks::write_fleet_percentiles;

}  // namespace corvane::qualification
