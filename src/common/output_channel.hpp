#pragma once
// Writing to a descriptor that someone else reads (standard output on a terminal, into a pipe or
// a file) without ever waiting on it for longer than asked: a terminal that stopped reading
// (Ctrl-S, a half-open ssh session) or a pipe whose reader stalls holds the writer only as long
// as the caller allows, never for good.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/fd.hpp"

namespace corvane::common {

class OutputChannel {
 public:
  enum class Kind {
    terminal,  // an interactive terminal
    pipe,      // a pipe, FIFO or socket: its reader sets the pace
    file,      // a file or device that takes what it is given at once
  };

  // Writes to `fd` through a descriptor of its own where one can be had (a terminal or FIFO
  // opened again through /proc, which makes its own non-blocking mode without touching the
  // one that `fd` shares with the shell), with send(MSG_DONTWAIT) on a socket, else `fd` itself
  // with blocking writes. A terminal or FIFO that may not be opened again (another user's
  // terminal) gets blocking writes of a piece at a time, each after poll finds room and each cut
  // short by a timer of the writing thread: bounded as the others are.
  explicit OutputChannel(int fd);

  Kind kind() const { return kind_; }
  // Whether a write can always be given up (false: a write may block inside the kernel).
  bool bounded() const { return bounded_; }

  // Writes `text`, waiting for the reader while it takes something at least every
  // `stall_seconds` (a negative value: however long it takes), and giving up once `wake` (a
  // descriptor, -1 for none) is readable. Each byte taken is stamped in `progress` (steady-clock
  // nanoseconds) when one is given. Returns the bytes written; fewer than asked when the reader
  // stalled, the wait was woken, or the destination is gone (EPIPE and the like).
  std::size_t write(std::string_view text, double stall_seconds, int wake = -1,
                    std::atomic<std::int64_t>* progress = nullptr);
  // The error of the last write the destination refused (ENOSPC of a full disk or /dev/full,
  // EPIPE, EIO), 0 while none did: a reader that only fell behind sets none.
  int last_error() const { return error_; }

 private:
  int fd_ = -1;
  // The writes of a descriptor that may not be made non-blocking; see the constructor.
  std::size_t write_blocking(std::string_view text, double stall_seconds, int wake,
                             std::atomic<std::int64_t>* progress);

  Fd own_;
  Kind kind_ = Kind::file;
  bool bounded_ = false;
  bool socket_ = false;
  bool interrupted_ = false;  // blocking writes on `fd` itself, bounded by poll and a timer
  int error_ = 0;
};

// The steady clock's now in nanoseconds, as OutputChannel stamps progress.
std::int64_t steady_nanoseconds();

// Writes `text` to `fd`, giving up once the destination has taken nothing for `seconds`: for
// the few lines a command writes where a stalled terminal must not keep it from ending.
std::size_t write_within(int fd, std::string_view text, double seconds);

}  // namespace corvane::common
