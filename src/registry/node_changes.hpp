#pragma once
// The node change log: a sequence number for each node id whose row was inserted, updated or
// removed, kept by triggers in the file itself, so that every writer's change (this program's, an
// older build's, an operator's by hand in the sqlite3 shell) is logged in the transaction that
// makes it. A reader that kept what it made of the rows as of one mark reads only the rows of the
// ids logged past that mark.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace corvane::registry {

class Connection;
class Row;
struct FleetSummary;

// The node figures of the fleet summary (TrustRegistry::fleet_summary): counted over the node
// rows in their row order.
inline constexpr const char* kFleetNodesStatement =
    "SELECT COUNT(*) AS total, "
    "COALESCE(SUM(status = 'ok'), 0) AS ok, COALESCE(SUM(status = 'suspect'), 0) AS suspect, "
    "COALESCE(SUM(status = 'quarantine'), 0) AS quarantine, "
    "COALESCE(SUM(status = 'rma-pending'), 0) AS rma, "
    // A score stored as text (an unreadable row) is no score of 0.
    "COALESCE(AVG(CASE WHEN typeof(trust_score) IN ('integer', 'real') THEN trust_score END), "
    "0.0) AS avg_score FROM nodes";

// The fleet summary of the node figures `nodes` (a row of kFleetNodesStatement's columns) and
// the two counts beside them.
FleetSummary fleet_summary_of(const Row& nodes, std::int64_t recovery_events, std::int64_t optimizer_runs);

namespace detail {
struct Database;
}  // namespace detail

// The same file keeps an event edit count ("event_edits", one row "edits"), counting every change
// to the events table but a row added with an id above every one given before: while it stands,
// the events up to an id read before are as they were. A reader reads it in the statement that
// reads the events, so that both are of one moment. Beside it, a random token for each of the
// latest changes to the events, under numbers of its own ("event_change_tokens"): a file that
// keeps the token of the latest change read before went through that change (see ChangeMark
// below), and with the same edit count its events up to the highest id read before are those read.
//
// Creates the logs and their triggers where the file has none yet. Caller holds the writer's
// transaction (TrustRegistry's opening).
void keep_node_change_log(detail::Database& db);

// A place in the node change log: the number of a change, and the random token the log keeps
// with it ("node_change_tokens", for its latest 4096 changes). No other file's log keeps the same
// token for that number, so a file whose log does has been through that very change: it is the
// file read before, later, or a copy of it made since (a file restored from a copy made earlier,
// or another registry, does not hold it). What was read of a file as of a mark then stands for
// such a file too, with the changes logged past the mark naming every row that differs.
struct ChangeMark {
  std::int64_t seq = 0;
  std::optional<std::int64_t> token;  // none when the log keeps no token for the change
  bool operator==(const ChangeMark&) const = default;
};

// The log's mark now: the last change logged (number 0 for none) with its token; nullopt when
// the file keeps no log (no writer of this build opened it yet) or it cannot be read.
std::optional<ChangeMark> node_change_mark(const Connection& connection);

// The node ids changed after a mark, in id order, each once, and the mark they reach.
struct NodeChanges {
  ChangeMark mark;
  std::vector<std::string> node_ids;
};

// The changes logged after `since`; nullopt when they cannot be told by node id (a row without a
// text id changed), when more than `most` ids changed, when the log has not come as far as `since`
// or keeps another token for it (another file's), or when the log cannot be read. `held`: the
// file may be another than the one `since` was read from (opened anew since): nullopt also unless
// its log keeps `since`'s token for `since`'s change.
std::optional<NodeChanges> node_changes_since(const Connection& connection, const ChangeMark& since, std::size_t most,
                                              bool held = false);

// Whether every node row has a text id (none NULL nor a blob): then the node readers' order is
// that of the ids' bytes. False when it cannot be told.
bool node_ids_all_text(const Connection& connection);

// The jobs that readers show as ended while the file holds them running (nothing of them runs any
// more: readers show them as a writer would close them), each with the node a job run is counted
// for, in job order, as of now: a reader opened afterwards shows at least these. The node rows
// shown for them change with nothing logged when the last of a job's processes ends (or a writer
// closes the job). Empty when there are none; nullopt when it cannot be told.
using ShownEndedJobs = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::optional<ShownEndedJobs> jobs_shown_ended(const Connection& connection);

// A copy, in memory, of what the fleet summary reads of each node row (its row number, whether
// its status is each of the four counted, its score when it is a number), brought up to date with
// the rows of the ids the node change log names: the fleet summary is then counted from the copy,
// in the same row order and with the same arithmetic as over the file, without reading every
// node row of the file. Its whole-number figures (the rows, their digest and each status's
// count) are kept as rows come and go; only the average score is counted over the copy, by
// SQLite as over the file. Used by one thread at a time.
class NodeSummaryCopy {
 public:
  NodeSummaryCopy();
  ~NodeSummaryCopy();
  NodeSummaryCopy(const NodeSummaryCopy&) = delete;
  NodeSummaryCopy& operator=(const NodeSummaryCopy&) = delete;

  // Every row copied afresh; false when they cannot be (a row without a text id, say).
  bool copy_all(const Connection& connection);
  // The rows of these ids copied afresh (an id without a row now gone from the copy); false
  // when they cannot be (the copy is then to be made afresh).
  bool copy_changed(const Connection& connection, const std::vector<std::string>& ids);
  // The fleet summary, its node figures counted from the copy; nullopt when the copy does not
  // hold the file's rows now (their count, or their ids at their row numbers, differ), when the
  // file counts its rows in another order than the copy's (an index of its own), or when the
  // file cannot be read.
  std::optional<FleetSummary> summary(const Connection& connection) const;

 private:
  // The copy's whole-number figures: its rows, the sum of their digests and of each status's flag.
  struct Figures {
    std::int64_t total = 0, digest = 0, ok = 0, suspect = 0, quarantine = 0, rma = 0;
    bool exact = true;  // false once a sum went past the 64-bit range
    // `sign` (1 or -1) times the figures of a row.
    void add(std::int64_t sign, std::int64_t d, const std::optional<std::int64_t> (&flags)[4]);
    void add(const Figures& other);
  };
  bool insert_rows(const Connection& connection, const std::string& statement, const std::vector<std::string>& params,
                   Figures& added);
  sqlite3* db_ = nullptr;
  Figures figures_;  // as of the copy's last commit
};

}  // namespace corvane::registry
