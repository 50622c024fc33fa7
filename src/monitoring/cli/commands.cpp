#include "monitoring/cli/commands.hpp"

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "cli/frontend.hpp"
#include "display/console.hpp"
#include "environment/duration.hpp"
#include "monitoring/watch.hpp"

namespace corvane::monitoring {

namespace {

constexpr const char* kWatchDescription = "Watch this host's GPUs and kernel log and print what they show";
constexpr const char* kWatchHelp =
    "Polls GPU telemetry (NVML, else nvidia-smi) and follows the kernel log for Xid and PCIe AER "
    "messages until interrupted (Ctrl-C or SIGTERM). Each distinct finding is printed once. Needs "
    "monitor.thermal.warn, monitor.thermal.critical, monitor.ecc.sbe_rate_warn and (unless --interval "
    "is given) monitor.poll_interval in the configuration.\n"
    "Exit status: 0 when stopped by a signal, 1 on a configuration or start-up error.";

display::Target out_target(const cli::Context& ctx) {
  return &ctx.out() == &std::cout ? display::terminal_target() : display::plain_target(ctx.out());
}

// SIGINT and SIGTERM are blocked in this thread (and so in every thread started from it) and
// taken by one waiting thread, which sets the stop event.
class SignalStop {
 public:
  explicit SignalStop(StopEvent& stop) : stop_(stop) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this] {
      while (!stop_.is_set()) {
        timespec slice{0, 200'000'000};
        const int sig = sigtimedwait(&set_, nullptr, &slice);
        if (sig == SIGINT || sig == SIGTERM) stop_.set();
      }
    });
  }
  ~SignalStop() {
    stop_.set();
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  StopEvent& stop_;
  sigset_t set_{};
  sigset_t old_{};
  std::thread thread_;
};

int cmd_watch(cli::Context& ctx) {
  WatchOptions options;
  if (auto interval = ctx.text("interval")) {
    int64_t seconds = 0;
    try {
      seconds = environment::parse_duration(*interval);
    } catch (const std::exception& error) {
      ctx.err() << "Error: --interval: " << error.what() << "\n";
      return 2;
    }
    if (seconds < 1) {
      ctx.err() << "Error: --interval must be at least one second\n";
      return 2;
    }
    options.interval = seconds;
  }
  options.json = ctx.flag("json");
  StopEvent stop;
  SignalStop signals(stop);
  return run_watch(ctx.config(), options, stop, out_target(ctx));
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& watch = frontend.add_command("watch", kWatchDescription);
  watch.app().footer(kWatchHelp);
  watch.option("--interval", {.help = "Seconds between GPU polls, or a duration such as 30s or 2m "
                                      "(default: monitor.poll_interval)",
                              .metavar = "S"})
      .flag("--json", "Print one JSON object a line instead of the finding view")
      .handler(cmd_watch);
}

}  // namespace corvane::monitoring
