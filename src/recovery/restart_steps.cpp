#include "recovery/restart_steps.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/line_splitter.hpp"
#include "common/numbers.hpp"
#include "common/proc_stat.hpp"
#include "common/process_identity.hpp"
#include "common/shell.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "environment/child.hpp"
#include "environment/config.hpp"
#include "environment/ssh.hpp"
#include "registry/registry.hpp"
#include "slurm/control.hpp"
#include "slurm/identifiers.hpp"
#include "slurm/job_status.hpp"

namespace corvane::recovery::steps {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string seconds_text(double seconds) { return common::text_form(common::round_half_even(seconds, 1)); }

bool is_active(const slurm::JobStatus& status) {
  return status.phase == slurm::kPhaseQueued || status.phase == slurm::kPhaseRunning;
}

// A Slurm job of that id, cancelled and waited for; nullopt when the id is no Slurm job id.
std::optional<JobStop> stop_slurm_job(const std::string& job_id, std::vector<std::string>& log, double wait_seconds) {
  try {
    slurm::check_job_id(job_id);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  const slurm::JobStatus before = slurm::poll_job_status(job_id);
  if (!is_active(before)) {
    log.push_back("job " + job_id + " does not run in Slurm (" +
                  (before.raw_state.empty() ? before.phase : before.raw_state) + "): nothing to stop");
    return JobStop{};
  }
  log.push_back("job " + job_id + " is " + before.raw_state + " in Slurm: cancelling it before the restart");
  const auto start = Clock::now();
  const slurm::CancelResult cancel = slurm::cancel_job(job_id, "corvane recovery");
  if (!cancel.succeeded()) {
    const std::string why = cancel.errors.empty() ? common::strip(cancel.cancel.stderr_text) : cancel.errors.front();
    log.push_back("scancel " + job_id + " failed (exit " + std::to_string(cancel.cancel.returncode) +
                  (why.empty() ? "" : ": " + common::terminal_line(why)) + ")");
  }
  slurm::JobStatus now = before;
  while (true) {
    now = slurm::poll_job_status(job_id);
    if (!is_active(now) || seconds_since(start) >= wait_seconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (is_active(now)) {
    const std::string why = "job " + job_id + " is still " + now.raw_state + " in Slurm " +
                            seconds_text(seconds_since(start)) + " s after scancel";
    log.push_back(why);
    return JobStop{.clear = false, .blocked = why};
  }
  log.push_back("job " + job_id + " left the running state (" + (now.raw_state.empty() ? now.phase : now.raw_state) +
                ") " + seconds_text(seconds_since(start)) + " s after scancel");
  return JobStop{.stopped = "cancelled Slurm job " + job_id};
}

// Whether `pid` is the parent of this process, or the parent's parent, and so on.
bool is_ancestor(pid_t pid) {
  pid_t at = ::getppid();
  for (int depth = 0; at > 1 && depth < 256; ++depth) {
    if (at == pid) return true;
    const auto stat = common::read_proc_stat(at);
    if (!stat) return false;
    at = stat->parent;
  }
  return false;
}

JobStop stop_supervised_job(const std::string& job_id, const registry::TrustRegistry& registry,
                            std::vector<std::string>& log, double wait_seconds) {
  const auto job = registry.find_job(job_id);
  if (!job || job->status != "running") return {};
  const common::Json* supervisor =
      job->metadata.is_object() && job->metadata.contains("supervisor") ? &job->metadata.at("supervisor") : nullptr;
  const auto identity = supervisor ? common::identity_from_json(*supervisor) : std::nullopt;
  if (!identity) {
    const std::string why = "job " + job_id + " is recorded as running and its supervisor is not known here";
    log.push_back(why);
    return {.clear = false, .blocked = why};
  }
  if (common::process_is_gone(*identity)) {
    log.push_back("job " + job_id + " is recorded as running but its supervisor (pid " + std::to_string(identity->pid) +
                  ") has ended: nothing to stop");
    return {};
  }
  const common::ProcessIdentity self = common::current_process_identity();
  if (identity->host != self.host || identity->boot_id != self.boot_id) {
    const std::string why = "job " + job_id + " still runs under its supervisor on " +
                            common::terminal_line(identity->host) + " (pid " + std::to_string(identity->pid) +
                            "), which cannot be stopped from here";
    log.push_back(why);
    return {.clear = false, .blocked = why};
  }
  if (identity->pid == self.pid) return {};  // the supervisor recovering its own job
  if (is_ancestor(static_cast<pid_t>(identity->pid))) {
    // Run from within the job itself: stopping the supervisor would stop this recovery too.
    const std::string why = "this recovery runs inside job " + job_id + " (its supervisor, pid " +
                            std::to_string(identity->pid) + ", is an ancestor of this process)";
    log.push_back(why);
    return {.clear = false, .blocked = why};
  }
  log.push_back("job " + job_id + " still runs under its supervisor (pid " + std::to_string(identity->pid) +
                "): stopping it before the restart");
  const auto start = Clock::now();
  if (::kill(static_cast<pid_t>(identity->pid), SIGTERM) != 0 && errno != ESRCH) {
    const std::string why = "job " + job_id + "'s supervisor (pid " + std::to_string(identity->pid) +
                            ") cannot be signalled: " + std::strerror(errno);
    log.push_back(why);
    return {.clear = false, .blocked = why};
  }
  while (common::process_is_running(*identity) && seconds_since(start) < wait_seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (common::process_is_running(*identity)) {
    const std::string why = "job " + job_id + "'s supervisor (pid " + std::to_string(identity->pid) + ") still runs " +
                            seconds_text(seconds_since(start)) + " s after SIGTERM";
    log.push_back(why);
    return {.clear = false, .blocked = why};
  }
  log.push_back("job " + job_id + "'s supervisor ended " + seconds_text(seconds_since(start)) + " s after SIGTERM");
  return {.stopped = "stopped the supervised job " + job_id};
}

}  // namespace

JobStop stop_replaced_job(const std::string& job_id, const std::string& scheduler,
                          const registry::TrustRegistry& registry, std::vector<std::string>& log, double wait_seconds) {
  if (scheduler == "slurm") {
    if (auto stop = stop_slurm_job(job_id, log, wait_seconds)) return *stop;
  }
  return stop_supervised_job(job_id, registry, log, wait_seconds);
}

void BoundedLines::add(std::string line) {
  if (line.size() > kLineLimit) {
    line.resize(kLineLimit);
    line += "…";
  }
  ++total_;
  if (head_.size() < kKeep) {
    head_.push_back(std::move(line));
  } else if (tail_.size() < kKeep) {
    tail_.push_back(std::move(line));
  } else {
    tail_[tail_next_] = std::move(line);
    tail_next_ = (tail_next_ + 1) % kKeep;
  }
}

std::string BoundedLines::text() const {
  std::string out;
  auto append = [&](const std::string& line) {
    if (!out.empty()) out += '\n';
    out += line;
  };
  for (const auto& line : head_) append(line);
  const std::size_t left_out = total_ - head_.size() - tail_.size();
  if (left_out > 0) append("… " + std::to_string(left_out) + " line" + (left_out == 1 ? "" : "s") + " left out …");
  for (std::size_t i = 0; i < tail_.size(); ++i) append(tail_[(tail_next_ + i) % tail_.size()]);
  return out;
}

namespace {

// The line the remote side prints before the restart: the process group the restart runs in
// there (sshd starts the remote shell in a session of its own, the group the command stays in).
constexpr std::string_view kGroupMarker = "corvane-restart-group ";

std::string remote_text(const std::string& command) {
  return "printf '" + std::string(kGroupMarker) + "%s\\n' \"$(cut -d' ' -f5 /proc/$$/stat)\"; " + command;
}

// The stop signals, blocked while the restart runs and read from a descriptor.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    fd_ = common::Fd(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
    // A reader of the echo that went away (`| head`) fails the writes, it does not end us.
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  ~StopSignals() {
    ::signal(SIGPIPE, old_pipe_);
    // A signal taken here is handled by the caller; none is left pending for the old handler.
    fd_ = common::Fd();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int fd() const { return fd_.get(); }
  int take() {
    signalfd_siginfo info{};
    if (fd_.open() && ::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
    timespec none{0, 0};
    const int sig = sigtimedwait(&set_, nullptr, &none);
    return sig > 0 ? sig : 0;
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  common::Fd fd_;
  sighandler_t old_pipe_ = SIG_DFL;
};

// Stops the restart's process group on the node: TERM, then KILL when it is still there after a
// grace; true when the group is gone.
bool stop_remote_group(const std::string& node, const common::Json& config, const std::string& group) {
  const std::string text = "kill -TERM -- -" + group + " 2>/dev/null; for i in 1 2 3 4 5 6 7 8 9 10; do kill -0 -- -" +
                           group + " 2>/dev/null || exit 0; sleep 0.3; done; kill -KILL -- -" + group +
                           " 2>/dev/null; sleep 0.3; ! kill -0 -- -" + group + " 2>/dev/null";
  const environment::CommandResult r = environment::run_remote_shell(node, environment::ConfigView(config), text, 30);
  return r.returncode == 0;
}

}  // namespace

StreamedRestart run_restart_over_ssh(const std::string& node, const common::Json& config, const std::string& command,
                                     std::ostream* echo) {
  const std::vector<std::string> argv =
      environment::prepare_remote_shell(node, environment::ConfigView(config), remote_text(command));
  StopSignals signals;
  environment::ChildProcess child(argv, {.merge_stderr = true});
  StreamedRestart result;
  common::LineSplitter splitter;
  std::vector<std::string> lines;
  std::optional<std::string> group;
  bool marked = false;  // the group line came (a login may print lines before it)
  auto take_lines = [&] {
    for (auto& line : lines) {
      if (!marked && line.starts_with(kGroupMarker)) {
        marked = true;
        const std::string id = common::strip(line.substr(kGroupMarker.size()));
        if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) group = id;
        continue;
      }
      if (echo != nullptr) *echo << common::terminal_line(line) << '\n';
      result.output.add(std::move(line));
    }
    if (echo != nullptr && !lines.empty()) echo->flush();
    lines.clear();
  };
  char buffer[65536];
  while (child.output_fd() >= 0) {
    pollfd fds[2] = {{child.output_fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, signals.fd() >= 0 ? 2 : 1, signals.fd() >= 0 ? -1 : 100);
    if (ready < 0 && errno != EINTR) break;
    if (const int sig = signals.take(); sig != 0) {
      result.stop_signal = sig;
      break;
    }
    if (ready <= 0 || fds[0].revents == 0) continue;
    const ssize_t n = ::read(child.output_fd(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      child.close_output();
      break;
    }
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), lines);
    // A line without an end is kept in pieces, never whole.
    if (splitter.pending() > BoundedLines::kLineLimit * 64) lines.push_back(splitter.take_pending());
    take_lines();
  }
  if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
  take_lines();
  // ssh ends; a stop signal that comes meanwhile (or came with its end) still counts.
  std::optional<int64_t> code;
  while (result.stop_signal == 0 && !(code = child.wait_for(0.2))) result.stop_signal = signals.take();
  if (result.stop_signal == 0) result.stop_signal = signals.take();
  if (result.stop_signal != 0) {
    result.remote_stopped = group && stop_remote_group(node, config, *group);
    code = child.terminate(2.0);
  }
  result.returncode = *code;
  return result;
}

}  // namespace corvane::recovery::steps
