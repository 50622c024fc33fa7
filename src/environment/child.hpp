#pragma once
// Long-running child processes whose output is read while they run (the kernel log follower,
// the supervised training command, the experiment tracker's helper), and the line splitter
// for their output. For a command whose output is wanted once it has ended: process.hpp.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fd.hpp"
#include "common/line_splitter.hpp"
#include "environment/child_groups.hpp"

namespace corvane::environment {

namespace detail {
struct SpawnStreams;
}

// The program itself could not be started (not found, not executable, ...); code() holds the
// error number of its exec. Other failures to start a child are plain std::system_error.
class ProgramNotStarted : public std::system_error {
 public:
  using std::system_error::system_error;
};

struct ChildOptions {
  // Standard error into the output pipe too; otherwise it goes to /dev/null, or stays ours
  // with keep_stderr.
  bool merge_stderr = false;
  bool keep_stderr = false;
  // Standard input and output on one socket: what the owner writes to output_fd() the child
  // reads (for helpers that answer requests; shutdown(SHUT_WR) ends their input). Otherwise
  // the child inherits our standard input.
  bool conversation = false;
  // The child's whole environment as "NAME=value" entries; nullopt: ours.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // Nothing the child starts outlives this process, however it ends (SIGKILL included), nor
  // escapes terminate(): the child is started by a small guard (this program started again as
  // "corvane-guard", see child_guard.hpp) that leads the process group the child runs in and is
  // the subreaper of all the child starts, so a descendant that moves to a process group or
  // session of its own (setsid, `timeout`, `bash -m`) or whose parent ends stays within its
  // reach. Signals for the child go through the guard to every descendant; once the child has
  // been reaped, or when this process is gone (the guard's socket from us closes), the guard
  // stops whatever is left (SIGTERM first in the second case, SIGKILL two seconds later) and
  // leaves.
  bool stop_with_owner = false;
  // With stop_with_owner: only the guard is started now, and the child by start_held(), so that
  // what starting the guard takes is over by then. Until then there is no child (pid() is -1);
  // an object destroyed before it ends the guard with nothing started.
  bool held = false;
};

// One child started from an argument vector (the program looked up on PATH, no shell) in a
// new process group (its own, or its guard's with stop_with_owner), with default signal
// handling, standard input inherited and standard output on a pipe. Until it is reaped its
// group is in the table that stop_children_on_signals() clears. The destructor stops a child
// that still runs (its whole group: SIGTERM, SIGKILL two seconds later) and reaps it, so no
// child outlives its owner.
class ChildProcess {
 public:
  // Throws ProgramNotStarted when the program cannot be started, std::system_error when
  // something else of the start fails.
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  // Starts the child of a guard started held (ChildOptions::held); throws as the constructor
  // does when it cannot be started. Once only.
  void start_held();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The child's process group: its pid, or with stop_with_owner the pid of the guard that leads
  // the group. Reserved (no other process can get it) until the child has been reaped.
  pid_t group() const { return group_; }
  // Sends a signal to the child and all it started (through the guard with stop_with_owner, else
  // to its group); callable from any thread while the object lives, and harmless once the child
  // has been reaped.
  std::function<void(int)> signal_sender() const;
  // Our end of the output pipe; -1 once closed.
  int output_fd() const { return out_fd_.get(); }
  void close_output();

  // The exit code once the child has exited (reaping it), else nullopt. A signal death gives
  // the negative signal number.
  std::optional<int64_t> poll();
  // True once the child has exited, without reaping it (its group id stays reserved, so
  // signal_group stays safe).
  bool has_exited() const;
  // Waits at most `seconds` for the exit without reaping; true once exited.
  bool wait_exit_for(double seconds) const;
  // Waits for the exit.
  int64_t wait();
  // Waits at most `seconds`; nullopt when it still runs.
  std::optional<int64_t> wait_for(double seconds);
  // Sends `sig` to the child's process group, with stop_with_owner to every process the child
  // started wherever it went (nothing once it has been reaped).
  void signal_group(int sig);
  // Waits at most `seconds` until no process but the child itself (which may have exited) is
  // left of its process group, with stop_with_owner of all it started, as /proc lists them (a
  // process that has exited and waits to be reaped counts as gone); true when none is. False
  // once the child has been reaped.
  bool wait_group_empty_for(double seconds) const;
  // SIGTERM to the group (with stop_with_owner to all the child started), up to `grace_seconds`
  // for the child's exit, then SIGKILL to them (whatever the child left behind goes too); reaps
  // the child. Nothing is sent once the child has been reaped.
  int64_t terminate(double grace_seconds = 2.0);
  // With stop_with_owner, once the child has been reaped or given up: the processes the guard
  // could not stop (not ours to signal, such as a set-user-ID program and what it started, or
  // past SIGKILL) and left running, the child itself among them when it never ended (its exit
  // code then reads as -SIGKILL, which it was sent).
  const std::vector<pid_t>& not_stopped() const { return not_stopped_; }

 private:
  // Takes the exit status of a child that has exited (or was reaped elsewhere), releasing its
  // clean-up registration first; `block`: waits for the exit.
  void reap(bool block);
  // Starts the guard, which starts the child (with `held`, once it is told to: start_held);
  // throws std::system_error when either cannot start.
  void start_guarded(char* const* args, char* const* env, const detail::SpawnStreams& streams,
                     const std::string& program, bool held);
  // Waits for the guard to say that the child started; throws when it did not.
  void await_guarded_start(const std::string& program);
  // Reads what the guard said within `timeout_ms`; false once it says nothing more.
  bool read_guard(int timeout_ms) const;
  // Tells the guard to stop what is left of the child's descendants and leave.
  void release_guard();
  // Reaps a released guard; `block`: waits for it to be gone.
  void collect_guard(bool block);
  // Sends `sig` to the child's group while the child is unreaped.
  void kill_group(int sig) const;

  pid_t pid_ = -1;
  pid_t group_ = -1;
  common::Fd out_fd_;
  common::Fd pidfd_;
  ChildGroupSlot group_slot_;
  std::optional<int64_t> exit_code_{};
  pid_t guard_pid_ = -1;
  std::shared_ptr<common::Fd> guard_fd_;       // our end of the guard's socket (signal senders share it)
  mutable std::string guard_text_;             // what the guard said of a line not yet whole
  mutable std::optional<int> guard_status_{};  // the child's wait status, as the guard reaped it
  mutable bool guard_gone_ = false;            // the guard's socket has ended
  mutable bool guard_empty_ = false;           // the guard said nothing of the child is left ("E")
  mutable std::vector<pid_t> not_stopped_{};   // what the guard could not stop
  bool guard_stopping_ = false;                // told to stop everything ("K")
  bool held_ = false;                          // the guard waits to be told to start the child
  std::string held_program_;                   // the program of that child
};

// The line splitter of streamed output lives in common (common/line_splitter.hpp).
using common::LineSplitter;

}  // namespace corvane::environment
