// Jobs and what came of them: a job's row from start to end, the jobs whose processes all ended
// without closing them (closed by a writer, shown as closed to a reader), recovery events and
// optimizer runs, and their readers.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/numbers.hpp"
#include "common/process_identity.hpp"
#include "common/timeutil.hpp"
#include "registry/database.hpp"
#include "registry/node_changes.hpp"
#include "registry/registry.hpp"
#include "registry/registry_parts.hpp"

namespace corvane::registry {

using common::Json;
using detail::abandoned_job;
using detail::AbandonedJob;
using detail::Database;
using detail::decode;
using detail::insert_node_if_missing;
using detail::limit_value;
using detail::opt_text;
using detail::require_id;
using detail::require_word;
using detail::text_or_null;
using detail::to_text;
using detail::Transaction;

namespace {

// The words record_recovery_event accepts; any other is refused before the database is touched.
const std::set<std::string, std::less<>> kRecoveryStatuses = {"planned",  "completed", "drained",
                                                              "prepared", "failed",    "interrupted"};
// "running" is not among them, so finish_job cannot be used to leave a job open.
const std::set<std::string, std::less<>> kJobEndStatuses = {"completed", "failed", "stopped"};

// Stored as "end_reason" by abandoned_job, so a job closed by a writer and one merely shown as
// ended give the same reason.
constexpr const char* kAbandonedReason = "its supervising process ended without closing the job";

// Whether one of the job's own processes, as its metadata names it, is known to have ended;
// nullopt when the metadata names none (or garbles it).
std::optional<bool> recorded_process_ended(const Json& metadata, const char* key) {
  // Three answers are kept apart: nullopt for no usable entry, false for a process not known to
  // have ended, true for one that has. job_abandoned treats a nullopt differently for the
  // supervisor and for the guard.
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
  // An empty optional is unequal to true, so a supervisor that is not named returns false here,
  // just as one that still runs does.
  if (recorded_process_ended(metadata, "supervisor") != true) return false;
  // With the supervisor ended, a guard still running gives false and an ended one true. No guard
  // entry gives true as well, since the command had then not been started.
  return recorded_process_ended(metadata, "guard").value_or(true);
}

}  // namespace

// The one test for an abandoned job, used by close_abandoned_jobs, show_abandoned_jobs_as_ended
// and jobs_shown_ended, so that writer and readers judge alike. It returns the job as it should
// look once closed and writes nothing itself.
std::optional<AbandonedJob> detail::abandoned_job(const std::string& job_id,
                                                  const std::optional<std::string>& metadata_text) {
  Json metadata = decode(metadata_text, Json::object());
  if (job_id.empty() || !job_abandoned(metadata)) return std::nullopt;
  AbandonedJob job{.job_id = job_id, .nodes = {}, .metadata = std::move(metadata)};
  // The lookup is done in job.metadata, because `metadata` was moved from just above. The list
  // gets one node at most, and stays empty when "node_id" is missing or not a string.
  if (auto node = job.metadata.find("node_id"); node != job.metadata.end() && node->is_string()) {
    job.nodes.push_back(node->get<std::string>());
  }
  // Replaces an "end_reason" that was already there; the other entries are kept.
  job.metadata["end_reason"] = kAbandonedReason;
  return job;
}

namespace {

// The columns of a table of the main schema, in order.
std::vector<std::string> main_columns(sqlite3* db, const char* table) {
  std::vector<std::string> columns;
  sqlite3_stmt* stmt = nullptr;
  // The table name is pasted into the SQL, so only constant names may be passed. Naming 'main'
  // keeps the lookup on the stored table even when a temporary view has the same name.
  const std::string sql = std::string("SELECT name FROM pragma_table_info('") + table + "', 'main') ORDER BY cid";
  // An empty list stands for failure, which create_ended_views takes as a sign to create nothing.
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
  // Keeps the temporary table in memory, so that showing the jobs needs no temporary file on disk.
  exec("PRAGMA temp_store = MEMORY");
  // One row for each abandoned job. The primary key also guarantees that the join in the jobs view
  // finds at most one match, so no job is shown twice.
  exec(
      "CREATE TEMP TABLE corvane_abandoned_jobs (job_id TEXT PRIMARY KEY, node_id TEXT, node_ids_json TEXT, "
      "metadata_json TEXT, finished_at TEXT)");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO temp.corvane_abandoned_jobs VALUES (?, ?, ?, ?, ?)", -1, &insert,
                         nullptr) != SQLITE_OK) {
    throw RegistryError(std::string("cannot show abandoned jobs: ") + sqlite3_errmsg(db));
  }
  // Taken once, so all these jobs share one end time, and repeated reads on this handle show the
  // same one.
  const std::string now = common::utc_now_iso();
  for (const AbandonedJob& job : jobs) {
    const std::string nodes = to_text(Json(job.nodes));
    const std::string metadata = to_text(job.metadata);
    sqlite3_bind_text(insert, 1, job.job_id.c_str(), -1, SQLITE_TRANSIENT);
    if (job.nodes.empty()) {
      // A NULL node_id equals no node, so a job without a known node adds to nobody's run count.
      sqlite3_bind_null(insert, 2);
    } else {
      sqlite3_bind_text(insert, 2, job.nodes.front().c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_text(insert, 3, nodes.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, metadata.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // The bindings are not cleared, which is harmless because each pass binds all five parameters
    // again.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // The left join leaves a.job_id NULL for a job that is not abandoned or no longer running; such
  // a row shows its stored values.
  const std::string closed = "a.job_id IS NOT NULL";
  // A view has no rowid of its own. It is passed on under that name because latest_job sorts by
  // it.
  std::string jobs_view = "CREATE TEMP VIEW jobs AS SELECT j.rowid AS rowid";
  // The view repeats the table's columns in their own order and replaces just four of them, so a
  // query written for the table works on the view unchanged.
  for (const std::string& column : job_columns) {
    const std::string quoted = "\"" + column + "\"";
    std::string value = "j." + quoted;
    if (column == "status") value = "CASE WHEN " + closed + " THEN 'failed' ELSE j.status END";
    if (column == "finished_at") value = "CASE WHEN " + closed + " THEN a.finished_at ELSE j.finished_at END";
    if (column == "node_ids_json") value = "CASE WHEN " + closed + " THEN a.node_ids_json ELSE j.node_ids_json END";
    if (column == "metadata_json") value = "CASE WHEN " + closed + " THEN a.metadata_json ELSE j.metadata_json END";
    jobs_view += ", " + value + " AS " + quoted;
  }
  // The status test belongs to the join condition: in a WHERE clause it would drop every finished
  // job from the view. The table is named as main.jobs because a plain `jobs` would mean the view
  // itself.
  jobs_view +=
      " FROM main.jobs AS j LEFT JOIN temp.corvane_abandoned_jobs AS a ON a.job_id = j.job_id AND j.status = "
      "'running'";
  exec(jobs_view);
  std::string nodes_view = "CREATE TEMP VIEW nodes AS SELECT n.rowid AS rowid";
  for (const std::string& column : node_columns) {
    const std::string quoted = "\"" + column + "\"";
    std::string value = "n." + quoted;
    // The extra runs are counted at query time. A node with 4 stored runs and one abandoned job
    // shows 5. Once a writer has closed that job, the stored count is 5 and the subquery gives 0,
    // so it still shows 5.
    if (column == "total_job_runs") {
      // A count stored as something else stays as it is (its row is unreadable either way).
      value =
          "CASE WHEN typeof(n.total_job_runs) = 'integer' THEN n.total_job_runs + (SELECT COUNT(*) FROM "
          "temp.corvane_abandoned_jobs AS a JOIN main.jobs AS j ON j.job_id = a.job_id WHERE j.status = 'running' "
          "AND a.node_id = n.node_id) ELSE n.total_job_runs END";
    }
    nodes_view += ", " + value + " AS " + quoted;
  }
  // The schema name is needed here too, or the view would refer to itself.
  nodes_view += " FROM main.nodes AS n";
  exec(nodes_view);
}

}  // namespace

// Decides at open time which jobs are abandoned; a job whose processes end later is shown as ended
// only after the next open. Without abandoned jobs no view is created and queries go straight to
// the tables.
void Database::show_abandoned_jobs_as_ended() {
  std::vector<AbandonedJob> jobs;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT job_id, metadata_json FROM main.jobs WHERE status = 'running'", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    return;  // not a registry (yet): its readers say so
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto text = [&](int i) -> std::optional<std::string> {
      // The text is fetched before its length is asked for, so that the length fits the text form.
      // A NULL column gives nullopt rather than an empty string.
      const unsigned char* value = sqlite3_column_text(stmt, i);
      if (value == nullptr) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    };
    if (auto job = abandoned_job(text(0).value_or(""), text(1))) jobs.push_back(std::move(*job));
  }
  sqlite3_finalize(stmt);
  // Views are created only when there is something to change, and by now the query over main.jobs
  // has been finalized.
  if (jobs.empty()) return;
  try {
    create_ended_views(db, jobs);
  } catch (const RegistryError&) {
    // The jobs are then shown as they are stored; the next writer closes them.
  }
}

// Tests the processes afresh at each call, so its answer can be newer than the views of the same
// connection. An empty list means that no job is abandoned, while nullopt means that the registry
// could not be read.
std::optional<ShownEndedJobs> jobs_shown_ended(const Connection& connection) {
  try {
    // The stored jobs (main.jobs: the connection's own `jobs` may already show some as ended).
    ShownEndedJobs out;
    for (const Row& row : connection
                              .execute("SELECT job_id, metadata_json FROM main.jobs WHERE status = 'running' "
                                       "ORDER BY job_id")
                              .fetchall()) {
      if (auto job = detail::abandoned_job(row.text("job_id").value_or(""), row.text("metadata_json"))) {
        // Pairs the job with its node, or with nullopt when its metadata named none. Both values
        // can be moved out, since `job` is not used again.
        out.emplace_back(std::move(job->job_id),
                         job->nodes.empty() ? std::nullopt : std::optional(std::move(job->nodes.front())));
      }
    }
    return out;
  } catch (const RegistryError&) {
    return std::nullopt;
  }
}

// The writer's side of the same rule: it stores what readers are shown and returns how many jobs
// it closed. The mutex is held over the whole loop, as run and Transaction require.
std::size_t TrustRegistry::close_abandoned_jobs() {
  std::lock_guard lock(db_->mutex);
  std::size_t closed = 0;
  // run has copied all rows out before the loop starts, so updating the same table inside it does
  // not disturb the reading.
  for (const Row& row : detail::run(*db_, "SELECT job_id, metadata_json FROM jobs WHERE status = 'running'")) {
    const auto job = abandoned_job(row.text("job_id").value_or(""), row.text("metadata_json"));
    if (!job) continue;
    // Each job has its own transaction: an error at a later job leaves those already closed
    // committed.
    Transaction tx(*db_);
    const std::string now = common::utc_now_iso();
    // The status is tested again because the list was read before this transaction began. Another
    // process may have finished the job in between, and its result must stand.
    detail::run(*db_,
                "UPDATE jobs SET status = 'failed', finished_at = ?, node_ids_json = ?, metadata_json = ? "
                "WHERE job_id = ? AND status = 'running'",
                {now, to_text(Json(job->nodes)), to_text(job->metadata), job->job_id});
    // Zero changes means that someone else closed the job, so its nodes are not counted a second
    // time. This must directly follow the UPDATE, since the next write replaces the number.
    if (sqlite3_changes(db_->db) > 0) {
      for (const auto& n : job->nodes) {
        // The node may have no row yet, and the UPDATE that follows would then count nothing.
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

// Changes one entry and keeps the others. Reading and writing inside one immediate transaction
// keeps another process from changing the metadata in between, which would lose its change.
void TrustRegistry::set_job_metadata_entry(const std::string& job_id, const std::string& key, const Json& value) {
  require_id(job_id, "job_id");
  std::lock_guard lock(db_->mutex);
  Transaction tx(*db_);
  const auto rows = detail::run(*db_, "SELECT metadata_json FROM jobs WHERE job_id = ?", {job_id});
  // An unknown job is passed over without an error; leaving here rolls back the transaction, which
  // has written nothing.
  if (rows.empty()) return;
  Json metadata = decode(rows[0].text("metadata_json"), Json::object());
  // Stored metadata that is not an object cannot take a key, so it is replaced by an empty object.
  if (!metadata.is_object()) metadata = Json::object();
  metadata[key] = value;
  detail::run(*db_, "UPDATE jobs SET metadata_json = ? WHERE job_id = ?", {to_text(metadata), job_id});
  tx.commit();
}

namespace {

// Inserts a running job; `on_conflict` says what an existing row with the same id gets. Whether
// a row was inserted or changed.
bool insert_job(Database& db, const std::string& job_id, const std::string& command, const Json& metadata,
                const char* on_conflict) {
  // The id is checked and the metadata turned into text before the lock is taken, so a refused id
  // starts no transaction.
  require_id(job_id, "job_id");
  const std::string meta = to_text(metadata);
  std::lock_guard lock(db.mutex);
  Transaction tx(db);
  // `on_conflict` becomes part of the SQL text, so it must be a constant; the values themselves
  // are bound.
  detail::run(db,
              std::string("INSERT INTO jobs (job_id, command, metadata_json, status, started_at) "
                          "VALUES (?, ?, ?, 'running', ?) ON CONFLICT(job_id) ") +
                  on_conflict,
              {job_id, command, meta, common::utc_now_iso()});
  // After DO NOTHING on an existing id this is 0; after an insert or DO UPDATE it is 1.
  const bool changed = sqlite3_changes(db.db) > 0;
  tx.commit();
  return changed;
}

}  // namespace

// For an id that exists, only the command and the metadata are replaced. Its status, start time
// and nodes stay, so a finished job does not become running again.
void TrustRegistry::start_job(const std::string& job_id, const std::string& command, const Json& metadata) {
  insert_job(*db_, job_id, command, metadata,
             "DO UPDATE SET command = excluded.command, metadata_json = excluded.metadata_json");
}

// Returns false when the id is taken and leaves that row alone. The insert itself decides this, so
// of two processes trying the same id only one gets true.
bool TrustRegistry::start_new_job(const std::string& job_id, const std::string& command, const Json& metadata) {
  return insert_job(*db_, job_id, command, metadata, "DO NOTHING");
}

// Closes a job and adds one run to each of its nodes, all in one transaction. An existing job
// keeps its start time, and its node list is replaced by the one given. The counts go up at every
// call, so a job is to be finished once.
void TrustRegistry::finish_job(const std::string& job_id, const std::string& status,
                               const std::vector<std::string>& node_ids) {
  require_id(job_id, "job_id");
  require_word(kJobEndStatuses, status, "job status");
  std::vector<std::string> unique;
  for (const auto& n : node_ids) {
    require_id(n, "node_id");
    // Drops repeats and keeps the first order: a, b, a becomes a, b. Without this, a node listed
    // twice would be counted twice for one job.
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
  }
  const std::string nodes_text = to_text(Json(unique));
  std::lock_guard lock(db_->mutex);
  Transaction tx(*db_);
  // The same time goes into the job and its nodes; for a job without a row it serves as both start
  // and end.
  const std::string now = common::utc_now_iso();
  // A run stopped for its recovery (another process, still running, holds the job's recovery
  // claim) was not stopped by its operator: it is recorded as failed, with who stopped it.
  const std::optional<std::string> for_recovery =
      status == "stopped" ? detail::stopped_by_recovery(*db_, job_id) : std::nullopt;
  // A job that was never started is recorded as started and finished now.
  detail::run(*db_,
              "INSERT INTO jobs (job_id, status, node_ids_json, started_at, finished_at) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT(job_id) DO UPDATE SET status = excluded.status, node_ids_json = excluded.node_ids_json, "
              "finished_at = excluded.finished_at",
              {job_id, for_recovery ? std::string("failed") : status, nodes_text, now, now});
  if (for_recovery) {
    // Read after the upsert above, in the same transaction, so the entries stored at the start of
    // the job are kept and only the reason is changed.
    const auto rows = detail::run(*db_, "SELECT metadata_json FROM jobs WHERE job_id = ?", {job_id});
    Json metadata = rows.empty() ? Json::object() : decode(rows[0].text("metadata_json"), Json::object());
    if (!metadata.is_object()) metadata = Json::object();
    metadata["end_reason"] = *for_recovery;
    // The job is now recorded as failed with its own reason, so the entry about a stop signal is
    // taken out.
    metadata.erase("stop_signal");
    detail::run(*db_, "UPDATE jobs SET metadata_json = ? WHERE job_id = ?", {to_text(metadata), job_id});
  }
  for (const auto& n : unique) {
    insert_node_if_missing(*db_, n, "", now);
    detail::run(*db_, "UPDATE nodes SET total_job_runs = total_job_runs + 1, updated_at = ? WHERE node_id = ?",
                {now, n});
  }
  tx.commit();
}

// Stores one event and returns its row id. Everything that can be refused is checked before the
// lock, so a bad event leaves no node row behind.
int64_t TrustRegistry::record_recovery_event(const RecoveryEventRecord& event) {
  require_id(event.node_id, "node_id");
  require_word(kRecoveryStatuses, event.status, "recovery status");
  // The finite test is needed as well as the sign test, because NaN < 0 is false. Zero passes, and
  // so does an event that gives no downtime.
  if (event.downtime_seconds && (!std::isfinite(*event.downtime_seconds) || *event.downtime_seconds < 0)) {
    throw ValidationError("downtime_seconds must be a finite number of seconds, not " +
                          common::float_repr(*event.downtime_seconds));
  }
  const std::string plan = to_text(event.plan);
  const std::string details = to_text(event.details);
  std::lock_guard lock(db_->mutex);
  Transaction tx(*db_);
  const std::string now = common::utc_now_iso();
  // Done in the event's transaction, so that a node added here is not left behind when storing the
  // event fails.
  insert_node_if_missing(*db_, event.node_id, "", now);
  detail::run(*db_,
              "INSERT INTO recovery_events (job_id, node_id, mode, status, summary, plan_json, details_json, "
              "replacement_node, downtime_seconds, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {opt_text(event.job_id), event.node_id, event.mode, event.status, event.summary, plan, details,
               opt_text(event.replacement_node),
               event.downtime_seconds ? SqlValue(*event.downtime_seconds) : SqlValue(std::monostate{}), now});
  // SQLite keeps this id per connection and replaces it at the next insert. Holding the mutex
  // keeps other users of this handle from inserting in between.
  int64_t id = sqlite3_last_insert_rowid(db_->db);
  tx.commit();
  return id;
}

// Only `kind` is checked; the target and the summary are stored as given. The suggestions are
// stored as JSON text, and the new row's id is returned.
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

bool TrustRegistry::job_exists(const std::string& job_id) const {
  std::lock_guard lock(db_->mutex);
  // Selects a constant, since only the presence of a row matters; the columns of the job are not
  // read.
  return !detail::run(*db_, "SELECT 1 AS present FROM jobs WHERE job_id = ?", {job_id}).empty();
}

namespace {

// Reads columns by name, so find_job and latest_job must both select all seven. A NULL command or
// status becomes an empty string, while the two times stay empty optionals, so that a job without
// an end can be told from one with it.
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

// On a handle that shows abandoned jobs as ended, `jobs` is the temporary view, so a job stored as
// running can come back as failed.
std::optional<JobRecord> TrustRegistry::find_job(const std::string& job_id) const {
  std::lock_guard lock(db_->mutex);
  auto rows = detail::run(*db_,
                          "SELECT job_id, command, status, started_at, finished_at, metadata_json, node_ids_json "
                          "FROM jobs WHERE job_id = ?",
                          {job_id});
  if (rows.empty()) return std::nullopt;
  return job_from_row(rows[0]);
}

// Notes a node on a job without counting a run; finish_job does the counting and puts its own node
// list in place of this one. An unknown job is no error: the node still gets its row.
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
    // A stored value that is not a list is replaced by an empty one, so that the node can be
    // appended.
    if (!nodes.is_array()) nodes = Json::array();
    // Adding the same node again changes nothing, and new nodes go to the end, so the first one
    // keeps its place.
    if (std::find(nodes.begin(), nodes.end(), Json(node_id)) == nodes.end()) {
      nodes.push_back(node_id);
      detail::run(*db_, "UPDATE jobs SET node_ids_json = ? WHERE job_id = ?", {to_text(nodes), job_id});
    }
  }
  tx.commit();
}

// Two jobs can have the same start time; the higher rowid then decides.
std::optional<JobRecord> TrustRegistry::latest_job() const {
  std::lock_guard lock(db_->mutex);
  auto rows = detail::run(*db_,
                          "SELECT job_id, command, status, started_at, finished_at, metadata_json, node_ids_json "
                          "FROM jobs ORDER BY started_at DESC, rowid DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return job_from_row(rows[0]);
}

// Newest first, with the higher id deciding between events of the same time, so a limited list has
// a fixed order.
std::vector<RecoveryEventEntry> TrustRegistry::list_recovery_events(const ListOptions& options) const {
  std::lock_guard lock(db_->mutex);
  std::vector<RecoveryEventEntry> out;
  for (const auto& r : detail::run(*db_,
                                   "SELECT id, job_id, node_id, mode, status, summary, plan_json, details_json, "
                                   "replacement_node, downtime_seconds, created_at FROM recovery_events "
                                   "ORDER BY created_at DESC, id DESC LIMIT ?",
                                   {limit_value(options)})) {
    // NULL in a required text column becomes an empty string. The job, the replacement node and
    // the downtime stay optional, so a downtime that was not given does not turn into zero.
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

// Sorted like the recovery events. Suggestions fall back to an empty list, where plans and details
// fall back to an empty object.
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
// Every key is always written: a missing time becomes null, so a consumer can tell a job without
// an end by its value and need not test for the key.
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
  // An unknown downtime is written as null and a measured 0 as a number, so the two stay distinct.
  out["downtime_seconds"] = downtime_seconds ? Json(*downtime_seconds) : Json(nullptr);
  out["created_at"] = created_at;
  return out;
}

// No field here is optional, so no null has to be put in. The suggestions go in as a JSON value,
// not as the text stored in the database.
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

}  // namespace corvane::registry
