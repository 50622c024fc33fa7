#include "environment/child_groups.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "environment/process.hpp"

namespace corvane::environment {
namespace {

// Slots hold a process group id or 0; lock-free, so the signal handler may read them at
// any moment.
constexpr std::size_t kChildSlots = 1024;
std::atomic<pid_t> g_child_groups[kChildSlots];

void stop_children_and_exit(int signo) {
  bool any = false;
  for (auto& slot : g_child_groups) {
    const pid_t pid = slot.load();
    if (pid > 0 && ::kill(-pid, SIGTERM) == 0) any = true;
  }
  if (any) {
    timespec grace{0, 300'000'000};
    while (::nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
    for (auto& slot : g_child_groups) {
      const pid_t pid = slot.load();
      if (pid > 0) ::kill(-pid, SIGKILL);
    }
  }
  ::_exit(128 + signo);
}

}  // namespace

void ChildGroupSlot::hold(pid_t group) {
  release();
  if (group <= 0) return;
  for (std::size_t i = 0; i < kChildSlots; ++i) {
    pid_t empty = 0;
    if (g_child_groups[i].compare_exchange_strong(empty, group)) {
      slot_ = static_cast<long>(i);
      return;
    }
  }
}

void ChildGroupSlot::release() {
  if (slot_ >= 0) g_child_groups[slot_].store(0);
  slot_ = -1;
}

void stop_children_on_signals() {
  struct sigaction action {};
  action.sa_handler = stop_children_and_exit;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signo);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &action, nullptr);
}

}  // namespace corvane::environment
