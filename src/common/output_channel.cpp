#include "common/output_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace corvane::common {

std::int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

OutputChannel::OutputChannel(int fd) : fd_(fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::pipe;
    socket_ = true;
    bounded_ = true;
    return;
  }
  const bool terminal = ::isatty(fd) == 1;
  if (!terminal && !S_ISFIFO(st.st_mode)) return;  // a file or another device: written as it is
  kind_ = terminal ? Kind::terminal : Kind::pipe;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  own_.reset(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Refused (another user's terminal): blocking writes on `fd` itself, each waited for with poll
  // and cut short by a timer of the writing thread, so that they are bounded all the same.
  if (!own_.open()) {
    interrupted_ = true;
    bounded_ = true;
    return;
  }
  struct stat again {};
  if (::fstat(own_.get(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
    own_.reset();
    return;
  }
  fd_ = own_.get();
  bounded_ = true;
}

namespace {

// The signal that cuts a blocking write short: its handler does nothing, and it is installed
// without SA_RESTART, so the write returns what it wrote (or EINTR).
int interrupt_signal() {
  static const int sig = [] {
    const int chosen = SIGRTMIN + 4;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(chosen, &action, nullptr);
    return chosen;
  }();
  return sig;
}

// A one-shot timer that sends interrupt_signal() to the calling thread `ms` after arm().
class WriteTimer {
 public:
  WriteTimer() {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = interrupt_signal();
    event._sigev_un._tid = static_cast<pid_t>(::gettid());
    ok_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    if (ok_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, interrupt_signal());
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  }
  ~WriteTimer() {
    if (ok_) ::timer_delete(timer_);
  }
  WriteTimer(const WriteTimer&) = delete;
  WriteTimer& operator=(const WriteTimer&) = delete;
  bool ok() const { return ok_; }
  void arm(int ms) const {
    itimerspec when{};
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000L;
    ::timer_settime(timer_, 0, &when, nullptr);
  }
  void disarm() const {
    const itimerspec never{};
    ::timer_settime(timer_, 0, &never, nullptr);
  }

 private:
  timer_t timer_{};
  bool ok_ = false;
};

constexpr int kInterruptMs = 200;          // the longest one blocking write may wait
constexpr std::size_t kPieceBytes = 4096;  // written at a time by a blocking write

}  // namespace

std::size_t OutputChannel::write_blocking(std::string_view text, double stall_seconds, int wake,
                                          std::atomic<std::int64_t>* progress) {
  const WriteTimer timer;
  std::size_t done = 0;
  auto last = steady_nanoseconds();
  const auto stall_ns = static_cast<std::int64_t>(stall_seconds * 1e9);
  while (done < text.size()) {
    int timeout_ms = kInterruptMs;
    if (stall_seconds >= 0) {
      const std::int64_t left_ns = stall_ns - (steady_nanoseconds() - last);
      if (left_ns <= 0) break;
      timeout_ms = static_cast<int>(std::min<std::int64_t>((left_ns + 999'999) / 1'000'000, kInterruptMs));
    }
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(p, wake >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno != EINTR) break;
    if (wake >= 0 && (p[1].revents & POLLIN)) break;
    if (p[0].revents & (POLLERR | POLLNVAL)) break;
    if (!(p[0].revents & (POLLOUT | POLLHUP))) continue;
    // Room for something; a write that still finds none is cut short by the timer (without
    // one, only the poll bounds it).
    if (timer.ok()) timer.arm(kInterruptMs);
    const ssize_t n = ::write(fd_, text.data() + done, std::min(text.size() - done, kPieceBytes));
    const int error = errno;
    if (timer.ok()) timer.disarm();
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      last = steady_nanoseconds();
      if (progress) progress->store(last);
      continue;
    }
    if (n < 0 && (error == EINTR || error == EAGAIN)) continue;
    if (n < 0) error_ = error;
    break;  // gone
  }
  return done;
}

std::size_t OutputChannel::write(std::string_view text, double stall_seconds, int wake,
                                 std::atomic<std::int64_t>* progress) {
  if (interrupted_) return write_blocking(text, stall_seconds, wake, progress);
  std::size_t done = 0;
  auto last = steady_nanoseconds();
  const auto stall_ns = static_cast<std::int64_t>(stall_seconds * 1e9);
  while (done < text.size()) {
    const std::size_t left = text.size() - done;
    const ssize_t n = socket_ ? ::send(fd_, text.data() + done, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(fd_, text.data() + done, left);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      last = steady_nanoseconds();
      if (progress) progress->store(last);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {  // gone
      if (n < 0) error_ = errno;
      break;
    }
    // Full: wait for room, for the wake-up, or until the reader has stalled too long.
    int timeout_ms = -1;
    if (stall_seconds >= 0) {
      const std::int64_t left_ns = stall_ns - (steady_nanoseconds() - last);
      if (left_ns <= 0) break;
      timeout_ms = static_cast<int>(std::min<std::int64_t>((left_ns + 999'999) / 1'000'000, 1000));
    }
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(p, wake >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno != EINTR) break;
    if (wake >= 0 && (p[1].revents & POLLIN)) break;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
  }
  return done;
}

std::size_t write_within(int fd, std::string_view text, double seconds) {
  OutputChannel channel(fd);
  return channel.write(text, seconds);
}

}  // namespace corvane::common
