#pragma once
// The stop signals of a command that runs until it is told to end (Ctrl-C, termination, a
// hung-up terminal): blocked while an instance lives and taken through a signal descriptor by
// whichever thread waits for them, so that a command ends on them as its help says. A stop signal
// that arrives while the first is being handled is the same request: it is taken and dropped
// (`timeout` signals its command and then the command's whole group, so two come within a
// millisecond), never left to end the process with the default action once the signals are
// unblocked.
#include <signal.h>

#include <atomic>
#include <thread>

#include "common/exit_status.hpp"
#include "common/fd.hpp"

namespace corvane::common {

// A one-shot stop flag that the owner of a run sets and every thread of it tests and waits on.
// set() only stores an atomic flag and writes to an eventfd, both async-signal-safe; waiters
// using poll() can watch fd(), which becomes readable once the event is set and stays so.
class StopEvent {
 public:
  StopEvent();  // throws std::system_error when no eventfd can be had
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void set() noexcept;
  bool is_set() const noexcept { return flag_.load(); }
  // Waits until the event is set or `seconds` pass (none for 0, a negative or NaN); true when it
  // is set.
  bool wait(double seconds) const;
  int fd() const noexcept { return fd_.get(); }

 private:
  Fd fd_;  // an eventfd, written once by set() and never read
  std::atomic<bool> flag_{false};
};

class StopSignals {
 public:
  // What becomes of stop signals that arrive after one was taken, once the instance is gone.
  enum class Afterwards {
    // Ignored for the rest of the process: the command is ending as asked.
    ignore,
    // Those that came while blocked are dropped; later ones take their usual course (a step that
    // follows, such as a restart after a supervised run, is stopped by them as any command is).
    usual,
  };

  // SIGINT, SIGTERM and SIGHUP; `with_hangup` false leaves SIGHUP out.
  static sigset_t set(bool with_hangup = true);

  // Blocks `signals` (SIGINT, SIGTERM and SIGHUP unless given) in the calling thread, and so in
  // every thread it starts while the instance lives.
  explicit StopSignals(Afterwards afterwards = Afterwards::ignore, const sigset_t& signals = set());
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The next stop signal taken within `timeout_ms` (-1: no limit), 0 when none came or `wake_fd`
  // (when not -1) became readable first.
  int next(int wake_fd, int timeout_ms);
  // A descriptor that is readable while a stop signal waits to be taken (for a wait that ends on
  // it, such as environment::RunOptions::stop_fd); -1 when none could be had.
  int pending_fd() const { return fd_.get(); }
  // Whether a stop signal was taken.
  bool taken() const { return taken_.load(); }

 private:
  Afterwards afterwards_;
  sigset_t set_{};
  sigset_t old_{};
  Fd fd_;
  std::atomic<bool> taken_{false};
};

// A command that runs until a stop signal: the signals are blocked as StopSignals does while the
// instance lives, and a thread of its own sets `stop` on the first one taken. Destruction sets
// `stop` too and joins that thread.
class StopOnSignals {
 public:
  explicit StopOnSignals(StopEvent& stop, StopSignals::Afterwards afterwards = StopSignals::Afterwards::ignore,
                         const sigset_t& signals = StopSignals::set());
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  StopEvent& stop_;
  StopSignals signals_;
  std::thread thread_;
};

// The stop signals held (blocked in the calling thread, and so in every thread it starts) from
// the making of an instance until the process has an exit status of its own, which a stop signal
// must not change: from exit_with(code) on, one held meanwhile, or one that comes later, ends the
// process with `code` instead of 128 + N. Gone without exit_with, the instance unblocks the
// signals again and they take their course.
class HeldStopSignals {
 public:
  HeldStopSignals();
  ~HeldStopSignals();
  HeldStopSignals(const HeldStopSignals&) = delete;
  HeldStopSignals& operator=(const HeldStopSignals&) = delete;

  // Makes every stop signal from now on end the process with `code`, then unblocks them;
  // returns `code`.
  ExitStatus exit_with(ExitStatus code);

 private:
  sigset_t old_{};
  bool done_ = false;
};

// A step that must undo something before Ctrl-C ends the process (a prompt that turned the
// terminal's echo off): while an instance lives, SIGINT is held except while the step waits in
// wait_readable(), which it cuts short, and is noted. The step undoes what it did and calls
// pass_on(), which puts the earlier handling of SIGINT back and, when one came, raises it again
// under it. One instance at a time, on the thread that made it; the destructor calls pass_on()
// when the step did not.
class InterruptAfterUndo {
 public:
  InterruptAfterUndo();
  ~InterruptAfterUndo();
  InterruptAfterUndo(const InterruptAfterUndo&) = delete;
  InterruptAfterUndo& operator=(const InterruptAfterUndo&) = delete;

  // Waits until `fd` can be read (or has ended or failed): true; false once SIGINT came, also
  // when it came before the wait (between two reads), so that it never waits past one.
  bool wait_readable(int fd);
  // Whether SIGINT came since the instance was made.
  bool came() const noexcept;
  void pass_on();

 private:
  struct sigaction old_ {};
  sigset_t old_mask_{};
  bool passed_on_ = false;
};

// SIGPIPE ignored while an instance lives, its earlier handling put back after: a reader that
// went away (`corvane launch … | head`) fails the writes to it instead of ending corvane while a
// command runs (the commands environment starts begin with the default action).
class BrokenPipeIgnored {
 public:
  BrokenPipeIgnored();
  ~BrokenPipeIgnored();
  BrokenPipeIgnored(const BrokenPipeIgnored&) = delete;
  BrokenPipeIgnored& operator=(const BrokenPipeIgnored&) = delete;

 private:
  sighandler_t old_;
};

// The last resort of a process that takes no stop signals itself (a command that runs its steps
// to the end): from this call on, SIGINT, SIGTERM or SIGHUP runs `stop` (async-signal-safe, with
// the other two held: it ends what the process started) and then ends the process with 128 + N.
// Made once, from main; what takes the stop signals later comes before it (a StopSignals while
// it lives, a HeldStopSignals from its exit_with on).
void stop_then_exit_on_stop_signals(void (*stop)());

}  // namespace corvane::common
