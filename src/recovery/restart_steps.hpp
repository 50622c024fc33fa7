#pragma once
// The steps of a live restart that execute.cpp puts together: stopping the job the restart
// replaces, and running a restart over ssh with its output shown as it comes and kept bounded.
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace corvane::common {
class StopSignals;
}

namespace corvane::registry {
class TrustRegistry;
}

namespace corvane::recovery::steps {

// Whether the job the restart replaces is out of the way.
struct JobStop {
  bool clear = true;      // nothing of the job runs any more (or nothing is known to run)
  std::string stopped{};  // what was stopped, for the summary ("cancelled Slurm job 12"); "" when nothing
  std::string blocked{};  // when not clear: why the restart must wait ("job 12 still runs ...")
  // A stop signal taken while the job was being stopped (SIGINT, SIGTERM, SIGHUP); 0 if none.
  // Not clear then, and `interrupted` says how far the stop had got ("SIGTERM sent to its
  // supervisor (pid 4242), which had not ended").
  int stop_signal = 0;
  std::string interrupted{};
  // When the job had ended by itself in a way no restart follows (it succeeded, or an operator
  // or the scheduler cancelled it): why, for the summary ("job 12 ended COMPLETED, exit 0").
  // Clear then, and nothing was stopped.
  std::string ended{};
  // This recovery stopped the job, or had begun to (scancel or SIGTERM sent to it): the job is
  // down because of the recovery.
  bool sent = false;
};

// Seconds the job is given to leave the running state once stopped.
inline constexpr double kStopWaitSeconds = 60.0;

// A job Slurm knows (a Slurm job id, queued or running) is cancelled and waited for until it has
// left the running state; a job of the registry still "running" under a supervisor of this host
// gets that supervisor stopped (SIGTERM) and waited for; a supervisor of another host cannot be
// stopped from here. Logs each step. This process is never signalled (a supervisor recovering
// its own job), nor any process but the recorded supervisor itself: a pid above 1 whose start
// time is the recorded one and that runs this program (common::signal_own_process), that
// belongs to the user of this recovery (any user's for root) and under which the job's command
// runs (a descendant started with CORVANE_JOB_ID set to the job); any other recorded pid leaves
// the job not clear, with the reason. With `stops`, a stop signal taken while the job is waited
// for ends the wait at once (JobStop::stop_signal).
//
// A restart follows only a job that failed by itself or that this call stopped: a Slurm job that
// ended COMPLETED (also between the look and the cancel), or that was cancelled, preempted or
// timed out without this call, or whose end Slurm cannot tell, and a job of the registry recorded
// as completed or stopped, give JobStop::ended.
JobStop stop_replaced_job(const std::string& job_id, const std::string& scheduler,
                          const registry::TrustRegistry& registry, std::vector<std::string>& log,
                          double wait_seconds = kStopWaitSeconds, common::StopSignals* stops = nullptr);

// The head and the tail of a long output, with the count of lines between them left out: what
// the action log keeps of a restart's output, whatever its length.
class BoundedLines {
 public:
  static constexpr std::size_t kKeep = 200;        // lines at each end
  static constexpr std::size_t kLineLimit = 1000;  // bytes of one line kept
  void add(std::string line);
  std::size_t total() const { return total_; }
  // The lines kept, "… N lines left out …" between head and tail when any were; "" for none.
  std::string text() const;

 private:
  std::vector<std::string> head_{};
  std::vector<std::string> tail_{};  // a ring of kKeep lines once full
  std::size_t tail_next_ = 0;
  std::size_t total_ = 0;
};

struct StreamedRestart {
  int64_t returncode = 0;
  int stop_signal = 0;         // the stop signal taken while it ran (SIGINT, SIGTERM, SIGHUP); 0 if none
  bool remote_stopped = true;  // with stop_signal: the remote command was seen to end
  BoundedLines output{};       // standard output and error, merged
};

// Runs `command` on `node` over ssh (remote section of `config`), echoing each line of its output
// to `echo` (when not null, control characters replaced) as it comes and keeping a bounded copy.
// Ctrl-C, SIGTERM and SIGHUP are taken while it runs: the remote command's process group (as
// the run's own marker line named it) is stopped on the node (ssh without a terminal would leave
// it running) and ssh with it, and the signal is returned for the caller to record and exit by. Throws
// std::invalid_argument for a refused node or user name and std::system_error when ssh cannot start. The line a restart
// over ssh prints on the node before its command: kGroupMarker, the run's token, a blank and the id of the process
// group the command runs in there.
inline constexpr std::string_view kGroupMarker = "corvane-restart-group ";
// A new token for one restart: 32 hexadecimal digits, unknown to anything on the node before.
std::string new_marker_token();
// The process group `line` names when it is exactly the marker line of the run with `token`
// (no blank or character more, the id in plain decimal digits); nullopt for any other line,
// for an empty token, and for an id of 1 or less or one beyond any pid. A login banner or the
// command itself cannot forge it without the token.
std::optional<pid_t> parse_group_marker(std::string_view line, std::string_view token);

// With `stops`, the stop signals are taken through it (the caller's, held over the whole
// recovery); otherwise through an instance of its own while it runs.
StreamedRestart run_restart_over_ssh(const std::string& node, const common::Json& config, const std::string& command,
                                     std::ostream* echo, common::StopSignals* stops = nullptr);

}  // namespace corvane::recovery::steps
