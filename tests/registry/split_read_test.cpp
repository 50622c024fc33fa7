// The node rows read in ranges of ids at once (each range on a thread and a handle of its own):
// together the ranges give one walk's rows in its order, all from the same commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "registry/fixture.hpp"
#include "registry/registry.hpp"
#include "support/sql.hpp"

namespace corvane::registry::split_read_test {
namespace {

using testing_support::exec_sql;

// A row as a reader sees it: its id, score and stored latest metrics.
std::string seen(const NodeRow& row) {
  return row.node.node_id + "|" + std::to_string(row.node.trust_score) + "|" + std::string(row.latest_metrics_json);
}

// The rows of one walk, and the rows of a read in parts with the part each came in.
std::vector<std::string> walked(const RegistrySource& source) {
  std::vector<std::string> rows;
  source.visit_nodes([&](NodeRow& row) { rows.push_back(seen(row)); });
  return rows;
}

struct PartRow {
  std::size_t part;
  std::string id, text;
};

std::vector<PartRow> read_in_parts(const RegistrySource& source, const std::vector<std::string>& bounds) {
  std::vector<std::vector<PartRow>> parts(bounds.size() + 1);  // each filled on its part's thread alone
  EXPECT_TRUE(source.visit_nodes_in_parts(bounds, [&](std::size_t i, NodeRow& row) {
    parts.at(i).push_back({i, row.node.node_id, seen(row)});
  }));
  std::vector<PartRow> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Ids of every kind a file may hold: a blob, none (NULL), empty, ones equal to a bound, and a
// row whose score is text (left out when the source skips unreadable rows, an error otherwise).
TEST(SplitRead, PartsTogetherGiveTheRowsOfOneWalkInItsOrder) {
  test::RegistryFixture f;
  for (const char* id : {"a", "b", "ba", "m", "n1", "n2", "z", "zz"}) f.reg.ensure_node(id);
  f.reg.record_test_run(test::run_of("m", "FAIL"));
  exec_sql(f.file,
           "INSERT INTO nodes (node_id, created_at, updated_at) VALUES (NULL, 'now', 'now'), ('', 'now', 'now'), "
           "(x'ff00', 'now', 'now'), (x'00', 'now', 'now')");
  const std::vector<std::vector<std::string>> bound_sets = {
      {}, {"m"}, {"b", "m", "z"}, {"a"}, {"zzz"}, {" "}, {"n1", "n2"}, {"a", "a0", "b", "ba", "c"}};
  for (const bool skip : {true, false}) {
    const RegistrySource source(f.reg, skip);
    const std::vector<std::string> expected = walked(source);
    ASSERT_EQ(expected.size(), 12U);
    for (const auto& bounds : bound_sets) {
      SCOPED_TRACE(testing::PrintToString(bounds));
      const std::vector<PartRow> rows = read_in_parts(source, bounds);
      std::vector<std::string> texts;
      for (const PartRow& row : rows) {
        texts.push_back(row.text);
        // Each row in the range of its part; blobs sort after every text (whatever their bytes
        // read as text), in the last part.
        if (row.id == std::string(1, '\0') || row.id == std::string("\xff\0", 2)) {
          EXPECT_EQ(row.part, bounds.size());
          continue;
        }
        if (row.part > 0) {
          EXPECT_GE(row.id, bounds[row.part - 1]);
        }
        if (row.part < bounds.size()) {
          EXPECT_LT(row.id, bounds[row.part]);
        }
      }
      EXPECT_EQ(texts, expected);
    }
  }

  exec_sql(f.file, "UPDATE nodes SET trust_score = 'high' WHERE node_id = 'n1'");
  const RegistrySource skipping(f.reg, true);
  const std::vector<std::string> expected = walked(skipping);
  EXPECT_EQ(skipping.left_out(), 1U);
  for (const auto& bounds : bound_sets) {
    SCOPED_TRACE(testing::PrintToString(bounds));
    std::vector<std::string> texts;
    for (const PartRow& row : read_in_parts(skipping, bounds)) texts.push_back(row.text);
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(skipping.left_out(), 1U);
    const RegistrySource strict(f.reg);
    EXPECT_THROW(strict.visit_nodes_in_parts(bounds, [](std::size_t, NodeRow&) {}), RegistryError);
  }
}

// A writer sets every score to the same new value in each commit, again and again: a read in
// parts that says it read the rows saw one score in all of them, and one that says it could not
// handed over no row.
TEST(SplitRead, EveryPartReadsTheSameCommit) {
  test::RegistryFixture f;
  exec_sql(f.file, R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
                      INSERT INTO nodes (node_id, trust_score, created_at, updated_at)
                      SELECT printf('gpu-%04d', i), 0.0, 'now', 'now' FROM n)");
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open(f.file.c_str(), &db) != SQLITE_OK) return;
    sqlite3_busy_timeout(db, 5000);
    for (int k = 1; !stop; ++k) {
      const std::string statement = "UPDATE nodes SET trust_score = " + std::to_string(k % 1000) + " / 1000.0";
      if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) ++commits;
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // room for reads to begin
    }
    sqlite3_close(db);
  });
  const RegistrySource source(f.reg);
  int read = 0, refused = 0;
  for (int attempt = 0; attempt < 400 && (attempt < 60 || read < 20); ++attempt) {
    std::mutex mutex;
    std::set<double> scores;
    std::size_t rows = 0;
    const bool ok = source.visit_nodes_in_parts({"gpu-0500", "gpu-1000", "gpu-1500"}, [&](std::size_t, NodeRow& row) {
      std::lock_guard lock(mutex);
      scores.insert(row.node.trust_score);
      ++rows;
    });
    if (ok) {
      ++read;
      EXPECT_EQ(rows, 2000U);
      EXPECT_EQ(scores.size(), 1U) << "attempt " << attempt;
    } else {
      ++refused;
      EXPECT_EQ(rows, 0U);
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(commits, 0);
  EXPECT_GT(read, 0);
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace corvane::registry::split_read_test
