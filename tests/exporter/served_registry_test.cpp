// The registry the metrics endpoint serves, changed under it in every way a working cluster and
// its operators change it: each scrape must be what a fresh rendering of the file gives, and a
// row the registry cannot read is left out and named, as the other readers of node rows do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exporter_fixture.hpp"
#include "registry/node_changes.hpp"

namespace corvane::exporter::served_registry_test {
namespace {

namespace fs = std::filesystem;

struct Served : testing::Test {
  testing_support::TempDir dir{"corvane-served"};
  fs::path file = dir.path() / "trust.db";
  fs::path other = dir.path() / "other.db";
  std::vector<std::vector<registry::UnreadableNode>> told;

  // A registry file with these nodes, each with a test run and events of its own; written and
  // closed.
  static void seed(const fs::path& path, const std::vector<std::string>& nodes, const std::string& severity) {
    registry::TrustRegistry reg(path);
    for (const std::string& node : nodes) {
      reg.record_test_run({.node_id = node,
                           .mode = "quick",
                           .status = "PASS",
                           .started_at = "2026-12-01T10:00:00+00:00",
                           .finished_at = "2026-12-01T10:05:00+00:00",
                           .metrics = Json{{"checks", Json::array({{{"name", "gpu_burn"}, {"status", "PASS"}}})}},
                           .gpu_type = "H100"});
      for (int e = 0; e < 3; ++e) {
        reg.record_event(
            {.node_id = node, .event_type = e == 0 ? "xid" : "thermal", .severity = severity, .summary = "s"});
      }
    }
  }

  std::unique_ptr<ServedRegistry> serve() {
    return std::make_unique<ServedRegistry>(
        [this] { return std::make_unique<registry::TrustRegistry>(file, registry::RegistryAccess::read_only); },
        [this](const std::vector<registry::UnreadableNode>& nodes) { told.push_back(nodes); });
  }

  // What a rendering of the file as it is now gives, from a registry opened for it alone.
  std::string fresh() const {
    registry::TrustRegistry reg(file, registry::RegistryAccess::read_only);
    return render_prometheus(RegistrySource(reg, true), Json());
  }

  void sql(const std::string& statement) { testing_support::exec_sql(file, statement); }
};

ino_t inode_of(const fs::path& path) {
  struct stat seen {};
  EXPECT_EQ(::stat(path.c_str(), &seen), 0);
  return seen.st_ino;
}

TEST_F(Served, EveryScrapeIsAFreshRenderingAfterEachKindOfChange) {
  seed(file, {"gpu-01", "gpu-02", "gpu-03"}, "WARN");
  seed(other, {"gpu-01", "gpu-07", "gpu-08"}, "INFO");
  const auto served = serve();
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"an event added",
       [&] {
         sql("INSERT INTO events (node_id, event_type, severity, summary, created_at) "
             "VALUES ('gpu-02', 'xid', 'CRITICAL', 's', 'now')");
       }},
      {"the newest event removed and another added under its id",
       [&] {
         sql("DELETE FROM events WHERE id = (SELECT MAX(id) FROM events)");
         sql("INSERT INTO events (node_id, event_type, severity, summary, created_at) "
             "VALUES ('gpu-03', 'thermal', 'INFO', 's', 'now')");
       }},
      {"an event's severity edited in place (same length)",
       [&] { sql("UPDATE events SET severity = 'INFO' WHERE id = (SELECT MIN(id) FROM events)"); }},
      {"an event moved to another node",
       [&] {
         sql("UPDATE events SET node_id = 'gpu-01' WHERE id = (SELECT MIN(id) FROM events WHERE node_id = 'gpu-02')");
       }},
      {"an event type edited", [&] { sql("UPDATE events SET event_type = 'ecc' WHERE id = 3"); }},
      {"an operator's status change",
       [&] {
         registry::TrustRegistry writer(file);
         writer.set_node_status("gpu-01", "quarantine", 0.2, "bad fan");
       }},
      {"another registry copied over the file (its inode kept)",
       [&] {
         const ino_t before = inode_of(file);
         fs::copy_file(other, file, fs::copy_options::overwrite_existing);
         ASSERT_EQ(inode_of(file), before) << "the copy must keep the served file's inode";
       }},
      {"an event added to the copied file",
       [&] {
         sql("INSERT INTO events (node_id, event_type, severity, summary, "
             "created_at) VALUES ('gpu-08', 'xid', 'WARN', 's', 'now')");
       }},
      {"an event of the copied file edited", [&] { sql("UPDATE events SET severity = 'WARN' WHERE id = 1"); }},
      // A copy made before the last scrape, copied back over the file (its inode kept) and
      // written until its node change log has come as far: the same numbers, other changes.
      {"a copy made earlier copied back and written as far again",
       [&] {
         const fs::path earlier = dir.path() / "earlier.db";
         sql("PRAGMA wal_checkpoint(TRUNCATE)");
         fs::copy_file(file, earlier, fs::copy_options::overwrite_existing);
         const auto mark = [](const fs::path& path) {
           registry::TrustRegistry reg(path, registry::RegistryAccess::read_only);
           return registry::node_change_mark(reg.connect()).value_or(registry::ChangeMark{}).seq;
         };
         render_scrape(*served, Json());
         for (const char* node : {"gpu-07", "gpu-08"}) {
           registry::TrustRegistry writer(file);
           writer.set_node_status(node, "suspect", 0.4, "later");
           writer.record_event({.node_id = node, .event_type = "thermal", .severity = "INFO", .summary = "later"});
         }
         const std::int64_t reached = mark(file);
         render_scrape(*served, Json());
         const ino_t inode = inode_of(file);
         fs::copy_file(earlier, file, fs::copy_options::overwrite_existing);
         ASSERT_EQ(inode_of(file), inode);
         registry::TrustRegistry writer(file);
         for (const char* node : {"gpu-01", "gpu-07", "gpu-08"}) {
           writer.set_node_status(node, "rma-pending", 0.1, "restored");
           writer.record_event({.node_id = node, .event_type = "ecc", .severity = "INFO", .summary = "restored"});
         }
         ASSERT_GE(mark(file), reached) << "the restored file's log must come as far";
       }},
      // A copy made before the last scrape and the file edited once each after it (the same edit
      // count in both, the same highest row), the copy then copied back over the file.
      {"a copy made earlier and the file each edited once, the copy copied back",
       [&] {
         const fs::path earlier = dir.path() / "earlier-edited.db";
         sql("PRAGMA wal_checkpoint(TRUNCATE)");
         fs::copy_file(file, earlier, fs::copy_options::overwrite_existing);
         sql("UPDATE events SET severity = 'CRITICAL' WHERE id = (SELECT MIN(id) FROM events)");
         render_scrape(*served, Json());
         testing_support::exec_sql(earlier,
                                   "UPDATE events SET event_type = 'other' WHERE id = (SELECT MAX(id) FROM events)");
         const ino_t inode = inode_of(file);
         fs::copy_file(earlier, file, fs::copy_options::overwrite_existing);
         ASSERT_EQ(inode_of(file), inode);
       }},
      // The events counted from the file before stand for this one's rows up to their highest
      // id: those above it are counted on top.
      {"a copy of the file with an event more moved over it",
       [&] {
         const fs::path copy = dir.path() / "copy.db";
         {
           registry::TrustRegistry reg(file);
           reg.record_event({.node_id = "gpu-07", .event_type = "xid", .severity = "WARN", .summary = "s"});
         }
         fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
         sql("DELETE FROM events WHERE id = (SELECT MAX(id) FROM events)");
         testing_support::exec_sql(copy,
                                   "INSERT INTO events (node_id, event_type, severity, summary, created_at) "
                                   "VALUES ('gpu-09', 'ecc', 'INFO', 's', 'now')");
         fs::rename(copy, file);
       }},
  };
  ASSERT_EQ(render_scrape(*served, Json()), fresh());
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string before = render_scrape(*served, Json());
    change.make();
    const std::string expected = fresh();
    ASSERT_NE(expected, before) << "the change must show in the exposition";
    EXPECT_EQ(render_scrape(*served, Json()), expected);
    // And again with nothing changed in between.
    EXPECT_EQ(render_scrape(*served, Json()), expected);
  }
  EXPECT_TRUE(told.empty());
}

// A checkpoint (SQLite copying committed pages from the write-ahead log into the file) changes
// the file's bytes but not what it holds: while the same log stays beside it, the file opened
// anew goes on from the node change log's mark, reading only the rows the log names (a row
// changed past the log, its trigger dropped for the test, keeps the part made before). Without
// the log beside it before and after, anything may have been copied over the file, and every row
// is read again (EveryScrapeIsAFreshRenderingAfterEachKindOfChange).
TEST_F(Served, ACheckpointWithTheSameLogBesideTheFileReadsOnlyTheLoggedRows) {
  seed(file, {"gpu-01", "gpu-02", "gpu-03"}, "WARN");
  auto writer = std::make_unique<registry::TrustRegistry>(file);  // keeps the log beside the file
  const auto served = serve();
  ASSERT_EQ(render_scrape(*served, Json()), fresh());
  sql("DROP TRIGGER node_changes_update; UPDATE nodes SET provider = 'unlogged' WHERE node_id = 'gpu-02'");
  { registry::TrustRegistry again(file); }  // a writer's opening puts the trigger back
  writer->set_node_status("gpu-03", "suspect", 0.25, "operator");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  sql("PRAGMA wal_checkpoint(PASSIVE)");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_NE(before.st_mtim.tv_nsec + before.st_mtim.tv_sec * 1000000000L,
            after.st_mtim.tv_nsec + after.st_mtim.tv_sec * 1000000000L)
      << "the checkpoint must change the file";
  ASSERT_TRUE(fs::exists(fs::path(file.string() + "-wal")));
  const std::string scraped = render_scrape(*served, Json());
  EXPECT_NE(scraped.find(R"(node_id="gpu-03",status="suspect")"), std::string::npos) << scraped;
  EXPECT_EQ(scraped.find("unlogged"), std::string::npos);
  ASSERT_NE(fresh().find("unlogged"), std::string::npos);
}

// A writer that closes the registry while no other has it open removes the write-ahead log
// with it, and the file opened anew carries no log beside it: its node change log, holding the
// token of the mark the parts were made as of, tells that it went through that change, and only
// the rows it names are read (a row changed past the log keeps the part made before).
TEST_F(Served, AFileThatWentThroughTheMarkReadsOnlyTheLoggedRowsWithoutALogBeside) {
  seed(file, {"gpu-01", "gpu-02", "gpu-03"}, "WARN");
  const auto served = serve();
  ASSERT_EQ(render_scrape(*served, Json()), fresh());
  sql("DROP TRIGGER node_changes_update; UPDATE nodes SET provider = 'unlogged' WHERE node_id = 'gpu-02'");
  {
    registry::TrustRegistry writer(file);  // its opening puts the trigger back
    writer.set_node_status("gpu-03", "suspect", 0.25, "operator");
  }
  ASSERT_FALSE(fs::exists(fs::path(file.string() + "-wal")));
  const std::string scraped = render_scrape(*served, Json());
  EXPECT_NE(scraped.find(R"(node_id="gpu-03",status="suspect")"), std::string::npos) << scraped;
  EXPECT_EQ(scraped.find("unlogged"), std::string::npos);
  ASSERT_NE(fresh().find("unlogged"), std::string::npos);
}

// The same for the events counted: a file opened anew that keeps the token of the latest change
// to the events read with the counts, with the same edit count, goes on from the counts and reads
// only the rows added since (an edit made past the count, its trigger dropped for the test, stays
// uncounted).
TEST_F(Served, EventCountsGoOnInAFileThatWentThroughTheirLatestChange) {
  // Counted by walking the table, or brought up to a first writer's rows since: both read the
  // token with the counts.
  for (const bool written_between : {false, true}) {
    SCOPED_TRACE(written_between ? "after a first writer" : "after the first count");
    file = dir.path() / (written_between ? "written.db" : "counted.db");
    seed(file, {"gpu-01", "gpu-02"}, "WARN");
    const auto served = serve();
    ASSERT_EQ(render_scrape(*served, Json()), fresh());
    if (written_between) {
      {
        registry::TrustRegistry writer(file);  // closes last: the log goes with it
        writer.record_event({.node_id = "gpu-01", .event_type = "ecc", .severity = "INFO", .summary = "s"});
      }
      ASSERT_EQ(render_scrape(*served, Json()), fresh());
    }
    sql("DROP TRIGGER event_edits_update; UPDATE events SET event_type = 'unlogged' WHERE id = 1");
    {
      registry::TrustRegistry writer(file);  // its opening puts the trigger back
      writer.record_event({.node_id = "gpu-02", .event_type = "xid", .severity = "CRITICAL", .summary = "s"});
    }
    ASSERT_FALSE(fs::exists(fs::path(file.string() + "-wal")));
    const std::string scraped = render_scrape(*served, Json());
    EXPECT_NE(scraped.find(R"(node_id="gpu-02",event_type="xid",severity="CRITICAL")"), std::string::npos) << scraped;
    EXPECT_EQ(scraped.find("unlogged"), std::string::npos);
    ASSERT_NE(fresh().find("unlogged"), std::string::npos);
  }
}

// The endpoint follows the rule of every reader of node rows: a row that cannot be read is left
// out (the other nodes are served) and named once per change of what is left out.
TEST_F(Served, AnUnreadableRowIsLeftOutAndNamedOnce) {
  seed(file, {"gpu-01", "gpu-02", "gpu-03"}, "WARN");
  sql("UPDATE nodes SET trust_score = 'high' WHERE node_id = 'gpu-02'");
  const auto served = serve();
  const std::string text = render_scrape(*served, Json());
  const auto scores = samples_of(text, "corvane_node_trust_score");
  ASSERT_EQ(scores.size(), 2U) << text;
  EXPECT_EQ(scores[0].find("node_id=\"gpu-01\""), scores[0].find("node_id="));
  EXPECT_NE(scores[1].find("node_id=\"gpu-03\""), std::string::npos);
  EXPECT_EQ(samples_of(text, "corvane_node_status").size(), 2U);
  ASSERT_EQ(told.size(), 1U);
  ASSERT_EQ(told[0].size(), 1U);
  EXPECT_EQ(told[0][0].node_id, "gpu-02");
  EXPECT_EQ(told[0][0].reason, "column trust_score holds text, not a number");

  // Scraped again, changed elsewhere: nothing new to tell.
  EXPECT_EQ(render_scrape(*served, Json()), text);
  sql("INSERT INTO events (node_id, event_type, severity, summary, created_at) VALUES ('gpu-01', 'xid', 'WARN', 's', "
      "'now')");
  EXPECT_EQ(render_scrape(*served, Json()), fresh());
  EXPECT_EQ(told.size(), 1U);

  // Mended: the node is back, and the list told is empty.
  sql("UPDATE nodes SET trust_score = 0.5 WHERE node_id = 'gpu-02'");
  const std::string mended = render_scrape(*served, Json());
  EXPECT_EQ(samples_of(mended, "corvane_node_trust_score").size(), 3U);
  ASSERT_EQ(told.size(), 2U);
  EXPECT_TRUE(told[1].empty());
}

}  // namespace
}  // namespace corvane::exporter::served_registry_test
