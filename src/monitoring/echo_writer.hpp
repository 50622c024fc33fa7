#pragma once
// The echo of a supervised run's output: the command's bytes as it wrote them and the run's own
// lines between them, written on a thread of their own so that no other thread of the run ever
// waits on the terminal.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace corvane::monitoring {

// Bytes the output reader takes from the command's pipe at a time.
inline constexpr std::size_t kOutputReadBytes = 256u << 10;
// Seconds an interactive terminal may take nothing of the run's output before the command's
// lines it cannot take are counted instead of shown (a pipe or file is waited for however long
// it takes while the command runs); at the end of the run, the most any destination may take
// nothing before the rest is given up.
inline constexpr double kStalledOutputSeconds = 5.0;

// Writes the run's output, the command's bytes as it wrote them and the run's own lines between
// them, on a thread of its own, so that no other thread ever waits on the terminal and no lock
// is held while a write waits. A pipe or file gets every byte: a full backlog holds up the reader
// and, through the pipe, the command, as if it wrote there itself. Only an interactive terminal
// that has taken nothing for kStalledOutputSeconds falls behind: the command's bytes it cannot
// take are then not shown, and their lines counted, until it has taken all that was queued; the
// count is said on it then, and is part of the run's result. When the run ends the writer
// empties its queue while the destination keeps taking bytes, and gives up on one that has taken
// nothing for kStalledOutputSeconds.
class EchoWriter {
 public:
  // Writes to `stream` when one is given (nothing else writes to it while the writer lives),
  // else to the descriptor `fd`; `interactive`: a stream that stands for a terminal.
  EchoWriter(std::ostream* stream, int fd, bool interactive);
  ~EchoWriter();
  EchoWriter(const EchoWriter&) = delete;
  EchoWriter& operator=(const EchoWriter&) = delete;

  bool interactive() const;

  // Queues the command's `bytes`, which complete `lines` lines.
  void push(std::string bytes, std::size_t lines);

  // Queues the run's own `text` (whole lines), on a line of its own: it never waits and is never
  // dropped while the run lasts. While the command's output ends inside a line, the text waits
  // for the end of that line, a second at most.
  void say(std::string text);

  // An empty text to fill, with the room of one written before where there is one: the same few
  // buffers go round between the reader and the writer instead of fresh memory for every read.
  std::string take_buffer();

  // Lets the writer empty its queue while the destination takes something at least every
  // `stall_seconds`, then stops it: what it could not write counts as not shown. A writer stuck
  // inside a blocking write (a destination that cannot be written without one) is left to
  // finish by itself.
  void finish(double stall_seconds);

  // Lines not shown so far.
  std::uint64_t not_shown() const;
  // The errno with which the destination refused a write (a full disk, /dev/full, a closed pipe),
  // 0 when it only could not take the lines in time.
  int write_error() const;

  struct Shared;  // what the writer's thread shares with its owner (echo_writer.cpp)

 private:
  std::shared_ptr<Shared> s_;
  std::thread thread_;
};

// The run's own lines (findings, notices) as a stream: each completed line goes to the echo
// writer, between the command's output, so that nothing but the writer waits on the terminal.
class SayStream : public std::ostream {
 public:
  explicit SayStream(EchoWriter& echo) : std::ostream(&buffer_), buffer_(echo) {}

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(EchoWriter& echo) : echo_(echo) {}

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int overflow(int c) override;
    int sync() override;

   private:
    void hand_on();
    EchoWriter& echo_;
    std::string text_;
  };
  Buffer buffer_;
};

}  // namespace corvane::monitoring
