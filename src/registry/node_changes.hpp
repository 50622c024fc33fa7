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
#include <vector>

namespace corvane::registry {

class Connection;

namespace detail {
struct Database;
}  // namespace detail

// The same file keeps an event edit count ("event_edits", one row "edits"), counting every change
// to the events table but a row added with an id above every one given before: while it stands,
// the events up to an id read before are as they were. A reader reads it in the statement that
// reads the events, so that both are of one moment.
//
// Creates the logs and their triggers where the file has none yet. Caller holds the writer's
// transaction (TrustRegistry's opening).
void keep_node_change_log(detail::Database& db);

// The log's mark now: the sequence number of the last change logged (0 for none); nullopt when
// the file keeps no log (no writer of this build opened it yet) or it cannot be read.
std::optional<std::int64_t> node_change_mark(const Connection& connection);

// The node ids changed after mark `since`, in id order, each once, and the mark they reach.
struct NodeChanges {
  std::int64_t mark = 0;
  std::vector<std::string> node_ids;
};

// The changes logged after `since`; nullopt when they cannot be told by node id (a row without a
// text id changed), when more than `most` ids changed, when the log has not come as far as `since`
// (another file's), or when the log cannot be read.
std::optional<NodeChanges> node_changes_since(const Connection& connection, std::int64_t since, std::size_t most);

// Whether every node row has a text id (none NULL nor a blob): then the node readers' order is
// that of the ids' bytes. False when it cannot be told.
bool node_ids_all_text(const Connection& connection);

}  // namespace corvane::registry
