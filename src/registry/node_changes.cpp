#include "registry/node_changes.hpp"

#include <algorithm>

#include "registry/database.hpp"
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
    // The event edit count: one row, counting every change to the events other than a row added
    // above every id given before (`high`). It starts from a random number, so that a row made
    // anew (removed by hand, say) never gives back a count read before.
    "CREATE TABLE IF NOT EXISTS event_edits (id INTEGER PRIMARY KEY CHECK (id = 1), edits INTEGER NOT NULL, "
    "high INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO event_edits (id, edits, high) "
    "VALUES (1, random() & 281474976710655, (SELECT COALESCE(MAX(id), 0) FROM events))",
    R"(CREATE TRIGGER IF NOT EXISTS event_edits_insert AFTER INSERT ON events BEGIN
         UPDATE event_edits SET edits = edits + (NEW.id <= high), high = MAX(high, NEW.id);
       END)",
    R"(CREATE TRIGGER IF NOT EXISTS event_edits_update AFTER UPDATE ON events BEGIN
         UPDATE event_edits SET edits = edits + 1, high = MAX(high, NEW.id);
       END)",
    R"(CREATE TRIGGER IF NOT EXISTS event_edits_delete AFTER DELETE ON events BEGIN
         UPDATE event_edits SET edits = edits + 1;
       END)",
};

}  // namespace

void keep_node_change_log(detail::Database& db) {
  for (const char* sql : kLog) db.exec(sql);
}

std::optional<std::int64_t> node_change_mark(const Connection& connection) {
  try {
    const auto rows = connection.execute("SELECT COALESCE(MAX(seq), 0) AS mark FROM node_changes").fetchall();
    if (rows.empty()) return std::nullopt;
    return rows[0].integer("mark");
  } catch (const RegistryError&) {
    return std::nullopt;
  }
}

std::optional<NodeChanges> node_changes_since(const Connection& connection, std::int64_t since, std::size_t most) {
  NodeChanges out{.mark = since, .node_ids = {}};
  // A log that has not come as far as `since` is another file's.
  const auto now = node_change_mark(connection);
  if (!now || *now < since) return std::nullopt;
  try {
    // One more than `most`: enough to tell that there are too many.
    const auto rows = connection
                          .execute(
                              "SELECT seq, node_id, typeof(node_id) AS kind FROM node_changes WHERE seq > ? "
                              "ORDER BY seq LIMIT ?",
                              {SqlValue(since), SqlValue(static_cast<std::int64_t>(most) + 1)})
                          .fetchall();
    if (rows.size() > most) return std::nullopt;
    for (const Row& row : rows) {
      if (row.text("kind").value_or("") != "text") return std::nullopt;
      out.mark = std::max(out.mark, row.integer("seq").value_or(since));
      out.node_ids.push_back(row.text("node_id").value_or(""));
    }
  } catch (const RegistryError&) {
    return std::nullopt;
  }
  std::sort(out.node_ids.begin(), out.node_ids.end());
  out.node_ids.erase(std::unique(out.node_ids.begin(), out.node_ids.end()), out.node_ids.end());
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

}  // namespace corvane::registry
