// Test runs: recording one (and what it moves), and the nodes a failed run keeps out of jobs.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/timeutil.hpp"
#include "registry/database.hpp"
#include "registry/registry.hpp"
#include "registry/registry_parts.hpp"

namespace corvane::registry {

using common::Json;
using detail::Change;
using detail::insert_node_if_missing;
using detail::keeps_failed_runs;
using detail::Move;
using detail::move_node;
using detail::nodes_failed_in_runs;
using detail::open_reader;
using detail::require_id;
using detail::require_word;
using detail::to_text;
using detail::Transaction;

namespace {

// Statuses match exactly, case included. In record_test_run only PASS and FAIL touch the node's
// failed run; WARN and SKIP leave it as it was.
const std::set<std::string, std::less<>> kRunStatuses = {"PASS", "WARN", "FAIL", "SKIP"};

// Checks only that the text parses. It is stored as given, and SQL later orders it as text, so
// time stamps need one common layout and zone to sort by time.
void require_time(const std::string& value, const char* what) {
  if (!common::parse_iso(value)) {
    throw ValidationError(std::string(what) + " is not an ISO 8601 time stamp: \"" + value + "\"");
  }
}

// A test run that only says the node could not be reached.
bool unreachable_run(const Json& metrics) {
  // Any shape other than a single check counts as an ordinary run. {"checks": [{"name":
  // "node_access", "status": "SKIP"}]} gives true; a second check beside it gives false.
  if (!metrics.is_object()) return false;
  auto it = metrics.find("checks");
  if (it == metrics.end() || !it->is_array() || it->size() != 1) return false;
  const Json& c = (*it)[0];
  if (!c.is_object()) return false;
  auto name = c.find("name");
  auto status = c.find("status");
  return name != c.end() && status != c.end() && *name == "node_access" && *status == "SKIP";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writers

int64_t TrustRegistry::record_test_run(const TestRunRecord& run) {
  // Arguments are checked and JSON is built before the mutex is taken, so a bad argument throws
  // with nothing written.
  require_id(run.node_id, "node_id");
  require_word(kRunStatuses, run.status, "test run status");
  require_id(run.mode, "mode");
  require_time(run.started_at, "started_at");
  require_time(run.finished_at, "finished_at");
  const std::string summary = to_text(run.summary);
  const std::string written = run.metrics_text ? std::string() : to_text(run.metrics);
  // A caller's ready-made text is stored as it is, without a copy; `written` exists so that the
  // reference has something to bind to otherwise. The unreachable check reads run.metrics either
  // way, so a caller passing text must fill both alike.
  const std::string& metrics = run.metrics_text ? *run.metrics_text : written;
  const bool unreachable = unreachable_run(run.metrics);
  std::optional<Change> change;
  int64_t id = 0;
  {
    std::lock_guard lock(db_->mutex);
    Transaction tx(*db_);
    const std::string now = common::utc_now_iso();
    // The updates below match on node_id and would change nothing without this row.
    insert_node_if_missing(*db_, run.node_id, run.gpu_type, now);
    detail::run(*db_,
                "INSERT INTO test_runs (node_id, mode, status, started_at, finished_at, summary_json, metrics_json, "
                "gpu_type, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {run.node_id, run.mode, run.status, run.started_at, run.finished_at, summary, metrics,
                 run.gpu_type.empty() ? std::string("UNKNOWN") : run.gpu_type, now});
    // Read before any other insert on this handle can replace it, with the mutex still held.
    id = sqlite3_last_insert_rowid(db_->db);
    // The run is the node's latest: a FAIL keeps it out of jobs until a later run passes.
    if (run.status == "FAIL") {
      // Goes by the order of recording, not by finished_at: a FAIL that arrives late still marks
      // the node.
      detail::run(*db_, "UPDATE nodes SET failed_run_id = ? WHERE node_id = ?", {id, run.node_id});
    } else if (run.status == "PASS") {
      detail::run(*db_, "UPDATE nodes SET failed_run_id = NULL WHERE node_id = ? AND failed_run_id IS NOT NULL",
                  {run.node_id});
    }
    // An unreachable run stays in test_runs but leaves the node's count, metrics and status alone.
    // Both CASE expressions see last_test as it was before the update: with 10:00 stored, a run
    // finished at 09:00 raises the count and changes neither metrics nor last_test. On a tie, the
    // run recorded later wins.
    if (!unreachable) {
      // The latest metrics follow the run that finished last, whatever order runs arrive in.
      detail::run(*db_,
                  "UPDATE nodes SET total_test_runs = total_test_runs + 1, "
                  "latest_metrics_json = CASE WHEN last_test IS NULL OR ? >= last_test THEN ? "
                  "ELSE latest_metrics_json END, "
                  "last_test = CASE WHEN last_test IS NULL OR ? >= last_test THEN ? ELSE last_test END "
                  "WHERE node_id = ?",
                  {run.finished_at, metrics, run.finished_at, run.finished_at, run.node_id});
      // Shares the run's transaction, so the run and the status change are stored together or not
      // at all.
      change = move_node(*db_, run.node_id, Move{true, run.status, run.mode},
                         "test run " + std::to_string(id) + " " + run.mode + " " + run.status, now);
    }
    tx.commit();
  }
  // Comes after the commit and outside the mutex's scope, so a failed commit announces nothing.
  if (change) notify({{change->node_id, change->previous, change->current}});
  return id;
}

// Reads through a handle of its own, so it does not wait for this object's mutex and sees only
// committed runs.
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
  // Both queries return the same columns. A NULL failed_run_id joins to no run, giving no rows,
  // while the second query may return a PASS.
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
  // Needed for the second query: with FAIL as run 7, PASS as 8 and WARN as 9, it returns run 8,
  // and the node has no failed run.
  if (rows.empty() || rows[0].text("status") != std::optional<std::string>("FAIL")) return std::nullopt;
  return NodeTestEntry{.finished_at = rows[0].text("finished_at").value_or(""),
                       .mode = rows[0].text("mode").value_or(""),
                       .status = "FAIL"};
}

}  // namespace corvane::registry
