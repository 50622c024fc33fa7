#include "common/process_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

namespace corvane::common::process_identity_test {
namespace {

using Result = OwnSignal::Result;

// A child of this test: this same program (forked, waiting for a signal) or /bin/sleep.
pid_t start_child(bool same_program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!same_program) ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::pause();
    ::_exit(0);
  }
  return pid;
}

std::string program_of(pid_t pid) {
  char link[4096] = {};
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// How the child ended: the signal that ended it, 0 for an exit, nullopt while it runs.
std::optional<int> ended_by(pid_t pid, bool wait) {
  int status = 0;
  if (::waitpid(pid, &status, wait ? 0 : WNOHANG) != pid) return std::nullopt;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Only the recorded process itself is signalled: this program, started at the recorded time,
// on this host; anything else is refused, or gone when the process has ended.
TEST(SignalOwnProcess, SignalsOnlyTheRecordedProcessOfThisProgram) {
  struct Case {
    const char* what;
    bool same_program;
    void (*edit)(ProcessIdentity&);
    Result result;
    std::string reason;  // what the refusal says, in part
  };
  const Case cases[] = {
      {"this program", true, [](ProcessIdentity&) {}, Result::sent, ""},
      {"another program", false, [](ProcessIdentity&) {}, Result::refused, "sleep, not this program"},
      {"another start time", true, [](ProcessIdentity& p) { p.start_ticks += 1; }, Result::gone, ""},
      {"another host", true, [](ProcessIdentity& p) { p.host = "login-9"; }, Result::refused,
       "is not a process of this host since its last boot"},
      {"another boot", true, [](ProcessIdentity& p) { p.boot_id = "0000"; }, Result::refused,
       "is not a process of this host since its last boot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = start_child(c.same_program);
    ASSERT_GT(pid, 0);
    // A child that is to run sleep has started it (its exec is done).
    for (int i = 0; !c.same_program && !program_of(pid).ends_with("/sleep") && i < 500; ++i) ::usleep(10'000);
    std::optional<ProcessIdentity> identity = process_identity(pid);
    ASSERT_TRUE(identity.has_value());
    c.edit(*identity);
    const OwnSignal sent = signal_own_process(*identity, SIGTERM);
    EXPECT_EQ(sent.result, c.result) << sent.reason;
    EXPECT_THAT(sent.reason, testing::HasSubstr(c.reason));
    if (c.result == Result::sent) {
      EXPECT_EQ(ended_by(pid, true), SIGTERM);
      continue;
    }
    ::usleep(50'000);
    EXPECT_EQ(ended_by(pid, false), std::nullopt) << "signalled";
    ::kill(pid, SIGKILL);
    EXPECT_EQ(ended_by(pid, true), SIGKILL);
  }
}

// A process that has ended and been reaped is gone; nothing is signalled.
TEST(SignalOwnProcess, AnEndedProcessIsGone) {
  const pid_t pid = start_child(true);
  ASSERT_GT(pid, 0);
  const std::optional<ProcessIdentity> identity = process_identity(pid);
  ASSERT_TRUE(identity.has_value());
  ::kill(pid, SIGKILL);
  ASSERT_EQ(ended_by(pid, true), SIGKILL);
  EXPECT_EQ(signal_own_process(*identity, SIGTERM).result, Result::gone);
}

}  // namespace
}  // namespace corvane::common::process_identity_test
