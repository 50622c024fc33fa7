#pragma once
// The training command's output as a supervised run takes it in, at the speed of the pipe and
// in memory that does not grow with the output: a byte stream split into lines (at LF, CR LF
// and a lone CR, as text mode with universal newlines reads it), every line classified whole
// however long it is, and the record text built from it (one LF per line, a run of lone-CR
// refreshes kept as its last one), of which the last stretch is kept for the run's result.
// The echo is not made here: the terminal gets the command's bytes as they came.
// The line ends are those of common::LineSplitter, but found by a scanner of its own that looks
// at many bytes at once: this is the one stream that must keep up with a training command
// writing gigabytes, so it does not go through the general splitter.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring/output.hpp"
#include "monitoring/records.hpp"

namespace corvane::monitoring {

// Bytes of recent echo text a run keeps for its result (its last lines).
inline constexpr std::size_t kOutputTailBytes = 1u << 20;
// A line that grows beyond this many bytes without ending is no longer held whole: from then on
// only the stretches around the words the output rules look for are kept (see LongLine in
// output_stream.cpp), and the record keeps its first kLongLineRecordBytes followed by "…".
inline constexpr std::size_t kMaxPendingLineBytes = 1u << 20;
inline constexpr std::size_t kLongLineRecordBytes = 64u << 10;

// Splits and classifies. One instance per stream, used from one thread.
class OutputScanner {
 public:
  using FindingSink = monitoring::FindingSink;

  // `keep_record`: false when nobody reads the record text (only the lines' findings and count
  // are wanted): nothing is appended to `record` then.
  explicit OutputScanner(bool keep_record = true);
  ~OutputScanner();
  OutputScanner(const OutputScanner&) = delete;
  OutputScanner& operator=(const OutputScanner&) = delete;

  // Takes the next bytes of the stream: each line they complete is classified
  // (OutputClassifier, its findings to `sink` in line order) and its record text appended to
  // `record`. A line ended by LF or CR LF is recorded followed by one LF; one ended by a lone CR
  // is a refresh of the terminal line, recorded only when the line after it is an empty one
  // ended by LF (a progress bar's last state), or when the stream ends. A line whose CR is the
  // last byte so far is completed by the next bytes (they say whether an LF follows). Returns
  // the number of lines completed.
  std::size_t feed(std::string_view bytes, std::string& record, const FindingSink& sink);
  // The end of the stream: an unterminated rest counts as a line, a refresh left is recorded,
  // and the classifier's end is given to `sink`. Returns the number of lines completed.
  std::size_t finish(std::string& record, const FindingSink& sink);
  // Reading ends before the stream does: what the classifier still waits for goes to `sink`.
  void finish_findings(const FindingSink& sink) { classifier_.finish(sink); }

 private:
  class LongLine;
  // A line whose bytes were collected across reads (or in a LongLine) has ended.
  void complete_pending(bool refresh, std::string& record, const FindingSink& sink);
  // The record text of a line that has ended (see feed).
  void record_line(std::string_view line, bool refresh, std::string& record);
  void take_pending(std::string_view bytes);
  void keep(std::string& record, const char* bytes, std::size_t size) const {
    if (keep_record_) record.append(bytes, size);
  }
  void classify(std::string_view line, bool refresh, const FindingSink& sink) {
    classifier_.classify(line, sink, refresh);
  }

  OutputClassifier classifier_{};
  bool keep_record_ = true;

  std::string pending_{};             // the start of a line whose end has not arrived
  std::unique_ptr<LongLine> long_{};  // that line, once it is too long to hold
  bool cr_held_ = false;              // the line in pending_ ended at a CR that was the last byte
  std::string refresh_{};             // the last refresh (a line ended by a lone CR) not recorded
  bool has_refresh_ = false;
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
