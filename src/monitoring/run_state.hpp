#pragma once
// The state one supervised run shares between its driver, its output reader, finding delivery,
// the allocation's nodes and the recovery hand-over.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/console.hpp"
#include "display/cost.hpp"
#include "monitoring/output_stream.hpp"
#include "monitoring/records.hpp"
#include "monitoring/recovery_service.hpp"
#include "monitoring/run_registry.hpp"
#include "monitoring/run_settings.hpp"

namespace corvane::monitoring {

// The state one run shares between the driver, its reader, finding delivery and the recovery
// hand-over. Threads that outlive their wait keep it alive through a shared pointer.
struct MonitoredRunState {
  RunSettings settings{};
  RunRegistry* registry = nullptr;
  std::filesystem::path checkpoint_dir{};
  TrackingBridge* bridge = nullptr;
  std::string node_id{};
  // The nodes of the Slurm allocation the command runs in, once known (node_id is then the
  // first); empty: the command runs on node_id.
  std::vector<std::string> job_nodes{};
  // This host, whose GPUs, kernel log and working volume the run watches: its readings
  // (MonitorFinding::read_on_this_host) are recorded against it. The host name, or its name among
  // the job's nodes when it is one of them.
  std::string host_id{};
  // Under srun: the command runs on nodes this host is not among, or on nodes that could not be
  // learnt; this host's readings then never start a recovery of the job's nodes.
  bool host_outside_job = false;
  bool job_nodes_unknown = false;
  bool told_critical_elsewhere = false;  // a critical reading of this host was said to start no recovery
  std::string job_id{};
  std::string command_text{};
  std::string gpu_type = "UNKNOWN";  // cluster.gpu_type as recorded with nodes and events
  display::CostConfig runtime_costs{};

  std::mutex output_mutex;  // guards the tail and the count (the reader appends, the result reads)
  OutputTail output_tail{};
  std::uint64_t output_line_count = 0;
  FindingList findings;
  std::atomic<double> last_output_at{0.0};
  TrainingState training_state;
  std::atomic<bool> stop_reader{false};
  StopEvent output_closed;  // set by the reader when it ends
  StopEvent stop_background;

  RecoveryService* recovery_service = nullptr;
  RecoveryConfirmation confirm_live_recovery{};
  bool recovery_triggered = false;
  std::optional<RecoveryResult> recovery_result{};
  SignatureSet reported_signatures;
  std::vector<MonitorFinding> delivered_findings{};
  // Registry events whose recording failed, in order; each delivery pass tries them again.
  std::vector<registry::EventRecord> unrecorded_events{};
  std::string last_delivery_error{};  // the last sink error told on the terminal

  // Where delivery shows findings; every write to the run's output stream holds out_mutex.
  display::Target finding_target{};
  std::shared_ptr<std::mutex> out_mutex = std::make_shared<std::mutex>();
  const Clock* clock = nullptr;
};

}  // namespace corvane::monitoring
