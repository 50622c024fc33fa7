// The node change log: every change of a node row, whoever writes it, logs the row's id once
// under a number larger than any before, in the change's own transaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "registry/node_changes.hpp"
#include "support/sql.hpp"

namespace corvane::registry::node_changes_test {
namespace {

using testing_support::exec_sql;

struct NodeChangeLog : ::testing::Test, test::RegistryFixture {
  std::int64_t mark() const {
    const auto now = node_change_mark(reg.connect());
    EXPECT_TRUE(now.has_value());
    return now ? now->seq : -1;
  }
  // The ids logged after `since`; {"(by id: no)"} when they cannot be told by id.
  std::vector<std::string> since(std::int64_t since, std::size_t most = 100) const {
    const auto changes = node_changes_since(reg.connect(), ChangeMark{.seq = since}, most);
    if (!changes) return {"(by id: no)"};
    EXPECT_GE(changes->mark.seq, since);
    return changes->node_ids;
  }
};

TEST_F(NodeChangeLog, EveryKindOfRowChangeByAnyWriterLogsTheIdsItTouches) {
  reg.ensure_node("a");
  reg.ensure_node("b");
  reg.ensure_node("c");
  struct Case {
    const char* what;
    std::string sql;  // by hand, as the sqlite3 shell writes
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"an update of one column", "UPDATE nodes SET provider = 'vast' WHERE node_id = 'b'", {"b"}},
      {"an update of every row", "UPDATE nodes SET cluster = 'x'", {"a", "b", "c"}},
      {"an update that changes nothing", "UPDATE nodes SET cluster = 'x' WHERE node_id = 'a'", {"a"}},
      {"a removal", "DELETE FROM nodes WHERE node_id = 'c'", {"c"}},
      {"a row added again under a removed id",
       "INSERT INTO nodes (node_id, created_at, updated_at) VALUES ('c', 'now', 'now')",
       {"c"}},
      {"a rename", "UPDATE nodes SET node_id = 'd' WHERE node_id = 'c'", {"c", "d"}},
      // The statement's conflict rule would override the log's own: the log takes none.
      {"an insert that ignores conflicts",
       "INSERT OR IGNORE INTO nodes (node_id, created_at, updated_at) VALUES ('e', 'now', 'now')",
       {"e"}},
      {"an insert that replaces a row",
       "INSERT OR REPLACE INTO nodes (node_id, created_at, updated_at) VALUES ('a', 'now', 'now')",
       {"a"}},
      {"a change rolled back", "BEGIN; UPDATE nodes SET cluster = 'y' WHERE node_id = 'b'; ROLLBACK", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t before = mark();
    exec_sql(file, c.sql);
    EXPECT_EQ(since(before), c.logged);
    EXPECT_EQ(mark() > before, !c.logged.empty());
  }
  // The registry's own writes, and an older mark that takes in every change since.
  const std::int64_t before = mark();
  reg.set_node_status("b", "suspect", 0.5, "operator");
  reg.record_test_run(test::run_of("f", "PASS"));
  EXPECT_EQ(since(before), (std::vector<std::string>{"b", "f"}));
  EXPECT_EQ(since(0), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // One entry an id, however often it changed.
  EXPECT_EQ(reg.connect().execute("SELECT COUNT(*) AS n FROM node_changes").fetchall().at(0).integer("n"), 6);
}

TEST_F(NodeChangeLog, ChangesThatCannotBeToldByIdOrAreTooManySayNo) {
  reg.ensure_node("a");
  EXPECT_TRUE(node_ids_all_text(reg.connect()));
  std::int64_t before = mark();
  exec_sql(file, "UPDATE nodes SET node_id = x'61' WHERE node_id = 'a'");
  EXPECT_FALSE(node_ids_all_text(reg.connect()));
  EXPECT_EQ(since(before), std::vector<std::string>{"(by id: no)"});
  before = mark();
  exec_sql(file, "UPDATE nodes SET node_id = NULL");
  EXPECT_FALSE(node_ids_all_text(reg.connect()));
  EXPECT_EQ(since(before), std::vector<std::string>{"(by id: no)"});
  exec_sql(file, "DELETE FROM nodes");
  EXPECT_TRUE(node_ids_all_text(reg.connect()));
  before = mark();
  for (const char* id : {"p", "q", "r"}) reg.ensure_node(id);
  EXPECT_EQ(since(before, 2), std::vector<std::string>{"(by id: no)"});
  EXPECT_EQ(since(before, 3), (std::vector<std::string>{"p", "q", "r"}));
}

TEST_F(NodeChangeLog, AFileWithoutTheLogSaysSoAndGetsItFromItsNextWriter) {
  exec_sql(file,
           "DROP TRIGGER node_changes_insert; DROP TRIGGER node_changes_update; DROP TRIGGER node_changes_delete; "
           "DROP TABLE node_changes");
  EXPECT_FALSE(node_change_mark(reg.connect()).has_value());
  EXPECT_FALSE(node_changes_since(reg.connect(), ChangeMark{}, 10).has_value());
  TrustRegistry again(file);
  again.ensure_node("a");
  EXPECT_EQ(since(0), std::vector<std::string>{"a"});
}

// The log's tokens: a file whose log keeps a mark's token for its number has been through that
// change (it is the file itself, later, or a copy made since) and goes on from it; a copy made
// before the mark and written as far again, or another registry, keeps other tokens for the same
// numbers; a mark older than the tokens kept is not taken for one the file went through.
TEST_F(NodeChangeLog, OnlyAFileThatWentThroughAMarkGoesOnFromIt) {
  const auto copy_now = [&](const char* name) {
    exec_sql(file, "PRAGMA wal_checkpoint(TRUNCATE)");
    std::filesystem::path to = dir.path() / name;
    std::filesystem::copy_file(file, to);
    return to;
  };
  reg.ensure_node("a");
  const auto before = copy_now("before.db");
  reg.ensure_node("b");
  const auto at = node_change_mark(reg.connect());
  ASSERT_TRUE(at && at->token);
  const auto same = copy_now("same.db");
  reg.ensure_node("c");
  const auto later = copy_now("later.db");
  const auto as_far = [&](const std::filesystem::path& path, const std::vector<const char*>& ids) {
    TrustRegistry writer(path);
    for (const char* id : ids) writer.ensure_node(id);
    const auto now = node_change_mark(writer.connect());
    ASSERT_TRUE(now);
    ASSERT_GE(now->seq, at->seq) << "the log must come as far as the mark";
  };
  as_far(before, {"b", "x"});
  const std::filesystem::path other = dir.path() / "other.db";
  as_far(other, {"p", "q", "r"});
  struct Case {
    const char* what;
    std::filesystem::path file;
    std::optional<std::vector<std::string>> changed;
  };
  const std::vector<Case> cases = {
      {"the file itself, later", file, std::vector<std::string>{"c"}},
      {"a copy made at the mark", same, std::vector<std::string>{}},
      {"a copy made after a change more", later, std::vector<std::string>{"c"}},
      {"a copy made before the mark, written as far again", before, std::nullopt},
      {"another registry", other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrustRegistry reader(c.file, RegistryAccess::read_only);
    const auto changes = node_changes_since(reader.connect(), *at, 100, true);
    ASSERT_EQ(changes.has_value(), c.changed.has_value());
    if (changes) {
      EXPECT_EQ(changes->node_ids, *c.changed);
    } else {
      // Read as the same file (a checkpoint between), a log keeping another token is no less
      // another file's.
      EXPECT_FALSE(node_changes_since(reader.connect(), *at, 100).has_value());
    }
  }
  // The latest 4096 changes keep their tokens; a mark older than those is not held.
  exec_sql(file,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
           "INSERT INTO nodes (node_id, status, created_at, updated_at) "
           "SELECT printf('n-%05d', i), 'ok', 'now', 'now' FROM n");
  const auto rows =
      reg.connect().execute("SELECT COUNT(*) AS n, MAX(seq) AS last FROM node_change_tokens").fetchall().at(0);
  EXPECT_EQ(rows.integer("n"), 4096);
  EXPECT_EQ(rows.integer("last"), mark());
  EXPECT_FALSE(node_changes_since(reg.connect(), *at, 10000, true).has_value());
  ASSERT_TRUE(node_changes_since(reg.connect(), *at, 10000).has_value());
}

// The event edit count: every change to the events but a row added above every other counts,
// whoever writes it; the count of a row made anew starts elsewhere.
TEST_F(NodeChangeLog, EveryEventChangeButARowAddedAboveTheRestCountsAnEdit) {
  const auto edits = [&] {
    return reg.connect().execute("SELECT edits FROM event_edits WHERE id = 1").fetchall().at(0).integer("edits");
  };
  reg.record_event({.node_id = "a", .event_type = "xid", .severity = "WARN"});
  struct Case {
    const char* what;
    std::string sql;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"a row added",
       "INSERT INTO events (node_id, event_type, severity, summary, created_at) "
       "VALUES ('a', 'xid', 'INFO', 's', 'now')",
       false},
      {"a row added above a gap",
       "INSERT INTO events (id, node_id, event_type, severity, summary, created_at) "
       "VALUES (10, 'a', 'xid', 'INFO', 's', 'now')",
       false},
      {"a row added in the gap",
       "INSERT INTO events (id, node_id, event_type, severity, summary, created_at) "
       "VALUES (5, 'a', 'xid', 'INFO', 's', 'now')",
       true},
      {"a severity edited", "UPDATE events SET severity = 'CRITICAL' WHERE id = 1", true},
      {"the last row replaced",
       "INSERT OR REPLACE INTO events (id, node_id, event_type, severity, summary, "
       "created_at) VALUES (10, 'b', 'ecc', 'INFO', 's', 'now')",
       true},
      {"the last row removed", "DELETE FROM events WHERE id = 10", true},
      // Above every other again: the removal was counted.
      {"a row added under the removed id",
       "INSERT INTO events (id, node_id, event_type, severity, summary, "
       "created_at) VALUES (10, 'a', 'xid', 'INFO', 's', 'now')",
       false},
      {"a row replaced below the last",
       "REPLACE INTO events (id, node_id, event_type, severity, summary, "
       "created_at) VALUES (5, 'a', 'ecc', 'INFO', 's', 'now')",
       true},
      {"a row added the usual way again",
       "INSERT INTO events (node_id, event_type, severity, summary, created_at) "
       "VALUES ('a', 'xid', 'INFO', 's', 'now')",
       false},
      {"a change rolled back", "BEGIN; DELETE FROM events; ROLLBACK", false},
  };
  // The number of the latest change to the events, whose token it keeps.
  const auto last_change = [&] {
    return reg.connect()
        .execute("SELECT COALESCE(MAX(seq), 0) AS n FROM event_change_tokens")
        .fetchall()
        .at(0)
        .integer("n")
        .value_or(-1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = edits();
    const auto change_before = last_change();
    exec_sql(file, c.sql);
    EXPECT_EQ(edits() != before, c.counted);
    // Every change, counted or not, gets a token of its own, whoever makes it.
    EXPECT_EQ(last_change() > change_before, std::string(c.what) != "a change rolled back");
  }

  const auto before = edits();
  exec_sql(file, "DELETE FROM event_edits");
  TrustRegistry again(file);  // a writer's opening makes the row anew
  EXPECT_NE(edits(), before);
}

}  // namespace
}  // namespace corvane::registry::node_changes_test
