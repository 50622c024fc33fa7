#pragma once
// Splitting a byte stream into lines as text mode with universal newlines reads it: at LF,
// CR LF and a lone CR. The one splitter of streamed output (kernel-log followers, Slurm output
// files); the supervised run's scanner (monitoring/output_stream.hpp) keeps a vectorised one of
// its own for speed, with the same line ends.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

class LineSplitter {
 public:
  // Appends the lines completed by `bytes` (without their line ends) to `out`. A line is
  // handed out as soon as its end arrives; a CR at the end of `bytes` ends its line at once and
  // the LF that may follow in the next piece is passed over.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  // The unterminated rest at the end of the stream, if any.
  std::optional<std::string> finish();
  // Hands out what is held of the line that has not ended yet but its last `keep` bytes (for a
  // reader that shows a partial line while its writer is still writing); the line goes on from
  // what is kept.
  std::string take_pending(std::size_t keep = 0);
  // Bytes held for a line that has not ended yet.
  std::size_t pending() const { return pending_.size(); }
  // The bytes held for a line that has not ended yet.
  std::string_view pending_text() const { return pending_; }

 private:
  std::string pending_{};
  bool skip_lf_ = false;
};

}  // namespace corvane::common
