/*
 * Passes a run's node, job, event and finish records straight to the TrustRegistry, which it holds
 * by reference and which must therefore outlive it. Nothing is buffered or checked here, and
 * exceptions from the registry reach the caller. Only start_new_job adds data of its own.
 */
#include "monitoring/run_registry.hpp"

#include <nlohmann/json.hpp>

#include "common/process_identity.hpp"

namespace corvane::monitoring {

void TrustRegistryRecorder::ensure_node(const std::string& node_id, const std::string& gpu_type) {
  registry_.ensure_node(node_id, registry::NodeInfo{.gpu_type = gpu_type});
}

void TrustRegistryRecorder::start_job(const std::string& job_id, const std::string& command,
                                      const common::Json& metadata) {
  registry_.start_job(job_id, command, metadata);
}

bool TrustRegistryRecorder::start_new_job(const std::string& job_id, const std::string& command,
                                          const common::Json& metadata) {
  // Works on a copy because the caller's metadata is const.
  common::Json with_supervisor = metadata;
  // Records the calling process, so the supervising process itself has to make this call. A
  // "supervisor" entry supplied by the caller is overwritten.
  with_supervisor["supervisor"] = common::identity_to_json(common::current_process_identity());
  return registry_.start_new_job(job_id, command, with_supervisor);
}

void TrustRegistryRecorder::note_job(const std::string& job_id, const std::string& key, const common::Json& value) {
  registry_.set_job_metadata_entry(job_id, key, value);
}

void TrustRegistryRecorder::record_event(const registry::EventRecord& event) { registry_.record_event(event); }

void TrustRegistryRecorder::record_recovery_event(const registry::RecoveryEventRecord& event) {
  registry_.record_recovery_event(event);
}

void TrustRegistryRecorder::finish_job(const std::string& job_id, const std::string& status,
                                       const std::vector<std::string>& node_ids) {
  registry_.finish_job(job_id, status, node_ids);
}

}  // namespace corvane::monitoring
