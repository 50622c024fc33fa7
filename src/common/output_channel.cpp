#include "common/output_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
  if (!own_.open()) return;  // blocking writes on `fd` itself
  struct stat again {};
  if (::fstat(own_.get(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
    own_.reset();
    return;
  }
  fd_ = own_.get();
  bounded_ = true;
}

std::size_t OutputChannel::write(std::string_view text, double stall_seconds, int wake,
                                 std::atomic<std::int64_t>* progress) {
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
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;  // gone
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
