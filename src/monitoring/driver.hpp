#pragma once
// Supervised training runs: one call of run_monitored_command starts the training command on
// this node (under srun on a Slurm cluster), echoes and keeps its merged output, runs the
// telemetry, kernel-log and hook-file monitors beside it, checks for hangs, a shrinking GPU inventory and
// a nearly full working volume, delivers each new finding (terminal, tracking bridge,
// registry), and returns a LaunchResult once the command has exited.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "display/console.hpp"
#include "environment/records.hpp"
#include "monitoring/echo_writer.hpp"
#include "monitoring/hook_monitor.hpp"
#include "monitoring/kernel_log.hpp"
#include "monitoring/records.hpp"
#include "monitoring/recovery_handover.hpp"
#include "monitoring/run_registry.hpp"
#include "monitoring/run_settings.hpp"
#include "monitoring/snapshot.hpp"
#include "monitoring/telemetry.hpp"

namespace corvane::monitoring {

// Signals that reach the launcher while a run is live are passed on to the training command and
// everything it started through this object (the driver registers the command's signal sender
// while it runs). A command that has not ended `grace_seconds` after the first signal passed on
// is killed with all it started (SIGKILL), and the notice says so; a command that ignores SIGINT
// and SIGTERM (a hung collective often does) is stopped that way. A stop signal that comes before
// the command is attached is held: the driver then does not start the command, or, when it came
// while the command was being started, attach() passes it on at once.
class ChildSignals {
 public:
  using Notice = std::function<void(const std::string&)>;
  explicit ChildSignals(double grace_seconds = 10.0, Notice notice = {});

  // Passes `sig` on; SIGHUP (the operator's session is gone) goes on as SIGTERM.
  void forward(int sig);
  // Kills the group once the grace period has passed; call it often (the signal thread does).
  void enforce_grace();
  // Ctrl-Z: stops the command and all it started (SIGSTOP), then this process, as SIGTSTP would.
  // While the command is being started (between starting() and attach()) the stop waits for
  // attach(), so that the command stops too.
  void suspend();
  // SIGCONT (fg, bg): the command and all it started go on too.
  void resume();
  // The command is about to be started.
  void starting();
  // `send` delivers a signal to the command and all it started; a signal held before is passed on
  // now, and a Ctrl-Z held during the start stops the command and then this process. An empty
  // `send`: the start failed, and there is nothing to pass signals on to.
  void attach(std::function<void(int)> send);
  void detach();
  // Whether a signal was passed on.
  bool signalled() const;
  // The first stop signal that reached forward() (SIGHUP as itself), whether or not a command was
  // there to take it; 0 when none came.
  int first_signal() const { return first_taken_.load(); }
  // The stop signal that came before the command was attached (the first, as it came: SIGHUP is
  // SIGHUP here; until then one that waits to be taken counts too), 0 when none did.
  int before_start();
  // Whether the command has outlived its SIGKILL by kKillWaitSeconds: it is not ours to stop (a
  // set-user-ID program ignores the signals of the user who started it), and the run ends without
  // it.
  bool gave_up() const;

 private:
  // Sends `sig` (SIGHUP as SIGTERM) with the lock held; the notice of the first signal, else "".
  std::string pass_on(int sig);
  // With the lock held and nothing attached yet: a stop signal sent to this process that the
  // signal thread has not taken yet is held too.
  void hold_pending();

  mutable std::mutex mutex_;
  std::function<void(int)> send_{};
  bool attached_ = false;      // once attach() was called; a signal after detach() goes nowhere
  bool starting_ = false;      // between starting() and attach()
  bool suspend_held_ = false;  // a Ctrl-Z that came while starting_
  int before_start_ = 0;
  int held_untaken_ = 0;  // held while still pending: the signal thread brings it later, once more
  double grace_seconds_;
  Notice notice_;
  std::optional<std::chrono::steady_clock::time_point> first_signal_{};
  std::optional<std::chrono::steady_clock::time_point> killed_at_{};
  std::atomic<int> first_taken_{0};
};

// Seconds a command may outlive the SIGKILL sent to it before the run ends without it.
inline constexpr double kKillWaitSeconds = 3.0;

// A launch refused before anything was recorded or started (a job id in use, a recovery
// plan that cannot be made); the front end's usage-error exit.
class LaunchRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LaunchRequest {
  std::vector<std::string> command;
  const common::Json& config;  // read through read_run_settings unless `settings` is given
  const RunSettings* settings = nullptr;
  RunRegistry& registry;
  std::filesystem::path checkpoint_dir;
  std::optional<common::Json> pre_check_result = std::nullopt;  // a list of result maps
  std::map<std::string, std::string> extra_env = {};            // added to the command's environment
  TrackingBridge* bridge = nullptr;
  std::optional<std::string> job_id = std::nullopt;  // chosen by the operator (refused when recorded
                                                     // already); else job- + 8 hex digits
  RecoveryService* recovery = nullptr;               // none: a critical finding only gets a notice
  RecoveryConfirmation confirm_live_recovery = {};   // none: live recovery in "confirm" mode is never run
  // A live recovery's restart waits until the command has ended; false leaves it "pending" in the
  // result for the caller to complete (complete_recovery_after_run), once its own handling of
  // the stop signals has ended, so that Ctrl-C stops a long restart too.
  bool complete_recovery = true;
  // The result's output_lines (the command's last lines, up to a MiB of text in tens of thousands
  // of lines): a caller that shows none of them spares their copy at the end of the run, and the
  // record of each line as it is read.
  bool keep_output_lines = true;
};

// The GPU tool's start reading (read_start_reading), asked ahead of run_monitored_command by a
// caller that knows a launch is coming, so that the tool answers while the caller's own start
// (the registry's opening) goes on: the run takes it (DriverPlatform::early_start_reading) in
// place of asking the tool itself. Nothing is asked on a host without a GPU tool. One that no
// run took is cut short (the tool stopped) and waited for as this object goes.
class EarlyStartReading {
 public:
  EarlyStartReading();
  ~EarlyStartReading();
  EarlyStartReading(const EarlyStartReading&) = delete;
  EarlyStartReading& operator=(const EarlyStartReading&) = delete;

  // The reading; an invalid future when nothing was asked.
  std::shared_future<StartReading> reading() const { return reading_; }

 private:
  StopEvent stop_;
  std::shared_future<StartReading> reading_;  // also waited for here: its thread uses stop_
};

// Where a run meets the world; every member left empty takes the real one.
struct DriverPlatform {
  const Clock* clock = nullptr;
  std::function<common::Json()> host_snapshot{};
  std::function<std::vector<environment::GpuInfo>()> inventory{};
  TelemetryPlatform telemetry{};
  KernelLogOptions kernel_log{};
  std::ostream* out = nullptr;                      // the start line and the echoed output; standard output when null
  int out_fd = -1;                                  // instead of standard output (when `out` is null)
  bool out_interactive = false;                     // `out` stands for an interactive terminal
  std::optional<display::Target> finding_target{};  // terminal_target() when `out` is null, else plain
  ChildSignals* child_signals = nullptr;
  HookMonitorOptions hook_monitor{};
  // The start reading asked already (taken only when `inventory` is empty).
  EarlyStartReading* early_start_reading = nullptr;
};

// Seconds the end of a run waits for each thread, and for the command's output to drain.
inline constexpr double kThreadWaitSeconds = 2.0;

// Runs the command under supervision; see the file comment. Before anything is recorded or
// started the run's settings are read (environment::ConfigError naming the key), the
// recovery plan is made once as a check while recovery is on, and the job id is recorded as a
// new job (LaunchRefused for an id in use or a plan that cannot be made). After that an error
// of the recovery hand-over becomes a finding and the run goes on; any other error stops the
// threads and the command's process group and records the job as "failed" before it reaches
// the caller.
LaunchResult run_monitored_command(const LaunchRequest& request, const DriverPlatform& platform = {});

// The child's environment: ours without the system's own secrets (CORVANE_TOKEN,
// CORVANE_METRICS_TOKEN and CORVANE_*_API_KEY), then CORVANE_JOB_ID and CORVANE_HOOK_FILE, then `extra_env` (which may
// hand a secret back on purpose). "NAME=value" entries.
std::vector<std::string> child_environment(const std::string& job_id, const std::string& hook_path,
                                           const std::map<std::string, std::string>& extra_env);

}  // namespace corvane::monitoring
