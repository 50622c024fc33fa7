#include "slurm/output_follow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/line_splitter.hpp"
#include "common/utf8.hpp"

namespace corvane::slurm {

namespace {

constexpr double kOpenPollCap = 0.5;       // seconds between looks for a missing file
constexpr std::size_t kReadChunk = 65536;  // bytes per read

void pause(double seconds) {
  if (seconds < 0) throw std::invalid_argument("poll_interval must not be negative");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Number of bytes at the end of `raw` that start a UTF-8 sequence still missing its last bytes
// (kept back until the writer adds them).
std::size_t incomplete_tail(std::string_view raw) {
  const std::size_t n = raw.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(raw[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF)
      need = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      need = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      need = 4;
    return need > back ? back : 0;
  }
  return 0;
}

// Reads lines from a file that another process is still writing.
class LineReader {
 public:
  explicit LineReader(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open");
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("cannot read");
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      fail("cannot read");
    }
  }
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end; at the end of the file, whatever text is there (a
  // partial line), or nullopt when there is none. With `final`, a trailing incomplete UTF-8
  // sequence is delivered (as U+FFFD) instead of being kept back for the writer to finish.
  std::optional<std::string> next_line(bool final) {
    for (;;) {
      if (!lines_.empty()) {
        std::string line = common::utf8_replace_invalid(lines_.front());
        lines_.pop_front();
        return line;
      }
      if (fill()) continue;
      const std::size_t keep = final ? 0 : incomplete_tail(splitter_.pending_text());
      if (splitter_.pending() == keep) return std::nullopt;
      return common::utf8_replace_invalid(splitter_.take_pending(keep));
    }
  }

  // From now on reads stop at the file's current end, so that a writer who keeps writing
  // cannot hold up the final read.
  void freeze() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("cannot read");
    limit_ = std::max<std::size_t>(offset_, static_cast<std::size_t>(st.st_size));
  }

 private:
  // Appends what the file holds beyond what was read; false at its current end.
  bool fill() {
    char buffer[kReadChunk];
    for (;;) {
      std::size_t want = sizeof buffer;
      if (limit_) {
        if (offset_ >= *limit_) return false;
        want = std::min<std::size_t>(want, *limit_ - offset_);
      }
      const ssize_t n = ::read(fd_, buffer, want);
      if (n > 0) {
        std::vector<std::string> lines;
        splitter_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), lines);
        for (auto& line : lines) lines_.push_back(std::move(line));
        offset_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) return false;
      if (errno != EINTR) fail("cannot read");
    }
  }

  [[noreturn]] void fail(const char* what) {
    throw std::filesystem::filesystem_error(what, path_, std::error_code(errno, std::generic_category()));
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::size_t offset_ = 0;              // bytes read so far
  std::optional<std::size_t> limit_{};  // read no further than this (see freeze)
  common::LineSplitter splitter_;
  std::deque<std::string> lines_;  // ended lines not handed out yet
};

}  // namespace

void tail_output(const std::filesystem::path& output_path, const std::function<void(const std::string&)>& callback,
                 const std::function<bool()>& stop_predicate, const TailOptions& options) {
  using Clock = std::chrono::steady_clock;
  const double open_timeout = std::max(options.open_timeout, 0.0);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::min(open_timeout, 1e9)));
  for (;;) {
    if (common::path_exists(output_path)) break;
    if (stop_predicate()) break;
    if (Clock::now() >= deadline) return;
    pause(std::min(options.poll_interval, kOpenPollCap));
  }
  if (!common::path_exists(output_path)) return;

  LineReader reader(output_path);
  for (;;) {
    if (stop_predicate()) {
      reader.freeze();
      while (auto line = reader.next_line(true)) callback(*line);
      return;
    }
    if (auto line = reader.next_line(false)) {
      callback(*line);
      continue;
    }
    pause(options.poll_interval);
  }
}

}  // namespace corvane::slurm
