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
#include "common/signal_name.hpp"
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

using common::signal_name;

// Waits `ms` milliseconds, or less when a stop signal comes first: that signal, else 0.
int pause_for(int ms, common::StopSignals* stops) {
  if (stops != nullptr) return stops->next(-1, ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

bool is_active(const slurm::JobStatus& status) {
  return status.phase == slurm::kPhaseQueued || status.phase == slurm::kPhaseRunning;
}

std::string state_text(const slurm::JobStatus& status) {
  return status.raw_state.empty() ? status.phase : status.raw_state;
}

// Seconds a job that has left the queue is given to appear in the accounting (slurmdbd records
// an end a moment after squeue stops listing the job).
constexpr double kAccountingSettleSeconds = 5.0;

// The status of a job that has left the queue, once the accounting says how it ended (or the
// settle time is over).
slurm::JobStatus settled_status(const std::string& job_id, slurm::JobStatus status) {
  const auto start = Clock::now();
  while (status.phase == slurm::kPhaseUnknown && seconds_since(start) < kAccountingSettleSeconds) {
    pause_for(250, nullptr);
    status = slurm::poll_job_status(job_id);
    if (is_active(status)) break;
  }
  return status;
}

// Why no restart follows a Slurm job that ended as `status` without this recovery stopping it
// ("job 12 ended COMPLETED, exit 0"); nullopt when it failed by itself (FAILED, NODE_FAIL,
// OUT_OF_MEMORY, ...). Unknown ends are not taken for failures.
std::optional<std::string> slurm_end_refusal(const std::string& job_id, const slurm::JobStatus& status) {
  const std::string state = common::terminal_line(state_text(status), 80);
  if (status.phase == slurm::kPhaseDone) {
    return "job " + job_id + " ended " + state +
           (status.exit_code ? ", exit " + std::to_string(*status.exit_code) : "");
  }
  const std::string word = common::to_upper_ascii(state.substr(0, state.find(' ')));
  for (const char* stopped : {"CANCELLED", "PREEMPTED", "TIMEOUT", "DEADLINE", "REVOKED"}) {
    if (word == stopped) return "job " + job_id + " ended " + state + ", not stopped by this recovery";
  }
  if (status.phase == slurm::kPhaseFailed) return std::nullopt;
  return "job " + job_id + " is not in Slurm's queue and Slurm does not say how it ended (" +
         common::terminal_line(status.reason.empty() ? state : status.reason, 200) + ")";
}

// A Slurm job of that id, cancelled and waited for; nullopt when the id is no Slurm job id.
std::optional<JobStop> stop_slurm_job(const std::string& job_id, std::vector<std::string>& log, double wait_seconds,
                                      common::StopSignals* stops) {
  try {
    slurm::check_job_id(job_id);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  slurm::JobStatus before = slurm::poll_job_status(job_id);
  if (!is_active(before)) before = settled_status(job_id, before);
  if (!is_active(before)) {
    log.push_back("job " + job_id + " does not run in Slurm (" + state_text(before) + "): nothing to stop");
    if (auto refusal = slurm_end_refusal(job_id, before)) return JobStop{.ended = std::move(*refusal)};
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
    return JobStop{.clear = false, .blocked = where, .stop_signal = stop_signal, .interrupted = where, .sent = true};
  }
  if (is_active(now)) {
    const std::string why = "job " + job_id + " is still " + now.raw_state + " in Slurm " +
                            seconds_text(seconds_since(start)) + " s after scancel";
    log.push_back(why);
    return JobStop{.clear = false, .blocked = why, .sent = true};
  }
  if (now.phase == slurm::kPhaseUnknown) now = settled_status(job_id, now);
  log.push_back("job " + job_id + " left the running state (" + state_text(now) + ") " +
                seconds_text(seconds_since(start)) + " s after scancel");
  // It completed by itself before the cancel took: a success, which no restart follows.
  if (now.phase == slurm::kPhaseDone) {
    return JobStop{.ended = *slurm_end_refusal(job_id, now) + " before the cancel took effect"};
  }
  return JobStop{.stopped = "cancelled Slurm job " + job_id, .sent = true};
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

// Why the process `pid` is not to be stopped as the supervisor of `job_id`: it belongs to another
// user (root may stop any user's), or no process of that job runs under it (its command and
// what it starts get CORVANE_JOB_ID with the job's id); nullopt when it is the job's supervisor.
std::optional<std::string> not_its_supervisor(const std::string& job_id, pid_t pid) {
  const auto owner = common::process_real_uid(pid);
  if (!owner) return std::string("its owner cannot be read");
  const uid_t self = ::getuid();
  if (self != 0 && *owner != self) {
    return "it belongs to another user (uid " + std::to_string(*owner) + ", this recovery runs as uid " +
           std::to_string(self) + ")";
  }
  std::optional<std::string> other;
  for (const pid_t descendant : common::process_descendants(pid)) {
    const auto job = common::process_start_environment(descendant, "CORVANE_JOB_ID");
    if (!job) continue;
    if (*job == job_id) return std::nullopt;
    if (!other) other = *job;
  }
  if (other) return "it supervises job " + common::terminal_line(*other, 64) + ", not " + job_id;
  return "no process of job " + job_id + " runs under it";
}

JobStop stop_supervised_job(const std::string& job_id, const registry::TrustRegistry& registry,
                            std::vector<std::string>& log, double wait_seconds, common::StopSignals* stops) {
  const auto job = registry.find_job(job_id);
  if (!job) return {};
  // What the registry records of its end: a success, or a stop its operator asked for before the
  // command started, is not rerun; a failure is.
  if (job->status == "completed" || job->status == "stopped") {
    log.push_back("job " + job_id + " is recorded as " + job->status + ": nothing to stop");
    // Its operator stopped the command with a stop signal (the run recorded which).
    const auto signal = job->metadata.is_object() ? job->metadata.find("stop_signal") : job->metadata.end();
    if (job->status == "stopped" && signal != job->metadata.end() && signal->is_string()) {
      return {.ended = job_id + " was stopped by " + common::terminal_line(signal->get<std::string>(), 32)};
    }
    return {.ended =
                "job " + job_id + " ended " +
                (job->status == "completed" ? std::string("successfully") : std::string("stopped by its operator")) +
                " (recorded " + job->status + ")"};
  }
  if (job->status != "running") return {};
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
  // The process itself first (signal 0 sends nothing), then that it is this job's supervisor.
  const common::OwnSignal checked = common::signal_own_process(*identity, 0);
  std::optional<std::string> refused;
  if (checked.result == common::OwnSignal::Result::refused) {
    refused = common::terminal_line(checked.reason);
  } else if (checked.result == common::OwnSignal::Result::sent) {
    refused = not_its_supervisor(job_id, static_cast<pid_t>(identity->pid));
  }
  const auto start = Clock::now();
  const common::OwnSignal sent =
      refused ? common::OwnSignal{.result = common::OwnSignal::Result::refused, .reason = *refused}
              : common::signal_own_process(*identity, SIGTERM);
  if (sent.result == common::OwnSignal::Result::refused) {
    const std::string why = "job " + job_id + "'s supervisor (" + pid +
                            ") was not signalled: " + (refused ? *refused : common::terminal_line(sent.reason));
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
    return {.clear = false, .blocked = where, .stop_signal = stop_signal, .interrupted = where, .sent = true};
  }
  if (common::process_is_running(*identity)) {
    const std::string why = "job " + job_id + "'s supervisor (" + pid + ") still runs " +
                            seconds_text(seconds_since(start)) + " s after SIGTERM";
    log.push_back(why);
    return {.clear = false, .blocked = why, .sent = true};
  }
  log.push_back("job " + job_id + "'s supervisor ended " + seconds_text(seconds_since(start)) + " s after SIGTERM");
  return {.stopped = "stopped the supervised job " + job_id, .sent = true};
}

}  // namespace

namespace {

// "job 24 was already recovered at T: restarted through Slurm, without node01, as Slurm job 27 (on
// node02)", when an earlier recovery stopped the job and restarted it; nullopt otherwise.
std::optional<std::string> already_restarted(const std::string& job_id, const registry::TrustRegistry& registry) {
  const auto earlier = registry.earlier_restart(job_id);
  if (!earlier) return std::nullopt;
  std::string where = earlier->where.empty() ? "as recorded: " + earlier->summary : "restarted " + earlier->where;
  if (!earlier->slurm_job_id.empty()) {
    where += ", as Slurm job " + earlier->slurm_job_id;
    try {
      const slurm::JobStatus status = slurm::poll_job_status(earlier->slurm_job_id);
      if (!status.node_list.empty()) where += " (on " + status.node_list + ")";
    } catch (const std::invalid_argument&) {
      // A recorded id that is no Slurm job id is named as recorded.
    }
  }
  return common::terminal_line("job " + job_id + " was already recovered at " + earlier->at + ": " + where, 600);
}

}  // namespace

JobStop stop_replaced_job(const std::string& job_id, const std::string& scheduler,
                          const registry::TrustRegistry& registry, std::vector<std::string>& log, double wait_seconds,
                          common::StopSignals* stops) {
  // Never a second restart of a job an earlier recovery stopped and started again elsewhere.
  if (auto earlier = already_restarted(job_id, registry)) {
    log.push_back(*earlier + "; nothing to stop");
    return JobStop{.ended = std::move(*earlier)};
  }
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
                                     std::ostream* echo, common::StopSignals* stops) {
  const std::string token = new_marker_token();
  const std::vector<std::string> argv =
      environment::prepare_remote_shell(node, environment::ConfigView(config), remote_text(command, token));
  // Stop signals are taken while the restart runs; one that comes while the remote side is being
  // stopped is the same request, dropped rather than left to end the command before the
  // interrupted restart is recorded.
  std::optional<common::StopSignals> own_signals;
  common::StopSignals& signals =
      stops != nullptr ? *stops : own_signals.emplace(common::StopSignals::Afterwards::usual);
  const common::BrokenPipeIgnored broken_pipe;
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
