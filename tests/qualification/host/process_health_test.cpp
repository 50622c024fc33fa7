// The process health check against the real ps/awk of this host (with a real zombie child) and
// against canned process tables.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "support/process.hpp"

namespace corvane::qualification::host::test::process_health_test {
namespace {

// Checks check_process_health at three depths: on the host's process table with a zombie made for
// the purpose, on tables printed by a fake ps, and with a fake awk that fails. process_state lets
// the first test wait until its child really is a zombie. It takes the character two places after
// the last closing parenthesis of the stat line, because the command name before it may itself
// contain parentheses or blanks, and gives '?' when the line is absent or too short.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The order is fork, wait for state Z, check, then reap; the child is a zombie only between its
// exit and waitpid.
TEST(ProcessHealth, RealZombieOnThisHostIsReported) {
  FakeTools tools;
  auto env = tools.activate();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (child == 0) _exit(0);
  // fork may return here before the child has ended, and a check made that early could find
  // nothing.
  ASSERT_TRUE(testing_support::wait_until([&] { return process_state(child) == 'Z'; }, std::chrono::seconds(10)));

  const CheckResult with_zombie = check_process_health("localhost", kNoConfig);
  int status = 0;
  // Collecting the child removes the zombie, so this must stay after the check.
  ASSERT_EQ(waitpid(child, &status, 0), child);

  EXPECT_EQ(with_zombie.name, "process_health");
  EXPECT_EQ(with_zombie.stage, "system");
  EXPECT_EQ(with_zombie.status, "WARN");
  EXPECT_EQ(with_zombie.summary, "Found blocked or zombie processes on the host");
  // Only the prefix is compared because the host may have other zombies or blocked processes of
  // its own.
  EXPECT_EQ(with_zombie.value.rfind("zombies=", 0), 0u) << with_zombie.value;
  EXPECT_TRUE(with_zombie.details.empty());
  EXPECT_FALSE(with_zombie.percentile.has_value());
}

TEST(ProcessHealth, CountsFromTheProcessTable) {
  struct Row {
    std::string name, ps_out, status, summary, value;
  };
  const std::string warn = "Found blocked or zombie processes on the host";
  const std::string pass = "No zombie or D-state processes detected";
  // The first letter of the state decides, so Ds and D+ count as blocked and Zs and Zl as zombies.
  // Z, D and Ds together give "zombies=1 dstate=2", and a count of zero is left out of the value.
  // A line holding nothing but the state is ignored, and blanks in a command name do not add to
  // the count.
  const std::vector<Row> rows = {
      {"empty table", "", "PASS", pass, "clean"},
      {"running only", "Ss       1 systemd\nR+    4242 ps\nS     77 sshd", "PASS", pass, "clean"},
      {"one zombie two blocked", "Z    100 defunct\nD    200 kworker/u16:2\nDs   300 jbd2/sda1-8\nS 1 init", "WARN",
       warn, "zombies=1 dstate=2"},
      {"blocked only", "D+   200 nfsd", "WARN", warn, "dstate=1"},
      {"zombies only with flags", "Z+ 1 a\nZs 2 b\nZl 3 c", "WARN", warn, "zombies=3"},
      {"state word alone is not counted", "Z", "PASS", pass, "clean"},
      {"command name with blanks counted once", "D   500 Web Content worker", "WARN", warn, "dstate=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTools tools;
    tools.add_canned("ps", {.out = row.ps_out});
    auto env = tools.activate();
    const CheckResult result = check_process_health("localhost", kNoConfig);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.summary, row.summary);
    EXPECT_EQ(result.value, row.value);
    EXPECT_TRUE(result.details.empty());
  }
}

TEST(ProcessHealth, FailedInspectionIsSkipped) {
  struct Row {
    std::string name, out, err, value;
  };
  // The value is the error text if there is some, otherwise the output, otherwise "unavailable";
  // "partial" is therefore dropped in the first row.
  const std::vector<Row> rows = {
      {"error text", "partial", "awk: fatal: cannot open", "awk: fatal: cannot open"},
      {"output only", "some text", "", "some text"},
      {"nothing", "", "", "unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTools tools;
    // The table does hold a zombie, so a check that ignored awk's exit code could not pass as a
    // skip.
    tools.add_canned("ps", {.out = "Z 1 x"});
    tools.add_canned("awk", {.out = row.out, .err = row.err, .exit_code = 2});
    auto env = tools.activate();
    const CheckResult result = check_process_health("localhost", kNoConfig);
    EXPECT_EQ(result.status, "SKIP");
    EXPECT_EQ(result.summary, "Process-state inspection unavailable");
    EXPECT_EQ(result.value, row.value);
  }
}

}  // namespace
}  // namespace corvane::qualification::host::test::process_health_test
