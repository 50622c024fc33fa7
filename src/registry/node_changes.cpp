#include "registry/node_changes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <variant>

#include "registry/database.hpp"
#include "registry/registry.hpp"
#include "registry/sql.hpp"

namespace corvane::registry {

namespace {

// A row without a text id is logged under the empty blob: its changes cannot be told by id.
// Each trigger removes the id's earlier entry before adding the new one (rather than an INSERT OR
// REPLACE, whose conflict rule the statement that fired the trigger may override), so the log
// holds one entry a node id, and AUTOINCREMENT never gives a number twice.
const char* const kLog[] = {
    "CREATE TABLE IF NOT EXISTS node_changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, node_id NOT NULL UNIQUE)",
    R"(CREATE TRIGGER IF NOT EXISTS node_changes_insert AFTER INSERT ON nodes BEGIN
         DELETE FROM node_changes WHERE node_id = COALESCE(NEW.node_id, x'');
         INSERT INTO node_changes (node_id) VALUES (COALESCE(NEW.node_id, x''));
       END)",
    R"(CREATE TRIGGER IF NOT EXISTS node_changes_update AFTER UPDATE ON nodes BEGIN
         DELETE FROM node_changes WHERE node_id = COALESCE(OLD.node_id, x'');
         INSERT INTO node_changes (node_id) VALUES (COALESCE(OLD.node_id, x''));
         DELETE FROM node_changes WHERE node_id = COALESCE(NEW.node_id, x'') AND NEW.node_id IS NOT OLD.node_id;
         INSERT INTO node_changes (node_id) SELECT COALESCE(NEW.node_id, x'') WHERE NEW.node_id IS NOT OLD.node_id;
       END)",
    R"(CREATE TRIGGER IF NOT EXISTS node_changes_delete AFTER DELETE ON nodes BEGIN
         DELETE FROM node_changes WHERE node_id = COALESCE(OLD.node_id, x'');
         INSERT INTO node_changes (node_id) VALUES (COALESCE(OLD.node_id, x''));
       END)",
    // The log's tokens: a random number for each of its latest changes, added as the change is
    // logged (in the same transaction) and kept for the latest 4096 of them. An entry of a
    // number not above the new one (a log whose sequence was set back by hand) goes first, so
    // that the insert never meets one.
    "CREATE TABLE IF NOT EXISTS node_change_tokens (seq INTEGER PRIMARY KEY, token INTEGER NOT NULL)",
    R"(CREATE TRIGGER IF NOT EXISTS node_change_tokens_insert AFTER INSERT ON node_changes BEGIN
         DELETE FROM node_change_tokens WHERE seq >= NEW.seq;
         DELETE FROM node_change_tokens WHERE seq <= NEW.seq - 4096;
         INSERT INTO node_change_tokens (seq, token) VALUES (NEW.seq, random());
       END)",
};

// The event edit count: one row, counting every change to the events other than a row added
// above every other: a row added below the highest id (in a gap, or over a row it replaces), a
// row given the highest id there is (which replaces it; the value of an id the row does not name
// is SQLite's to choose before the insert, and at worst counts an edit for nothing), a row
// edited or removed. A row added the usual way writes nothing more. The count starts from a
// random number, so that a row made anew (removed by hand, say) never gives back a count read
// before. Only for an events table whose `id` is its row number (every layout this program makes).
const char* const kEventEdits[] = {
    "CREATE TABLE IF NOT EXISTS event_edits (id INTEGER PRIMARY KEY CHECK (id = 1), edits INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO event_edits (id, edits) VALUES (1, random() & 281474976710655)",
    R"(CREATE TRIGGER IF NOT EXISTS event_edits_replace BEFORE INSERT ON events
         WHEN NEW.id = (SELECT MAX(id) FROM events) BEGIN
         UPDATE event_edits SET edits = edits + 1;
       END)",
    R"(CREATE TRIGGER IF NOT EXISTS event_edits_insert AFTER INSERT ON events
         WHEN NEW.id < (SELECT MAX(id) FROM events) BEGIN
         UPDATE event_edits SET edits = edits + 1;
       END)",
    R"(CREATE TRIGGER IF NOT EXISTS event_edits_update AFTER UPDATE ON events BEGIN
         UPDATE event_edits SET edits = edits + 1;
       END)",
    R"(CREATE TRIGGER IF NOT EXISTS event_edits_delete AFTER DELETE ON events BEGIN
         UPDATE event_edits SET edits = edits + 1;
       END)",
    // A random token for each of the latest changes to the events (the 4096 latest), under a
    // number of its own, as the node change log keeps for its changes: a file that keeps the
    // token of a change went through that very change.
    "CREATE TABLE IF NOT EXISTS event_change_tokens (seq INTEGER PRIMARY KEY AUTOINCREMENT, token INTEGER NOT NULL)",
    R"(CREATE TRIGGER IF NOT EXISTS event_change_tokens_insert AFTER INSERT ON events BEGIN
         INSERT INTO event_change_tokens (token) VALUES (random());
         DELETE FROM event_change_tokens WHERE seq <= (SELECT MAX(seq) FROM event_change_tokens) - 4096;
       END)",
    R"(CREATE TRIGGER IF NOT EXISTS event_change_tokens_update AFTER UPDATE ON events BEGIN
         INSERT INTO event_change_tokens (token) VALUES (random());
         DELETE FROM event_change_tokens WHERE seq <= (SELECT MAX(seq) FROM event_change_tokens) - 4096;
       END)",
    R"(CREATE TRIGGER IF NOT EXISTS event_change_tokens_delete AFTER DELETE ON events BEGIN
         INSERT INTO event_change_tokens (token) VALUES (random());
         DELETE FROM event_change_tokens WHERE seq <= (SELECT MAX(seq) FROM event_change_tokens) - 4096;
       END)",
};

}  // namespace

namespace {

// Whether the file keeps both logs whole already (each table and trigger there, the edit count's
// row too): then nothing above need be run (each statement is parsed even when it makes nothing,
// most of a writer's opening).
bool logs_in_place(detail::Database& db) {
  const auto objects = detail::run(db,
                                   "SELECT COUNT(*) AS n FROM sqlite_master WHERE "
                                   "(type = 'table' AND name IN ('node_changes', 'node_change_tokens', 'event_edits', "
                                   "'event_change_tokens')) OR (type = 'trigger' AND name IN ('node_changes_insert', "
                                   "'node_changes_update', 'node_changes_delete', 'node_change_tokens_insert', "
                                   "'event_edits_replace', 'event_edits_insert', 'event_edits_update', "
                                   "'event_edits_delete', 'event_change_tokens_insert', 'event_change_tokens_update', "
                                   "'event_change_tokens_delete'))");
  if (objects.empty() || objects[0].integer("n").value_or(0) != 15) return false;
  const auto count = detail::run(db, "SELECT COUNT(*) AS n FROM event_edits WHERE id = 1");
  return !count.empty() && count[0].integer("n").value_or(0) == 1;
}

}  // namespace

void keep_node_change_log(detail::Database& db) {
  if (logs_in_place(db)) return;
  for (const char* sql : kLog) db.exec(sql);
  const auto key = detail::run(db,
                               "SELECT COUNT(*) AS keys, SUM(name = 'id' AND upper(type) = 'INTEGER') AS id "
                               "FROM pragma_table_info('events') WHERE pk > 0");
  if (key.empty() || key[0].integer("keys").value_or(0) != 1 || key[0].integer("id").value_or(0) != 1) return;
  for (const char* sql : kEventEdits) db.exec(sql);
}

std::optional<ChangeMark> node_change_mark(const Connection& connection) {
  // The mark and its token in one statement: both of one moment (and of one file).
  try {
    const auto rows = connection
                          .execute(
                              "SELECT m.seq AS mark, t.token AS token FROM "
                              "(SELECT COALESCE(MAX(seq), 0) AS seq FROM node_changes) AS m "
                              "LEFT JOIN node_change_tokens AS t ON t.seq = m.seq")
                          .fetchall();
    if (rows.empty()) return std::nullopt;
    return ChangeMark{.seq = rows[0].integer("mark").value_or(0), .token = rows[0].integer("token")};
  } catch (const RegistryError&) {
    // A log without tokens (its file's writers are all older builds).
  }
  try {
    const auto rows = connection.execute("SELECT COALESCE(MAX(seq), 0) AS mark FROM node_changes").fetchall();
    if (rows.empty()) return std::nullopt;
    return ChangeMark{.seq = rows[0].integer("mark").value_or(0), .token = std::nullopt};
  } catch (const RegistryError&) {
    return std::nullopt;
  }
}

namespace {

// The ids of `rows` (seq, node_id, kind, token, in seq order) added to `out`, its mark moved to
// the last; false when one is not a text id.
bool add_changes(const std::vector<Row>& rows, NodeChanges& out) {
  for (const Row& row : rows) {
    if (row.text("kind").value_or("") != "text") return false;
    const std::int64_t seq = row.integer("seq").value_or(out.mark.seq);
    if (seq >= out.mark.seq) out.mark = ChangeMark{.seq = seq, .token = row.integer("token")};
    out.node_ids.push_back(row.text("node_id").value_or(""));
  }
  std::sort(out.node_ids.begin(), out.node_ids.end());
  out.node_ids.erase(std::unique(out.node_ids.begin(), out.node_ids.end()), out.node_ids.end());
  return true;
}

}  // namespace

std::optional<NodeChanges> node_changes_since(const Connection& connection, const ChangeMark& since, std::size_t most,
                                              bool held) {
  NodeChanges out{.mark = since, .node_ids = {}};
  // One more than `most`: enough to tell that there are too many.
  const SqlValue limit(static_cast<std::int64_t>(most) + 1);
  // One statement: the log's mark now, the token it keeps for `since` (part 0) and the changes
  // past it (part 1) are of one moment and one file.
  std::optional<std::vector<Row>> rows;
  try {
    rows = connection
               .execute(
                   "SELECT 0 AS part, (SELECT COALESCE(MAX(seq), 0) FROM node_changes) AS seq, NULL AS node_id, "
                   "NULL AS kind, (SELECT token FROM node_change_tokens WHERE seq = ?1) AS token "
                   "UNION ALL SELECT * FROM (SELECT 1, c.seq, c.node_id, typeof(c.node_id), t.token "
                   "FROM node_changes AS c LEFT JOIN node_change_tokens AS t ON t.seq = c.seq "
                   "WHERE c.seq > ?1 ORDER BY c.seq LIMIT ?2)",
                   {SqlValue(since.seq), limit})
               .fetchall();
  } catch (const RegistryError&) {
    // A log without tokens: nothing tells that another file went through `since`.
  }
  if (rows) {
    std::vector<Row> changes;
    std::optional<std::int64_t> now;
    std::optional<std::int64_t> token;
    for (Row& row : *rows) {
      if (row.integer("part").value_or(1) == 0) {
        now = row.integer("seq");
        token = row.integer("token");
      } else {
        changes.push_back(std::move(row));
      }
    }
    // A log that has not come as far as `since`, or keeps another token for it, is another file's.
    if (!now || *now < since.seq) return std::nullopt;
    if (since.token && token && *token != *since.token) return std::nullopt;
    if (held && (!since.token || token != since.token)) return std::nullopt;
    if (changes.size() > most || !add_changes(changes, out)) return std::nullopt;
    return out;
  }
  if (held) return std::nullopt;
  const auto now = node_change_mark(connection);
  if (!now || now->seq < since.seq) return std::nullopt;
  try {
    const auto old = connection
                         .execute(
                             "SELECT seq, node_id, typeof(node_id) AS kind, NULL AS token FROM node_changes "
                             "WHERE seq > ? ORDER BY seq LIMIT ?",
                             {SqlValue(since.seq), limit})
                         .fetchall();
    if (old.size() > most || !add_changes(old, out)) return std::nullopt;
  } catch (const RegistryError&) {
    return std::nullopt;
  }
  return out;
}

bool node_ids_all_text(const Connection& connection) {
  try {
    // Text sorts below blobs: both questions are answered from the id index.
    const auto rows = connection
                          .execute(
                              "SELECT EXISTS (SELECT 1 FROM nodes WHERE node_id IS NULL) OR "
                              "EXISTS (SELECT 1 FROM nodes WHERE node_id >= x'') AS other")
                          .fetchall();
    return !rows.empty() && rows[0].integer("other").value_or(1) == 0;
  } catch (const RegistryError&) {
    return false;
  }
}

namespace {

// What the copy keeps of a node row, read from the file: its row number, id, the digest of both
// (which tells that the copy still holds the file's rows), each counted status as the summary
// compares it, and the score as the summary averages it.
constexpr const char* kCopiedColumns =
    "SELECT rowid AS r, node_id AS id, row_digest(node_id, rowid) AS d, status = 'ok' AS ok, "
    "status = 'suspect' AS suspect, status = 'quarantine' AS quarantine, status = 'rma-pending' AS rma, "
    "CASE WHEN typeof(trust_score) IN ('integer', 'real') THEN trust_score END AS score FROM nodes";

using StatementPtr = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

StatementPtr prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) throw RegistryError(sqlite3_errmsg(db));
  return {raw, sqlite3_finalize};
}

void bind_value(sqlite3_stmt* stmt, int at, const SqlValue& value) {
  if (const auto* integer = std::get_if<int64_t>(&value)) {
    sqlite3_bind_int64(stmt, at, *integer);
  } else if (const auto* real = std::get_if<double>(&value)) {
    sqlite3_bind_double(stmt, at, *real);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    sqlite3_bind_text(stmt, at, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(stmt, at);
  }
}

void run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw RegistryError(sqlite3_errmsg(db));
}

}  // namespace

NodeSummaryCopy::NodeSummaryCopy() {
  if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw RegistryError("cannot open a database in memory");
  }
  run(db_,
      "CREATE TABLE n (r INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, d INTEGER, ok, suspect, quarantine, "
      "rma, score)");
}

NodeSummaryCopy::~NodeSummaryCopy() { sqlite3_close(db_); }

void NodeSummaryCopy::Figures::add(std::int64_t sign, std::int64_t d, const std::optional<std::int64_t> (&flags)[4]) {
  const auto step = [&](std::int64_t& sum, std::int64_t value) {
    if (exact && __builtin_add_overflow(sum, sign * value, &sum)) exact = false;
  };
  step(total, 1);
  step(digest, d);
  std::int64_t* sums[] = {&ok, &suspect, &quarantine, &rma};
  for (int i = 0; i < 4; ++i) {
    if (flags[i]) step(*sums[i], *flags[i]);  // SUM passes over a NULL
  }
}

void NodeSummaryCopy::Figures::add(const Figures& other) {
  exact = exact && other.exact;
  for (auto [sum, value] :
       {std::pair{&total, other.total}, std::pair{&digest, other.digest}, std::pair{&ok, other.ok},
        std::pair{&suspect, other.suspect}, std::pair{&quarantine, other.quarantine}, std::pair{&rma, other.rma}}) {
    if (exact && __builtin_add_overflow(*sum, value, sum)) exact = false;
  }
}

namespace {

// The four status flags of a copied row, each a whole number or NULL as the comparison gives
// them; `whole` is cleared for any other value.
void status_flags(const SqlValue (&values)[4], std::optional<std::int64_t> (&flags)[4], bool& whole) {
  for (int i = 0; i < 4; ++i) {
    flags[i].reset();
    if (const auto* integer = std::get_if<int64_t>(&values[i])) {
      flags[i] = *integer;
    } else if (!std::holds_alternative<std::monostate>(values[i])) {
      whole = false;
    }
  }
}

}  // namespace

bool NodeSummaryCopy::insert_rows(const Connection& connection, const std::string& statement,
                                  const std::vector<std::string>& params, Figures& added) {
  const StatementPtr insert = prepare(db_, "INSERT INTO n VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  bool ok = true;
  const auto copy = [&](Row& row) {
    if (!ok) return;
    if (!std::holds_alternative<std::string>(row["id"]) || !std::holds_alternative<int64_t>(row["d"])) {
      ok = false;
      return;
    }
    int at = 1;
    for (const char* column : {"r", "id", "d", "ok", "suspect", "quarantine", "rma", "score"}) {
      bind_value(insert.get(), at++, row[column]);
    }
    ok = sqlite3_step(insert.get()) == SQLITE_DONE;
    sqlite3_reset(insert.get());
    const SqlValue flags_read[4] = {row["ok"], row["suspect"], row["quarantine"], row["rma"]};
    std::optional<std::int64_t> flags[4];
    status_flags(flags_read, flags, ok);
    added.add(1, std::get<int64_t>(row["d"]), flags);
  };
  if (params.empty()) {
    connection.each_row(statement, {}, copy);
  } else {
    for (const std::string& id : params) connection.each_row(statement, {SqlValue(id)}, copy);
  }
  return ok;
}

bool NodeSummaryCopy::copy_all(const Connection& connection) {
  try {
    run(db_, "BEGIN");
    run(db_, "DELETE FROM n");
    Figures copied;
    const bool ok = insert_rows(connection, kCopiedColumns, {}, copied);
    run(db_, ok ? "COMMIT" : "ROLLBACK");
    if (ok) figures_ = copied;
    return ok;
  } catch (const RegistryError&) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
}

bool NodeSummaryCopy::copy_changed(const Connection& connection, const std::vector<std::string>& ids) {
  if (ids.empty()) return true;
  try {
    run(db_, "BEGIN");
    Figures change;
    // Each row let go of takes its figures with it.
    const StatementPtr remove = prepare(db_, "DELETE FROM n WHERE id = ? RETURNING d, ok, suspect, quarantine, rma");
    bool whole = true;
    for (const std::string& id : ids) {
      bind_value(remove.get(), 1, SqlValue(id));
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(remove.get())) == SQLITE_ROW) {
        std::optional<std::int64_t> flags[4];
        SqlValue values[4];
        for (int i = 0; i < 4; ++i) detail::read_column_value(remove.get(), i + 1, values[i]);
        status_flags(values, flags, whole);
        change.add(-1, sqlite3_column_int64(remove.get(), 0), flags);
      }
      sqlite3_reset(remove.get());
      if (rc != SQLITE_DONE) throw RegistryError(sqlite3_errmsg(db_));
    }
    const bool ok = insert_rows(connection, std::string(kCopiedColumns) + " WHERE node_id = ?", ids, change) && whole;
    run(db_, ok ? "COMMIT" : "ROLLBACK");
    if (ok) figures_.add(change);
    return ok;
  } catch (const RegistryError&) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
}

std::optional<FleetSummary> NodeSummaryCopy::summary(const Connection& connection) const {
  try {
    // The file counts in row order when it walks the table itself.
    const auto plan = connection.execute(std::string("EXPLAIN QUERY PLAN ") + kFleetNodesStatement).fetchall();
    if (plan.size() != 1 || plan[0].text("detail").value_or("") != "SCAN nodes") return std::nullopt;
    const auto file = connection
                          .execute(
                              "SELECT COUNT(*) AS total, COALESCE(SUM(row_digest(node_id, rowid)), 0) AS d "
                              "FROM nodes")
                          .fetchall();
    // (Sums past the 64-bit range leave the summary to the file.)
    const Figures& figures = figures_;
    if (!figures.exact || file.empty() || file[0].integer("total") != figures.total ||
        file[0].integer("d") != figures.digest) {
      return std::nullopt;
    }
    const StatementPtr score = prepare(db_, "SELECT COALESCE(AVG(score), 0.0) FROM n");
    if (sqlite3_step(score.get()) != SQLITE_ROW) return std::nullopt;
    const double average = sqlite3_column_double(score.get(), 0);
    auto names = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{"total", "d", "ok", "suspect", "quarantine", "rma", "avg_score"});
    std::vector<SqlValue> values{SqlValue(figures.total),   SqlValue(figures.digest),     SqlValue(figures.ok),
                                 SqlValue(figures.suspect), SqlValue(figures.quarantine), SqlValue(figures.rma),
                                 SqlValue(average)};
    const Row nodes(std::move(names), std::move(values));
    const auto recovery = connection.execute("SELECT COUNT(*) AS n FROM recovery_events").fetchall();
    const auto optimizer = connection.execute("SELECT COUNT(*) AS n FROM optimizer_runs").fetchall();
    return fleet_summary_of(nodes, recovery.at(0).integer("n").value_or(0), optimizer.at(0).integer("n").value_or(0));
  } catch (const RegistryError&) {
    return std::nullopt;
  }
}

}  // namespace corvane::registry
