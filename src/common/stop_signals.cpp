#include "common/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "common/exit_status.hpp"

namespace corvane::common {

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.open()) throw std::system_error(errno, std::generic_category(), "cannot create the stop event");
}

StopEvent::~StopEvent() = default;

void StopEvent::set() noexcept {
  if (flag_.exchange(true)) return;
  const std::uint64_t one = 1;
  const int saved = errno;  // a signal handler must leave errno as it found it
  // The counter stays non-zero: nobody reads it, so the descriptor stays readable.
  (void)!::write(fd_.get(), &one, sizeof one);
  errno = saved;
}

bool StopEvent::wait(double seconds) const {
  if (is_set()) return true;
  if (!(seconds > 0)) return is_set();
  using SteadyClock = std::chrono::steady_clock;
  const double capped = std::min(seconds, 1e7);
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(capped));
  for (;;) {
    if (is_set()) return true;
    const auto now = SteadyClock::now();
    if (now >= deadline) return is_set();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000LL * 3600)));
    if (rc < 0 && errno != EINTR) return is_set();
  }
}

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

StopOnSignals::StopOnSignals(StopEvent& stop, StopSignals::Afterwards afterwards, const sigset_t& signals)
    : stop_(stop), signals_(afterwards, signals) {
  thread_ = std::thread([this] {
    while (!stop_.is_set()) {
      if (signals_.next(stop_.fd(), 1000) > 0) stop_.set();
    }
  });
}

StopOnSignals::~StopOnSignals() {
  stop_.set();
  thread_.join();
}

namespace {

// The exit status of HeldStopSignals::exit_with, for the handler.
volatile sig_atomic_t g_exit_status = kExitFailed.code();

void exit_with_status(int) { ::_exit(g_exit_status); }

// Set by the handler of InterruptAfterUndo.
volatile sig_atomic_t g_interrupted = 0;

void note_interrupt(int) { g_interrupted = 1; }

// The last resort's `stop`, for its handler.
std::atomic<void (*)()> g_last_resort_stop{nullptr};

void stop_then_exit(int signo) {
  if (auto* stop = g_last_resort_stop.load()) stop();
  ::_exit(exit_after_signal(signo).code());
}

// Makes `handler` the handling of SIGINT, SIGTERM and SIGHUP; `holding_the_others`: each of
// them waits while the handler runs for another.
void handle_stop_signals(void (*handler)(int), bool holding_the_others) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (holding_the_others) action.sa_mask = StopSignals::set();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace

HeldStopSignals::HeldStopSignals() {
  const sigset_t set = StopSignals::set();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

HeldStopSignals::~HeldStopSignals() {
  if (!done_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

ExitStatus HeldStopSignals::exit_with(ExitStatus code) {
  g_exit_status = code.code();
  handle_stop_signals(exit_with_status, false);
  done_ = true;
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  return code;
}

InterruptAfterUndo::InterruptAfterUndo() {
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR
  g_interrupted = 0;
  // Held from here on but in the wait: one that comes between two reads waits for the next
  // wait, which it then ends at once, instead of being noted while nothing waits for it.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, &old_mask_);
  ::sigaction(SIGINT, &action, &old_);
}

InterruptAfterUndo::~InterruptAfterUndo() { pass_on(); }

bool InterruptAfterUndo::wait_readable(int fd) {
  sigset_t waiting = old_mask_;
  sigdelset(&waiting, SIGINT);
  for (;;) {
    if (came()) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::ppoll(&ready, 1, nullptr, &waiting) >= 0) return true;
    if (errno != EINTR) return true;  // the read that follows says what failed
  }
}

bool InterruptAfterUndo::came() const noexcept { return g_interrupted != 0; }

void InterruptAfterUndo::pass_on() {
  if (passed_on_) return;
  passed_on_ = true;
  // One still held is taken by the noting handler as the mask comes back.
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  ::sigaction(SIGINT, &old_, nullptr);
  if (g_interrupted) ::raise(SIGINT);
}

void stop_then_exit_on_stop_signals(void (*stop)()) {
  g_last_resort_stop.store(stop);
  handle_stop_signals(stop_then_exit, true);
}

BrokenPipeIgnored::BrokenPipeIgnored() : old_(::signal(SIGPIPE, SIG_IGN)) {}

BrokenPipeIgnored::~BrokenPipeIgnored() { ::signal(SIGPIPE, old_); }

}  // namespace corvane::common
