#include "registry/registry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include "common/failure.hpp"
#include "common/numbers.hpp"
#include "common/process_identity.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"
#include "registry/database.hpp"
#include "registry/node_reading.hpp"

namespace corvane::registry {

using common::Json;
using detail::Database;
using detail::Transaction;

namespace {

// Each entry brings the schema from version i to i + 1. Append new entries; never edit
// one that has shipped, since stored files were built by it.
const std::vector<std::vector<const char*>> kMigrations = {
    {
        R"(CREATE TABLE nodes (
             node_id TEXT PRIMARY KEY,
             gpu_type TEXT NOT NULL DEFAULT 'UNKNOWN',
             provider TEXT NOT NULL DEFAULT '',
             cluster TEXT NOT NULL DEFAULT '',
             status TEXT NOT NULL DEFAULT 'ok',
             trust_score REAL NOT NULL DEFAULT 1.0,
             metadata_json TEXT NOT NULL DEFAULT '{}',
             latest_metrics_json TEXT NOT NULL DEFAULT '{}',
             last_test TEXT,
             last_fault TEXT,
             total_test_runs INTEGER NOT NULL DEFAULT 0,
             total_faults INTEGER NOT NULL DEFAULT 0,
             total_job_runs INTEGER NOT NULL DEFAULT 0,
             created_at TEXT NOT NULL,
             updated_at TEXT NOT NULL))",
        R"(CREATE TABLE events (
             id INTEGER PRIMARY KEY,
             node_id TEXT NOT NULL,
             job_id TEXT,
             event_type TEXT NOT NULL,
             severity TEXT NOT NULL,
             summary TEXT NOT NULL,
             details_json TEXT NOT NULL DEFAULT '{}',
             created_at TEXT NOT NULL))",
        "CREATE INDEX events_node_time ON events (node_id, created_at)",
        "CREATE INDEX events_time ON events (created_at)",
        R"(CREATE TABLE test_runs (
             id INTEGER PRIMARY KEY,
             node_id TEXT NOT NULL,
             mode TEXT NOT NULL,
             status TEXT NOT NULL,
             started_at TEXT NOT NULL,
             finished_at TEXT NOT NULL,
             summary_json TEXT NOT NULL DEFAULT '{}',
             metrics_json TEXT NOT NULL DEFAULT '{}',
             gpu_type TEXT NOT NULL DEFAULT 'UNKNOWN',
             created_at TEXT NOT NULL))",
        "CREATE INDEX test_runs_node_time ON test_runs (node_id, finished_at)",
        "CREATE INDEX test_runs_time ON test_runs (finished_at)",
        R"(CREATE TABLE jobs (
             job_id TEXT PRIMARY KEY,
             command TEXT NOT NULL DEFAULT '',
             metadata_json TEXT NOT NULL DEFAULT '{}',
             status TEXT NOT NULL,
             node_ids_json TEXT NOT NULL DEFAULT '[]',
             started_at TEXT NOT NULL,
             finished_at TEXT))",
        "CREATE INDEX jobs_started ON jobs (started_at)",
        R"(CREATE TABLE recovery_events (
             id INTEGER PRIMARY KEY,
             job_id TEXT,
             node_id TEXT NOT NULL,
             mode TEXT NOT NULL,
             status TEXT NOT NULL,
             summary TEXT NOT NULL,
             plan_json TEXT NOT NULL DEFAULT '{}',
             details_json TEXT NOT NULL DEFAULT '{}',
             replacement_node TEXT,
             downtime_seconds REAL,
             created_at TEXT NOT NULL))",
        "CREATE INDEX recovery_events_node_time ON recovery_events (node_id, created_at)",
        "CREATE INDEX recovery_events_time ON recovery_events (created_at)",
        R"(CREATE TABLE optimizer_runs (
             id INTEGER PRIMARY KEY,
             target TEXT NOT NULL,
             kind TEXT NOT NULL,
             summary TEXT NOT NULL,
             suggestions_json TEXT NOT NULL DEFAULT '[]',
             created_at TEXT NOT NULL))",
        "CREATE INDEX optimizer_runs_time ON optimizer_runs (created_at)",
        R"(CREATE TABLE status_changes (
             id INTEGER PRIMARY KEY,
             node_id TEXT NOT NULL,
             previous_status TEXT NOT NULL,
             new_status TEXT NOT NULL,
             reason TEXT NOT NULL DEFAULT '',
             created_at TEXT NOT NULL))",
        "CREATE INDEX status_changes_node_time ON status_changes (node_id, created_at)",
    },
    {
        // The FAIL run that keeps a node out of jobs, kept with the node: its latest PASS or FAIL
        // run (in the order recorded) when that is a FAIL and no operator's override came after
        // it; NULL otherwise. The index holds only the nodes that have one, so that the list of
        // them costs what they number, not what the fleet's stored runs number. A file of the
        // version before gets it from its stored runs, as that version's readers found it.
        "ALTER TABLE nodes ADD COLUMN failed_run_id INTEGER",
        "UPDATE nodes SET failed_run_id = (SELECT CASE WHEN t.status = 'FAIL' THEN t.id END FROM test_runs AS t "
        "WHERE t.node_id = nodes.node_id AND t.status IN ('PASS', 'FAIL') ORDER BY t.id DESC LIMIT 1)",
        "CREATE INDEX nodes_failed_run ON nodes (node_id) WHERE failed_run_id IS NOT NULL",
    },
};

// The oldest schema version the read-only handles read as it is: a later version's additions are
// found from what that version stores (see nodes_failed_since_pass).
constexpr int64_t kOldestReadableVersion = 1;

const std::set<std::string, std::less<>> kNodeStatuses = {"ok", "suspect", "quarantine", "rma-pending"};
const std::set<std::string, std::less<>> kSeverities = {"INFO", "WARN", "CRITICAL"};
const std::set<std::string, std::less<>> kRunStatuses = {"PASS", "WARN", "FAIL", "SKIP"};
const std::set<std::string, std::less<>> kRecoveryStatuses = {"planned",  "completed", "drained",
                                                              "prepared", "failed",    "interrupted"};
const std::set<std::string, std::less<>> kJobEndStatuses = {"completed", "failed", "stopped"};

std::string join_words(const std::set<std::string, std::less<>>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + ("\"" + w + "\"");
  return out;
}

void require_word(const std::set<std::string, std::less<>>& words, const std::string& value, const char* what) {
  if (!words.contains(value)) {
    throw ValidationError(std::string("unknown ") + what + " \"" + value + "\" (expected one of " + join_words(words) +
                          ")");
  }
}

void require_id(const std::string& value, const char* what) {
  if (common::strip(value).empty()) throw ValidationError(std::string(what) + " must not be empty");
}

void require_time(const std::string& value, const char* what) {
  if (!common::parse_iso(value)) {
    throw ValidationError(std::string(what) + " is not an ISO 8601 time stamp: \"" + value + "\"");
  }
}

// JSON columns hold strict JSON (SQLite's json functions reject NaN): non-finite readings are null.
std::string to_text(const Json& value) { return common::dumps(value, kStoredJsonLayout); }

Json decode(std::string_view text, Json fallback) {
  if (text.empty()) return fallback;
  auto parsed = common::try_parse_json(text);
  return parsed ? std::move(*parsed) : fallback;
}

Json decode(const std::optional<std::string>& text, Json fallback) {
  return text ? decode(std::string_view(*text), std::move(fallback)) : fallback;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

SqlValue opt_text(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(std::monostate{}); }

double clamp_score(double s) {
  s = common::round_half_even(s, 6);
  return std::clamp(s, 0.0, 1.0);
}

bool informative_gpu_type(const std::string& gpu_type) {
  auto t = common::strip(gpu_type);
  return !t.empty() && t != "UNKNOWN";
}

// A test run that only says the node could not be reached.
bool unreachable_run(const Json& metrics) {
  if (!metrics.is_object()) return false;
  auto it = metrics.find("checks");
  if (it == metrics.end() || !it->is_array() || it->size() != 1) return false;
  const Json& c = (*it)[0];
  if (!c.is_object()) return false;
  auto name = c.find("name");
  auto status = c.find("status");
  return name != c.end() && status != c.end() && *name == "node_access" && *status == "SKIP";
}

struct NodeState {
  std::string status;
  double score;
};

// What moved the node.
struct Move {
  bool test_run;     // else an event
  std::string word;  // run status or event severity
  std::string mode;  // run mode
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
// again on every call.
std::shared_ptr<Database> open_reader(const std::filesystem::path& path) {
  auto db = std::make_shared<Database>();
  db->open_read_only(path);
  return db;
}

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

SqlValue limit_value(const ListOptions& o) {
  return o.limit ? SqlValue(static_cast<int64_t>(*o.limit)) : SqlValue(int64_t{-1});
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Opening and schema

int TrustRegistry::schema_version() { return static_cast<int>(kMigrations.size()); }

TrustRegistry::TrustRegistry(const std::filesystem::path& path, RegistryAccess access)
    : path_(path), access_(access), db_(std::make_shared<Database>()) {
  if (path.empty()) throw RegistryError("registry path must not be empty");
  if (access == RegistryAccess::read_only) {
    open_for_reading();
    return;
  }
  if (detail::on_read_only_file_system(path)) throw RegistryNotWritable(path, "its file system is mounted read-only");
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw RegistryError("cannot create directory " + path.parent_path().string() + ": " + ec.message());
  }
  db_->path = path;
  db_->writer = true;
  int rc = sqlite3_open_v2(path.c_str(), &db_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) db_->fail("cannot open registry " + path.string());
  // SQLite opens a file it may not write for reading instead.
  if (sqlite3_db_readonly(db_->db, "main") == 1) throw RegistryNotWritable(path, "the file can only be read");
  sqlite3_extended_result_codes(db_->db, 1);
  sqlite3_busy_timeout(db_->db, 10000);
  std::unique_lock lock(db_->mutex);
  try {
    auto mode = detail::run(*db_, "PRAGMA journal_mode=WAL");
    if (mode.empty() || mode[0].text("journal_mode").value_or("") != "wal") {
      throw RegistryError("registry " + path.string() + " cannot use write-ahead logging");
    }
    db_->exec("PRAGMA synchronous=NORMAL");
    db_->exec("PRAGMA foreign_keys=ON");
    Transaction tx(*db_);
    db_->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    auto rows = detail::run(*db_, "SELECT MAX(version) AS v FROM schema_version");
    int64_t version = rows.empty() ? 0 : rows[0].integer("v").value_or(0);
    if (version > schema_version()) {
      throw RegistryError("registry " + path.string() + " has schema version " + std::to_string(version) +
                          ", newer than this build knows (" + std::to_string(schema_version()) + ")");
    }
    if (version >= 1 && version < schema_version()) {
      // Bringing a fleet's history up to date reads every stored run (seconds for a large one,
      // during which the command would otherwise sit silent): said once, on standard error.
      std::fprintf(stderr,
                   "[corvane] upgrading the trust registry %s to schema version %d (once; a long history "
                   "takes a while)\n",
                   common::OutsideText(path.string()).line().c_str(), schema_version());
      std::fflush(stderr);
    }
    for (auto v = static_cast<size_t>(version); v < kMigrations.size(); ++v) {
      for (const char* sql : kMigrations[v]) db_->exec(sql);
    }
    if (version < schema_version()) {
      db_->exec("DELETE FROM schema_version");
      detail::run(*db_, "INSERT INTO schema_version (version) VALUES (?)", {int64_t{schema_version()}});
    }
    tx.commit();
  } catch (const RegistryError& e) {
    throw RegistryError(std::string(e.what()) + " (" + path.string() + ")");
  }
  lock.unlock();
  try {
    close_abandoned_jobs();
  } catch (const std::exception&) {
    // A busy or read-only registry is still opened; the next open tries again.
  }
}

RegistryNotWritable::RegistryNotWritable(const std::filesystem::path& file, const std::string& why)
    : RegistryError("the trust registry " + file.string() + " cannot be written: " + why) {}

void TrustRegistry::open_for_reading() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) throw RegistryError("no trust registry at " + path_.string());
  std::lock_guard lock(db_->mutex);
  db_->open_read_only(path_);
  std::vector<Row> rows;
  try {
    rows = detail::run(*db_, "SELECT MAX(version) AS v FROM schema_version");
  } catch (const RegistryError& e) {
    throw RegistryError(std::string(e.what()) + " (" + path_.string() + " is not a trust registry, or cannot be read)");
  }
  const int64_t version = rows.empty() ? 0 : rows[0].integer("v").value_or(0);
  if (version > schema_version()) {
    throw RegistryError("registry " + path_.string() + " has schema version " + std::to_string(version) +
                        ", newer than this build knows (" + std::to_string(schema_version()) + ")");
  }
  if (version < kOldestReadableVersion) {
    throw RegistryError("registry " + path_.string() + " has schema version " + std::to_string(version) +
                        ", older than this build reads (" + std::to_string(kOldestReadableVersion) +
                        "); a writing command run by its owner (for example corvane test) brings it up to date");
  }
}

TrustRegistry::~TrustRegistry() = default;

// Each connection has its own read-only handle: readers see committed history and never
// hold up the registry's writers (write-ahead logging lets both run at once).
Connection TrustRegistry::connect() const { return Connection(open_reader(path_)); }

// ---------------------------------------------------------------------------------------
// Internal write helpers (caller holds the mutex inside a transaction)

namespace {

void insert_node_if_missing(Database& db, const std::string& node_id, const std::string& gpu_type,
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

struct Change {
  std::string node_id, previous, current;
};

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

std::optional<Change> move_node(Database& db, const std::string& node_id, const Move& move, const std::string& reason,
                                const std::string& now) {
  NodeState before = read_state(db, node_id);
  int recent =
      before.status == kNodeQuarantine || before.status == kNodeRmaPending ? 0 : recent_quarantines(db, node_id);
  NodeState after = apply_policy(before, move, recent);
  return write_state(db, node_id, before, after, reason, now);
}

}  // namespace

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

// ---------------------------------------------------------------------------------------
// Writers

int64_t TrustRegistry::record_test_run(const TestRunRecord& run) {
  require_id(run.node_id, "node_id");
  require_word(kRunStatuses, run.status, "test run status");
  require_id(run.mode, "mode");
  require_time(run.started_at, "started_at");
  require_time(run.finished_at, "finished_at");
  const std::string summary = to_text(run.summary);
  const std::string written = run.metrics_text ? std::string() : to_text(run.metrics);
  const std::string& metrics = run.metrics_text ? *run.metrics_text : written;
  const bool unreachable = unreachable_run(run.metrics);
  std::optional<Change> change;
  int64_t id = 0;
  {
    std::lock_guard lock(db_->mutex);
    Transaction tx(*db_);
    const std::string now = common::utc_now_iso();
    insert_node_if_missing(*db_, run.node_id, run.gpu_type, now);
    detail::run(*db_,
                "INSERT INTO test_runs (node_id, mode, status, started_at, finished_at, summary_json, metrics_json, "
                "gpu_type, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {run.node_id, run.mode, run.status, run.started_at, run.finished_at, summary, metrics,
                 run.gpu_type.empty() ? std::string("UNKNOWN") : run.gpu_type, now});
    id = sqlite3_last_insert_rowid(db_->db);
    // The run is the node's latest: a FAIL keeps it out of jobs until a later run passes.
    if (run.status == "FAIL") {
      detail::run(*db_, "UPDATE nodes SET failed_run_id = ? WHERE node_id = ?", {id, run.node_id});
    } else if (run.status == "PASS") {
      detail::run(*db_, "UPDATE nodes SET failed_run_id = NULL WHERE node_id = ? AND failed_run_id IS NOT NULL",
                  {run.node_id});
    }
    if (!unreachable) {
      // The latest metrics follow the run that finished last, whatever order runs arrive in.
      detail::run(*db_,
                  "UPDATE nodes SET total_test_runs = total_test_runs + 1, "
                  "latest_metrics_json = CASE WHEN last_test IS NULL OR ? >= last_test THEN ? "
                  "ELSE latest_metrics_json END, "
                  "last_test = CASE WHEN last_test IS NULL OR ? >= last_test THEN ? ELSE last_test END "
                  "WHERE node_id = ?",
                  {run.finished_at, metrics, run.finished_at, run.finished_at, run.node_id});
      change = move_node(*db_, run.node_id, Move{true, run.status, run.mode},
                         "test run " + std::to_string(id) + " " + run.mode + " " + run.status, now);
    }
    tx.commit();
  }
  if (change) notify({{change->node_id, change->previous, change->current}});
  return id;
}

namespace {

constexpr const char* kAbandonedReason = "its supervising process ended without closing the job";

// Whether one of the job's own processes, as its metadata names it, is known to have ended;
// nullopt when the metadata names none (or garbles it).
std::optional<bool> recorded_process_ended(const Json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  const auto identity = common::identity_from_json(*it);
  if (!identity) return std::nullopt;
  return common::process_has_ended(*identity);
}

// Whether nothing of a running job is left: the job is kept open only by processes of that very
// run, named by pid and start time in its metadata: its supervisor ("supervisor") and, once the
// command has started, the guard that all the command started stays under ("guard", which ends
// only after them). A job whose supervisor is not named is never taken for abandoned.
bool job_abandoned(const Json& metadata) {
  if (!metadata.is_object()) return false;
  if (recorded_process_ended(metadata, "supervisor") != true) return false;
  return recorded_process_ended(metadata, "guard").value_or(true);
}

// A running job nothing of which is left, as the writer closes it.
struct AbandonedJob {
  std::string job_id;
  std::vector<std::string> nodes;
  Json metadata;  // with its end_reason
};

std::optional<AbandonedJob> abandoned_job(const std::string& job_id, const std::optional<std::string>& metadata_text) {
  Json metadata = decode(metadata_text, Json::object());
  if (job_id.empty() || !job_abandoned(metadata)) return std::nullopt;
  AbandonedJob job{.job_id = job_id, .nodes = {}, .metadata = std::move(metadata)};
  if (auto node = job.metadata.find("node_id"); node != job.metadata.end() && node->is_string()) {
    job.nodes.push_back(node->get<std::string>());
  }
  job.metadata["end_reason"] = kAbandonedReason;
  return job;
}

// The columns of a table of the main schema, in order.
std::vector<std::string> main_columns(sqlite3* db, const char* table) {
  std::vector<std::string> columns;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = std::string("SELECT name FROM pragma_table_info('") + table + "', 'main') ORDER BY cid";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return columns;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return columns;
}

// Temporary views over `jobs` and `nodes` that show the abandoned jobs as the writer would
// leave them once it closed them: "failed", ended now, one more job run of their node. They
// shadow the tables for this handle only (the temporary schema is searched first) and only while
// the stored job is still "running", so a writer that closes the job meanwhile is not counted
// twice.
void create_ended_views(sqlite3* db, const std::vector<AbandonedJob>& jobs) {
  const auto exec = [db](const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw RegistryError(std::string("cannot show abandoned jobs: ") + sqlite3_errmsg(db));
    }
  };
  const std::vector<std::string> job_columns = main_columns(db, "jobs");
  const std::vector<std::string> node_columns = main_columns(db, "nodes");
  if (job_columns.empty() || node_columns.empty()) return;
  exec("PRAGMA temp_store = MEMORY");
  exec(
      "CREATE TEMP TABLE corvane_abandoned_jobs (job_id TEXT PRIMARY KEY, node_id TEXT, node_ids_json TEXT, "
      "metadata_json TEXT, finished_at TEXT)");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO temp.corvane_abandoned_jobs VALUES (?, ?, ?, ?, ?)", -1, &insert,
                         nullptr) != SQLITE_OK) {
    throw RegistryError(std::string("cannot show abandoned jobs: ") + sqlite3_errmsg(db));
  }
  const std::string now = common::utc_now_iso();
  for (const AbandonedJob& job : jobs) {
    const std::string nodes = to_text(Json(job.nodes));
    const std::string metadata = to_text(job.metadata);
    sqlite3_bind_text(insert, 1, job.job_id.c_str(), -1, SQLITE_TRANSIENT);
    if (job.nodes.empty()) {
      sqlite3_bind_null(insert, 2);
    } else {
      sqlite3_bind_text(insert, 2, job.nodes.front().c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_text(insert, 3, nodes.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, metadata.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  const std::string closed = "a.job_id IS NOT NULL";
  std::string jobs_view = "CREATE TEMP VIEW jobs AS SELECT j.rowid AS rowid";
  for (const std::string& column : job_columns) {
    const std::string quoted = "\"" + column + "\"";
    std::string value = "j." + quoted;
    if (column == "status") value = "CASE WHEN " + closed + " THEN 'failed' ELSE j.status END";
    if (column == "finished_at") value = "CASE WHEN " + closed + " THEN a.finished_at ELSE j.finished_at END";
    if (column == "node_ids_json") value = "CASE WHEN " + closed + " THEN a.node_ids_json ELSE j.node_ids_json END";
    if (column == "metadata_json") value = "CASE WHEN " + closed + " THEN a.metadata_json ELSE j.metadata_json END";
    jobs_view += ", " + value + " AS " + quoted;
  }
  jobs_view +=
      " FROM main.jobs AS j LEFT JOIN temp.corvane_abandoned_jobs AS a ON a.job_id = j.job_id AND j.status = "
      "'running'";
  exec(jobs_view);
  std::string nodes_view = "CREATE TEMP VIEW nodes AS SELECT n.rowid AS rowid";
  for (const std::string& column : node_columns) {
    const std::string quoted = "\"" + column + "\"";
    std::string value = "n." + quoted;
    if (column == "total_job_runs") {
      // A count stored as something else stays as it is (its row is unreadable either way).
      value =
          "CASE WHEN typeof(n.total_job_runs) = 'integer' THEN n.total_job_runs + (SELECT COUNT(*) FROM "
          "temp.corvane_abandoned_jobs AS a JOIN main.jobs AS j ON j.job_id = a.job_id WHERE j.status = 'running' "
          "AND a.node_id = n.node_id) ELSE n.total_job_runs END";
    }
    nodes_view += ", " + value + " AS " + quoted;
  }
  nodes_view += " FROM main.nodes AS n";
  exec(nodes_view);
}

}  // namespace

void Database::show_abandoned_jobs_as_ended() {
  std::vector<AbandonedJob> jobs;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT job_id, metadata_json FROM main.jobs WHERE status = 'running'", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    return;  // not a registry (yet): its readers say so
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto text = [&](int i) -> std::optional<std::string> {
      const unsigned char* value = sqlite3_column_text(stmt, i);
      if (value == nullptr) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    };
    if (auto job = abandoned_job(text(0).value_or(""), text(1))) jobs.push_back(std::move(*job));
  }
  sqlite3_finalize(stmt);
  if (jobs.empty()) return;
  try {
    create_ended_views(db, jobs);
  } catch (const RegistryError&) {
    // The jobs are then shown as they are stored; the next writer closes them.
  }
}

std::size_t TrustRegistry::close_abandoned_jobs() {
  std::lock_guard lock(db_->mutex);
  std::size_t closed = 0;
  for (const Row& row : detail::run(*db_, "SELECT job_id, metadata_json FROM jobs WHERE status = 'running'")) {
    const auto job = abandoned_job(row.text("job_id").value_or(""), row.text("metadata_json"));
    if (!job) continue;
    Transaction tx(*db_);
    const std::string now = common::utc_now_iso();
    detail::run(*db_,
                "UPDATE jobs SET status = 'failed', finished_at = ?, node_ids_json = ?, metadata_json = ? "
                "WHERE job_id = ? AND status = 'running'",
                {now, to_text(Json(job->nodes)), to_text(job->metadata), job->job_id});
    if (sqlite3_changes(db_->db) > 0) {
      for (const auto& n : job->nodes) {
        insert_node_if_missing(*db_, n, "", now);
        detail::run(*db_, "UPDATE nodes SET total_job_runs = total_job_runs + 1, updated_at = ? WHERE node_id = ?",
                    {now, n});
      }
      ++closed;
    }
    tx.commit();
  }
  return closed;
}

void TrustRegistry::set_job_metadata_entry(const std::string& job_id, const std::string& key, const Json& value) {
  require_id(job_id, "job_id");
  std::lock_guard lock(db_->mutex);
  Transaction tx(*db_);
  const auto rows = detail::run(*db_, "SELECT metadata_json FROM jobs WHERE job_id = ?", {job_id});
  if (rows.empty()) return;
  Json metadata = decode(rows[0].text("metadata_json"), Json::object());
  if (!metadata.is_object()) metadata = Json::object();
  metadata[key] = value;
  detail::run(*db_, "UPDATE jobs SET metadata_json = ? WHERE job_id = ?", {to_text(metadata), job_id});
  tx.commit();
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

namespace {

// Inserts a running job; `on_conflict` says what an existing row with the same id gets. Whether
// a row was inserted or changed.
bool insert_job(Database& db, const std::string& job_id, const std::string& command, const Json& metadata,
                const char* on_conflict) {
  require_id(job_id, "job_id");
  const std::string meta = to_text(metadata);
  std::lock_guard lock(db.mutex);
  Transaction tx(db);
  detail::run(db,
              std::string("INSERT INTO jobs (job_id, command, metadata_json, status, started_at) "
                          "VALUES (?, ?, ?, 'running', ?) ON CONFLICT(job_id) ") +
                  on_conflict,
              {job_id, command, meta, common::utc_now_iso()});
  const bool changed = sqlite3_changes(db.db) > 0;
  tx.commit();
  return changed;
}

}  // namespace

void TrustRegistry::start_job(const std::string& job_id, const std::string& command, const Json& metadata) {
  insert_job(*db_, job_id, command, metadata,
             "DO UPDATE SET command = excluded.command, metadata_json = excluded.metadata_json");
}

bool TrustRegistry::start_new_job(const std::string& job_id, const std::string& command, const Json& metadata) {
  return insert_job(*db_, job_id, command, metadata, "DO NOTHING");
}

void TrustRegistry::finish_job(const std::string& job_id, const std::string& status,
                               const std::vector<std::string>& node_ids) {
  require_id(job_id, "job_id");
  require_word(kJobEndStatuses, status, "job status");
  std::vector<std::string> unique;
  for (const auto& n : node_ids) {
    require_id(n, "node_id");
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
  }
  const std::string nodes_text = to_text(Json(unique));
  std::lock_guard lock(db_->mutex);
  Transaction tx(*db_);
  const std::string now = common::utc_now_iso();
  // A job that was never started is recorded as started and finished now.
  detail::run(*db_,
              "INSERT INTO jobs (job_id, status, node_ids_json, started_at, finished_at) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT(job_id) DO UPDATE SET status = excluded.status, node_ids_json = excluded.node_ids_json, "
              "finished_at = excluded.finished_at",
              {job_id, status, nodes_text, now, now});
  for (const auto& n : unique) {
    insert_node_if_missing(*db_, n, "", now);
    detail::run(*db_, "UPDATE nodes SET total_job_runs = total_job_runs + 1, updated_at = ? WHERE node_id = ?",
                {now, n});
  }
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

int64_t TrustRegistry::record_recovery_event(const RecoveryEventRecord& event) {
  require_id(event.node_id, "node_id");
  require_word(kRecoveryStatuses, event.status, "recovery status");
  if (event.downtime_seconds && (!std::isfinite(*event.downtime_seconds) || *event.downtime_seconds < 0)) {
    throw ValidationError("downtime_seconds must be a finite number of seconds, not " +
                          common::float_repr(*event.downtime_seconds));
  }
  const std::string plan = to_text(event.plan);
  const std::string details = to_text(event.details);
  std::lock_guard lock(db_->mutex);
  Transaction tx(*db_);
  const std::string now = common::utc_now_iso();
  insert_node_if_missing(*db_, event.node_id, "", now);
  detail::run(*db_,
              "INSERT INTO recovery_events (job_id, node_id, mode, status, summary, plan_json, details_json, "
              "replacement_node, downtime_seconds, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {opt_text(event.job_id), event.node_id, event.mode, event.status, event.summary, plan, details,
               opt_text(event.replacement_node),
               event.downtime_seconds ? SqlValue(*event.downtime_seconds) : SqlValue(std::monostate{}), now});
  int64_t id = sqlite3_last_insert_rowid(db_->db);
  tx.commit();
  return id;
}

int64_t TrustRegistry::record_optimizer_run(const std::string& target, const std::string& kind,
                                            const std::string& summary, const Json& suggestions) {
  require_id(kind, "kind");
  const std::string text = to_text(suggestions);
  std::lock_guard lock(db_->mutex);
  Transaction tx(*db_);
  detail::run(*db_,
              "INSERT INTO optimizer_runs (target, kind, summary, suggestions_json, created_at) VALUES (?, ?, ?, ?, ?)",
              {target, kind, summary, text, common::utc_now_iso()});
  int64_t id = sqlite3_last_insert_rowid(db_->db);
  tx.commit();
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

using StatementPtr = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

StatementPtr prepare_once(Database& db, const std::string& sql, const char* what) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) db.fail(what);
  return StatementPtr(raw, sqlite3_finalize);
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

namespace {

// Whether the file behind `db` keeps each node's failed run with the node (a file of the schema
// version before does not, and a read-only handle reads it as it is).
bool keeps_failed_runs(Database& db) {
  sqlite3_stmt* stmt = nullptr;
  const bool kept =
      sqlite3_prepare_v2(db.db, "SELECT failed_run_id FROM main.nodes LIMIT 0", -1, &stmt, nullptr) == SQLITE_OK;
  sqlite3_finalize(stmt);
  return kept;
}

}  // namespace

namespace {

// A node_id value as SQLite compares two of them (`t.node_id = nodes.node_id`, no conversion
// between the two columns): its storage class, then its bytes, in `key`. Both columns keep only
// text or blobs (a number stored in either becomes text); false for anything else (NULL), which
// equals nothing.
bool node_key(sqlite3_stmt* stmt, int i, std::string& key) {
  const int type = sqlite3_column_type(stmt, i);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return false;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
  key.assign(1, type == SQLITE_TEXT ? 't' : 'b');
  if (bytes != nullptr) key.append(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
  return true;
}

// A run's status column as `status IN ('PASS', 'FAIL')` and `status = 'FAIL'` see it: text of
// exactly those bytes (a blob of the same bytes is neither).
enum class Verdict { other, pass, fail };

Verdict verdict_of(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) != SQLITE_TEXT) return Verdict::other;
  const std::string_view status(static_cast<const char*>(sqlite3_column_blob(stmt, i)),
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
  if (status == "FAIL") return Verdict::fail;
  return status == "PASS" ? Verdict::pass : Verdict::other;
}

// The nodes table's node ids by node_key, for a lookup per run read: open addressing over a
// power-of-two array of slots, each a node's place + 1 (0 for none) and its key's hash, so that
// a lookup costs a slot or two and one key, where a map of separately held nodes would follow a
// chain of pointers.
class NodeTable {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The keys, each once (a file may hold anything: one seen before is left out).
  explicit NodeTable(std::vector<std::string> keys) {
    if (keys.size() >= std::numeric_limits<std::uint32_t>::max()) throw RegistryError("too many nodes to read");
    std::size_t room = 16;
    while (room < 2 * keys.size()) room *= 2;
    slots_.resize(room);
    mask_ = room - 1;
    keys_.reserve(keys.size());
    for (std::string& key : keys) {
      const std::size_t hash = std::hash<std::string_view>{}(key);
      std::size_t at = hash & mask_;
      for (; slots_[at].node != 0; at = (at + 1) & mask_) {
        if (slots_[at].tag == tag(hash) && keys_[slots_[at].node - 1] == key) break;
      }
      if (slots_[at].node != 0) continue;
      keys_.push_back(std::move(key));
      slots_[at] = {.node = static_cast<std::uint32_t>(keys_.size()), .tag = tag(hash)};
    }
  }

  std::size_t size() const { return keys_.size(); }
  const std::string& key(std::size_t i) const { return keys_[i]; }

  // The place of `key`, or npos.
  std::size_t find(std::string_view key) const {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    for (std::size_t at = hash & mask_; slots_[at].node != 0; at = (at + 1) & mask_) {
      if (slots_[at].tag == tag(hash) && keys_[slots_[at].node - 1] == key) return slots_[at].node - 1;
    }
    return npos;
  }

 private:
  struct Slot {
    std::uint32_t node = 0;
    std::uint32_t tag = 0;
  };
  static std::uint32_t tag(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

  std::vector<std::string> keys_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Whether an index of the runs (one covering every run) starts with their node: what finds one
// node's runs without reading the others.
bool runs_indexed_by_node(Database& db) {
  const StatementPtr stmt = prepare_once(db,
                                         "SELECT 1 FROM main.pragma_index_list('test_runs') AS l, "
                                         "main.pragma_index_info(l.name) AS i WHERE l.partial = 0 AND i.seqno = 0 "
                                         "AND i.name = 'node_id' LIMIT 1",
                                         "cannot read the test runs");
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) db.fail("cannot read the test runs");
  return rc == SQLITE_ROW;
}

// The nodes of a file of the version before whose latest PASS or FAIL run, in the order recorded
// (the run ids, not the finish times: runs may be stored in any order), is a FAIL: what that
// version's readers listed, and what the migration stores with the node rows.
//
// A fleet records its runs as they finish, so every node's newest runs lie near the top of the
// runs' own id order. The runs are read from the highest id down (the row's first columns only,
// never its stored metrics), each node settled by its first PASS or FAIL, until every node is
// settled, the runs end, or a stretch of rows settles too few nodes to be worth reading on (a
// node tested long ago, or never, or whose runs are all ERROR or SKIP, would otherwise keep the
// whole table read). Each node still unsettled then gets its run ids below that point from the
// runs' index by node, and its rows are read newest id first up to its first PASS or FAIL.
std::vector<std::string> nodes_failed_in_runs(Database& db) {
  db.exec("BEGIN");  // the nodes and their runs as of one commit
  std::string key;
  std::vector<std::string> keys;
  {
    const StatementPtr ids =
        prepare_once(db, "SELECT node_id FROM main.nodes ORDER BY node_id", "cannot read the nodes");
    for (int rc = sqlite3_step(ids.get()); rc != SQLITE_DONE; rc = sqlite3_step(ids.get())) {
      if (rc != SQLITE_ROW) db.fail("cannot read the nodes");
      if (node_key(ids.get(), 0, key)) keys.push_back(key);
    }
  }
  const NodeTable nodes(std::move(keys));
  enum class Latest : char { unsettled, pass, fail };
  std::vector<Latest> latest(nodes.size(), Latest::unsettled);
  std::size_t unsettled = nodes.size();
  bool read_all = unsettled == 0;
  std::int64_t lowest = 0;  // every run from this id up has been read
  if (!read_all) {
    const StatementPtr runs =
        prepare_once(db, "SELECT id, node_id, status FROM test_runs ORDER BY id DESC", "cannot read the test runs");
    // Settling a node from the index costs about a seek, a row and its index entries: some
    // sixteen rows read here, and one more for every two runs the node has (the ids over the
    // nodes estimate them). The walk goes on while each stretch settles a node per that many
    // rows; without an index by node it reads every run.
    const bool indexed = runs_indexed_by_node(db);
    const std::size_t stretch = std::max<std::size_t>(1024, nodes.size() / 4);
    std::size_t rows_per_node = 0;
    std::size_t read = 0;
    std::size_t settled = 0;
    // The runs of one node often follow each other: the previous row's node is not looked up
    // again. And a round of runs is recorded in the order of its node list (test --all), so the
    // neighbours of the node found last are tried before the table.
    std::string previous;
    std::size_t previous_node = NodeTable::npos;
    std::size_t found_last = NodeTable::npos;
    const auto find = [&](const std::string& wanted) {
      std::size_t at = NodeTable::npos;
      if (found_last != NodeTable::npos) {
        if (found_last > 0 && nodes.key(found_last - 1) == wanted) {
          at = found_last - 1;
        } else if (found_last + 1 < nodes.size() && nodes.key(found_last + 1) == wanted) {
          at = found_last + 1;
        }
      }
      if (at == NodeTable::npos) at = nodes.find(wanted);
      if (at != NodeTable::npos) found_last = at;
      return at;
    };
    for (;;) {
      const int rc = sqlite3_step(runs.get());
      if (rc == SQLITE_DONE) {
        read_all = true;
        break;
      }
      if (rc != SQLITE_ROW) db.fail("cannot read the test runs");
      lowest = sqlite3_column_int64(runs.get(), 0);
      if (rows_per_node == 0) {
        const auto runs_per_node = static_cast<std::size_t>(std::max<std::int64_t>(lowest, 0)) / nodes.size();
        rows_per_node = 16 + std::min<std::size_t>(runs_per_node, 1 << 20) / 2;
      }
      if (node_key(runs.get(), 1, key)) {
        if (key != previous) {
          previous_node = find(key);
          previous.swap(key);
        }
        if (previous_node != NodeTable::npos && latest[previous_node] == Latest::unsettled) {
          if (const Verdict verdict = verdict_of(runs.get(), 2); verdict != Verdict::other) {
            latest[previous_node] = verdict == Verdict::fail ? Latest::fail : Latest::pass;
            ++settled;
            if (--unsettled == 0) break;
          }
        }
      }
      if (++read == stretch) {
        if (indexed && settled * rows_per_node < stretch) break;
        read = 0;
        settled = 0;
      }
    }
  }
  if (!read_all) {
    const StatementPtr ids_of =
        prepare_once(db, "SELECT id FROM test_runs WHERE node_id = ?", "cannot read the test runs");
    const StatementPtr status_of =
        prepare_once(db, "SELECT status FROM test_runs WHERE id = ?", "cannot read the test runs");
    std::vector<std::int64_t> ids;
    for (std::size_t node = 0; node < nodes.size(); ++node) {
      if (latest[node] != Latest::unsettled) continue;
      sqlite3_reset(ids_of.get());
      const std::string_view bytes = std::string_view(nodes.key(node)).substr(1);
      const int bound =
          nodes.key(node)[0] == 't'
              ? sqlite3_bind_text64(ids_of.get(), 1, bytes.data(), bytes.size(), SQLITE_STATIC, SQLITE_UTF8)
              : sqlite3_bind_blob64(ids_of.get(), 1, bytes.data(), bytes.size(), SQLITE_STATIC);
      if (bound != SQLITE_OK) db.fail("cannot read the test runs");
      ids.clear();
      for (int rc = sqlite3_step(ids_of.get()); rc != SQLITE_DONE; rc = sqlite3_step(ids_of.get())) {
        if (rc != SQLITE_ROW) db.fail("cannot read the test runs");
        if (const std::int64_t id = sqlite3_column_int64(ids_of.get(), 0); id < lowest) ids.push_back(id);
      }
      std::sort(ids.begin(), ids.end(), std::greater<>());
      for (const std::int64_t id : ids) {
        sqlite3_reset(status_of.get());
        sqlite3_bind_int64(status_of.get(), 1, id);
        const int rc = sqlite3_step(status_of.get());
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW) db.fail("cannot read the test runs");
        if (const Verdict verdict = verdict_of(status_of.get(), 0); verdict != Verdict::other) {
          latest[node] = verdict == Verdict::fail ? Latest::fail : Latest::pass;
          break;
        }
      }
    }
  }
  db.exec("COMMIT");
  std::vector<std::string> out;
  for (std::size_t node = 0; node < nodes.size(); ++node) {
    if (latest[node] == Latest::fail) out.push_back(nodes.key(node).substr(1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> TrustRegistry::nodes_failed_since_pass() const {
  const auto reader = open_reader(path_);
  std::vector<std::string> out;
  if (keeps_failed_runs(*reader)) {
    // The nodes that have one are all the index holds.
    for (const Row& row :
         detail::run(*reader, "SELECT node_id FROM main.nodes WHERE failed_run_id IS NOT NULL ORDER BY node_id")) {
      if (auto id = row.text("node_id")) out.push_back(std::move(*id));
    }
  } else {
    // A file of the version before is read as that version read it.
    out = nodes_failed_in_runs(*reader);
  }
  reader->end_read();
  return out;
}

std::optional<NodeTestEntry> TrustRegistry::failed_run_of(const std::string& node_id) const {
  std::lock_guard lock(db_->mutex);
  const std::vector<Row> rows =
      keeps_failed_runs(*db_)
          ? detail::run(*db_,
                        "SELECT t.finished_at, t.mode, t.status FROM main.nodes AS n JOIN test_runs AS t "
                        "ON t.id = n.failed_run_id WHERE n.node_id = ?",
                        {node_id})
          : detail::run(*db_,
                        "SELECT finished_at, mode, status FROM test_runs WHERE node_id = ? AND status IN ('PASS', "
                        "'FAIL') ORDER BY id DESC LIMIT 1",
                        {node_id});
  if (rows.empty() || rows[0].text("status") != std::optional<std::string>("FAIL")) return std::nullopt;
  return NodeTestEntry{.finished_at = rows[0].text("finished_at").value_or(""),
                       .mode = rows[0].text("mode").value_or(""),
                       .status = "FAIL"};
}

std::optional<std::string> TrustRegistry::file_lost() const {
  std::lock_guard lock(db_->mutex);
  int moved = 0;
  if (sqlite3_file_control(db_->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) {
    return std::nullopt;
  }
  return "the trust registry " + path_.string() +
         " was deleted, moved or replaced while it was open (its directory removed, say): what was recorded since "
         "went into the old file and is lost";
}

std::uint64_t TrustRegistry::change_counter() const {
  std::lock_guard lock(probe_mutex_);
  if (!probe_) probe_ = open_reader(path_);
  std::lock_guard probe_lock(probe_->mutex);
  const auto rows = detail::run(*probe_, "PRAGMA data_version");
  if (rows.empty()) throw RegistryError("the registry " + path_.string() + " does not report its changes");
  // A handle opened anew (see Database::open_read_only) counts from its own start.
  const std::uint64_t committed =
      (probe_->generation << 32) + static_cast<std::uint64_t>(rows[0].integer("data_version").value_or(0));
  // A running job whose last process ended changes what readers show without a commit.
  std::uint64_t abandoned = 0;
  for (const Row& row : detail::run(*probe_, "SELECT job_id, metadata_json FROM main.jobs WHERE status = 'running'")) {
    if (abandoned_job(row.text("job_id").value_or(""), row.text("metadata_json"))) ++abandoned;
  }
  return committed ^ (abandoned * 0x9E3779B97F4A7C15ULL);
}

FleetSummary TrustRegistry::fleet_summary() const {
  std::lock_guard lock(db_->mutex);
  auto n = detail::run(*db_,
                       "SELECT COUNT(*) AS total, "
                       "COALESCE(SUM(status = 'ok'), 0) AS ok, COALESCE(SUM(status = 'suspect'), 0) AS suspect, "
                       "COALESCE(SUM(status = 'quarantine'), 0) AS quarantine, "
                       "COALESCE(SUM(status = 'rma-pending'), 0) AS rma, "
                       // A score stored as text (an unreadable row) is no score of 0.
                       "COALESCE(AVG(CASE WHEN typeof(trust_score) IN ('integer', 'real') THEN trust_score END), "
                       "0.0) AS avg_score FROM nodes");
  auto rec = detail::run(*db_, "SELECT COUNT(*) AS n FROM recovery_events");
  auto opt = detail::run(*db_, "SELECT COUNT(*) AS n FROM optimizer_runs");
  const Row& r = n.at(0);
  return FleetSummary{
      .total_nodes = r.integer("total").value_or(0),
      .ok_nodes = r.integer("ok").value_or(0),
      .suspect_nodes = r.integer("suspect").value_or(0),
      .quarantine_nodes = r.integer("quarantine").value_or(0),
      .rma_nodes = r.integer("rma").value_or(0),
      .average_trust_score = common::round_half_even(r.real("avg_score").value_or(0.0), 4),
      .recovery_events = rec.at(0).integer("n").value_or(0),
      .optimizer_runs = opt.at(0).integer("n").value_or(0),
  };
}

bool TrustRegistry::job_exists(const std::string& job_id) const {
  std::lock_guard lock(db_->mutex);
  return !detail::run(*db_, "SELECT 1 AS present FROM jobs WHERE job_id = ?", {job_id}).empty();
}

namespace {

JobRecord job_from_row(const Row& r) {
  return JobRecord{
      .job_id = r.text("job_id").value_or(""),
      .command = r.text("command").value_or(""),
      .status = r.text("status").value_or(""),
      .started_at = r.text("started_at"),
      .finished_at = r.text("finished_at"),
      .metadata = decode(r.text("metadata_json"), Json::object()),
      .node_ids = decode(r.text("node_ids_json"), Json::array()),
  };
}

}  // namespace

std::optional<JobRecord> TrustRegistry::find_job(const std::string& job_id) const {
  std::lock_guard lock(db_->mutex);
  auto rows = detail::run(*db_,
                          "SELECT job_id, command, status, started_at, finished_at, metadata_json, node_ids_json "
                          "FROM jobs WHERE job_id = ?",
                          {job_id});
  if (rows.empty()) return std::nullopt;
  return job_from_row(rows[0]);
}

void TrustRegistry::add_job_node(const std::string& job_id, const std::string& node_id) {
  require_id(job_id, "job_id");
  require_id(node_id, "node_id");
  std::lock_guard lock(db_->mutex);
  Transaction tx(*db_);
  const std::string now = common::utc_now_iso();
  insert_node_if_missing(*db_, node_id, "", now);
  auto rows = detail::run(*db_, "SELECT node_ids_json FROM jobs WHERE job_id = ?", {job_id});
  if (!rows.empty()) {
    Json nodes = decode(rows[0].text("node_ids_json"), Json::array());
    if (!nodes.is_array()) nodes = Json::array();
    if (std::find(nodes.begin(), nodes.end(), Json(node_id)) == nodes.end()) {
      nodes.push_back(node_id);
      detail::run(*db_, "UPDATE jobs SET node_ids_json = ? WHERE job_id = ?", {to_text(nodes), job_id});
    }
  }
  tx.commit();
}

std::optional<JobRecord> TrustRegistry::latest_job() const {
  std::lock_guard lock(db_->mutex);
  auto rows = detail::run(*db_,
                          "SELECT job_id, command, status, started_at, finished_at, metadata_json, node_ids_json "
                          "FROM jobs ORDER BY started_at DESC, rowid DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return job_from_row(rows[0]);
}

std::vector<RecoveryEventEntry> TrustRegistry::list_recovery_events(const ListOptions& options) const {
  std::lock_guard lock(db_->mutex);
  std::vector<RecoveryEventEntry> out;
  for (const auto& r : detail::run(*db_,
                                   "SELECT id, job_id, node_id, mode, status, summary, plan_json, details_json, "
                                   "replacement_node, downtime_seconds, created_at FROM recovery_events "
                                   "ORDER BY created_at DESC, id DESC LIMIT ?",
                                   {limit_value(options)})) {
    out.push_back(RecoveryEventEntry{
        .id = r.integer("id").value_or(0),
        .job_id = r.text("job_id"),
        .node_id = r.text("node_id").value_or(""),
        .mode = r.text("mode").value_or(""),
        .status = r.text("status").value_or(""),
        .summary = r.text("summary").value_or(""),
        .plan = decode(r.text("plan_json"), Json::object()),
        .details = decode(r.text("details_json"), Json::object()),
        .replacement_node = r.text("replacement_node"),
        .downtime_seconds = r.real("downtime_seconds"),
        .created_at = r.text("created_at").value_or(""),
    });
  }
  return out;
}

std::vector<OptimizerRunEntry> TrustRegistry::list_optimizer_runs(const ListOptions& options) const {
  std::lock_guard lock(db_->mutex);
  std::vector<OptimizerRunEntry> out;
  for (const auto& r : detail::run(*db_,
                                   "SELECT id, target, kind, summary, suggestions_json, created_at FROM optimizer_runs "
                                   "ORDER BY created_at DESC, id DESC LIMIT ?",
                                   {limit_value(options)})) {
    out.push_back(OptimizerRunEntry{
        .id = r.integer("id").value_or(0),
        .target = r.text("target").value_or(""),
        .kind = r.text("kind").value_or(""),
        .summary = r.text("summary").value_or(""),
        .suggestions = decode(r.text("suggestions_json"), Json::array()),
        .created_at = r.text("created_at").value_or(""),
    });
  }
  return out;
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

Json JobRecord::to_json() const {
  Json out = Json::object();
  out["job_id"] = job_id;
  out["command"] = command;
  out["status"] = status;
  out["started_at"] = text_or_null(started_at);
  out["finished_at"] = text_or_null(finished_at);
  out["metadata"] = metadata;
  out["node_ids"] = node_ids;
  return out;
}

Json RecoveryEventEntry::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["job_id"] = text_or_null(job_id);
  out["node_id"] = node_id;
  out["mode"] = mode;
  out["status"] = status;
  out["summary"] = summary;
  out["plan"] = plan;
  out["details"] = details;
  out["replacement_node"] = text_or_null(replacement_node);
  out["downtime_seconds"] = downtime_seconds ? Json(*downtime_seconds) : Json(nullptr);
  out["created_at"] = created_at;
  return out;
}

Json OptimizerRunEntry::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["target"] = target;
  out["kind"] = kind;
  out["summary"] = summary;
  out["suggestions"] = suggestions;
  out["created_at"] = created_at;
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
