// A registry opened for reading only, with the real SQLite: it creates no file beside the
// registry, reads what writers committed in every state the write-ahead log can be in (no log,
// a writer holding it open, a log left by a writer that was killed), follows a writer that
// comes along later, and refuses what it cannot read.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "fixture.hpp"
#include "registry/sql.hpp"

namespace corvane::registry::read_only_test {
namespace {

namespace fs = std::filesystem;
using test::run_of;

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::vector<std::string> node_ids(const TrustRegistry& reg) {
  std::vector<std::string> ids;
  for (const NodeRecord& n : reg.list_nodes()) ids.push_back(n.node_id);
  return ids;
}

struct ReadOnlyRegistry : testing::Test {
  testing_support::TempDir dir{"corvane-registry-ro"};
  fs::path file = dir.path() / "trust.db";

  ReadOnlyRegistry() {
    TrustRegistry writer(file);
    writer.record_test_run(run_of("gpu-01", "PASS"));
  }

  // A writer in a child process that commits a test run of `node` and is then killed, so the
  // commit stays in the write-ahead log beside the registry.
  void commit_and_die(const std::string& node) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        auto* leaked = new TrustRegistry(file);
        leaked->record_test_run(run_of(node, "FAIL"));
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);  // no destructor: nothing checkpoints or removes the log
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(ReadOnlyRegistry, ReadsEveryStateOfTheLogWithoutMakingAFile) {
  // No writer: only the registry file is there, and a reader leaves it so.
  ASSERT_EQ(files_in(dir.path()), std::set<std::string>{"trust.db"});
  {
    TrustRegistry reader(file, RegistryAccess::read_only);
    EXPECT_EQ(node_ids(reader), std::vector<std::string>{"gpu-01"});
    EXPECT_EQ(reader.connect().execute("SELECT COUNT(*) AS n FROM test_runs").fetchall().at(0).integer("n"), 1);
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"trust.db"});
  }
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"trust.db"});

  // A writer holding the registry open, with a commit still in its log.
  {
    TrustRegistry writer(file);
    writer.record_test_run(run_of("gpu-02", "PASS"));
    TrustRegistry reader(file, RegistryAccess::read_only);
    EXPECT_EQ(node_ids(reader), (std::vector<std::string>{"gpu-01", "gpu-02"}));
  }

  // A writer killed after its commit: the commit lives only in the log it left. A reader that
  // took the file for complete would not see gpu-03.
  commit_and_die("gpu-03");
  ASSERT_TRUE(fs::exists(file.string() + "-wal"));
  TrustRegistry reader(file, RegistryAccess::read_only);
  EXPECT_EQ(node_ids(reader), (std::vector<std::string>{"gpu-01", "gpu-02", "gpu-03"}));
  std::vector<std::string> visited;
  reader.visit_nodes({}, [&](NodeRow& row) { visited.push_back(row.node.node_id); });
  EXPECT_EQ(visited, (std::vector<std::string>{"gpu-01", "gpu-02", "gpu-03"}));
}

TEST_F(ReadOnlyRegistry, FollowsAWriterThatComesLater) {
  TrustRegistry reader(file, RegistryAccess::read_only);
  const Connection conn = reader.connect();
  const auto count_runs = [&] {
    return *conn.execute("SELECT COUNT(*) AS n FROM test_runs").fetchall().at(0).integer("n");
  };
  std::uint64_t counter = reader.change_counter();
  EXPECT_EQ(count_runs(), 1);
  EXPECT_EQ(node_ids(reader), std::vector<std::string>{"gpu-01"});

  // A writer opens, commits and closes between two reads: its log is folded into the file and
  // removed, so only the file itself has changed.
  TrustRegistry(file).record_test_run(run_of("gpu-02", "PASS"));
  ASSERT_FALSE(fs::exists(file.string() + "-wal"));
  EXPECT_EQ(count_runs(), 2);
  EXPECT_EQ(node_ids(reader), (std::vector<std::string>{"gpu-01", "gpu-02"}));
  EXPECT_NE(reader.change_counter(), counter);
  counter = reader.change_counter();

  // A writer that stays open, committing between reads.
  TrustRegistry writer(file);
  writer.record_test_run(run_of("gpu-03", "PASS"));
  EXPECT_EQ(count_runs(), 3);
  EXPECT_EQ(node_ids(reader), (std::vector<std::string>{"gpu-01", "gpu-02", "gpu-03"}));
  EXPECT_NE(reader.change_counter(), counter);
  counter = reader.change_counter();
  writer.record_test_run(run_of("gpu-03", "FAIL"));
  EXPECT_EQ(reader.get_node("gpu-03", 10)->tests.size(), 2u);
  EXPECT_NE(reader.change_counter(), counter);
}

// Another process opens the registry, commits and closes it again, over and over (its log made,
// folded into the file and removed each time), while a reader reads on: every read sees whole
// commits, in order, or says that it must be run again; nothing else goes wrong.
TEST_F(ReadOnlyRegistry, ReadsWholeCommitsWhileWritersComeAndGo) {
  constexpr int kCommits = 150;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      for (int i = 0; i < kCommits; ++i) TrustRegistry(file).record_test_run(run_of("gpu-02", "PASS"));
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  TrustRegistry reader(file, RegistryAccess::read_only);
  const Connection conn = reader.connect();
  int64_t last = 0;
  int reads = 0;
  int retried = 0;
  int status = 0;
  for (;;) {
    const bool writer_done = ::waitpid(pid, &status, WNOHANG) == pid;
    try {
      const int64_t runs = *conn.execute("SELECT COUNT(*) AS n FROM test_runs").fetchall().at(0).integer("n");
      EXPECT_GE(runs, last);
      last = runs;
      // The node row and its runs agree within one read.
      const auto node = reader.get_node("gpu-02", 0);
      if (node) {
        EXPECT_GE(node->node.total_test_runs, 1);
      }
      ++reads;
    } catch (const RegistryError& e) {
      EXPECT_NE(std::string(e.what()).find("was written while it was being read"), std::string::npos) << e.what();
      ++retried;
    }
    if (writer_done) break;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*conn.execute("SELECT COUNT(*) AS n FROM test_runs").fetchall().at(0).integer("n"), 1 + kCommits);
  EXPECT_GT(reads, 0);
  RecordProperty("reads", reads);
  RecordProperty("retried", retried);
}

TEST_F(ReadOnlyRegistry, WritesNothingAndRefusesWhatItCannotRead) {
  {
    TrustRegistry reader(file, RegistryAccess::read_only);
    EXPECT_EQ(reader.access(), RegistryAccess::read_only);
    EXPECT_THROW(reader.record_test_run(run_of("gpu-09", "PASS")), RegistryError);
    EXPECT_THROW(reader.set_node_status("gpu-01", "quarantine"), RegistryError);
  }
  EXPECT_EQ(node_ids(TrustRegistry(file)), std::vector<std::string>{"gpu-01"});

  const auto message_of = [](const fs::path& path) {
    try {
      TrustRegistry reader(path, RegistryAccess::read_only);
    } catch (const RegistryError& e) {
      return std::string(e.what());
    }
    return std::string("(opened)");
  };
  // A missing file is not created, nor its directory.
  const fs::path missing = dir.path() / "none" / "trust.db";
  EXPECT_NE(message_of(missing).find("no trust registry at"), std::string::npos);
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  // A file of another kind, and a registry of another schema version.
  testing_support::write_file(dir.path() / "notes.db", "not a database, just text\n");
  EXPECT_NE(message_of(dir.path() / "notes.db").find("is not a trust registry"), std::string::npos);
  const auto set_version = [&](int64_t version) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE schema_version SET version = " + std::to_string(version);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  set_version(TrustRegistry::schema_version() + 1);
  EXPECT_NE(message_of(file).find("newer than this build knows"), std::string::npos) << message_of(file);
  // The version before is read as it is (tests/registry/migration_test.cpp); one older than that
  // is refused.
  set_version(0);
  EXPECT_NE(message_of(file).find("older than this build reads"), std::string::npos) << message_of(file);
}

}  // namespace
}  // namespace corvane::registry::read_only_test
