#pragma once
// The trust registry: each node's persistent history (test runs, events, jobs, recovery
// events, optimizer runs) and its trust score and status, in one SQLite file.
//
// Trust scoring and status policy (what moves a node, and so when status listeners and
// the webhooks behind them fire):
//   - A new node starts "ok" with trust score 1.0. Scores stay within 0..1 and are kept
//     to six decimal places.
//   - A test run moves the score: PASS +0.05 (capped at 1.0), WARN -0.05, FAIL -0.25;
//     SKIP does not move it. A run whose only check is the "node_access" SKIP (the node
//     could not be reached) moves neither score nor status and leaves the node's last
//     test, latest metrics and test count alone; the run itself is still stored.
//   - An event moves the score: WARN -0.05, CRITICAL -0.35 and status "quarantine";
//     INFO does not move it. WARN and CRITICAL events count as the node's faults. An event of
//     what the job did with the node (kJobConductEvents: GPUs the job left idle) is recorded
//     and shown at its severity, and moves neither score nor status, nor counts as a fault.
//   - A FAIL run makes an "ok" node "suspect"; a node whose latest PASS or FAIL run is a FAIL
//     stays out of jobs (exclude-list) until a later run passes or an operator's set_node_status
//     overrides it (nodes_failed_since_pass); the node's next FAIL run keeps it out again.
//   - Floors: below 0.7 a node is at least "suspect", below 0.4 "quarantine".
//   - A PASS run brings a "suspect" node whose score is (then) at least 0.7 back to "ok".
//   - A "quarantine" node leaves quarantine only through a PASS run of mode "full" or
//     "burnin", and only to "suspect" (one step per run; the floors still apply).
//   - A node that enters quarantine for the third time within 30 days becomes
//     "rma-pending" instead. "rma-pending" only stays; only an operator's
//     set_node_status moves a node out of it.
// Every status change is written to the `status_changes` table and then handed to the
// status listeners, synchronously, after the change is committed.
//
// Thread safety: one registry object may be used from any number of threads; several
// registry objects (or processes) may share one file. Writes are single transactions.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "registry/recovery_claims.hpp"
#include "registry/sql.hpp"

namespace corvane::registry {

inline constexpr std::string_view kNodeOk = "ok";
inline constexpr std::string_view kNodeSuspect = "suspect";
inline constexpr std::string_view kNodeQuarantine = "quarantine";
inline constexpr std::string_view kNodeRmaPending = "rma-pending";

inline constexpr std::string_view kSeverityInfo = "INFO";
inline constexpr std::string_view kSeverityWarn = "WARN";
inline constexpr std::string_view kSeverityCritical = "CRITICAL";

// Trust policy figures (see the header comment).
inline constexpr double kInitialTrustScore = 1.0;
inline constexpr double kTestPassDelta = 0.05;
inline constexpr double kTestWarnDelta = -0.05;
inline constexpr double kTestFailDelta = -0.25;
inline constexpr double kEventWarnDelta = -0.05;
inline constexpr double kEventCriticalDelta = -0.35;
inline constexpr double kSuspectBelow = 0.7;
inline constexpr double kQuarantineBelow = 0.4;
// Event types that describe the job's use of the node, not the node's health: "low_gpu_util"
// (a GPU idle while the job loads data, waits for its peers or uses 1 of 8 GPUs).
inline constexpr std::array<std::string_view, 1> kJobConductEvents = {"low_gpu_util"};
inline constexpr int kRmaQuarantineCount = 3;
inline constexpr int kRmaWindowDays = 30;

// Bad arguments (unknown word, empty node id, non-finite number, unreadable time stamp).
// Nothing is written when it is thrown.
struct ValidationError : RegistryError {
  using RegistryError::RegistryError;
};

// A registry that cannot be written where it is (its file system is mounted read-only, or the
// file may only be read); what() names the file and says why. Nothing is written.
struct RegistryNotWritable : RegistryError {
  RegistryNotWritable(const std::filesystem::path& file, const std::string& why);
};

// Called with node id, previous status, new status after each committed change.
using StatusListener =
    std::function<void(const std::string& node_id, const std::string& previous_status, const std::string& new_status)>;

struct TestRunRecord {
  std::string node_id{};
  std::string mode{};
  std::string status{};      // "PASS", "WARN", "FAIL" or "SKIP"
  std::string started_at{};  // ISO 8601 time stamps
  std::string finished_at{};
  common::Json summary = common::Json::object();  // "node_id", "status", "mode", "check_count", "gpu_profile"
  common::Json metrics = common::Json::object();  // node metrics map; becomes the node's latest metrics
  std::string gpu_type = "UNKNOWN";
  // Where set, the text stored for the metrics in place of that of `metrics`: written by the caller
  // from what it holds, in the layout of the registry's JSON texts (kStoredJsonLayout). `metrics`
  // is then read only for whether the run just says that its node could not be reached (its one
  // check, "node_access", skipped).
  std::optional<std::string> metrics_text{};
};

// The layout of the JSON texts the registry stores: common::dumps with NaN and the infinities as
// null, which SQLite's JSON functions read.
inline constexpr common::DumpOptions kStoredJsonLayout{.nan_as_null = true};

struct EventRecord {
  std::string node_id{};
  std::optional<std::string> job_id{};
  std::string event_type{};
  std::string severity{};  // "INFO", "WARN" or "CRITICAL"
  std::string summary{};
  common::Json details = common::Json::object();  // any JSON value, NaN included
  std::optional<std::string> gpu_type{};
};

struct RecoveryEventRecord {
  std::optional<std::string> job_id{};
  std::string node_id{};
  std::string mode{};
  std::string status{};  // "planned", "completed", "drained", "prepared" (restart not run), "failed" or
                         // "interrupted" (a stop signal ended the restart)
  std::string summary{};
  common::Json plan = common::Json::object();
  common::Json details = common::Json::object();
  std::optional<std::string> replacement_node{};
  std::optional<double> downtime_seconds{};  // finite and >= 0 when given
};

// An SQL expression over a recovery_events row: 1 when it records a simulated recovery (nothing
// was drained or restarted: its details say "simulate", or its action log holds the line
// "recovery executed in simulated mode" as an entry, found in the log's JSON text where a quote
// that is not escaped after "[" or "," starts one), else 0 (also for details that do not read).
inline constexpr const char* kSimulatedRecoverySql =
    "(CASE WHEN json_valid(details_json) THEN (CASE WHEN json_extract(details_json, '$.simulate') = 1 "
    "OR instr(json_extract(details_json, '$.action_log'), '[\"recovery executed in simulated mode\"') > 0 "
    "OR instr(json_extract(details_json, '$.action_log'), ',\"recovery executed in simulated mode\"') > 0 "
    "THEN 1 ELSE 0 END) ELSE 0 END)";

// What an operator's set_node_status did, as read and written in its one transaction.
struct StatusOverride {
  std::string previous_status{};
  double trust_score = 0.0;  // after the override
  bool status_changed = false;
  // Set when a failed run kept the node out of jobs and the override, to "ok" or "suspect", lifted
  // that (the failed run's id).
  std::optional<int64_t> lifted_failed_run{};
  // Whether a status change was recorded (with the reason): the status changed, or the override
  // lifted a failed run's exclusion.
  bool recorded() const { return status_changed || lifted_failed_run.has_value(); }
};

struct NodeInfo {
  std::string gpu_type = "UNKNOWN";  // "UNKNOWN" or empty never replaces a known type
  std::optional<std::string> provider{};
  std::optional<std::string> cluster{};
  std::optional<common::Json> metadata{};  // replaces the stored metadata map when given
};

// ---- What the readers return. Each record's to_json() is its JSON form for output, with the
// keys and key order listed at the reader.

// One test run in a node's history.
struct NodeTestEntry {
  std::string finished_at{};
  std::string mode{};
  std::string status{};

  bool operator==(const NodeTestEntry&) const = default;
};

// One event in a node's history.
struct NodeEventEntry {
  std::string created_at{};
  std::string severity{};
  std::string event_type{};
  std::string summary{};

  bool operator==(const NodeEventEntry&) const = default;
};

// A node as list_nodes reads it.
struct NodeRecord {
  std::string node_id{};
  std::string status = "ok";
  double trust_score = 0.0;
  std::string gpu_type = "UNKNOWN";
  std::string provider{};
  std::string cluster{};
  std::optional<std::string> last_test{};   // time text
  std::optional<std::string> last_fault{};  // time text
  int64_t total_test_runs = 0;
  int64_t total_faults = 0;
  int64_t total_job_runs = 0;
  common::Json metadata = common::Json::object();
  common::Json latest_metrics = common::Json::object();  // the latest test run's metrics map

  common::Json to_json() const;

  bool operator==(const NodeRecord&) const = default;
};

// A node with its recent history, as get_node reads it.
struct NodeDetail {
  NodeRecord node{};
  std::vector<NodeTestEntry> tests{};    // newest first
  std::vector<NodeEventEntry> events{};  // newest first

  // The NodeRecord keys without latest_metrics, then tests and events.
  common::Json to_json() const;

  bool operator==(const NodeDetail&) const = default;
};

struct FleetSummary {
  int64_t total_nodes = 0;
  int64_t ok_nodes = 0;
  int64_t suspect_nodes = 0;
  int64_t quarantine_nodes = 0;
  int64_t rma_nodes = 0;
  double average_trust_score = 0.0;  // rounded to four places; 0.0 for an empty fleet
  int64_t recovery_events = 0;
  int64_t optimizer_runs = 0;

  common::Json to_json() const;

  bool operator==(const FleetSummary&) const = default;
};

struct JobRecord {
  std::string job_id{};
  std::string command{};
  std::string status{};  // "running", "completed", "failed" or "stopped"
  std::optional<std::string> started_at{};
  std::optional<std::string> finished_at{};
  common::Json metadata = common::Json::object();
  common::Json node_ids = common::Json::array();  // as stored: node id texts

  common::Json to_json() const;

  bool operator==(const JobRecord&) const = default;
};

struct RecoveryEventEntry {
  int64_t id = 0;
  std::optional<std::string> job_id{};
  std::string node_id{};
  std::string mode{};
  std::string status{};
  std::string summary{};
  common::Json plan = common::Json::object();
  common::Json details = common::Json::object();
  std::optional<std::string> replacement_node{};
  std::optional<double> downtime_seconds{};
  std::string created_at{};

  common::Json to_json() const;

  bool operator==(const RecoveryEventEntry&) const = default;
};

struct OptimizerRunEntry {
  int64_t id = 0;
  std::string target{};
  std::string kind{};
  std::string summary{};
  common::Json suggestions = common::Json::array();
  std::string created_at{};

  common::Json to_json() const;

  bool operator==(const OptimizerRunEntry&) const = default;
};

struct StatusChangeEntry {
  std::string node_id{};
  std::string previous_status{};
  std::string new_status{};
  std::string reason{};
  std::string created_at{};

  common::Json to_json() const;

  bool operator==(const StatusChangeEntry&) const = default;
};

// A node row as visit_nodes hands it over: the record with its two JSON maps left empty, and
// their stored texts (as list_nodes would decode them: "" for NULL), valid during the call only.
struct NodeRow {
  NodeRecord node{};
  std::string_view metadata_json{};
  std::string_view latest_metrics_json{};
};

// A node row the node readers cannot read, and why ("column trust_score holds text, not a
// number"): its node id and status as stored text.
struct UnreadableNode {
  std::string node_id{};
  std::string status{};
  std::string reason{};
  bool operator==(const UnreadableNode&) const = default;
};

// Which columns of a node row a node reader reads besides node_id, status, trust_score,
// gpu_type, provider and cluster; what it leaves out stays at the record's defaults.
struct NodeColumns {
  bool metadata = false;
  bool latest_metrics = false;
  bool counts_and_times = true;  // last_test, last_fault and the three totals
  // A row whose values cannot be read (see TrustRegistry::unreadable_nodes) is left out instead
  // of failing the read; a reader that sets this says so to its user.
  bool skip_unreadable = false;
  // Gets the rows left out so, when given, as unreadable_nodes names them (a reader that names
  // them without reading the rows again).
  std::vector<UnreadableNode>* left_out = nullptr;
};

// Node ids from `from` (from the first row when absent, rows without an id among them) to before
// `to` (to the last row when absent), in the node readers' order (SQLite's, byte for byte, text
// before blobs).
struct NodeIdRange {
  std::optional<std::string> from{};
  std::optional<std::string> to{};
};

// The rule of every reader of node rows: a row whose values cannot be read (a number column
// holding text, say) is left out of what the reader shows, and the reader names it to its user
// (TrustRegistry::unreadable_nodes). This SQL condition holds for the rows that may be such a
// row by the types stored in them, for a reader with a statement of its own to leave them out
// ("... WHERE NOT (<condition>)"); the rows it leaves out are always among unreadable_nodes().
std::string_view unreadable_node_condition();

// Decodes the texts of `row` that `columns` names into row.node's maps, as list_nodes does
// (an empty or unreadable text gives an empty map).
void decode_stored_maps(NodeRow& row, const NodeColumns& columns);

struct ListOptions {
  std::optional<size_t> limit = 100;  // newest first; nullopt: all
};

namespace detail {
struct Database;
}

// How a TrustRegistry opens its file.
enum class RegistryAccess {
  // Creates the file when missing, brings its schema up to date and may write.
  read_write,
  // Reads an existing registry and creates or changes no file, not even a journal of its own,
  // so that a registry in a directory or on a mount one may not write can be read. The
  // writers fail on such a registry ("attempt to write a readonly database").
  read_only,
};

class TrustRegistry {
 public:
  // Opens (creating it and its parent directories when missing) the registry file and
  // brings its schema up to date. A job still "running" whose metadata names its supervising
  // process ("supervisor", see common/process_identity.hpp) is closed as "failed" when that
  // process has ended on this host (it was killed before it could close the job) and so has the
  // guard its command runs under ("guard", once recorded): a job is kept open only by processes
  // of that very run, told by pid and start time. Readers (RegistryAccess::read_only, and every
  // read-only handle) see such a job as closed so without writing. Throws RegistryError when the file
  // cannot be opened, is not a registry, or was written by a newer schema than this build knows.
  // With RegistryAccess::read_only nothing of this writes: the file must exist and carry this
  // build's schema or the one before, which is read as it is (an older one is refused, naming a
  // writing command that brings it up to date).
  explicit TrustRegistry(const std::filesystem::path& path, RegistryAccess access = RegistryAccess::read_write);
  ~TrustRegistry();
  TrustRegistry(const TrustRegistry&) = delete;
  TrustRegistry& operator=(const TrustRegistry&) = delete;

  const std::filesystem::path& path() const { return path_; }
  RegistryAccess access() const { return access_; }
  // The abandoned-job check of the constructor; the number of jobs closed.
  std::size_t close_abandoned_jobs();

  // Writers. Each returns the new row's id where there is one.
  int64_t record_test_run(const TestRunRecord& run);
  void ensure_node(const std::string& node_id, const NodeInfo& info = {});
  void start_job(const std::string& job_id, const std::string& command, const common::Json& metadata);
  // start_job for a job id not recorded yet: false, and nothing written, when it is.
  bool start_new_job(const std::string& job_id, const std::string& command, const common::Json& metadata);
  // Sets one entry of a recorded job's metadata map (nothing for an unknown job).
  void set_job_metadata_entry(const std::string& job_id, const std::string& key, const common::Json& value);
  // status "completed", "failed" or "stopped" (its operator stopped it: a stop signal came before
  // the command started, or reached the command; metadata "stop_signal" names it then); counts
  // one job run for each listed node. A "stopped" run whose recovery claim another running process
  // holds was stopped by that recovery: it is recorded "failed", its "end_reason" saying so.
  void finish_job(const std::string& job_id, const std::string& status, const std::vector<std::string>& node_ids);
  int64_t record_event(const EventRecord& event);
  int64_t record_recovery_event(const RecoveryEventRecord& event);
  int64_t record_optimizer_run(const std::string& target, const std::string& kind, const std::string& summary,
                               const common::Json& suggestions);
  // Operator override of a node's status (and optionally its score), e.g. after an RMA. It also
  // lifts the exclusion of a node whose latest qualification failed (until its next PASS or FAIL
  // run); where that is all it changes (the status stays "ok" or "suspect"), it is recorded as a
  // status change from and to the same status. Nothing is recorded when the node already has the
  // status and nothing else is lifted (a new score is still written). The node's state is read,
  // compared and written in one write transaction.
  StatusOverride set_node_status(const std::string& node_id, const std::string& status,
                                 std::optional<double> trust_score = std::nullopt, const std::string& reason = "");

  // Readers. The map keys (to_json) are given in order; absent times are null there.
  // node_id, status, trust_score, gpu_type, provider, cluster, last_test, last_fault,
  // total_test_runs, total_faults, total_job_runs, metadata, tests (finished_at, mode,
  // status), events (created_at, severity, event_type, summary). History lists hold the
  // newest `history_limit` entries.
  std::optional<NodeDetail> get_node(const std::string& node_id, size_t history_limit = 50) const;
  // Ordered by node id: the get_node keys without tests and events, plus latest_metrics.
  std::vector<NodeRecord> list_nodes() const;
  // The same rows with only the maps `columns` names decoded; the others stay empty maps.
  std::vector<NodeRecord> list_nodes(const NodeColumns& columns) const;
  // The rows of list_nodes, in its order and with its values, handed to `visit` one at a time
  // with the JSON maps undecoded (only the texts `columns` names are read): memory for one row
  // whatever the size of the fleet. Reads in one read transaction on a read-only handle of its
  // own, so `visit` may use this registry. Throws RegistryError as list_nodes does (a row whose
  // values cannot be read), and passes on what `visit` throws.
  void visit_nodes(const NodeColumns& columns, const std::function<void(NodeRow&)>& visit) const;
  // visit_nodes over the rows whose node ids lie in `range`: consecutive ranges together give
  // visit_nodes' rows in its order.
  void visit_nodes(const NodeColumns& columns, const NodeIdRange& range,
                   const std::function<void(NodeRow&)>& visit) const;
  // The node rows that the node readers (list_nodes, get_node, visit_nodes) cannot read, by node
  // id; empty when every row can be read.
  std::vector<UnreadableNode> unreadable_nodes() const;
  // The nodes whose latest PASS or FAIL test run (in the order recorded) is a FAIL, by node id,
  // leaving out those an operator's set_node_status has overridden since: they must not run jobs
  // until a later run passes, whatever their score. Its cost follows the number of such nodes,
  // not the stored runs (a file of the schema version before, read-only, is read from its runs).
  std::vector<std::string> nodes_failed_since_pass() const;
  // The test run that puts the node among nodes_failed_since_pass (finished_at, mode, status
  // "FAIL"); nullopt when it is not among them (or unknown).
  std::optional<NodeTestEntry> failed_run_of(const std::string& node_id) const;
  // When the file this object writes into is no longer the one at path() (deleted, with its
  // directory say, moved or replaced since it was opened): a message saying so and that what was
  // recorded since went into the old file. nullopt while the path still names it.
  std::optional<std::string> file_lost() const;
  // A number that grows whenever anything is committed to the registry file, by this object
  // or any other connection or process, and when a running job's last process ends (readers
  // then show it as ended); equal numbers mean nothing changed in between, and of two numbers
  // the larger was read later.
  // Throws RegistryError when the file cannot be read.
  std::uint64_t change_counter() const;
  // total_nodes, ok_nodes, suspect_nodes, quarantine_nodes, rma_nodes,
  // average_trust_score, recovery_events, optimizer_runs.
  FleetSummary fleet_summary() const;
  // The most recently started job (job_id, command, status, started_at, finished_at,
  // metadata, node_ids); nullopt when none.
  std::optional<JobRecord> latest_job() const;
  // Whether a job with this id is recorded, in any status.
  bool job_exists(const std::string& job_id) const;
  // The job with this id, in any status; nullopt when none is recorded.
  std::optional<JobRecord> find_job(const std::string& job_id) const;
  // Adds `node_id` to the nodes of a recorded job (once) and to the nodes table when it is not
  // there yet; a job that is not recorded is left as it is, the node still recorded.
  void add_job_node(const std::string& job_id, const std::string& node_id);
  // Claims the recovery of `job_id` for this process, in one transaction (registry/
  // recovery_claims.hpp): taken when no claim is held, when this process holds it already, or
  // when its holder is gone (known by its pid and start time; taken over, and said in the
  // outcome); otherwise not taken, and the outcome names the holder. A holder on another host
  // counts as alive. Defined in recovery_claims.cpp.
  ClaimOutcome claim_recovery(const std::string& job_id, const std::string& node_id);
  // Gives up this process's claim on `job_id` (nothing when it holds none).
  void release_recovery(const std::string& job_id);
  // The claim on `job_id`, whoever holds it; nullopt when none.
  std::optional<RecoveryClaim> recovery_claim(const std::string& job_id) const;
  // The latest live recovery of `job_id` that restarted it (recorded "completed", not simulated),
  // unless the job's record started after that restart (a later run under the same id);
  // nullopt when none.
  std::optional<EarlierRestart> earlier_restart(const std::string& job_id) const;
  // Newest first: id, job_id, node_id, mode, status, summary, plan, details,
  // replacement_node, downtime_seconds, created_at.
  std::vector<RecoveryEventEntry> list_recovery_events(const ListOptions& options = {}) const;
  // Newest first: id, target, kind, summary, suggestions, created_at.
  std::vector<OptimizerRunEntry> list_optimizer_runs(const ListOptions& options = {}) const;
  // A node's status changes, newest first: node_id, previous_status, new_status, reason,
  // created_at.
  std::vector<StatusChangeEntry> list_status_changes(const std::string& node_id, const ListOptions& options = {}) const;

  // A read connection to the database (see registry/sql.hpp). Callers never close it.
  Connection connect() const;

  // Listeners are called in the order added, on the thread whose write changed the
  // status, after the write is committed and without any registry lock held (so a
  // listener may read the registry). A listener's error is reported as a warning on standard
  // error (common::report_warning: "Warning: status listener failed for NODE (OLD -> NEW):
  // ERROR", cleaned) and does not stop the other listeners or undo the write.
  int add_listener(StatusListener listener);
  void remove_listener(int id);

  static int schema_version();

 private:
  struct StatusChange {
    std::string node_id{}, previous{}, current{};
  };
  void notify(const std::vector<StatusChange>& changes) const;

  void open_for_reading();

  std::filesystem::path path_;
  RegistryAccess access_ = RegistryAccess::read_write;
  std::shared_ptr<detail::Database> db_;
  // The read-only handle change_counter asks (made on first use), what it read there last (the
  // commits and the jobs shown as ended) and the number it gave for that; guarded by probe_mutex_.
  mutable std::mutex probe_mutex_;
  mutable std::shared_ptr<detail::Database> probe_;
  mutable std::optional<std::pair<std::uint64_t, std::uint64_t>> probe_seen_;
  mutable std::uint64_t probe_changes_ = 0;
  mutable std::mutex listeners_mutex_;
  std::vector<std::pair<int, StatusListener>> listeners_;
  int next_listener_id_ = 1;
};

}  // namespace corvane::registry
