// Node rows and their status: the trust policy that moves a node and the listeners told of it,
// the writers of a node's row, its events and an operator's override, and the node readers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"
#include "registry/database.hpp"
#include "registry/node_changes.hpp"
#include "registry/node_reading.hpp"
#include "registry/registry.hpp"
#include "registry/registry_parts.hpp"

namespace corvane::registry {

using common::Json;
using detail::Change;
using detail::Database;
using detail::decode;
using detail::insert_node_if_missing;
using detail::limit_value;
using detail::Move;
using detail::move_node;
using detail::open_reader;
using detail::opt_text;
using detail::prepare_once;
using detail::require_id;
using detail::require_word;
using detail::StatementPtr;
using detail::text_or_null;
using detail::to_text;
using detail::Transaction;

namespace {

const std::set<std::string, std::less<>> kNodeStatuses = {"ok", "suspect", "quarantine", "rma-pending"};
const std::set<std::string, std::less<>> kSeverities = {"INFO", "WARN", "CRITICAL"};

double clamp_score(double s) {
  s = common::round_half_even(s, 6);
  return std::clamp(s, 0.0, 1.0);
}

bool informative_gpu_type(const std::string& gpu_type) {
  auto t = common::strip(gpu_type);
  return !t.empty() && t != "UNKNOWN";
}

struct NodeState {
  std::string status;
  double score;
};

double delta_of(const Move& m) {
  if (m.test_run) {
    if (m.word == "PASS") return kTestPassDelta;
    if (m.word == "WARN") return kTestWarnDelta;
    if (m.word == "FAIL") return kTestFailDelta;
    return 0.0;
  }
  if (m.word == "WARN") return kEventWarnDelta;
  if (m.word == "CRITICAL") return kEventCriticalDelta;
  return 0.0;
}

// The policy of the header comment. `recent_quarantines` counts the node's entries into
// quarantine within the RMA window before this move.
NodeState apply_policy(const NodeState& now, const Move& move, int recent_quarantines) {
  NodeState next{now.status, clamp_score(now.score + delta_of(move))};
  if (now.status == kNodeRmaPending) return next;
  if (move.test_run && move.word == "PASS") {
    if (now.status == kNodeSuspect && next.score >= kSuspectBelow) next.status = kNodeOk;
    if (now.status == kNodeQuarantine && (move.mode == "full" || move.mode == "burnin")) next.status = kNodeSuspect;
  }
  // A failed qualification takes an "ok" node out of jobs until a later run passes.
  if (move.test_run && move.word == "FAIL" && next.status == kNodeOk) next.status = kNodeSuspect;
  if (!move.test_run && move.word == "CRITICAL") next.status = kNodeQuarantine;
  if (next.score < kQuarantineBelow) {
    next.status = kNodeQuarantine;
  } else if (next.score < kSuspectBelow && next.status == kNodeOk) {
    next.status = kNodeSuspect;
  }
  if (next.status == kNodeQuarantine && now.status != kNodeQuarantine &&
      recent_quarantines + 1 >= kRmaQuarantineCount) {
    next.status = kNodeRmaPending;
  }
  return next;
}

std::string days_ago(int days) {
  auto t = common::now_us() - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(24 * days));
  return common::iso_utc(t);
}

// The columns of a node row other than its two JSON maps, then the row with the maps.
const std::string kPlainNodeColumns =
    "node_id, status, trust_score, gpu_type, provider, cluster, last_test, last_fault, total_test_runs, "
    "total_faults, total_job_runs";
const std::string kNodeColumns = kPlainNodeColumns + ", metadata_json, latest_metrics_json";
constexpr int kPlainNodeColumnCount = 11;

// A node row's fields other than its two JSON maps, read through `r`, whose text(), integer()
// and real() read a column by name as Row's do (same values, same errors).
template <typename Columns>
void read_plain_fields(NodeRecord& out, const Columns& r) {
  out.node_id = r.text("node_id").value_or("");
  out.status = r.text("status").value_or("ok");
  out.trust_score = r.real("trust_score").value_or(0.0);
  out.gpu_type = r.text("gpu_type").value_or("UNKNOWN");
  out.provider = r.text("provider").value_or("");
  out.cluster = r.text("cluster").value_or("");
  out.last_test = r.text("last_test");
  out.last_fault = r.text("last_fault");
  out.total_test_runs = r.integer("total_test_runs").value_or(0);
  out.total_faults = r.integer("total_faults").value_or(0);
  out.total_job_runs = r.integer("total_job_runs").value_or(0);
}

// The current row of a statement over kPlainNodeColumns (in that order), read in place: the
// typed reads of Row without copying the row first.
struct StatementColumns {
  sqlite3_stmt* stmt;

  static int index(std::string_view column) {
    static constexpr std::string_view kNames[] = {"node_id",         "status",       "trust_score",   "gpu_type",
                                                  "provider",        "cluster",      "last_test",     "last_fault",
                                                  "total_test_runs", "total_faults", "total_job_runs"};
    for (int i = 0; i < kPlainNodeColumnCount; ++i) {
      if (column == kNames[i]) return i;
    }
    throw RegistryError("no column named " + std::string(column) + " in the result row");
  }
  std::optional<std::string> text(std::string_view column) const {
    const int i = index(column);
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_INTEGER:
        return std::to_string(sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT:
        return common::float_repr(sqlite3_column_double(stmt, i));
      default: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        const int n = sqlite3_column_bytes(stmt, i);
        return p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
      }
    }
  }
  // text(column) read into `out` (`fallback` for NULL), in the room `out` already has.
  void text_into(std::string_view column, std::string& out, std::string_view fallback) const {
    const int i = index(column);
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        out.assign(fallback);
        return;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        out = *text(column);
        return;
      default: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        const int n = sqlite3_column_bytes(stmt, i);
        out.assign(p != nullptr ? p : "", p != nullptr ? static_cast<size_t>(n) : 0);
      }
    }
  }
  void text_into(std::string_view column, std::optional<std::string>& out) const {
    if (sqlite3_column_type(stmt, index(column)) == SQLITE_NULL) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    text_into(column, *out, {});
  }
  std::optional<int64_t> integer(std::string_view column) const {
    const int i = index(column);
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt, i);
      case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(stmt, i);
        if (!std::isfinite(d)) throw RegistryError("column " + std::string(column) + " is not a finite number");
        return static_cast<int64_t>(std::trunc(d));
      }
      default:
        throw RegistryError("column " + std::string(column) + " holds text, not an integer");
    }
  }
  std::optional<double> real(std::string_view column) const {
    const int i = index(column);
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_INTEGER:
        return static_cast<double>(sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
      default:
        throw RegistryError("column " + std::string(column) + " holds text, not a number");
    }
  }
};

// read_plain_fields of a statement's current row, its texts read into the record's strings in
// the room they have (a visitor's row keeps its room from row to row).
void read_plain_fields_in_place(NodeRecord& out, const StatementColumns& r) {
  r.text_into("node_id", out.node_id, "");
  r.text_into("status", out.status, "ok");
  out.trust_score = r.real("trust_score").value_or(0.0);
  r.text_into("gpu_type", out.gpu_type, "UNKNOWN");
  r.text_into("provider", out.provider, "");
  r.text_into("cluster", out.cluster, "");
  r.text_into("last_test", out.last_test);
  r.text_into("last_fault", out.last_fault);
  out.total_test_runs = r.integer("total_test_runs").value_or(0);
  out.total_faults = r.integer("total_faults").value_or(0);
  out.total_job_runs = r.integer("total_job_runs").value_or(0);
}

NodeRecord node_record(const Row& r) {
  NodeRecord out;
  read_plain_fields(out, r);
  out.metadata = decode(r.text("metadata_json"), Json::object());
  out.latest_metrics = decode(r.text("latest_metrics_json"), Json::object());
  return out;
}

// A read-only handle of its own on the registry file. Its users either keep it to one thread or
// hold its mutex around every use (Connection, the change probe), so SQLite need not lock it
// Column `i` of the current row as Row::text gives it ("" for NULL), without copying stored
// text: a view of SQLite's bytes, or of `scratch` for a number.
std::string_view column_text_view(sqlite3_stmt* stmt, int i, std::string& scratch) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      scratch = std::to_string(sqlite3_column_int64(stmt, i));
      return scratch;
    case SQLITE_FLOAT:
      scratch = common::float_repr(sqlite3_column_double(stmt, i));
      return scratch;
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return p != nullptr ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
    }
  }
}

// The keys every node map starts with.
Json node_fields(const NodeRecord& n) {
  Json out = Json::object();
  out["node_id"] = n.node_id;
  out["status"] = n.status;
  out["trust_score"] = n.trust_score;
  out["gpu_type"] = n.gpu_type;
  out["provider"] = n.provider;
  out["cluster"] = n.cluster;
  out["last_test"] = text_or_null(n.last_test);
  out["last_fault"] = text_or_null(n.last_fault);
  out["total_test_runs"] = n.total_test_runs;
  out["total_faults"] = n.total_faults;
  out["total_job_runs"] = n.total_job_runs;
  out["metadata"] = n.metadata;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Internal write helpers (caller holds the mutex inside a transaction)

void detail::insert_node_if_missing(Database& db, const std::string& node_id, const std::string& gpu_type,
                                    const std::string& now) {
  detail::run(db,
              "INSERT INTO nodes (node_id, gpu_type, status, trust_score, created_at, updated_at) "
              "VALUES (?, ?, 'ok', 1.0, ?, ?) ON CONFLICT(node_id) DO NOTHING",
              {node_id, informative_gpu_type(gpu_type) ? common::strip(gpu_type) : std::string("UNKNOWN"), now, now});
  if (informative_gpu_type(gpu_type)) {
    detail::run(db, "UPDATE nodes SET gpu_type = ? WHERE node_id = ? AND gpu_type <> ?",
                {common::strip(gpu_type), node_id, common::strip(gpu_type)});
  }
}

namespace {

NodeState read_state(Database& db, const std::string& node_id) {
  auto rows = detail::run(db, "SELECT status, trust_score FROM nodes WHERE node_id = ?", {node_id});
  if (rows.empty()) throw RegistryError("node " + node_id + " vanished");
  return {rows[0].text("status").value_or("ok"), rows[0].real("trust_score").value_or(0.0)};
}

int recent_quarantines(Database& db, const std::string& node_id) {
  auto rows = detail::run(db,
                          "SELECT COUNT(*) AS n FROM status_changes WHERE node_id = ? AND new_status = 'quarantine' "
                          "AND created_at >= ?",
                          {node_id, days_ago(kRmaWindowDays)});
  return static_cast<int>(rows.empty() ? 0 : rows[0].integer("n").value_or(0));
}

// Writes a node's new state; returns the status change when there is one.
std::optional<Change> write_state(Database& db, const std::string& node_id, const NodeState& before,
                                  const NodeState& after, const std::string& reason, const std::string& now) {
  detail::run(db, "UPDATE nodes SET status = ?, trust_score = ?, updated_at = ? WHERE node_id = ?",
              {after.status, after.score, now, node_id});
  if (after.status == before.status) return std::nullopt;
  detail::run(db,
              "INSERT INTO status_changes (node_id, previous_status, new_status, reason, created_at) "
              "VALUES (?, ?, ?, ?, ?)",
              {node_id, before.status, after.status, reason, now});
  return Change{node_id, before.status, after.status};
}

}  // namespace

std::optional<Change> detail::move_node(Database& db, const std::string& node_id, const Move& move,
                                        const std::string& reason, const std::string& now) {
  NodeState before = read_state(db, node_id);
  int recent =
      before.status == kNodeQuarantine || before.status == kNodeRmaPending ? 0 : recent_quarantines(db, node_id);
  NodeState after = apply_policy(before, move, recent);
  return write_state(db, node_id, before, after, reason, now);
}

void TrustRegistry::notify(const std::vector<StatusChange>& changes) const {
  if (changes.empty()) return;
  std::vector<StatusListener> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (const auto& c : changes) {
    const auto failed = [&c] {
      return "status listener failed for " + c.node_id + " (" + c.previous + " -> " + c.current + ")";
    };
    for (const auto& l : listeners) {
      try {
        l(c.node_id, c.previous, c.current);
      } catch (const std::exception& e) {
        common::report_warning(std::cerr, failed() + ": " + e.what());
      } catch (...) {
        common::report_warning(std::cerr, failed());
      }
    }
  }
}

int TrustRegistry::add_listener(StatusListener listener) {
  if (!listener) throw ValidationError("status listener must be callable");
  std::lock_guard lock(listeners_mutex_);
  int id = next_listener_id_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void TrustRegistry::remove_listener(int id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [id](const auto& p) { return p.first == id; });
}

void TrustRegistry::ensure_node(const std::string& node_id, const NodeInfo& info) {
  require_id(node_id, "node_id");
  std::optional<std::string> metadata;
  if (info.metadata) metadata = to_text(*info.metadata);
  std::lock_guard lock(db_->mutex);
  Transaction tx(*db_);
  const std::string now = common::utc_now_iso();
  insert_node_if_missing(*db_, node_id, info.gpu_type, now);
  if (info.provider) detail::run(*db_, "UPDATE nodes SET provider = ? WHERE node_id = ?", {*info.provider, node_id});
  if (info.cluster) detail::run(*db_, "UPDATE nodes SET cluster = ? WHERE node_id = ?", {*info.cluster, node_id});
  if (metadata) detail::run(*db_, "UPDATE nodes SET metadata_json = ? WHERE node_id = ?", {*metadata, node_id});
  tx.commit();
}

int64_t TrustRegistry::record_event(const EventRecord& event) {
  require_id(event.node_id, "node_id");
  require_word(kSeverities, event.severity, "severity");
  require_id(event.event_type, "event_type");
  const std::string details = to_text(event.details);
  std::optional<Change> change;
  int64_t id = 0;
  {
    std::lock_guard lock(db_->mutex);
    Transaction tx(*db_);
    const std::string now = common::utc_now_iso();
    insert_node_if_missing(*db_, event.node_id, event.gpu_type.value_or(""), now);
    detail::run(*db_,
                "INSERT INTO events (node_id, job_id, event_type, severity, summary, details_json, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                {event.node_id, opt_text(event.job_id), event.event_type, event.severity, event.summary, details, now});
    id = sqlite3_last_insert_rowid(db_->db);
    const bool job_conduct =
        std::find(kJobConductEvents.begin(), kJobConductEvents.end(), event.event_type) != kJobConductEvents.end();
    if (event.severity != kSeverityInfo && !job_conduct) {
      detail::run(*db_, "UPDATE nodes SET total_faults = total_faults + 1, last_fault = ? WHERE node_id = ?",
                  {now, event.node_id});
      change = move_node(*db_, event.node_id, Move{false, event.severity, ""},
                         "event " + std::to_string(id) + " " + event.severity + " " + event.event_type, now);
    }
    tx.commit();
  }
  if (change) notify({{change->node_id, change->previous, change->current}});
  return id;
}

StatusOverride TrustRegistry::set_node_status(const std::string& node_id, const std::string& status,
                                              std::optional<double> trust_score, const std::string& reason) {
  require_id(node_id, "node_id");
  require_word(kNodeStatuses, status, "node status");
  if (trust_score && (!std::isfinite(*trust_score) || *trust_score < 0.0 || *trust_score > 1.0)) {
    throw ValidationError("trust score must be a finite number from 0 to 1, not " + common::float_repr(*trust_score));
  }
  StatusOverride outcome;
  std::optional<Change> change;
  {
    // What the node was, what is compared and what is written: one write transaction, so that a
    // writer in between cannot make this one report a change it did not make.
    std::lock_guard lock(db_->mutex);
    Transaction tx(*db_);
    const std::string now = common::utc_now_iso();
    insert_node_if_missing(*db_, node_id, "", now);
    const NodeState before = read_state(*db_, node_id);
    const auto held = detail::run(*db_, "SELECT failed_run_id FROM nodes WHERE node_id = ?", {node_id});
    const std::optional<int64_t> failed_run = held.empty() ? std::nullopt : held[0].integer("failed_run_id");
    const NodeState after{status, trust_score ? clamp_score(*trust_score) : before.score};
    outcome.previous_status = before.status;
    outcome.trust_score = after.score;
    // The override is the latest word: a failed run no longer keeps the node out of jobs. Where
    // the status stays what it was, that is the override's whole effect, and it is recorded as a
    // status change from and to that status; a node left in quarantine or rma-pending is out of
    // jobs whatever its runs say, and nothing is recorded for it.
    const bool runs_jobs = status == kNodeOk || status == kNodeSuspect;
    if (after.status != before.status || (failed_run && runs_jobs)) {
      const std::string why = reason.empty() ? "operator" : reason;
      change = write_state(*db_, node_id, before, after, why, now);
      if (!change) {
        detail::run(*db_,
                    "INSERT INTO status_changes (node_id, previous_status, new_status, reason, created_at) "
                    "VALUES (?, ?, ?, ?, ?)",
                    {node_id, before.status, after.status, why, now});
      }
      if (failed_run) {
        detail::run(*db_, "UPDATE nodes SET failed_run_id = NULL WHERE node_id = ?", {node_id});
        // Said where it lets the node run jobs again (a node put in quarantine stays out).
        if (runs_jobs) outcome.lifted_failed_run = failed_run;
      }
      outcome.status_changed = change.has_value();
    } else if (after.score != before.score) {
      write_state(*db_, node_id, before, after, "", now);
    }
    tx.commit();
  }
  if (change) notify({{change->node_id, change->previous, change->current}});
  return outcome;
}

// ---------------------------------------------------------------------------------------
// Readers

std::optional<NodeDetail> TrustRegistry::get_node(const std::string& node_id, size_t history_limit) const {
  std::lock_guard lock(db_->mutex);
  auto rows = detail::run(*db_, std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE node_id = ?", {node_id});
  if (rows.empty()) return std::nullopt;
  NodeDetail out{.node = node_record(rows[0])};
  auto limit = static_cast<int64_t>(history_limit);
  for (const auto& r : detail::run(*db_,
                                   "SELECT finished_at, mode, status FROM test_runs WHERE node_id = ? "
                                   "ORDER BY finished_at DESC, id DESC LIMIT ?",
                                   {node_id, limit})) {
    out.tests.push_back({.finished_at = r.text("finished_at").value_or(""),
                         .mode = r.text("mode").value_or(""),
                         .status = r.text("status").value_or("")});
  }
  for (const auto& r : detail::run(*db_,
                                   "SELECT created_at, severity, event_type, summary FROM events WHERE node_id = ? "
                                   "ORDER BY created_at DESC, id DESC LIMIT ?",
                                   {node_id, limit})) {
    out.events.push_back({.created_at = r.text("created_at").value_or(""),
                          .severity = r.text("severity").value_or(""),
                          .event_type = r.text("event_type").value_or(""),
                          .summary = r.text("summary").value_or("")});
  }
  return out;
}

std::vector<NodeRecord> TrustRegistry::list_nodes() const {
  std::lock_guard lock(db_->mutex);
  std::vector<NodeRecord> out;
  for (const auto& r : detail::run(*db_, std::string("SELECT ") + kNodeColumns + " FROM nodes ORDER BY node_id")) {
    out.push_back(node_record(r));
  }
  return out;
}

void decode_stored_maps(NodeRow& row, const NodeColumns& columns) {
  if (columns.metadata) row.node.metadata = decode(row.metadata_json, Json::object());
  if (columns.latest_metrics) row.node.latest_metrics = decode(row.latest_metrics_json, Json::object());
}

std::vector<NodeRecord> TrustRegistry::list_nodes(const NodeColumns& columns) const {
  std::vector<NodeRecord> out;
  visit_nodes(columns, [&](NodeRow& row) {
    decode_stored_maps(row, columns);
    out.push_back(std::move(row.node));
  });
  return out;
}

namespace {

// The node reader's statement: kPlainNodeColumns (the counts and times as NULL when left out)
// and the two maps' texts (NULL when left out), then `rest`.
std::string node_select(const NodeColumns& columns, std::string_view rest) {
  // The counts and times are stored after the two maps: leaving them out (and the maps) spares
  // walking past the maps' bytes.
  return std::string("SELECT node_id, status, trust_score, gpu_type, provider, cluster, ") +
         (columns.counts_and_times ? "last_test, last_fault, total_test_runs, total_faults, total_job_runs"
                                   : "NULL, NULL, NULL, NULL, NULL") +
         (columns.metadata ? ", metadata_json" : ", NULL") +
         (columns.latest_metrics ? ", latest_metrics_json" : ", NULL") + " FROM nodes " + std::string(rest);
}

// Steps `stmt` (a node_select statement) and hands each row to `visit` through `row`; false
// when the statement has no further row.
bool visit_next_row(Database& db, sqlite3_stmt* stmt, NodeRow& row, std::string& metadata_scratch,
                    std::string& metrics_scratch, const std::function<void(NodeRow&)>& visit,
                    const NodeColumns& columns) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) {
    db.end_read();
    return false;
  }
  if (rc != SQLITE_ROW) db.fail("registry statement failed");
  try {
    read_plain_fields_in_place(row.node, StatementColumns{stmt});
  } catch (const RegistryError& e) {
    if (!columns.skip_unreadable) throw;
    if (columns.left_out != nullptr) {
      std::string id_scratch, status_scratch;
      columns.left_out->push_back({.node_id = std::string(column_text_view(stmt, 0, id_scratch)),
                                   .status = std::string(column_text_view(stmt, 1, status_scratch)),
                                   .reason = e.what()});
    }
    return true;  // left out; unreadable_nodes names it
  }
  // The maps stay empty (a visitor may have moved them out of the previous row).
  if (!row.node.metadata.is_object() || !row.node.metadata.empty()) row.node.metadata = Json::object();
  if (!row.node.latest_metrics.is_object() || !row.node.latest_metrics.empty()) {
    row.node.latest_metrics = Json::object();
  }
  row.metadata_json = column_text_view(stmt, kPlainNodeColumnCount, metadata_scratch);
  row.latest_metrics_json = column_text_view(stmt, kPlainNodeColumnCount + 1, metrics_scratch);
  visit(row);
  return true;
}

}  // namespace

void TrustRegistry::visit_nodes(const NodeColumns& columns, const std::function<void(NodeRow&)>& visit) const {
  visit_nodes(columns, NodeIdRange{}, visit);
}

void TrustRegistry::visit_nodes(const NodeColumns& columns, const NodeIdRange& range,
                                const std::function<void(NodeRow&)>& visit) const {
  // NULL sorts before every id and fails every comparison: the first range takes it.
  std::string where;
  if (range.from && range.to) {
    where = "WHERE node_id >= ?1 AND node_id < ?2 ";
  } else if (range.from) {
    where = "WHERE node_id >= ?1 ";
  } else if (range.to) {
    where = "WHERE node_id IS NULL OR node_id < ?2 ";
  }
  const auto reader = open_reader(path_);
  // The rows are walked once, each page read once: a small page cache serves the walk as well as
  // a large one, without the allocations of one on every visit.
  reader->exec("PRAGMA cache_size = -256");
  const StatementPtr stmt =
      prepare_once(*reader, node_select(columns, where + "ORDER BY node_id"), "cannot read the nodes");
  int slot = 1;
  for (const std::optional<std::string>* bound : {&range.from, &range.to}) {
    if (*bound && sqlite3_bind_text64(stmt.get(), slot, (*bound)->data(), (*bound)->size(), SQLITE_STATIC,
                                      SQLITE_UTF8) != SQLITE_OK) {
      reader->fail("cannot read the nodes");
    }
    ++slot;
  }
  std::string metadata_scratch;
  std::string metrics_scratch;
  NodeRow row;
  while (visit_next_row(*reader, stmt.get(), row, metadata_scratch, metrics_scratch, visit, columns)) {
  }
}

std::string_view unreadable_node_condition() {
  // Exactly the rows the node reader refuses: text or a blob in a number column, or an infinite
  // count (a finite real count is read as its whole part, 2.5 as 2); NULL is read as a default.
  return "(typeof(trust_score) IN ('text', 'blob') "
         "OR typeof(total_test_runs) IN ('text', 'blob') OR (typeof(total_test_runs) = 'real' AND total_test_runs IN "
         "(9e999, -9e999)) "
         "OR typeof(total_faults) IN ('text', 'blob') OR (typeof(total_faults) = 'real' AND total_faults IN (9e999, "
         "-9e999)) "
         "OR typeof(total_job_runs) IN ('text', 'blob') OR (typeof(total_job_runs) = 'real' AND total_job_runs IN "
         "(9e999, -9e999)))";
}

void check_node_rows(const TrustRegistry& registry) {
  // typeof() is answered from a row's header; only a row with a type the node reader may
  // refuse (text or a blob for a number, a real for a count) is read whole, by visit_nodes.
  const auto reader = open_reader(registry.path());
  const StatementPtr stmt =
      prepare_once(*reader, "SELECT 1 FROM nodes WHERE " + std::string(unreadable_node_condition()) + " LIMIT 1",
                   "cannot read the nodes");
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) reader->fail("registry statement failed");
  reader->end_read();
  if (rc == SQLITE_DONE) return;
  registry.visit_nodes({}, [](NodeRow&) {});
}

void visit_named_nodes(const TrustRegistry& registry, const std::vector<std::string>& node_ids,
                       const NodeColumns& columns, const std::function<void(NodeRow&)>& visit) {
  const auto reader = open_reader(registry.path());
  const StatementPtr stmt = prepare_once(*reader, node_select(columns, "WHERE node_id = ?"), "cannot read the nodes");
  // One read transaction: every row as of the same commit.
  reader->exec("BEGIN");
  struct EndRead {
    Database& db;
    sqlite3_stmt* stmt;
    ~EndRead() {
      sqlite3_reset(stmt);
      sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr);
    }
  } end_read{*reader, stmt.get()};
  std::string metadata_scratch;
  std::string metrics_scratch;
  NodeRow row;
  for (const std::string& id : node_ids) {
    sqlite3_reset(stmt.get());
    if (sqlite3_bind_text64(stmt.get(), 1, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
      reader->fail("cannot read node " + id);
    }
    visit_next_row(*reader, stmt.get(), row, metadata_scratch, metrics_scratch, visit, columns);
  }
  reader->end_read();
}

std::vector<UnreadableNode> TrustRegistry::unreadable_nodes() const {
  // Only a row with a type the node reader may refuse is read whole (as in check_node_rows).
  const auto reader = open_reader(path_);
  const StatementPtr stmt =
      prepare_once(*reader, node_select({}, "WHERE " + std::string(unreadable_node_condition()) + " ORDER BY node_id"),
                   "cannot read the nodes");
  std::vector<UnreadableNode> out;
  NodeRecord scratch;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) reader->fail("registry statement failed");
    try {
      read_plain_fields_in_place(scratch, StatementColumns{stmt.get()});
    } catch (const RegistryError& e) {
      std::string id_scratch, status_scratch;
      out.push_back({.node_id = std::string(column_text_view(stmt.get(), 0, id_scratch)),
                     .status = std::string(column_text_view(stmt.get(), 1, status_scratch)),
                     .reason = e.what()});
    }
  }
  reader->end_read();
  return out;
}

FleetSummary fleet_summary_of(const Row& nodes, std::int64_t recovery_events, std::int64_t optimizer_runs) {
  return FleetSummary{
      .total_nodes = nodes.integer("total").value_or(0),
      .ok_nodes = nodes.integer("ok").value_or(0),
      .suspect_nodes = nodes.integer("suspect").value_or(0),
      .quarantine_nodes = nodes.integer("quarantine").value_or(0),
      .rma_nodes = nodes.integer("rma").value_or(0),
      .average_trust_score = common::round_half_even(nodes.real("avg_score").value_or(0.0), 4),
      .recovery_events = recovery_events,
      .optimizer_runs = optimizer_runs,
  };
}

FleetSummary TrustRegistry::fleet_summary() const {
  std::lock_guard lock(db_->mutex);
  auto n = detail::run(*db_, kFleetNodesStatement);
  auto rec = detail::run(*db_, "SELECT COUNT(*) AS n FROM recovery_events");
  auto opt = detail::run(*db_, "SELECT COUNT(*) AS n FROM optimizer_runs");
  return fleet_summary_of(n.at(0), rec.at(0).integer("n").value_or(0), opt.at(0).integer("n").value_or(0));
}

std::vector<StatusChangeEntry> TrustRegistry::list_status_changes(const std::string& node_id,
                                                                  const ListOptions& options) const {
  std::lock_guard lock(db_->mutex);
  std::vector<StatusChangeEntry> out;
  for (const auto& r :
       detail::run(*db_,
                   "SELECT node_id, previous_status, new_status, reason, created_at FROM status_changes "
                   "WHERE node_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
                   {node_id, limit_value(options)})) {
    out.push_back(StatusChangeEntry{
        .node_id = r.text("node_id").value_or(""),
        .previous_status = r.text("previous_status").value_or(""),
        .new_status = r.text("new_status").value_or(""),
        .reason = r.text("reason").value_or(""),
        .created_at = r.text("created_at").value_or(""),
    });
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Map forms

Json NodeRecord::to_json() const {
  Json out = node_fields(*this);
  out["latest_metrics"] = latest_metrics;
  return out;
}

Json NodeDetail::to_json() const {
  Json out = node_fields(node);
  Json test_list = Json::array();
  for (const auto& t : tests) {
    test_list.push_back(Json{{"finished_at", t.finished_at}, {"mode", t.mode}, {"status", t.status}});
  }
  Json event_list = Json::array();
  for (const auto& e : events) {
    event_list.push_back(Json{
        {"created_at", e.created_at}, {"severity", e.severity}, {"event_type", e.event_type}, {"summary", e.summary}});
  }
  out["tests"] = std::move(test_list);
  out["events"] = std::move(event_list);
  return out;
}

Json FleetSummary::to_json() const {
  Json out = Json::object();
  out["total_nodes"] = total_nodes;
  out["ok_nodes"] = ok_nodes;
  out["suspect_nodes"] = suspect_nodes;
  out["quarantine_nodes"] = quarantine_nodes;
  out["rma_nodes"] = rma_nodes;
  out["average_trust_score"] = average_trust_score;
  out["recovery_events"] = recovery_events;
  out["optimizer_runs"] = optimizer_runs;
  return out;
}

Json StatusChangeEntry::to_json() const {
  return Json{{"node_id", node_id},
              {"previous_status", previous_status},
              {"new_status", new_status},
              {"reason", reason},
              {"created_at", created_at}};
}

}  // namespace corvane::registry
