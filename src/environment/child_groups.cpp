#include "environment/child_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/stop_signals.hpp"
#include "environment/process.hpp"

namespace corvane::environment {
namespace {

// Slots hold a process group id or 0; lock-free, so the signal handler may read them at
// any moment.
constexpr std::size_t kChildSlots = 1024;
std::atomic<pid_t> g_child_groups[kChildSlots];

// The command-line prefix of stop_matching_processes_on_signals; its length 0 while there is none.
char g_title_prefix[512];
std::atomic<std::size_t> g_title_prefix_length{0};

// Calls `each(pid)` for every process whose command line starts with prefix[0, length). Only
// system calls and plain code: safe in a signal handler.
template <typename Each>
void each_matching_process(const char* prefix, std::size_t length, Each&& each) {
  if (length == 0) return;
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const pid_t self = ::getpid();
  alignas(8) char entries[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      pid_t pid = 0;
      const char* name = entry->d_name;
      if (*name == '\0') continue;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid <= 1 || pid == self) continue;
      char path[64] = "/proc/";
      std::size_t p = 6;
      for (const char* d = entry->d_name; *d != '\0' && p < sizeof path - 10; ++d) path[p++] = *d;
      std::memcpy(path + p, "/cmdline", 9);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char title[sizeof g_title_prefix];
      std::size_t got = 0;
      while (got < length) {
        const ssize_t r = ::read(fd, title + got, length - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      ::close(fd);
      if (got == length && std::memcmp(title, prefix, length) == 0) each(pid);
    }
  }
  ::close(dir);
}

// Children being started and not yet registered (StartingChild).
std::atomic<int> g_starting{0};

// The last resort's stop, run from its signal handler.
void stop_children() {
  // A child another thread is starting is registered within moments: waited for, a while.
  for (int i = 0; i < 100 && g_starting.load() > 0; ++i) {
    timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
  bool any = false;
  for (auto& slot : g_child_groups) {
    const pid_t pid = slot.load();
    if (pid > 0 && ::kill(-pid, SIGTERM) == 0) any = true;
  }
  const std::size_t prefix_length = g_title_prefix_length.load();
  each_matching_process(g_title_prefix, prefix_length, [&](pid_t pid) {
    if (::kill(pid, SIGTERM) == 0) any = true;
  });
  if (any) {
    timespec grace{0, 300'000'000};
    while (::nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
    for (auto& slot : g_child_groups) {
      const pid_t pid = slot.load();
      if (pid > 0) ::kill(-pid, SIGKILL);
    }
    each_matching_process(g_title_prefix, prefix_length, [](pid_t pid) { ::kill(pid, SIGKILL); });
  }
}

}  // namespace

StartingChild::StartingChild() {
  const sigset_t stops = common::StopSignals::set();
  ::pthread_sigmask(SIG_BLOCK, &stops, &old_mask_);
  g_starting.fetch_add(1);
}

StartingChild::~StartingChild() {
  g_starting.fetch_sub(1);
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);  // a stop signal that came meanwhile acts now
}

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

void stop_matching_processes_on_signals(const std::string& prefix) {
  if (prefix.size() >= sizeof g_title_prefix) return;
  g_title_prefix_length.store(0);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): its length is kept beside it, no terminator read.
  std::memcpy(g_title_prefix, prefix.data(), prefix.size());
  g_title_prefix_length.store(prefix.size());
}

std::vector<pid_t> processes_whose_title_starts_with(const std::string& prefix) {
  std::vector<pid_t> pids;
  if (prefix.size() >= sizeof g_title_prefix) return pids;
  each_matching_process(prefix.data(), prefix.size(), [&](pid_t pid) { pids.push_back(pid); });
  return pids;
}

void stop_children_on_signals() { common::stop_then_exit_on_stop_signals(stop_children); }

}  // namespace corvane::environment
