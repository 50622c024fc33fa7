/*
 * Checks that registry writes survive contention and sudden death. One test has eight threads
 * write through two registry objects while another thread reads, then counts events and faults per
 * node. The other forks a writer that sends the number of each recorded run down a pipe, kills it,
 * and compares the numbers received with the rows in the file.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/timeutil.hpp"
#include "registry/fixture.hpp"

namespace corvane::registry::durability_test {
namespace {

using test::event_of;
using test::run_of;

TEST(RegistryConcurrency, EightWritersAndAReaderLoseNothing) {
  testing_support::TempDir dir("corvane-registry");
  const auto file = dir.path() / "trust.db";
  // Two registry objects on one file: threads share a handle and also contend across
  // handles, as the front end and a metrics server process would.
  TrustRegistry a(file);
  TrustRegistry b(file);
  constexpr int kWriters = 8;
  constexpr int kEvents = 150;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> summaries{0};
  // One slot per writer and a last one for the reader, so threads store their messages without a
  // lock.
  std::vector<std::string> errors(kWriters + 1);

  std::thread reader([&] {
    try {
      while (!done.load()) {
        auto s = a.fleet_summary();
        auto rows = b.connect().execute("SELECT COUNT(*) AS n FROM events").fetchall();
        // Counts seen mid-run may be anything up to the final 8 nodes and 1200 events; more would
        // mean a row written twice.
        if (s.total_nodes > kWriters || *rows.at(0).integer("n") > kWriters * kEvents) ++failures;
        ++summaries;
      }
    } catch (const std::exception& e) {
      errors[kWriters] = e.what();
      ++failures;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      TrustRegistry& reg = t % 2 ? a : b;
      try {
        for (int i = 0; i < kEvents; ++i) {
          // WARN falls on i = 0, 10, ... 140, which makes 15 of the 150 events.
          reg.record_event(event_of("node-" + std::to_string(t), i % 10 ? "INFO" : "WARN"));
        }
      } catch (const std::exception& e) {
        errors[static_cast<size_t>(t)] = e.what();
        ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so the reader keeps reading for as long as they write.
  done = true;
  reader.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(summaries.load(), 0);
  auto rows = a.connect().execute("SELECT node_id, COUNT(*) AS n FROM events GROUP BY node_id").fetchall();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kWriters));
  for (const auto& r : rows) EXPECT_EQ(r.integer("n"), kEvents) << *r.text("node_id");
  for (const auto& n : b.list_nodes()) {
    const int faults = kEvents / 10;  // every tenth event is a fault
    EXPECT_EQ(n.total_faults, faults) << n.node_id;
    // With 15 faults this is 0.25, still above zero, so one lost or doubled fault would show in
    // the score.
    EXPECT_DOUBLE_EQ(n.trust_score, 1.0 - 0.05 * faults) << n.node_id;
  }
  EXPECT_EQ(a.fleet_summary().total_nodes, kWriters);
}

// A child process writes test runs and reports each one the registry confirmed; it is
// killed without warning in the middle of the stream.
TEST(RegistryCrash, KilledWriterLeavesAConsistentFileWithEveryConfirmedRun) {
  testing_support::TempDir dir("corvane-registry");
  const auto file = dir.path() / "trust.db";
  const auto base = common::parse_iso("2026-12-17T00:00:00+00:00").value();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    try {
      // Opened after the fork, because an SQLite connection must not be carried into a child
      // process.
      TrustRegistry reg(file);
      for (int32_t i = 0;; ++i) {
        // One second per run makes each stamp unique, and the parent can rebuild it from the
        // number alone.
        auto stamp = common::iso_utc(base + std::chrono::seconds(i));
        reg.record_test_run(run_of("gpu-" + std::to_string(i % 4), i % 3 ? "PASS" : "WARN", "full", stamp));
        // Sent only once record_test_run has returned, so a number in the pipe stands for a
        // finished write.
        if (write(fds[1], &i, sizeof i) != sizeof i) _exit(3);
      }
    } catch (...) {
      _exit(2);
    }
  }
  // While the parent held this end open, read would never report end of file after the child's
  // death.
  close(fds[1]);
  std::set<int32_t> confirmed;
  auto read_some = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    int32_t buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    // Pipe writes this small are atomic, so n is a whole number of 4-byte integers.
    for (ssize_t k = 0; k < n / static_cast<ssize_t>(sizeof(int32_t)); ++k) confirmed.insert(buf[k]);
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A slow start (a loaded machine, a sanitizer build) is no reason to stop waiting; a writer
  // that is gone is.
  int early_status = 0;
  while (confirmed.size() < 400 && std::chrono::steady_clock::now() < deadline) {
    // waitpid gives 0 while the child lives, so a mere timeout loops again.
    if (!read_some(1000) && waitpid(pid, &early_status, WNOHANG) == pid) {
      ADD_FAILURE() << "writer stopped on its own with status " << early_status;
      return;
    }
  }
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own with status " << status;
  // Numbers sent just before the kill may still sit in the pipe; they count as confirmed too.
  while (read_some(0)) {
  }
  close(fds[0]);
  ASSERT_GE(confirmed.size(), 400u);

  TrustRegistry reg(file);
  auto conn = reg.connect();
  EXPECT_EQ(conn.execute("PRAGMA integrity_check").fetchall().at(0).text("integrity_check"), "ok");
  std::set<std::string> stored;
  for (const auto& r : conn.execute("SELECT finished_at FROM test_runs").fetchall())
    stored.insert(*r.text("finished_at"));
  // Checked one way only: the kill may fall between a commit and its report, leaving a stored run
  // unconfirmed.
  for (int32_t i : confirmed) {
    EXPECT_TRUE(stored.count(common::iso_utc(base + std::chrono::seconds(i)))) << "confirmed run " << i << " lost";
  }
  // Counters agree with the stored rows: no half-applied write.
  int64_t total = 0;
  for (const auto& n : reg.list_nodes()) total += n.total_test_runs;
  EXPECT_EQ(total, static_cast<int64_t>(stored.size()));
  reg.record_test_run(run_of("gpu-0", "PASS"));  // and it is writable again
}

}  // namespace
}  // namespace corvane::registry::durability_test
