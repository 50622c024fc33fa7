/*
 * Keeps at most one row per job in recovery_claims, naming the process that is recovering it, and
 * reads from recovery_events where an earlier recovery restarted the job. claim_recovery writes
 * the row and release_recovery removes it, both by comparing the stored holder with the calling
 * process; the other functions only read. Age never ends a claim: it stands until its holder
 * releases it or is found gone. The TrustRegistry methods lock db_->mutex themselves, while
 * detail::stopped_by_recovery takes no lock and leaves that to its caller.
 */
#include "registry/recovery_claims.hpp"

#include <sqlite3.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/terminal.hpp"
#include "common/timeutil.hpp"
#include "registry/database.hpp"
#include "registry/registry.hpp"

namespace corvane::registry {

using common::Json;
using detail::Database;
using detail::Transaction;

namespace {

// The claim of a row of recovery_claims; nullopt for a row whose holder does not read (it is
// then taken for a holder that is gone).
std::optional<RecoveryClaim> claim_of(const Row& row) {
  const std::string holder = row.text("holder_json").value_or("");
  const auto parsed = common::try_parse_json(holder);
  const auto identity = parsed ? common::identity_from_json(*parsed) : std::nullopt;
  if (!identity) return std::nullopt;
  // Only the holder decides whether a row counts as a claim; any other column that is NULL just
  // reads as "".
  return RecoveryClaim{.job_id = row.text("job_id").value_or(""),
                       .node_id = row.text("node_id").value_or(""),
                       .holder = *identity,
                       .claimed_at = row.text("claimed_at").value_or("")};
}

// Returns the raw row, not the claim, so that callers can tell "no row" from "a row whose holder
// does not read": the second still occupies the job's primary key.
std::optional<Row> claim_row(Database& db, const std::string& job_id) {
  auto rows = detail::run(db, "SELECT job_id, node_id, holder_json, claimed_at FROM recovery_claims WHERE job_id = ?",
                          {job_id});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Gives "" for a missing member, one that is not a string, or a map that is not an object, so a
// null Json can be passed without a check.
std::string text_member(const Json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string RecoveryClaim::held_text() const {
  return "job " + job_id + " is being recovered by " + std::to_string(holder.pid) + " on " +
         common::terminal_line(holder.host, 200) + " since " + common::terminal_line(claimed_at, 64);
}

ClaimOutcome TrustRegistry::claim_recovery(const std::string& job_id, const std::string& node_id) {
  const common::ProcessIdentity self = common::current_process_identity();
  const std::string holder = common::dumps(common::identity_to_json(self), kStoredJsonLayout);
  std::lock_guard lock(db_->mutex);
  // BEGIN IMMEDIATE: the look and the write are one, against every other writer of the file.
  Transaction tx(*db_);
  ClaimOutcome outcome;
  if (const auto row = claim_row(*db_, job_id)) {
    const auto claim = claim_of(*row);
    if (claim && claim->holder == self) {
      outcome.taken = true;
      // The first claim's node_id and claimed_at stay, even when this call names another node.
      return outcome;  // ours already; nothing to write
    }
    if (claim && !common::process_is_gone(claim->holder)) {
      outcome.held_by = claim;
      return outcome;
    }
    // Empty when the old row's holder did not read, so the caller then sees the same outcome as
    // for a job nobody had claimed.
    outcome.taken_over = claim;
    // job_id is the primary key, so the INSERT below would fail with the old row in place. Both
    // commit together, and no other process sees the job unclaimed in between.
    detail::run(*db_, "DELETE FROM recovery_claims WHERE job_id = ?", {job_id});
  }
  detail::run(*db_, "INSERT INTO recovery_claims (job_id, node_id, holder_json, claimed_at) VALUES (?, ?, ?, ?)",
              {job_id, node_id, holder, common::utc_now_iso()});
  tx.commit();
  outcome.taken = true;
  return outcome;
}

// Does nothing when the job has no claim or another process has since taken it over, so a late or
// repeated release cannot drop someone else's claim.
void TrustRegistry::release_recovery(const std::string& job_id) {
  const common::ProcessIdentity self = common::current_process_identity();
  std::lock_guard lock(db_->mutex);
  Transaction tx(*db_);
  const auto row = claim_row(*db_, job_id);
  if (!row) return;
  const auto claim = claim_of(*row);
  if (!claim || claim->holder != self) return;
  detail::run(*db_, "DELETE FROM recovery_claims WHERE job_id = ?", {job_id});
  tx.commit();
}

// Reports the claim as stored, without asking whether its holder still runs; nullopt means either
// no row or an unreadable holder.
std::optional<RecoveryClaim> TrustRegistry::recovery_claim(const std::string& job_id) const {
  std::lock_guard lock(db_->mutex);
  const auto row = claim_row(*db_, job_id);
  return row ? claim_of(*row) : std::nullopt;
}

// Looks at the newest completed, not simulated recovery alone: if that one is ruled out below,
// older ones are not tried.
std::optional<EarlierRestart> TrustRegistry::earlier_restart(const std::string& job_id) const {
  std::lock_guard lock(db_->mutex);
  const auto rows =
      detail::run(*db_,
                  std::string("SELECT id, node_id, summary, details_json, created_at FROM recovery_events "
                              "WHERE job_id = ? AND status = 'completed' AND ") +
                      kSimulatedRecoverySql + " = 0 ORDER BY id DESC LIMIT 1",
                  {job_id});
  if (rows.empty()) return std::nullopt;
  const Row& row = rows.front();
  const auto details = common::try_parse_json(row.text("details_json").value_or(""));
  // Stays null when the details do not parse or hold no "restart"; each text_member below then
  // gives "".
  const Json restart =
      details && details->is_object() && details->contains("restart") ? details->at("restart") : Json();
  EarlierRestart out{.event_id = row.integer("id").value_or(0),
                     .node_id = row.text("node_id").value_or(""),
                     .summary = row.text("summary").value_or(""),
                     .where = text_member(restart, "where"),
                     .host = text_member(restart, "host"),
                     .slurm_job_id = text_member(restart, "slurm_job_id"),
                     .at = text_member(restart, "started_at")};
  if (out.at.empty()) out.at = row.text("created_at").value_or("");
  // A run recorded under the same id after that restart began is a run of its own.
  const auto job = detail::run(*db_, "SELECT started_at FROM jobs WHERE job_id = ?", {job_id});
  if (!job.empty()) {
    const auto started = common::parse_iso(job.front().text("started_at").value_or(""));
    const auto restarted = common::parse_iso(out.at);
    // Strictly later: a job started at 10:00:05 after a restart at 10:00:00 gives nullopt, while
    // equal times keep the restart. So does a missing job row or a time that does not parse.
    if (started && restarted && *started > *restarted) return std::nullopt;
  }
  return out;
}

std::optional<std::string> detail::stopped_by_recovery(Database& db, const std::string& job_id) {
  const auto row = claim_row(db, job_id);
  if (!row) return std::nullopt;
  const auto claim = claim_of(*row);
  // A claim held by this very process does not count, since only another process's recovery
  // explains the stop.
  if (!claim || claim->holder == common::current_process_identity()) return std::nullopt;
  if (common::process_is_gone(claim->holder)) return std::nullopt;
  return "stopped by the recovery of " + std::to_string(claim->holder.pid) + " on " + claim->holder.host + " since " +
         claim->claimed_at;
}

}  // namespace corvane::registry
