#include "common/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace corvane::common {

sigset_t StopSignals::set(bool with_hangup) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (with_hangup) sigaddset(&set, SIGHUP);
  return set;
}

StopSignals::StopSignals(Afterwards afterwards, const sigset_t& signals) : afterwards_(afterwards), set_(signals) {
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  fd_ = Fd(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
}

StopSignals::~StopSignals() {
  // Stop signals that came while they were blocked are part of the request already handled.
  if (taken_.load() && afterwards_ == Afterwards::ignore) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      if (sigismember(&set_, sig) == 1) ::sigaction(sig, &ignore, nullptr);
    }
  }
  const timespec none{0, 0};
  while (sigtimedwait(&set_, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int StopSignals::next(int wake_fd, int timeout_ms) {
  const auto took = [this](int sig) {
    if (sig > 0) taken_.store(true);
    return sig > 0 ? sig : 0;
  };
  if (!fd_.open()) {
    // No descriptor to be had: short slices of sigtimedwait instead.
    const int slice_ms = timeout_ms < 0 ? 50 : std::min(timeout_ms, 50);
    const timespec slice{0, slice_ms * 1'000'000L};
    return took(sigtimedwait(&set_, nullptr, &slice));
  }
  signalfd_siginfo info{};
  if (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    return took(static_cast<int>(info.ssi_signo));
  }
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms) < 0 && errno == EINTR) {
  }
  if (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    return took(static_cast<int>(info.ssi_signo));
  }
  return 0;
}

}  // namespace corvane::common
