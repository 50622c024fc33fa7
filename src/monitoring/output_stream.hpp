#pragma once
// The training command's output as a supervised run takes it in, at the speed of the pipe and
// in memory that does not grow with the output: a byte stream split into lines (at LF, CR LF
// and a lone CR, as text mode with universal newlines reads it), every line classified, the
// echo text built with one LF per line, and the last stretch of it kept for the run's record.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring/records.hpp"

namespace corvane::monitoring {

// Bytes of recent echo text a run keeps for its result (its last lines).
inline constexpr std::size_t kOutputTailBytes = 1u << 20;
// A line that grows beyond this many bytes without ending is handed on in pieces of this size,
// so that no line is held whole however long it is.
inline constexpr std::size_t kMaxPendingLineBytes = 1u << 20;

// Splits and classifies. One instance per stream, used from one thread.
class OutputScanner {
 public:
  using FindingSink = std::function<void(MonitorFinding&&)>;

  // Takes the next bytes of the stream: the text of each line they complete is appended to
  // `echo` (followed by one LF) and the line's findings (parse_output_line) go to `sink`, in
  // line order. Returns the number of lines completed.
  std::size_t feed(std::string_view bytes, std::string& echo, const FindingSink& sink);
  // The end of the stream: an unterminated rest counts as a line. Returns 0 or 1.
  std::size_t finish(std::string& echo, const FindingSink& sink);

 private:
  void complete_pending(std::string& echo, const FindingSink& sink);

  std::string pending_{};  // the start of a line whose end has not arrived
  bool skip_lf_ = false;   // the last byte was a CR: an LF right after it ends nothing
};

// The last `capacity` bytes of echo text (whole lines, each ending in LF), in a ring that is
// allocated once.
class OutputTail {
 public:
  explicit OutputTail(std::size_t capacity = kOutputTailBytes);
  void append(std::string_view text);
  // The whole lines held, oldest first, without their LF; a line cut by the ring's start is
  // left out.
  std::vector<std::string> lines() const;
  // Bytes appended in all.
  std::uint64_t total_bytes() const { return total_; }

 private:
  std::size_t capacity_;
  std::unique_ptr<char[]> ring_;
  std::size_t end_ = 0;  // where the next byte goes
  std::uint64_t total_ = 0;
};

}  // namespace corvane::monitoring
