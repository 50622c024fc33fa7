#pragma once
// The shared vocabulary of runtime monitoring: the finding and launch-result records, the
// severity and event-type words, the run's findings list, the stop event and clock that
// every monitor thread waits on, and the constant tables (critical Xid codes, throttle
// reasons, the patterns for kernel-log and training-output lines).
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/stop_signals.hpp"

namespace corvane::common {
class Regex;
}

namespace corvane::display {
struct FindingView;
}

namespace corvane::monitoring {

using common::Json;

// ---- Severities and event types ---------------------------------------------------------

inline constexpr std::string_view kSeverityInfo = "INFO";
inline constexpr std::string_view kSeverityWarn = "WARN";
inline constexpr std::string_view kSeverityCritical = "CRITICAL";

inline constexpr std::string_view kTelemetryUnavailable = "telemetry_unavailable";
inline constexpr std::string_view kTelemetryReady = "telemetry_ready";
inline constexpr std::string_view kThermalWarning = "thermal_warning";
inline constexpr std::string_view kEccDbe = "ecc_dbe";
inline constexpr std::string_view kEccSbeRate = "ecc_sbe_rate";
inline constexpr std::string_view kClockThrottle = "clock_throttle";
inline constexpr std::string_view kLowGpuUtil = "low_gpu_util";
inline constexpr std::string_view kMemoryDrop = "memory_drop";
inline constexpr std::string_view kPowerAnomaly = "power_anomaly";
inline constexpr std::string_view kNvlinkErrors = "nvlink_errors";
inline constexpr std::string_view kMetricDisappearance = "metric_disappearance";
inline constexpr std::string_view kXidCritical = "xid_critical";
inline constexpr std::string_view kPcieAer = "pcie_aer";
inline constexpr std::string_view kTrainingDivergence = "training_divergence";
inline constexpr std::string_view kRankDivergence = "rank_divergence";
inline constexpr std::string_view kRankStraggler = "rank_straggler";
inline constexpr std::string_view kTrainingHang = "training_hang";
inline constexpr std::string_view kFilesystemLost = "filesystem_lost";

// The closed set of event types, in the order above.
inline constexpr std::array<std::string_view, 18> kEventTypes = {kTelemetryUnavailable,
                                                                 kTelemetryReady,
                                                                 kThermalWarning,
                                                                 kEccDbe,
                                                                 kEccSbeRate,
                                                                 kClockThrottle,
                                                                 kLowGpuUtil,
                                                                 kMemoryDrop,
                                                                 kPowerAnomaly,
                                                                 kNvlinkErrors,
                                                                 kMetricDisappearance,
                                                                 kXidCritical,
                                                                 kPcieAer,
                                                                 kTrainingDivergence,
                                                                 kRankDivergence,
                                                                 kRankStraggler,
                                                                 kTrainingHang,
                                                                 kFilesystemLost};

// ---- Constant tables --------------------------------------------------------------------

// How grave an Xid is: the one table of src/environment/xid.hpp (judge_xid).

// Bits of the clock-throttle reason mask that raise a finding, with their labels, in order.
inline constexpr std::array<std::pair<uint64_t, std::string_view>, 3> kThrottleReasonMasks = {{
    {0x40, "hardware thermal slowdown"},
    {0x08, "hardware slowdown"},
    {0x80, "hardware power brake"},
}};
// Lower-case phrases looked for in the reason text of the nvidia-smi query.
inline constexpr std::array<std::string_view, 6> kThrottleReasonTextPatterns = {
    "hardware thermal slowdown", "hw thermal slowdown", "hardware slowdown", "hw slowdown",
    "hardware power brake",      "hw power brake"};

// The kernel-log line patterns, compiled once, case-insensitive; every use is a search. (The
// training-output rules are in output.hpp.)
// The driver's kernel Xid report; group 1 is the PCI address, group 2 the code.
const common::Regex& dmesg_xid_pattern();
// PCIe Advanced Error Reporting in the kernel log.
const common::Regex& pcie_aer_pattern();

// ---- Records ----------------------------------------------------------------------------

// One observation of a monitor. Nothing is validated or normalised on construction.
struct MonitorFinding {
  std::string event_type{};
  std::string severity{};
  std::string summary{};
  Json details = Json::object();  // plain data: text, numbers, booleans, null, lists of these
  // A reading of the host that runs corvane (its GPUs, kernel log, GPU inventory and working
  // volume), not of the command (its output, silence and hook records): under srun the command
  // runs on other nodes, and such a finding belongs to this host.
  bool read_on_this_host = false;

  // (event type, severity, summary, GPU): a run delivers one finding per signature. The GPU is
  // the canonical PCI address of a "pci_bus_id" detail, else "index N" of a "gpu_index" detail,
  // else empty, so that the same fault on two GPUs is reported for each.
  std::tuple<std::string, std::string, std::string, std::string> signature() const;
  // {"event_type", "severity", "summary", "details"}.
  Json to_json() const;
  display::FindingView view() const;
};

// What a recovery hand-over produced; filled by the recovery service.
struct RecoveryPlanView {
  std::string checkpoint_path{};
  std::string drain_command{};
  std::string restart_command{};
  std::optional<std::string> replacement_node{};
};
struct RecoveryResult {
  std::string status{};
  std::string summary{};
  double downtime_seconds = 0.0;
  RecoveryPlanView plan{};
  bool simulated = false;  // no drain or restart command ran
  // What was done, oldest first: the commands run, where, their exit codes and output.
  std::vector<std::string> action_log{};
  // The stop signal that interrupted the restart (status "interrupted"); 0 otherwise.
  int stop_signal = 0;
};

// The outcome of one supervised run. The five batch fields are for callers that submit the
// run as a batch job; a supervised run leaves them empty.
struct LaunchResult {
  std::string job_id{};
  int64_t returncode = 0;
  std::vector<MonitorFinding> findings{};  // delivered findings, in delivery order
  // The command's last lines (about the last MiB of its output; see OutputTail), oldest first.
  std::vector<std::string> output_lines{};
  std::uint64_t output_line_count = 0;  // lines the command wrote in all
  std::uint64_t lines_not_shown = 0;    // lines the terminal could not take in time
  int output_write_error = 0;           // errno of a write the destination refused, 0 for none
  std::vector<std::string> node_ids{};  // the nodes the job was recorded on
  // The node whose GPUs, kernel log and disk were watched: this host, against which their
  // findings are recorded. `command_elsewhere`: the command ran on nodes this host is not among
  // (under srun), or on nodes that could not be learnt.
  std::string watched_node{};
  bool command_elsewhere = false;
  // Processes of the command the end of the run could not stop and left running ("pid 4242,
  // user root: work.sh"); `command_not_stopped`: the command itself is among them (it never
  // ended, and `returncode` says only that SIGKILL was sent).
  std::vector<std::string> processes_not_stopped{};
  bool command_not_stopped = false;
  // The stop signal that came before the command had started, 0 when none did: the command was
  // then not started (`command_started` false, `returncode` the negated signal), or got the
  // signal as it started. Either way the job is recorded as stopped.
  int stopped_before_start = 0;
  bool command_started = true;
  std::optional<RecoveryResult> recovery{};
  // Why the run's end could not be recorded in the trust registry (a full disk: "registry
  // statement failed: no space left ..."); nullopt when it was. The run ran as it would have.
  std::optional<std::string> not_recorded{};
  std::optional<std::string> sbatch_job_id{};
  std::optional<std::string> sbatch_script_path{};
  std::optional<std::string> sbatch_output_path{};
  std::optional<int64_t> sbatch_exit_code{};
  std::optional<std::string> sbatch_node_list{};
};

// ---- Shared run state -------------------------------------------------------------------

// The run's findings: every producer appends, finding delivery and the recovery hand-over read
// copies. Appends are serialised by one (non-re-entrant) lock held for the append alone.
class FindingList {
 public:
  void append(MonitorFinding finding);
  std::vector<MonitorFinding> copy() const;
  // The first finding whose severity equals `severity` exactly, in append order; with
  // `command_readings_only`, the first that is not read_on_this_host.
  std::optional<MonitorFinding> first_with_severity(std::string_view severity,
                                                    bool command_readings_only = false) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<MonitorFinding> items_;
};

// The signatures already delivered: new_findings() keeps, in order, the findings whose
// signature has not been seen, and remembers them.
class SignatureSet {
 public:
  std::vector<MonitorFinding> new_findings(const std::vector<MonitorFinding>& findings);
  bool contains(const MonitorFinding& finding) const;
  // Remembers the finding's signature; false when it was known already.
  bool insert(const MonitorFinding& finding);

 private:
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen_;
};

// Set once by the owner of a run; every monitor thread tests it and waits on it.
using common::StopEvent;

// The clock and the waits of a run's threads: wall-clock seconds with a fraction, one clock
// for all threads. Tests pass a manual clock so that loops never sleep for real.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds since the epoch.
  virtual double now() const;
  // Waits on `stop` for up to `seconds`; true when it is set.
  virtual bool wait(const StopEvent& stop, double seconds) const;
};
const Clock& system_clock();

// The phase and step of the training run, written from rank-0 hook records and read by the
// telemetry thread and finding delivery; each read sees a whole value.
class TrainingState {
 public:
  std::optional<int64_t> step() const;
  std::optional<std::string> phase() const;
  void set_step(std::optional<int64_t> step);
  void set_phase(std::optional<std::string> phase);

 private:
  mutable std::mutex mutex_;
  std::optional<int64_t> step_{};
  std::optional<std::string> phase_{};
};

// The experiment-tracking bridge a caller may attach to a run. Monitoring calls these three
// members and nothing else; an inactive bridge ignores everything.
class TrackingBridge {
 public:
  virtual ~TrackingBridge() = default;
  virtual bool active() const = 0;
  virtual void log_gpu_metrics(const std::vector<Json>& snapshots, std::optional<int64_t> step,
                               std::optional<std::string> phase) = 0;
  virtual void log_finding(const std::string& event_type, const std::string& severity, const std::string& summary,
                           const Json& details, std::optional<int64_t> step, std::optional<std::string> phase) = 0;
};

}  // namespace corvane::monitoring
