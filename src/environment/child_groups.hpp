#pragma once
// The process groups of the children this process has started and not yet reaped, for
// stop_children_on_signals(): on SIGINT, SIGTERM or SIGHUP each registered group is stopped
// before the process exits. Both the collected-output runner and ChildProcess register here.
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::environment {

// Holds one registration. Register right after the start and release before the child is
// reaped: until then the child, a member of its group, keeps the group id from being reused by
// another process.
class ChildGroupSlot {
 public:
  ChildGroupSlot() = default;
  explicit ChildGroupSlot(pid_t group) { hold(group); }
  ~ChildGroupSlot() { release(); }
  ChildGroupSlot(const ChildGroupSlot&) = delete;
  ChildGroupSlot& operator=(const ChildGroupSlot&) = delete;
  // Registers `group` (a slot held before is released first). With every slot taken the
  // group stays unregistered.
  void hold(pid_t group);
  void release();

 private:
  long slot_ = -1;
};

// Holds off the stop signals while a child is started and its group registered: a stop signal
// that came in between would find no group to stop and leave the child running. The signals
// wait in this thread (the child starts with none blocked), and a handler running on another
// thread waits for the registration, up to a fifth of a second.
class StartingChild {
 public:
  StartingChild();
  ~StartingChild();
  StartingChild(const StartingChild&) = delete;
  StartingChild& operator=(const StartingChild&) = delete;

 private:
  sigset_t old_mask_;
};

// Processes this one started that left its process group and session (an ssh control master
// that put itself in the background) are known by their command line alone. After this call
// the handler of stop_children_on_signals() also stops, SIGTERM then SIGKILL, every process of
// this user whose command line (/proc/PID/cmdline) starts with `prefix` (at most 511 bytes).
// A later call replaces the prefix.
void stop_matching_processes_on_signals(const std::string& prefix);

// The processes whose command line starts with `prefix` (zombies have none), this one left out.
std::vector<pid_t> processes_whose_title_starts_with(const std::string& prefix);

}  // namespace corvane::environment
