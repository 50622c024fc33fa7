#pragma once
// What a supervised run writes to the trust registry, in call order: ensure_node once first,
// start_job (or start_new_job) once, note_job once the command runs, record_event per delivered finding,
// record_recovery_event at most once (a plan that was only prepared), finish_job once at the end. A run never reads
// anything back.
#include <string>
#include <vector>

#include "common/json.hpp"
#include "registry/registry.hpp"

namespace corvane::monitoring {

class RunRegistry {
 public:
  virtual ~RunRegistry() = default;
  virtual void ensure_node(const std::string& node_id, const std::string& gpu_type) = 0;
  virtual void start_job(const std::string& job_id, const std::string& command, const common::Json& metadata) = 0;
  // start_job for an id not recorded yet; false (and nothing written) when it is.
  virtual bool start_new_job(const std::string& job_id, const std::string& command, const common::Json& metadata) {
    start_job(job_id, command, metadata);
    return true;
  }
  // Sets one entry of the job's metadata: once the command runs, "guard", the guard process it
  // runs under (its identity, see common/process_identity.hpp), which keeps the job open while
  // anything of it runs; before finish_job, "end_reason" when the run ended otherwise than its
  // command did.
  virtual void note_job(const std::string& job_id, const std::string& key, const common::Json& value) {
    (void)job_id;
    (void)key;
    (void)value;
  }
  virtual void record_event(const registry::EventRecord& event) = 0;
  virtual void record_recovery_event(const registry::RecoveryEventRecord& event) = 0;
  virtual void finish_job(const std::string& job_id, const std::string& status,
                          const std::vector<std::string>& node_ids) = 0;
  // The registry itself, for the recovery service that records on its own; null when there
  // is none behind this object.
  virtual registry::TrustRegistry* trust_registry() { return nullptr; }
};

// The five operations on a TrustRegistry.
class TrustRegistryRecorder : public RunRegistry {
 public:
  explicit TrustRegistryRecorder(registry::TrustRegistry& registry) : registry_(registry) {}
  void ensure_node(const std::string& node_id, const std::string& gpu_type) override;
  void start_job(const std::string& job_id, const std::string& command, const common::Json& metadata) override;
  // Adds who supervises the job ("supervisor": host, boot, pid and its start time), so that a
  // job whose supervisor died can be closed later.
  bool start_new_job(const std::string& job_id, const std::string& command, const common::Json& metadata) override;
  void note_job(const std::string& job_id, const std::string& key, const common::Json& value) override;
  void record_event(const registry::EventRecord& event) override;
  void record_recovery_event(const registry::RecoveryEventRecord& event) override;
  void finish_job(const std::string& job_id, const std::string& status,
                  const std::vector<std::string>& node_ids) override;
  registry::TrustRegistry* trust_registry() override { return &registry_; }

 private:
  registry::TrustRegistry& registry_;
};

}  // namespace corvane::monitoring
