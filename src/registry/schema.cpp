// Opening the registry file: its schema and the migrations that bring it up to date, the
// read-only handles, and what tells a caller the file changed or was lost.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/terminal.hpp"
#include "registry/database.hpp"
#include "registry/node_changes.hpp"
#include "registry/recovery_claims.hpp"
#include "registry/registry.hpp"
#include "registry/registry_parts.hpp"

namespace corvane::registry {

using detail::abandoned_job;
using detail::Database;
using detail::open_reader;
using detail::Transaction;

namespace {

// Each entry brings the schema from version i to i + 1. Append new entries; never edit
// one that has shipped, since stored files were built by it.
const std::vector<std::vector<const char*>> kMigrations = {
    {
        R"(CREATE TABLE nodes (
             node_id TEXT PRIMARY KEY,
             gpu_type TEXT NOT NULL DEFAULT 'UNKNOWN',
             provider TEXT NOT NULL DEFAULT '',
             cluster TEXT NOT NULL DEFAULT '',
             status TEXT NOT NULL DEFAULT 'ok',
             trust_score REAL NOT NULL DEFAULT 1.0,
             metadata_json TEXT NOT NULL DEFAULT '{}',
             latest_metrics_json TEXT NOT NULL DEFAULT '{}',
             last_test TEXT,
             last_fault TEXT,
             total_test_runs INTEGER NOT NULL DEFAULT 0,
             total_faults INTEGER NOT NULL DEFAULT 0,
             total_job_runs INTEGER NOT NULL DEFAULT 0,
             created_at TEXT NOT NULL,
             updated_at TEXT NOT NULL))",
        R"(CREATE TABLE events (
             id INTEGER PRIMARY KEY,
             node_id TEXT NOT NULL,
             job_id TEXT,
             event_type TEXT NOT NULL,
             severity TEXT NOT NULL,
             summary TEXT NOT NULL,
             details_json TEXT NOT NULL DEFAULT '{}',
             created_at TEXT NOT NULL))",
        "CREATE INDEX events_node_time ON events (node_id, created_at)",
        "CREATE INDEX events_time ON events (created_at)",
        R"(CREATE TABLE test_runs (
             id INTEGER PRIMARY KEY,
             node_id TEXT NOT NULL,
             mode TEXT NOT NULL,
             status TEXT NOT NULL,
             started_at TEXT NOT NULL,
             finished_at TEXT NOT NULL,
             summary_json TEXT NOT NULL DEFAULT '{}',
             metrics_json TEXT NOT NULL DEFAULT '{}',
             gpu_type TEXT NOT NULL DEFAULT 'UNKNOWN',
             created_at TEXT NOT NULL))",
        "CREATE INDEX test_runs_node_time ON test_runs (node_id, finished_at)",
        "CREATE INDEX test_runs_time ON test_runs (finished_at)",
        R"(CREATE TABLE jobs (
             job_id TEXT PRIMARY KEY,
             command TEXT NOT NULL DEFAULT '',
             metadata_json TEXT NOT NULL DEFAULT '{}',
             status TEXT NOT NULL,
             node_ids_json TEXT NOT NULL DEFAULT '[]',
             started_at TEXT NOT NULL,
             finished_at TEXT))",
        "CREATE INDEX jobs_started ON jobs (started_at)",
        R"(CREATE TABLE recovery_events (
             id INTEGER PRIMARY KEY,
             job_id TEXT,
             node_id TEXT NOT NULL,
             mode TEXT NOT NULL,
             status TEXT NOT NULL,
             summary TEXT NOT NULL,
             plan_json TEXT NOT NULL DEFAULT '{}',
             details_json TEXT NOT NULL DEFAULT '{}',
             replacement_node TEXT,
             downtime_seconds REAL,
             created_at TEXT NOT NULL))",
        "CREATE INDEX recovery_events_node_time ON recovery_events (node_id, created_at)",
        "CREATE INDEX recovery_events_time ON recovery_events (created_at)",
        R"(CREATE TABLE optimizer_runs (
             id INTEGER PRIMARY KEY,
             target TEXT NOT NULL,
             kind TEXT NOT NULL,
             summary TEXT NOT NULL,
             suggestions_json TEXT NOT NULL DEFAULT '[]',
             created_at TEXT NOT NULL))",
        "CREATE INDEX optimizer_runs_time ON optimizer_runs (created_at)",
        R"(CREATE TABLE status_changes (
             id INTEGER PRIMARY KEY,
             node_id TEXT NOT NULL,
             previous_status TEXT NOT NULL,
             new_status TEXT NOT NULL,
             reason TEXT NOT NULL DEFAULT '',
             created_at TEXT NOT NULL))",
        "CREATE INDEX status_changes_node_time ON status_changes (node_id, created_at)",
    },
    {
        // The FAIL run that keeps a node out of jobs, kept with the node: its latest PASS or FAIL
        // run (in the order recorded) when that is a FAIL and no operator's override came after
        // it; NULL otherwise. The index holds only the nodes that have one, so that the list of
        // them costs what they number, not what the fleet's stored runs number. A file of the
        // version before gets it from its stored runs, as that version's readers found it.
        "ALTER TABLE nodes ADD COLUMN failed_run_id INTEGER",
        "UPDATE nodes SET failed_run_id = (SELECT CASE WHEN t.status = 'FAIL' THEN t.id END FROM test_runs AS t "
        "WHERE t.node_id = nodes.node_id AND t.status IN ('PASS', 'FAIL') ORDER BY t.id DESC LIMIT 1)",
        "CREATE INDEX nodes_failed_run ON nodes (node_id) WHERE failed_run_id IS NOT NULL",
    },
};

// The oldest schema version the read-only handles read as it is: a later version's additions are
// found from what that version stores (see nodes_failed_since_pass).
constexpr int64_t kOldestReadableVersion = 1;

}  // namespace

// ---------------------------------------------------------------------------------------
// Opening and schema

int TrustRegistry::schema_version() { return static_cast<int>(kMigrations.size()); }

TrustRegistry::TrustRegistry(const std::filesystem::path& path, RegistryAccess access)
    : path_(path), access_(access), db_(std::make_shared<Database>()) {
  if (path.empty()) throw RegistryError("registry path must not be empty");
  if (access == RegistryAccess::read_only) {
    open_for_reading();
    return;
  }
  if (detail::on_read_only_file_system(path)) throw RegistryNotWritable(path, "its file system is mounted read-only");
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw RegistryError("cannot create directory " + path.parent_path().string() + ": " + ec.message());
  }
  db_->path = path;
  db_->writer = true;
  int rc = sqlite3_open_v2(path.c_str(), &db_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) db_->fail("cannot open registry " + path.string());
  // SQLite opens a file it may not write for reading instead.
  if (sqlite3_db_readonly(db_->db, "main") == 1) throw RegistryNotWritable(path, "the file can only be read");
  sqlite3_extended_result_codes(db_->db, 1);
  sqlite3_busy_timeout(db_->db, 10000);
  std::unique_lock lock(db_->mutex);
  try {
    auto mode = detail::run(*db_, "PRAGMA journal_mode=WAL");
    if (mode.empty() || mode[0].text("journal_mode").value_or("") != "wal") {
      throw RegistryError("registry " + path.string() + " cannot use write-ahead logging");
    }
    db_->exec("PRAGMA synchronous=NORMAL");
    db_->exec("PRAGMA foreign_keys=ON");
    Transaction tx(*db_);
    db_->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    auto rows = detail::run(*db_, "SELECT MAX(version) AS v FROM schema_version");
    int64_t version = rows.empty() ? 0 : rows[0].integer("v").value_or(0);
    if (version > schema_version()) {
      throw RegistryError("registry " + path.string() + " has schema version " + std::to_string(version) +
                          ", newer than this build knows (" + std::to_string(schema_version()) + ")");
    }
    if (version >= 1 && version < schema_version()) {
      // Bringing a fleet's history up to date reads every stored run (seconds for a large one,
      // during which the command would otherwise sit silent): said once, on standard error.
      std::fprintf(stderr,
                   "[corvane] upgrading the trust registry %s to schema version %d (once; a long history "
                   "takes a while)\n",
                   common::OutsideText(path.string()).line().c_str(), schema_version());
      std::fflush(stderr);
    }
    for (auto v = static_cast<size_t>(version); v < kMigrations.size(); ++v) {
      for (const char* sql : kMigrations[v]) db_->exec(sql);
    }
    if (version < schema_version()) {
      db_->exec("DELETE FROM schema_version");
      detail::run(*db_, "INSERT INTO schema_version (version) VALUES (?)", {int64_t{schema_version()}});
    }
    keep_node_change_log(*db_);
    // Who is recovering which job (recovery_claims.cpp): one recovery of a job acts at a time.
    // Only writers take claims, so the table comes with a writer's opening and leaves the schema
    // version as it is: an older build, and a reader of it, still open the file.
    db_->exec(detail::kRecoveryClaimsTable);
    tx.commit();
  } catch (const RegistryError& e) {
    throw RegistryError(std::string(e.what()) + " (" + path.string() + ")");
  }
  lock.unlock();
  try {
    close_abandoned_jobs();
  } catch (const std::exception&) {
    // A busy or read-only registry is still opened; the next open tries again.
  }
}

RegistryNotWritable::RegistryNotWritable(const std::filesystem::path& file, const std::string& why)
    : RegistryError("the trust registry " + file.string() + " cannot be written: " + why) {}

void TrustRegistry::open_for_reading() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) throw RegistryError("no trust registry at " + path_.string());
  std::lock_guard lock(db_->mutex);
  db_->open_read_only(path_);
  std::vector<Row> rows;
  try {
    rows = detail::run(*db_, "SELECT MAX(version) AS v FROM schema_version");
  } catch (const RegistryError& e) {
    throw RegistryError(std::string(e.what()) + " (" + path_.string() + " is not a trust registry, or cannot be read)");
  }
  const int64_t version = rows.empty() ? 0 : rows[0].integer("v").value_or(0);
  if (version > schema_version()) {
    throw RegistryError("registry " + path_.string() + " has schema version " + std::to_string(version) +
                        ", newer than this build knows (" + std::to_string(schema_version()) + ")");
  }
  if (version < kOldestReadableVersion) {
    throw RegistryError("registry " + path_.string() + " has schema version " + std::to_string(version) +
                        ", older than this build reads (" + std::to_string(kOldestReadableVersion) +
                        "); a writing command run by its owner (for example corvane test) brings it up to date");
  }
}

TrustRegistry::~TrustRegistry() = default;

std::shared_ptr<Database> detail::open_reader(const std::filesystem::path& path) {
  auto db = std::make_shared<Database>();
  db->open_read_only(path);
  return db;
}

// Each connection has its own read-only handle: readers see committed history and never
// hold up the registry's writers (write-ahead logging lets both run at once).
Connection TrustRegistry::connect() const { return Connection(open_reader(path_)); }

std::optional<std::string> TrustRegistry::file_lost() const {
  std::lock_guard lock(db_->mutex);
  int moved = 0;
  if (sqlite3_file_control(db_->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) {
    return std::nullopt;
  }
  return "the trust registry " + path_.string() +
         " was deleted, moved or replaced while it was open (its directory removed, say): what was recorded since "
         "went into the old file and is lost";
}

std::uint64_t TrustRegistry::change_counter() const {
  std::lock_guard lock(probe_mutex_);
  if (!probe_) probe_ = open_reader(path_);
  std::lock_guard probe_lock(probe_->mutex);
  const auto rows = detail::run(*probe_, "PRAGMA data_version");
  if (rows.empty()) throw RegistryError("the registry " + path_.string() + " does not report its changes");
  // A handle opened anew (see Database::open_read_only) counts from its own start.
  const std::uint64_t committed =
      (probe_->generation << 32) + static_cast<std::uint64_t>(rows[0].integer("data_version").value_or(0));
  // A running job whose last process ended changes what readers show without a commit.
  std::uint64_t abandoned = 0;
  for (const Row& row : detail::run(*probe_, "SELECT job_id, metadata_json FROM main.jobs WHERE status = 'running'")) {
    if (abandoned_job(row.text("job_id").value_or(""), row.text("metadata_json"))) ++abandoned;
  }
  // Counted, so that the number only grows: scrapes take a rendering whose number is not below
  // theirs as new enough.
  if (!probe_seen_ || *probe_seen_ != std::pair(committed, abandoned)) {
    probe_seen_ = std::pair(committed, abandoned);
    ++probe_changes_;
  }
  return probe_changes_;
}

}  // namespace corvane::registry
