#include "recovery/restart_steps.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/line_splitter.hpp"
#include "common/numbers.hpp"
#include "common/proc_stat.hpp"
#include "common/process_identity.hpp"
#include "common/shell.hpp"
#include "common/stop_signals.hpp"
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

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig);
}

// Waits `ms` milliseconds, or less when a stop signal comes first: that signal, else 0.
int pause_for(int ms, common::StopSignals* stops) {
  if (stops != nullptr) return stops->next(-1, ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

bool is_active(const slurm::JobStatus& status) {
  return status.phase == slurm::kPhaseQueued || status.phase == slurm::kPhaseRunning;
}

// A Slurm job of that id, cancelled and waited for; nullopt when the id is no Slurm job id.
std::optional<JobStop> stop_slurm_job(const std::string& job_id, std::vector<std::string>& log, double wait_seconds,
                                      common::StopSignals* stops) {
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
  int stop_signal = 0;
  while (true) {
    now = slurm::poll_job_status(job_id);
    if (!is_active(now) || seconds_since(start) >= wait_seconds) break;
    if ((stop_signal = pause_for(250, stops)) != 0) break;
  }
  if (stop_signal != 0) {
    now = slurm::poll_job_status(job_id);
    const std::string state = now.raw_state.empty() ? now.phase : now.raw_state;
    const std::string where = "scancel sent to Slurm job " + job_id + ", which was " +
                              (is_active(now) ? "still " + state : "no longer running (" + state + ")");
    log.push_back("the wait for job " + job_id + " to stop was interrupted by " + signal_name(stop_signal) + " " +
                  seconds_text(seconds_since(start)) + " s after scancel; " + where);
    return JobStop{.clear = false, .blocked = where, .stop_signal = stop_signal, .interrupted = where};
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
                            std::vector<std::string>& log, double wait_seconds, common::StopSignals* stops) {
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
  const std::string pid = "pid " + std::to_string(identity->pid);
  // -1 would be every process there is, 0 this recovery's own group, 1 init: whatever the
  // record says, none of them is a supervisor.
  if (identity->pid <= 1) {
    const std::string why = "job " + job_id + "'s recorded supervisor (" + pid +
                            ") is no process this recovery may stop; the record is damaged";
    log.push_back(why);
    return {.clear = false, .blocked = why};
  }
  if (common::process_is_gone(*identity)) {
    log.push_back("job " + job_id + " is recorded as running but its supervisor (" + pid +
                  ") has ended: nothing to stop");
    return {};
  }
  const common::ProcessIdentity self = common::current_process_identity();
  if (identity->host != self.host || identity->boot_id != self.boot_id) {
    const std::string why = "job " + job_id + " still runs under its supervisor on " +
                            common::terminal_line(identity->host) + " (" + pid + "), which cannot be stopped from here";
    log.push_back(why);
    return {.clear = false, .blocked = why};
  }
  if (identity->pid == self.pid) return {};  // the supervisor recovering its own job
  if (is_ancestor(static_cast<pid_t>(identity->pid))) {
    // Run from within the job itself: stopping the supervisor would stop this recovery too.
    const std::string why =
        "this recovery runs inside job " + job_id + " (its supervisor, " + pid + ", is an ancestor of this process)";
    log.push_back(why);
    return {.clear = false, .blocked = why};
  }
  log.push_back("job " + job_id + " still runs under its supervisor (" + pid + "): stopping it before the restart");
  const auto start = Clock::now();
  const common::OwnSignal sent = common::signal_own_process(*identity, SIGTERM);
  if (sent.result == common::OwnSignal::Result::refused) {
    const std::string why =
        "job " + job_id + "'s supervisor (" + pid + ") was not signalled: " + common::terminal_line(sent.reason);
    log.push_back(why);
    return {.clear = false, .blocked = why};
  }
  int stop_signal = 0;
  while (common::process_is_running(*identity) && seconds_since(start) < wait_seconds) {
    if ((stop_signal = pause_for(100, stops)) != 0) break;
  }
  if (stop_signal != 0) {
    const bool ended = !common::process_is_running(*identity);
    const std::string where = ended ? "its supervisor (" + pid + ") ended after SIGTERM"
                                    : "SIGTERM sent to its supervisor (" + pid + "), which had not ended";
    log.push_back("the wait for job " + job_id + " to stop was interrupted by " + signal_name(stop_signal) + " " +
                  seconds_text(seconds_since(start)) + " s after SIGTERM; " + where);
    return {.clear = false, .blocked = where, .stop_signal = stop_signal, .interrupted = where};
  }
  if (common::process_is_running(*identity)) {
    const std::string why = "job " + job_id + "'s supervisor (" + pid + ") still runs " +
                            seconds_text(seconds_since(start)) + " s after SIGTERM";
    log.push_back(why);
    return {.clear = false, .blocked = why};
  }
  log.push_back("job " + job_id + "'s supervisor ended " + seconds_text(seconds_since(start)) + " s after SIGTERM");
  return {.stopped = "stopped the supervised job " + job_id};
}

}  // namespace

JobStop stop_replaced_job(const std::string& job_id, const std::string& scheduler,
                          const registry::TrustRegistry& registry, std::vector<std::string>& log, double wait_seconds,
                          common::StopSignals* stops) {
  if (scheduler == "slurm") {
    if (auto stop = stop_slurm_job(job_id, log, wait_seconds, stops)) return *stop;
  }
  return stop_supervised_job(job_id, registry, log, wait_seconds, stops);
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

std::string new_marker_token() {
  std::random_device random;
  std::string token;
  static constexpr char kDigits[] = "0123456789abcdef";
  while (token.size() < 32) {
    const unsigned int bits = random();
    for (int shift = 0; shift < 32 && token.size() < 32; shift += 4) token += kDigits[(bits >> shift) & 0xF];
  }
  return token;
}

std::optional<pid_t> parse_group_marker(std::string_view line, std::string_view token) {
  if (token.empty() || !line.starts_with(kGroupMarker)) return std::nullopt;
  line.remove_prefix(kGroupMarker.size());
  if (!line.starts_with(token)) return std::nullopt;
  line.remove_prefix(token.size());
  if (!line.starts_with(' ')) return std::nullopt;
  line.remove_prefix(1);
  // Plain decimal digits, no sign, no leading zero, nothing after them.
  if (line.empty() || line.size() > 10 || line.front() == '0') return std::nullopt;
  int64_t id = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  if (id <= 1 || id > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(id);
}

namespace {

// The remote side prints the marker before the restart: the process group the restart runs in
// there (sshd starts the remote shell in a session of its own, the group the command stays in).
std::string remote_text(const std::string& command, const std::string& token) {
  return "printf '" + std::string(kGroupMarker) + token + " %s\\n' \"$(cut -d' ' -f5 /proc/$$/stat)\"; " + command;
}

// SIGPIPE ignored while it lives: a reader of the echo that went away (`| head`) fails the
// writes, it does not end the command.
class BrokenPipeIgnored {
 public:
  BrokenPipeIgnored() : old_(::signal(SIGPIPE, SIG_IGN)) {}
  ~BrokenPipeIgnored() { ::signal(SIGPIPE, old_); }
  BrokenPipeIgnored(const BrokenPipeIgnored&) = delete;
  BrokenPipeIgnored& operator=(const BrokenPipeIgnored&) = delete;

 private:
  sighandler_t old_;
};

// Stops the restart's process group on the node: TERM, then KILL when it is still there after a
// grace; true when the group is gone.
bool stop_remote_group(const std::string& node, const common::Json& config, pid_t group_id) {
  const std::string group = std::to_string(group_id);
  const std::string text = "kill -TERM -- -" + group + " 2>/dev/null; for i in 1 2 3 4 5 6 7 8 9 10; do kill -0 -- -" +
                           group + " 2>/dev/null || exit 0; sleep 0.3; done; kill -KILL -- -" + group +
                           " 2>/dev/null; sleep 0.3; ! kill -0 -- -" + group + " 2>/dev/null";
  const environment::CommandResult r = environment::run_remote_shell(node, environment::ConfigView(config), text, 30);
  return r.returncode == 0;
}

}  // namespace

StreamedRestart run_restart_over_ssh(const std::string& node, const common::Json& config, const std::string& command,
                                     std::ostream* echo) {
  const std::string token = new_marker_token();
  const std::vector<std::string> argv =
      environment::prepare_remote_shell(node, environment::ConfigView(config), remote_text(command, token));
  // Stop signals are taken while the restart runs; one that comes while the remote side is being
  // stopped is the same request, dropped rather than left to end the command before the
  // interrupted restart is recorded.
  common::StopSignals signals(common::StopSignals::Afterwards::usual);
  const BrokenPipeIgnored broken_pipe;
  environment::ChildProcess child(argv, {.merge_stderr = true});
  StreamedRestart result;
  common::LineSplitter splitter;
  std::vector<std::string> lines;
  std::optional<pid_t> group;  // from the run's own marker line (a login may print lines before it)
  auto take_lines = [&] {
    for (auto& line : lines) {
      if (!group && (group = parse_group_marker(line, token))) continue;
      if (echo != nullptr) *echo << common::terminal_line(line) << '\n';
      result.output.add(std::move(line));
    }
    if (echo != nullptr && !lines.empty()) echo->flush();
    lines.clear();
  };
  char buffer[65536];
  while (child.output_fd() >= 0) {
    if (const int sig = signals.next(child.output_fd(), 500); sig != 0) {
      result.stop_signal = sig;
      break;
    }
    pollfd output{child.output_fd(), POLLIN, 0};
    const int ready = ::poll(&output, 1, 0);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0 || output.revents == 0) continue;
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
  while (result.stop_signal == 0 && !(code = child.wait_for(0.2))) result.stop_signal = signals.next(-1, 0);
  if (result.stop_signal == 0) result.stop_signal = signals.next(-1, 0);
  if (result.stop_signal != 0) {
    result.remote_stopped = group && stop_remote_group(node, config, *group);
    code = child.terminate(2.0);
  }
  result.returncode = *code;
  return result;
}

}  // namespace corvane::recovery::steps
