// Reading a file of the schema version before as it is (a read-only handle changes nothing): its
// node rows do not keep the FAIL run that holds a node out of jobs, which is found from the stored
// runs as that version found it.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "registry/database.hpp"
#include "registry/registry.hpp"
#include "registry/registry_parts.hpp"

namespace corvane::registry {

using detail::Database;
using detail::prepare_once;
using detail::StatementPtr;

bool detail::keeps_failed_runs(Database& db) {
  sqlite3_stmt* stmt = nullptr;
  const bool kept =
      sqlite3_prepare_v2(db.db, "SELECT failed_run_id FROM main.nodes LIMIT 0", -1, &stmt, nullptr) == SQLITE_OK;
  sqlite3_finalize(stmt);
  return kept;
}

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

// What the runs read so far say of a node's latest PASS or FAIL run.
enum class Latest : char { unsettled, pass, fail };

// Settles each node still unsettled once the runs from `lowest` up have been read: its run ids
// below `lowest` from the runs' index by node, then its rows newest id first up to its first PASS
// or FAIL (a node with none stays unsettled, which lists it as not failed).
void settle_from_node_index(Database& db, const NodeTable& nodes, std::int64_t lowest, std::vector<Latest>& latest) {
  const StatementPtr ids_of =
      prepare_once(db, "SELECT id FROM test_runs WHERE node_id = ?", "cannot read the test runs");
  const StatementPtr status_of =
      prepare_once(db, "SELECT status FROM test_runs WHERE id = ?", "cannot read the test runs");
  std::vector<std::int64_t> ids;
  for (std::size_t node = 0; node < nodes.size(); ++node) {
    if (latest[node] != Latest::unsettled) continue;
    sqlite3_reset(ids_of.get());
    const std::string_view bytes = std::string_view(nodes.key(node)).substr(1);
    const int bound = nodes.key(node)[0] == 't'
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

}  // namespace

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
std::vector<std::string> detail::nodes_failed_in_runs(Database& db) {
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
  if (!read_all) settle_from_node_index(db, nodes, lowest, latest);
  db.exec("COMMIT");
  std::vector<std::string> out;
  for (std::size_t node = 0; node < nodes.size(); ++node) {
    if (latest[node] == Latest::fail) out.push_back(nodes.key(node).substr(1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::registry
