// A registry that was damaged around a reader or writer, with the real SQLite: rows whose values
// cannot be read are named and may be left out, and a writer learns that its file is gone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "registry/node_reading.hpp"
#include "registry/sources.hpp"

namespace corvane::registry::damaged_file_test {
namespace {

namespace fs = std::filesystem;

// Runs SQL on the registry file through SQLite directly (what another program might do).
void tamper(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(UnreadableRows, AreNamedAndLeftOutOnlyWhenAsked) {
  test::RegistryFixture f;
  for (const char* node : {"gpu-01", "gpu-02", "gpu-03", "gpu-04"}) f.reg.record_test_run(test::run_of(node, "PASS"));
  tamper(f.file,
         "UPDATE nodes SET trust_score = 'high' WHERE node_id = 'gpu-02';"
         "UPDATE nodes SET total_faults = 'many', status = 'suspect' WHERE node_id = 'gpu-04';"
         "UPDATE nodes SET total_test_runs = 2.0 WHERE node_id = 'gpu-03';");  // a real count still reads

  const std::vector<UnreadableNode> unreadable = f.reg.unreadable_nodes();
  ASSERT_EQ(unreadable.size(), 2u);
  EXPECT_EQ(unreadable[0], (UnreadableNode{"gpu-02", "ok", "column trust_score holds text, not a number"}));
  EXPECT_EQ(unreadable[1], (UnreadableNode{"gpu-04", "suspect", "column total_faults holds text, not an integer"}));

  // By default a reader still fails on such a row (the metrics and the intelligence report rely on
  // every row); asked to, it leaves the row out and reads the others.
  EXPECT_THROW(f.reg.list_nodes(), RegistryError);
  EXPECT_THROW(f.reg.visit_nodes({}, [](NodeRow&) {}), RegistryError);
  std::vector<std::string> ids;
  f.reg.visit_nodes({.skip_unreadable = true}, [&](NodeRow& row) { ids.push_back(row.node.node_id); });
  EXPECT_EQ(ids, (std::vector<std::string>{"gpu-01", "gpu-03"}));
  ids.clear();
  visit_named_nodes(f.reg, {"gpu-04", "gpu-03", "gpu-02"}, {.skip_unreadable = true},
                    [&](NodeRow& row) { ids.push_back(row.node.node_id); });
  EXPECT_EQ(ids, std::vector<std::string>{"gpu-03"});
  EXPECT_EQ(f.reg.list_nodes({.skip_unreadable = true}).size(), 2u);

  const RegistrySource skipping(f.reg, true);
  EXPECT_EQ(skipping.list_nodes().size(), 2u);
  EXPECT_EQ(skipping.list_node_fields().size(), 2u);
  EXPECT_TRUE(skipping.get_node("gpu-02", 0).is_null());
  EXPECT_EQ(skipping.get_node("gpu-03", 0)["total_test_runs"], 2);
  EXPECT_THROW(RegistrySource(f.reg).get_node("gpu-02", 0), RegistryError);

  // The fleet average is over the scores there are: three readable 1.0 scores, not four with a 0.
  EXPECT_DOUBLE_EQ(f.reg.fleet_summary().average_trust_score, 1.0);
}

// The SQL condition a reader with a statement of its own leaves rows out by holds for exactly the
// rows the node reader refuses, whatever a number column holds.
TEST(UnreadableRows, TheConditionHoldsForExactlyTheRowsTheReaderRefuses) {
  test::RegistryFixture f;
  const std::vector<std::string> values = {"2.5", "-0.5", "9e999", "-9e999", "'many'", "X'00'", "3", "'3'"};
  std::string sql;
  int n = 0;
  for (const char* column : {"trust_score", "total_test_runs", "total_faults", "total_job_runs"}) {
    for (const std::string& value : values) {
      const std::string node = "n" + std::to_string(n++);
      f.reg.ensure_node(node);
      sql += std::string("UPDATE nodes SET ") + column + " = " + value + " WHERE node_id = '" + node + "';";
    }
  }
  tamper(f.file, sql);
  std::vector<std::string> refused;
  for (const UnreadableNode& node : f.reg.unreadable_nodes()) refused.push_back(node.node_id);
  std::vector<std::string> held;
  for (const Row& row :
       f.reg.connect()
           .execute("SELECT node_id FROM nodes WHERE " + std::string(unreadable_node_condition()) + " ORDER BY node_id")
           .fetchall()) {
    held.push_back(*row.text("node_id"));
  }
  EXPECT_EQ(held, refused);
  // Text and blobs in every column, the infinities in the counts (a count of 2.5 reads as 2, a
  // numeric text is stored as the number).
  EXPECT_EQ(refused.size(), 2u + 3 * 4u);
  std::vector<std::string> kept;
  for (const Row& row : f.reg.connect()
                            .execute("SELECT node_id FROM nodes WHERE NOT " + std::string(unreadable_node_condition()) +
                                     " ORDER BY node_id")
                            .fetchall()) {
    kept.push_back(*row.text("node_id"));
  }
  EXPECT_EQ(kept.size() + held.size(), static_cast<std::size_t>(n));
}

TEST(LostFile, AWriterLearnsThatItsFileIsGone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> damage;
  };
  const std::vector<Case> cases = {
      {"left alone", [](const fs::path&) {}},
      {"directory removed", [](const fs::path& file) { fs::remove_all(file.parent_path()); }},
      {"file moved away", [](const fs::path& file) { fs::rename(file, file.string() + ".old"); }},
      {"file replaced",
       [](const fs::path& file) {
         testing_support::write_file(file.string() + ".new", "x");
         fs::rename(file.string() + ".new", file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir{"corvane-lost-file"};
    const fs::path file = dir.path() / "state" / "trust.db";
    TrustRegistry reg(file);
    reg.start_job("job-1", "train", common::Json::object());
    EXPECT_EQ(reg.file_lost(), std::nullopt);
    c.damage(file);
    // Writing goes on without an error: only asking tells.
    EXPECT_NO_THROW(reg.finish_job("job-1", "completed", {"gpu-01"}));
    const std::optional<std::string> lost = reg.file_lost();
    if (std::string(c.name) == "left alone") {
      EXPECT_EQ(lost, std::nullopt);
    } else {
      ASSERT_TRUE(lost.has_value());
      EXPECT_NE(lost->find(file.string() + " was deleted, moved or replaced"), std::string::npos) << *lost;
      EXPECT_NE(lost->find("is lost"), std::string::npos) << *lost;
    }
  }
}

}  // namespace
}  // namespace corvane::registry::damaged_file_test
