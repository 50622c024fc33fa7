#include "monitoring/echo_writer.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/output_channel.hpp"

namespace corvane::monitoring {

namespace {

constexpr std::size_t kEchoBacklogBytes = 16u << 20;  // the command's bytes queued before it waits for room
constexpr std::size_t kEchoBatchBytes = 1u << 20;     // taken by the writer at a time
constexpr std::int64_t kHeldSayMs = 1000;             // the longest a line of ours waits for the command's
constexpr std::size_t kSpareBuffers = 8;              // emptied echo texts kept for the reader

struct EchoBlock {
  std::string text;
  std::size_t lines = 0;
  bool command = true;  // the command's bytes (else the run's own line)
};

}  // namespace

struct EchoWriter::Shared {
  explicit Shared(int fd) : channel(fd) {}
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<EchoBlock> queue;
  std::vector<std::string> spare;  // emptied texts for the reader to fill again
  std::size_t backlog = 0;         // bytes of the command's queued
  bool behind = false;             // the terminal fell behind: lines are counted without waiting
  bool mid_line = false;           // the command's bytes queued last end inside a line
  std::deque<std::string> held;    // the run's lines waiting for the end of that line
  std::int64_t held_since = 0;
  std::uint64_t dropped = 0;        // not shown since the last notice
  std::uint64_t not_shown = 0;      // not shown in all
  std::atomic<int> write_error{0};  // what the destination said when it refused a write (errno)
  bool closing = false;
  bool abandon = false;  // the destination took nothing for too long: the writer stops
  bool done = false;
  bool interactive = false;
  std::ostream* stream = nullptr;
  common::OutputChannel channel;
  common::Fd wake;                        // readable once the writer is to give up
  std::atomic<std::int64_t> progress{0};  // when the destination last took a byte
};

namespace {

using Shared = EchoWriter::Shared;

double echo_idle_seconds(const Shared& s) {
  return static_cast<double>(common::steady_nanoseconds() - s.progress.load()) / 1e9;
}

// Writes the blocks; returns the command's lines of those not written whole.
std::uint64_t write_echo_blocks(Shared& s, const std::deque<EchoBlock>& batch) {
  std::uint64_t lost = 0;
  bool failed = false;
  for (const auto& block : batch) {
    if (failed) {
      lost += block.lines;
      continue;
    }
    if (s.stream) {
      s.stream->write(block.text.data(), static_cast<std::streamsize>(block.text.size()));
      s.stream->flush();
      failed = !*s.stream;  // a stream that is gone takes nothing more
      if (!failed) s.progress.store(common::steady_nanoseconds());
    } else {
      // No time limit while the run lasts (a pipe's reader sets the pace); the end of the
      // run wakes a write that waits too long.
      failed = s.channel.write(block.text, -1.0, s.wake.get(), &s.progress) < block.text.size();
      if (failed && s.write_error == 0) s.write_error = s.channel.last_error();
    }
    if (failed) lost += block.lines;
  }
  return lost;
}

// Queues the held lines of the run; after a command's line cut short, on a line of their own.
// Called with the mutex held.
void release_held_lines(Shared& s) {
  if (s.held.empty()) return;
  if (std::exchange(s.mid_line, false)) s.held.front().insert(s.held.front().begin(), '\n');
  for (auto& text : s.held) s.queue.push_back(EchoBlock{std::move(text), 0, false});
  s.held.clear();
}

// Keeps an emptied text for the reader (a few, of a read's size at most). Called with the mutex
// held.
void keep_spare_text(Shared& s, std::string text) {
  if (s.spare.size() >= kSpareBuffers || text.capacity() > 2 * kOutputReadBytes) return;
  text.clear();
  s.spare.push_back(std::move(text));
}

void run_echo_writer(Shared& s) {
  std::unique_lock lock(s.mutex);
  for (;;) {
    const auto held_too_long = [&] {
      return !s.held.empty() && common::steady_nanoseconds() - s.held_since >= kHeldSayMs * 1'000'000;
    };
    const auto ready = [&] { return !s.queue.empty() || s.closing || s.abandon || held_too_long(); };
    while (!ready()) {
      if (s.held.empty()) {
        s.cv.wait(lock);
      } else {
        s.cv.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    if (s.closing || held_too_long()) release_held_lines(s);
    if (s.abandon || (s.queue.empty() && s.closing)) break;
    // A piece of the queue at a time, so that its room comes back in small steps.
    std::deque<EchoBlock> batch;
    std::size_t taken = 0;
    while (!s.queue.empty() && (batch.empty() || taken + s.queue.front().text.size() <= kEchoBatchBytes)) {
      taken += s.queue.front().text.size();
      if (s.queue.front().command) s.backlog -= s.queue.front().text.size();
      batch.push_back(std::move(s.queue.front()));
      s.queue.pop_front();
    }
    s.cv.notify_all();
    // A destination stalls from when it has something to take.
    s.progress.store(common::steady_nanoseconds());
    lock.unlock();
    const std::uint64_t failed = write_echo_blocks(s, batch);
    lock.lock();
    s.not_shown += failed;
    for (auto& block : batch) keep_spare_text(s, std::move(block.text));
    if (s.queue.empty() && s.behind) {
      // Caught up with all that was queued: the terminal is told what it missed.
      s.behind = false;
      if (s.dropped > 0) {
        s.queue.push_back(EchoBlock{"[corvane] " + std::to_string(std::exchange(s.dropped, 0)) +
                                        " output line(s) not shown: the terminal fell behind\n",
                                    0, false});
      }
    }
  }
  s.done = true;
  s.cv.notify_all();
}

}  // namespace

EchoWriter::EchoWriter(std::ostream* stream, int fd, bool interactive) : s_(std::make_shared<Shared>(fd)) {
  s_->stream = stream;
  s_->interactive = stream ? interactive : s_->channel.kind() == common::OutputChannel::Kind::terminal;
  s_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s_->progress.store(common::steady_nanoseconds());
  thread_ = std::thread([s = s_] { run_echo_writer(*s); });
}

EchoWriter::~EchoWriter() { finish(0.0); }

bool EchoWriter::interactive() const { return s_->interactive; }

void EchoWriter::push(std::string bytes, std::size_t lines) {
  if (bytes.empty()) return;
  std::unique_lock lock(s_->mutex);
  const auto room = [&] { return s_->closing || s_->backlog + bytes.size() <= kEchoBacklogBytes; };
  while (!room() && !s_->behind) {
    s_->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (!s_->interactive || room()) continue;
    if (echo_idle_seconds(*s_) >= kStalledOutputSeconds) s_->behind = true;
  }
  if (s_->closing || !room()) {
    if (!s_->closing) s_->dropped += lines;
    s_->not_shown += lines;
    keep_spare_text(*s_, std::move(bytes));
    return;
  }
  s_->backlog += bytes.size();
  if (!s_->held.empty()) {
    // The run's lines held for the end of the command's line go in after that end.
    const auto lf = bytes.find('\n');
    if (lf != std::string::npos) {
      std::string rest = bytes.substr(lf + 1);
      bytes.resize(lf + 1);
      s_->queue.push_back(EchoBlock{std::move(bytes), lines, true});
      s_->mid_line = false;
      release_held_lines(*s_);
      bytes = std::move(rest);
      lines = 0;
    }
  }
  if (!bytes.empty()) {
    s_->mid_line = bytes.back() != '\n';
    s_->queue.push_back(EchoBlock{std::move(bytes), lines, true});
  }
  s_->cv.notify_all();
}

void EchoWriter::say(std::string text) {
  if (text.empty()) return;
  std::lock_guard lock(s_->mutex);
  if (s_->done) return;
  if (s_->mid_line) {
    if (s_->held.empty()) s_->held_since = common::steady_nanoseconds();
    s_->held.push_back(std::move(text));
  } else {
    s_->queue.push_back(EchoBlock{std::move(text), 0, false});
  }
  s_->cv.notify_all();
}

std::string EchoWriter::take_buffer() {
  std::lock_guard lock(s_->mutex);
  if (s_->spare.empty()) return {};
  std::string text = std::move(s_->spare.back());
  s_->spare.pop_back();
  return text;
}

void EchoWriter::finish(double stall_seconds) {
  if (!thread_.joinable()) return;
  std::unique_lock lock(s_->mutex);
  // What follows the run's output starts on a line of its own.
  release_held_lines(*s_);
  if (std::exchange(s_->mid_line, false) && !s_->done) s_->queue.push_back(EchoBlock{"\n", 0, false});
  s_->closing = true;
  s_->cv.notify_all();
  while (!s_->done) {
    s_->cv.wait_for(lock, std::chrono::milliseconds(50));
    if (!s_->done && echo_idle_seconds(*s_) >= stall_seconds) break;
  }
  if (!s_->done) {
    s_->abandon = true;
    for (const auto& block : s_->queue) s_->not_shown += block.lines;
    s_->queue.clear();
    const std::uint64_t one = 1;
    if (s_->wake.open()) (void)!::write(s_->wake.get(), &one, sizeof one);
    s_->cv.notify_all();
    // A bounded writer sees the wake-up at once.
    s_->cv.wait_for(lock, std::chrono::seconds(1), [this] { return s_->done; });
  }
  if (!s_->done) {
    lock.unlock();
    thread_.detach();
    return;
  }
  lock.unlock();
  thread_.join();
}

std::uint64_t EchoWriter::not_shown() const {
  std::lock_guard lock(s_->mutex);
  return s_->not_shown;
}

int EchoWriter::write_error() const { return s_->write_error.load(); }

std::streamsize SayStream::Buffer::xsputn(const char* s, std::streamsize n) {
  text_.append(s, static_cast<std::size_t>(n));
  hand_on();
  return n;
}

int SayStream::Buffer::overflow(int c) {
  if (c == traits_type::eof()) return 0;
  text_.push_back(static_cast<char>(c));
  if (c == '\n') hand_on();
  return c;
}

int SayStream::Buffer::sync() {
  hand_on();
  return 0;
}

void SayStream::Buffer::hand_on() {
  const auto last = text_.rfind('\n');
  if (last == std::string::npos) return;
  echo_.say(text_.substr(0, last + 1));
  text_.erase(0, last + 1);
}

}  // namespace corvane::monitoring
