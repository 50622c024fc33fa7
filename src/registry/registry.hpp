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
//     INFO does not move it. WARN and CRITICAL events count as the node's faults.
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
#include "registry/sql.hpp"

namespace corvane::registry {

inline constexpr std::string_view NODE_OK = "ok";
inline constexpr std::string_view NODE_SUSPECT = "suspect";
inline constexpr std::string_view NODE_QUARANTINE = "quarantine";
inline constexpr std::string_view NODE_RMA_PENDING = "rma-pending";

inline constexpr std::string_view SEVERITY_INFO = "INFO";
inline constexpr std::string_view SEVERITY_WARN = "WARN";
inline constexpr std::string_view SEVERITY_CRITICAL = "CRITICAL";

// Trust policy figures (see the header comment).
inline constexpr double INITIAL_TRUST_SCORE = 1.0;
inline constexpr double TEST_PASS_DELTA = 0.05;
inline constexpr double TEST_WARN_DELTA = -0.05;
inline constexpr double TEST_FAIL_DELTA = -0.25;
inline constexpr double EVENT_WARN_DELTA = -0.05;
inline constexpr double EVENT_CRITICAL_DELTA = -0.35;
inline constexpr double SUSPECT_BELOW = 0.7;
inline constexpr double QUARANTINE_BELOW = 0.4;
inline constexpr int RMA_QUARANTINE_COUNT = 3;
inline constexpr int RMA_WINDOW_DAYS = 30;

// Bad arguments (unknown word, empty node id, non-finite number, unreadable time stamp).
// Nothing is written when it is thrown.
struct ValidationError : RegistryError {
  using RegistryError::RegistryError;
};

// Called with node id, previous status, new status after each committed change.
using StatusListener =
    std::function<void(const std::string& node_id, const std::string& previous_status, const std::string& new_status)>;

struct TestRunRecord {
  std::string node_id{};
  std::string mode{};
  std::string status{};  // "PASS", "WARN", "FAIL" or "SKIP"
  std::string started_at{};  // ISO 8601 time stamps
  std::string finished_at{};
  common::Json summary = common::Json::object();  // "node_id", "status", "mode", "check_count", "gpu_profile"
  common::Json metrics = common::Json::object();  // node metrics map; becomes the node's latest metrics
  std::string gpu_type = "UNKNOWN";
};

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
  std::string status{};  // "planned", "completed" or "failed"
  std::string summary{};
  common::Json plan = common::Json::object();
  common::Json details = common::Json::object();
  std::optional<std::string> replacement_node{};
  std::optional<double> downtime_seconds{};  // finite and >= 0 when given
};

struct NodeInfo {
  std::string gpu_type = "UNKNOWN";  // "UNKNOWN" or empty never replaces a known type
  std::optional<std::string> provider{};
  std::optional<std::string> cluster{};
  std::optional<common::Json> metadata{};  // replaces the stored metadata map when given
};

struct ListOptions {
  std::optional<size_t> limit = 100;  // newest first; nullopt: all
};

namespace detail {
struct Database;
}

class TrustRegistry {
 public:
  // Opens (creating it and its parent directories when missing) the registry file and
  // brings its schema up to date. Throws RegistryError when the file cannot be opened,
  // is not a registry, or was written by a newer schema than this build knows.
  explicit TrustRegistry(const std::filesystem::path& path);
  ~TrustRegistry();
  TrustRegistry(const TrustRegistry&) = delete;
  TrustRegistry& operator=(const TrustRegistry&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writers. Each returns the new row's id where there is one.
  int64_t record_test_run(const TestRunRecord& run);
  void ensure_node(const std::string& node_id, const NodeInfo& info = {});
  void start_job(const std::string& job_id, const std::string& command, const common::Json& metadata);
  // status "completed" or "failed"; counts one job run for each listed node.
  void finish_job(const std::string& job_id, const std::string& status, const std::vector<std::string>& node_ids);
  int64_t record_event(const EventRecord& event);
  int64_t record_recovery_event(const RecoveryEventRecord& event);
  int64_t record_optimizer_run(const std::string& target, const std::string& kind, const std::string& summary,
                               const common::Json& suggestions);
  // Operator override of a node's status (and optionally its score), e.g. after an RMA.
  void set_node_status(const std::string& node_id, const std::string& status,
                       std::optional<double> trust_score = std::nullopt, const std::string& reason = "");

  // Readers.
  // Keys: node_id, status, trust_score, gpu_type, provider, cluster, last_test,
  // last_fault (time text or null), total_test_runs, total_faults, total_job_runs,
  // metadata, tests (newest first: finished_at, mode, status), events (newest first:
  // created_at, severity, event_type, summary). History lists hold the newest
  // `history_limit` entries.
  std::optional<common::Json> get_node(const std::string& node_id, size_t history_limit = 50) const;
  // One map per node, ordered by node id: the get_node keys without tests and events,
  // plus latest_metrics (the decoded metrics map of the latest test run).
  std::vector<common::Json> list_nodes() const;
  // total_nodes, ok_nodes, suspect_nodes, quarantine_nodes, rma_nodes,
  // average_trust_score (0.0 for an empty fleet), recovery_events, optimizer_runs (counts).
  common::Json fleet_summary() const;
  // The most recently started job: job_id, command, status ("running", "completed",
  // "failed"), started_at, finished_at, metadata, node_ids; nullopt when none.
  std::optional<common::Json> latest_job() const;
  // Newest first: id, job_id, node_id, mode, status, summary, plan, details,
  // replacement_node, downtime_seconds, created_at.
  std::vector<common::Json> list_recovery_events(const ListOptions& options = {}) const;
  // Newest first: id, target, kind, summary, suggestions, created_at.
  std::vector<common::Json> list_optimizer_runs(const ListOptions& options = {}) const;
  // Status changes, newest first: node_id, previous_status, new_status, reason, created_at.
  std::vector<common::Json> list_status_changes(const std::string& node_id, const ListOptions& options = {}) const;

  // A read connection to the database (see registry/sql.hpp). Callers never close it.
  Connection connect() const;

  // Listeners are called in the order added, on the thread whose write changed the
  // status, after the write is committed and without any registry lock held (so a
  // listener may read the registry). A listener's error is reported on standard error
  // and does not stop the other listeners or undo the write.
  int add_listener(StatusListener listener);
  void remove_listener(int id);

  static int schema_version();

 private:
  struct StatusChange {
    std::string node_id{}, previous{}, current{};
  };
  void notify(const std::vector<StatusChange>& changes) const;

  std::filesystem::path path_;
  std::shared_ptr<detail::Database> db_;
  mutable std::mutex listeners_mutex_;
  std::vector<std::pair<int, StatusListener>> listeners_;
  int next_listener_id_ = 1;
};

}  // namespace corvane::registry
