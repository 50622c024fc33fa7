#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/heap.hpp"
#include "common/text.hpp"
#include "exporter/aggregate_rows.hpp"
#include "exporter/aggregates.hpp"
#include "exporter/collectors.hpp"
#include "exporter/families.hpp"
#include "registry/sql.hpp"

namespace corvane::exporter::detail {

namespace {

// ---- The findings counted from what was added since the last rendering ----

// The counted columns of every event with its id and digest (of those columns,
// registry::Connection), read from the table itself in one walk: the rows are grouped here, as
// they come, which costs a fraction of what grouping them in the statement does (a sort of every
// row). And the findings statement for the rows above a kept id (?1), with each group's highest
// id and digest, and the table's row count, the highest id at or below ?1 and the digest of the
// rows at or below it read in the same statement; its few rows are grouped from the table itself
// (NOT INDEXED): walked in the order of the node index, every row would be looked up again, the
// rows above ?1 among all the others.
constexpr const char* kEventKeysStatement =
    "SELECT id, node_id, event_type, severity, row_digest(node_id, event_type, severity) AS digest, 0 AS kind "
    "FROM events NOT INDEXED";
// After the rows, in the same statement (of the same moment), a row of kind 3: the number of the
// latest change to the events (as `id`) and the token the file keeps for it (`digest`,
// registry/node_changes.hpp).
constexpr const char* kEventKeysTokenRow =
    " UNION ALL SELECT (SELECT MAX(seq) FROM event_change_tokens), NULL, NULL, NULL, (SELECT token FROM "
    "event_change_tokens WHERE seq = (SELECT MAX(seq) FROM event_change_tokens)), 3";
constexpr const char* kAddedRowsStatement =
    "SELECT 0 AS kind, node_id, event_type, severity, COUNT(*) AS n, MAX(id) AS last, "
    "SUM(row_digest(node_id, event_type, severity)) AS digest FROM events NOT INDEXED WHERE id > ?1 "
    "GROUP BY node_id, event_type, severity";
constexpr const char* kAddedFindingsStatement =
    "SELECT 0 AS kind, node_id, event_type, severity, COUNT(*) AS n, MAX(id) AS last, "
    "SUM(row_digest(node_id, event_type, severity)) AS digest FROM events NOT INDEXED WHERE id > ?1 "
    "GROUP BY node_id, event_type, severity "
    "UNION ALL SELECT 1, NULL, NULL, NULL, (SELECT COUNT(*) FROM events), (SELECT MAX(id) FROM events WHERE id <= ?1), "
    "(SELECT SUM(row_digest(node_id, event_type, severity)) FROM events WHERE id <= ?1)";

// The file's event edit count (registry/node_changes.hpp) as a row of kind 2, for the statements
// above: read with the events, of the same moment. A file without it fails the statement.
constexpr const char* kEditsRow =
    " UNION ALL SELECT 2, NULL, NULL, NULL, edits, NULL, NULL FROM event_edits WHERE id = 1";
// The file's tokens of the changes to the events (registry/node_changes.hpp) as a row of kind 3:
// that of the change numbered ?2 (as `n`), the number of the latest change (`last`) and its token
// (`digest`). Read with the events, of the same moment; a file without them fails the statement.
constexpr const char* kTokensRow =
    " UNION ALL SELECT 3, NULL, NULL, NULL, (SELECT token FROM event_change_tokens WHERE seq = ?2), (SELECT MAX(seq) "
    "FROM event_change_tokens), (SELECT token FROM event_change_tokens WHERE seq = (SELECT MAX(seq) FROM "
    "event_change_tokens))";

// What the grouped rows of a statement add up to.
struct Folded {
  int64_t rows = 0, highest = 0, digest = 0;
  const Row* totals = nullptr;   // the totals row (kind 1)
  std::optional<int64_t> edits;  // the edit count (kind 2)
  // The tokens (kind 3): whether the row came, the token of the kept change's number, the
  // latest change's number and its token.
  bool tokens = false;
  std::optional<int64_t> kept_token, mark, mark_token;
};

// Folds grouped rows (kind 0) into `nodes`; false when a key is not all text, or there is no
// totals row (when `totals` asks for one).
bool fold_groups(const std::vector<Row>& rows, std::map<std::string, KeptFindings::Node>& nodes, Folded& folded,
                 bool totals = true) {
  auto at = nodes.end();
  for (const Row& row : rows) {
    if (id_or_zero(row, "kind") == 1) {
      folded.totals = &row;
      continue;
    }
    if (id_or_zero(row, "kind") == 2) {
      if (std::holds_alternative<int64_t>(row["n"])) folded.edits = id_or_zero(row, "n");
      continue;
    }
    if (id_or_zero(row, "kind") == 3) {
      folded.tokens = true;
      folded.kept_token = integer_or_none(row, "n");
      folded.mark = integer_or_none(row, "last");
      folded.mark_token = integer_or_none(row, "digest");
      continue;
    }
    const std::string* node = group_text(row, "node_id");
    const std::string* type = group_text(row, "event_type");
    const std::string* severity = group_text(row, "severity");
    if (node == nullptr || type == nullptr || severity == nullptr) return false;
    const int64_t n = column_count(row, "n");
    folded.rows += n;
    folded.highest = std::max(folded.highest, id_or_zero(row, "last"));
    folded.digest += id_or_zero(row, "digest");
    // Rows in key order come a node at a time: the node of the row before is looked at first.
    if (at == nodes.end() || at->first != *node) at = nodes.try_emplace(*node).first;
    at->second.counts[{*type, *severity}] += n;
  }
  return !totals || folded.totals != nullptr;
}

// The new memory of a first count: a fleet's counts are tens of megabytes, and each fresh page
// costs a fault when it is first written, one at a time. Taken ahead on the counting thread's heap
// a block at a time as the counts grow (by what each node and key will take), so never much more
// than a block beyond what they use; kept until the samples are written. Only ever a hint.
class CountRoom {
 public:
  void added_node(const std::string& node) { grow(kNodeBytes + heap_text(node)); }
  void added_key(const std::string& type, const std::string& severity) {
    grow(kKeyBytes + heap_text(type) + heap_text(severity));
  }

 private:
  // A node's entry and a key's (their tree nodes, as the allocator rounds them).
  static constexpr size_t kNodeBytes = 160, kKeyBytes = 112;
  static constexpr size_t kFirstBlock = size_t{1} << 20, kLargestBlock = size_t{16} << 20;

  // The heap room of a text beyond what its string holds in place.
  static size_t heap_text(const std::string& text) { return text.size() > 15 ? text.size() + 1 : 0; }

  void grow(size_t bytes) {
    used_ += bytes;
    while (used_ > taken_) {
      const size_t block = std::clamp(taken_, kFirstBlock, kLargestBlock);
      try {
        blocks_.push_back(std::make_unique<common::HeapReserve>(block, common::HeapReserve::Pages::base));
      } catch (...) {
        taken_ = SIZE_MAX;  // no room to be had ahead: the pages are faulted in as they are used
        return;
      }
      taken_ += block;
    }
  }

  std::vector<std::unique_ptr<common::HeapReserve>> blocks_;
  size_t used_ = 0, taken_ = 0;
};

// More than a family's HELP and TYPE lines take.
constexpr size_t kHeadRoom = 1024;

// A node's samples, written from its counts at the end of `out`.
void append_samples(std::string& out, const std::string& node_id, const KeptFindings::Node& node) {
  for (const auto& [key, count] : node.counts) {
    append_sample(out, kMonitoringEvents.name,
                  {{"node_id", node_id}, {"event_type", key.first}, {"severity", key.second}},
                  static_cast<double>(count));
  }
}

// The family's HELP and TYPE lines.
size_t head_size() {
  std::string head;
  append_family_head(head, kMonitoringEvents, "counter");
  return head.size();
}

// Room for `size` bytes of the family's text (which holds no more than that now): fresh room for
// a fleet's findings is megabytes of fresh pages, each a page fault when filled one at a time, so
// what is not yet written is mapped in one go (and taken a sixteenth larger, for the slightly
// larger texts after it).
void make_room(std::string& text, size_t size) {
  if (text.capacity() >= size) return;
  text.reserve(size + size / 16);
  common::map_ahead(text.data() + text.size(), size - text.size(), common::HeapReserve::Pages::base);
}

// The family's text written afresh from every node's counts, each node's place in it noted.
void write_text(KeptFindings& kept) {
  kept.text.clear();
  if (kept.nodes.empty()) return;
  // About what the samples take (as append_sample writes them), for the room.
  size_t size = kHeadRoom;
  for (const auto& [node_id, node] : kept.nodes) {
    for (const auto& [key, count] : node.counts) {
      size += std::strlen(kMonitoringEvents.name) + 64 + node_id.size() + key.first.size() + key.second.size();
    }
  }
  make_room(kept.text, size);
  append_family_head(kept.text, kMonitoringEvents, "counter");
  for (auto& [node_id, node] : kept.nodes) {
    node.at = kept.text.size();
    append_samples(kept.text, node_id, node);
    node.size = kept.text.size() - node.at;
  }
}

// The samples of the nodes named in `changed` (their counts changed, or they were added) written
// again in their place in the kept text, and every node's place brought up to date.
void rewrite_samples(KeptFindings& kept, const std::map<std::string, KeptFindings::Node>& changed) {
  if (kept.text.empty()) {
    write_text(kept);
    return;
  }
  // Each node's new samples, and where they go: its old place, or (a node new to the counts)
  // where the node after it begins. Written from the last on, so that the places before stay.
  struct Change {
    KeptFindings::Node* node;
    size_t at, old_size;
    std::string samples;
  };
  std::vector<Change> changes;
  size_t size = kept.text.size();
  for (const auto& [node_id, ignored] : changed) {
    const auto it = kept.nodes.find(node_id);
    if (it == kept.nodes.end()) continue;
    KeptFindings::Node& node = it->second;
    const bool added = node.size == 0;
    size_t at = node.at;
    if (added) {
      // (Nodes after it new to the counts too have no place yet.)
      auto next = std::next(it);
      while (next != kept.nodes.end() && next->second.size == 0) ++next;
      at = next == kept.nodes.end() ? kept.text.size() : next->second.at;
    }
    Change& change = changes.emplace_back(Change{&node, at, node.size, {}});
    append_samples(change.samples, node_id, node);
    size = size - change.old_size + change.samples.size();
  }
  make_room(kept.text, size);
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    kept.text.replace(change->at, change->old_size, change->samples);
    change->node->size = change->samples.size();
  }
  size_t at = head_size();
  for (auto& [node_id, node] : kept.nodes) {
    node.at = at;
    at += node.size;
  }
}

// The latest change to the events and its token as the statement read them, when it did.
std::optional<std::pair<int64_t, int64_t>> change_mark_of(const Folded& folded) {
  if (!folded.tokens || !folded.mark || !folded.mark_token) return std::nullopt;
  return std::pair(*folded.mark, *folded.mark_token);
}

// The rows added (and their groups) into the kept counts, and their samples written afresh.
void add_counts(KeptFindings& kept, std::map<std::string, KeptFindings::Node>& added, const Folded& folded) {
  for (auto& [node_id, counts] : added) {
    KeptFindings::Node& node = kept.nodes[node_id];
    for (const auto& [key, n] : counts.counts) node.counts[key] += n;
  }
  if (!added.empty()) rewrite_samples(kept, added);
  kept.rows += folded.rows;
  kept.last = folded.highest;
  kept.digest += folded.digest;
  kept.edits = folded.edits ? std::optional(std::pair(kept.history, *folded.edits)) : std::nullopt;
  kept.change_mark = change_mark_of(folded);
  kept.valid = true;
}

// What a statement of the added rows reads beside them.
enum class Beside {
  edits_and_tokens,  // the edit count and the tokens, or nothing
  edits,             // the edit count (and the tokens where the file keeps them), or nothing
  any,               // the same, or the rows alone
};

// The rows of `statement` (the added rows above `last`) with the edit count and the tokens when
// the file keeps them, else what `beside` allows; nullopt when none of those reads.
std::optional<std::vector<Row>> added_rows(const MetricsSource& source, const std::string& statement, int64_t last,
                                           const KeptFindings& kept, Beside beside = Beside::any) {
  try {
    const registry::Connection connection = source.connect();
    try {
      const int64_t change = kept.change_mark ? kept.change_mark->first : -1;
      return connection.execute(statement + kEditsRow + kTokensRow, {SqlValue(last), SqlValue(change)}).fetchall();
    } catch (...) {
      if (beside == Beside::edits_and_tokens) return std::nullopt;
    }
    try {
      return connection.execute(statement + kEditsRow, {SqlValue(last)}).fetchall();
    } catch (...) {
      if (beside == Beside::edits) return std::nullopt;
    }
    return connection.execute(statement, {SqlValue(last)}).fetchall();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool count_findings(const MetricsSource& source, KeptFindings& kept) {
  const bool same_history = kept.edits && kept.edits->first == kept.history;
  if (kept.valid && kept.edits && (same_history || kept.change_mark)) {
    // The rows counted are as they were while the edit count is: only the rows above are read. A
    // file of another history (opened anew other than after a checkpoint) must keep the token of
    // the latest change read with the counts too: it went through that change.
    kept.valid = false;
    if (const auto rows = added_rows(source, kAddedRowsStatement, kept.last, kept,
                                     same_history ? Beside::edits : Beside::edits_and_tokens)) {
      std::map<std::string, KeptFindings::Node> added;
      Folded folded;
      folded.highest = kept.last;
      const bool read = reading_rows([&] { return fold_groups(*rows, added, folded, false); });
      const bool held =
          same_history || (folded.tokens && kept.change_mark && folded.kept_token == kept.change_mark->second);
      if (read && held && folded.edits == kept.edits->second) {
        add_counts(kept, added, folded);
        return true;
      }
    }
    kept.valid = true;
  }
  if (kept.valid) {
    kept.valid = false;
    const std::optional<std::vector<Row>> rows = added_rows(source, kAddedFindingsStatement, kept.last, kept);
    if (rows) {
      // The added rows are folded into a map of their own first: the kept counts stay as they
      // were until the rows before are known to be unchanged.
      std::map<std::string, KeptFindings::Node> added;
      Folded folded;
      folded.highest = kept.last;
      const bool read = reading_rows([&] { return fold_groups(*rows, added, folded); });
      // Rows removed, an id taken again or a row edited in place show in the count, the highest
      // id or the digest of the rows counted before: everything is counted again then.
      if (read && column_count(*folded.totals, "n") == kept.rows + folded.rows &&
          id_or_zero(*folded.totals, "last") == kept.last && id_or_zero(*folded.totals, "digest") == kept.digest) {
        add_counts(kept, added, folded);
        return true;
      }
    }
  }
  // Counted whole; kept when the keys allow it. A first count takes its new memory ahead.
  std::optional<CountRoom> room;
  if (kept.nodes.empty()) room.emplace();
  kept.nodes.clear();
  struct NotText {};  // a key that is not all text: the counts cannot be kept
  Folded folded;
  try {
    const registry::Connection connection = source.connect();
    // Grouped here, keys are told apart byte for byte: a table of another layout whose columns
    // compare otherwise (a collation of their own) is counted by the findings statement.
    const auto layout = connection
                            .execute(
                                "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name IN ('events', "
                                "'event_change_tokens') ORDER BY name = 'events' DESC")
                            .fetchall();
    const std::string* made =
        layout.empty() || layout[0].text("name") != "events" ? nullptr : group_text(layout[0], "sql");
    if (made == nullptr || common::to_lower_ascii(*made).find("collate") != std::string::npos) return false;
    const bool tokens = layout.size() == 2;
    // The edit count before the walk: an edit meanwhile shows as a later count next time.
    try {
      const auto edits = connection.execute("SELECT edits FROM event_edits WHERE id = 1").fetchall();
      if (!edits.empty() && std::holds_alternative<int64_t>(edits[0]["edits"])) {
        folded.edits = id_or_zero(edits[0], "edits");
      }
    } catch (const registry::RegistryError&) {
      // A file without the count is counted by its digest.
    }
    auto at = kept.nodes.end();
    const std::string walk = std::string(kEventKeysStatement) + (tokens ? kEventKeysTokenRow : "");
    connection.each_row(walk, {}, [&](Row& row) {
      if (id_or_zero(row, "kind") == 3) {
        folded.tokens = true;
        folded.mark = integer_or_none(row, "id");
        folded.mark_token = integer_or_none(row, "digest");
        return;
      }
      const std::string* node = group_text(row, "node_id");
      const std::string* type = group_text(row, "event_type");
      const std::string* severity = group_text(row, "severity");
      if (node == nullptr || type == nullptr || severity == nullptr) throw NotText{};
      const int64_t id = id_or_zero(row, "id");
      folded.highest = folded.rows == 0 ? id : std::max(folded.highest, id);
      ++folded.rows;
      folded.digest += id_or_zero(row, "digest");
      // A node's events often follow one another: the node of the row before is looked at first.
      if (at == kept.nodes.end() || at->first != *node) {
        bool added = false;
        std::tie(at, added) = kept.nodes.try_emplace(*node);
        if (added && room) room->added_node(*node);
      }
      const auto [count, added] = at->second.counts.try_emplace({*type, *severity}, 0);
      ++count->second;
      if (added && room) room->added_key(*type, *severity);
    });
  } catch (...) {
    kept.nodes.clear();
    return false;
  }
  write_text(kept);
  kept.rows = folded.rows;
  kept.last = folded.highest;
  kept.digest = folded.digest;
  kept.edits = folded.edits ? std::optional(std::pair(kept.history, *folded.edits)) : std::nullopt;
  kept.change_mark = change_mark_of(folded);
  kept.valid = true;
  return true;
}

void append_monitoring_events(std::string& out, const MetricsSource& source, bool& complete, KeptFindings* kept,
                              const std::string** kept_text) {
  if (kept_text != nullptr) *kept_text = nullptr;
  if (kept != nullptr && count_findings(source, *kept)) {
    if (kept_text != nullptr) {
      *kept_text = &kept->text;
    } else {
      out += kept->text;
    }
    return;
  }
  const FindingsCounts findings = read_findings(source, complete);
  std::vector<Sample> samples;
  for (const auto& [key, count] : findings.entries) {
    const auto& [node_id, event_type, severity] = key;
    samples.push_back(
        {{{"node_id", node_id}, {"event_type", event_type}, {"severity", severity}}, static_cast<double>(count)});
  }
  std::vector<std::string> lines;
  emit(lines, kMonitoringEvents.name, kMonitoringEvents.help, "counter", samples);
  append_lines(out, lines);
}

}  // namespace corvane::exporter::detail
