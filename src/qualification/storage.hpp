#pragma once
// Storage of a node run in the trust registry.
#include "qualification/results.hpp"

namespace corvane::registry {
class TrustRegistry;
}

namespace corvane::qualification {

// Records `result` as one test run: summary {"node_id", "status", "mode", "check_count",
// "gpu_profile"} and the result's own metrics map, status, mode and times as they are.
// Errors of the registry reach the caller unchanged.
void store_test_results(registry::TrustRegistry& registry, const NodeTestResult& result);

// The text the registry stores for the result's metrics (recorded_metrics), written from the
// result without copying them.
std::string stored_metrics_text(const NodeTestResult& result);

}  // namespace corvane::qualification
