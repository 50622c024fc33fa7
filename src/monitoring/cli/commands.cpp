#include "monitoring/cli/commands.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "cli/config_hint.hpp"
#include "cli/frontend.hpp"
#include "cli/run_paths.hpp"
#include "common/exit_status.hpp"
#include "common/fd.hpp"
#include "common/output_channel.hpp"
#include "common/stop_signals.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "config/credentials.hpp"
#include "display/console.hpp"
#include "display/views.hpp"
#include "environment/child.hpp"
#include "environment/config.hpp"
#include "environment/duration.hpp"
#include "integrations/tracking_bridge.hpp"
#include "monitoring/cli/recovery_service.hpp"
#include "monitoring/driver.hpp"
#include "monitoring/run_settings.hpp"
#include "monitoring/watch.hpp"
#include "recovery/notify.hpp"
#include "registry/registry.hpp"

namespace corvane::monitoring {

namespace {

constexpr const char* kWatchDescription = "Watch this host's GPUs and kernel log and print what they show";
constexpr const char* kWatchHelp =
    "Polls GPU telemetry (NVML, else nvidia-smi) and follows the kernel log for Xid and PCIe AER "
    "messages until interrupted (Ctrl-C, SIGTERM or SIGHUP). Each distinct finding is printed once. "
    "Reads monitor.thermal.warn, monitor.thermal.critical, monitor.ecc.sbe_rate_warn and (unless "
    "--interval is given) monitor.poll_interval, built in (`corvane config default`) unless --config "
    "changes them.\n"
    "Exit status: 0 when stopped by a signal, 1 on a configuration or start-up error, 2 for usage errors.";

display::Target out_target(const cli::Context& ctx) {
  return &ctx.out() == &std::cout ? display::terminal_target() : display::plain_target(ctx.out());
}

// The stop signals and, under job control (a shell that did not start us with SIGTSTP ignored),
// Ctrl-Z's SIGTSTP and the SIGCONT of fg and bg: the command, in a process group of its own,
// is suspended and resumed with corvane, as a shell does for a pipeline.
sigset_t forwarded_signals() {
  sigset_t set = common::StopSignals::set();
  struct sigaction current {};
  if (::sigaction(SIGTSTP, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
  }
  return set;
}

// The stop signals are passed on to the training command and all it started while a run is live
// (see ChildSignals: a command that does not end within the grace period is killed); the run
// then ends as the command does.
class SignalForward {
 public:
  explicit SignalForward(ChildSignals& target) : target_(target) {
    thread_ = std::thread([this] {
      while (!done_.is_set()) {
        const int sig = signals_.next(done_.fd(), 100);
        if (sig == SIGTSTP) {
          target_.suspend();
        } else if (sig == SIGCONT) {
          target_.resume();
        } else if (sig > 0) {
          target_.forward(sig);
        }
        target_.enforce_grace();
      }
    });
  }
  ~SignalForward() {
    done_.set();
    thread_.join();
  }
  SignalForward(const SignalForward&) = delete;
  SignalForward& operator=(const SignalForward&) = delete;

 private:
  ChildSignals& target_;
  StopEvent done_;
  common::BrokenPipeIgnored broken_pipe_;
  // Once the run has ended, a stop signal stops what follows (a live recovery's restart) as any
  // command of corvane.
  common::StopSignals signals_{common::StopSignals::Afterwards::usual, forwarded_signals()};
  std::thread thread_;
};

constexpr const char* kLaunchDescription = "Run a training command under supervision";
constexpr const char* kLaunchHelp =
    "Starts COMMAND on this node (under srun on a Slurm cluster), echoes its output and watches "
    "it: GPU telemetry, the kernel log, hangs, a shrinking GPU inventory and free disk space. Each "
    "new finding is shown and recorded in the trust registry; a launch summary follows the end.\n"
    "The first word that is not an option starts the command; \"--\" before it is optional. The "
    "command gets CORVANE_JOB_ID and CORVANE_HOOK_FILE in its environment.\n"
    "The monitor settings come from the built-in configuration (`corvane config default`) unless "
    "--config changes them. Recovery after the first critical finding is off unless the "
    "configuration has a recovery section or --recovery asks for it; it then needs recovery.mode, "
    "recovery.post_recovery_verify_steps and cluster.scheduler, checked before the command starts. A live "
    "recovery's restart follows only a command that failed by itself, never one stopped by a signal or one that "
    "succeeded.\n"
    "Ctrl-C and SIGTERM are passed on to the command, SIGHUP as SIGTERM; one that has not ended "
    "monitor.stop_grace_period (10s) later is killed with all it started. Processes that are not ours "
    "to signal (a set-user-ID program such as sudo, and what it started) are named when the run ends "
    "without them; the job is then recorded as failed. Ctrl-Z suspends the command with corvane; fg or "
    "bg resumes both. A stop signal that comes before the command has started keeps it from starting (or "
    "reaches it as it starts): the job is then recorded as stopped.\n"
    "Exit status: the command's (128 + N when signal N ended it or came before the start; 127 when the command "
    "is not found, 126 when it cannot be run), 1 on an error of corvane itself (also "
    "settings refused before the start, when the command could not be stopped, and when the command "
    "succeeded but its recording failed: the registry file was deleted or replaced during the run, or its disk "
    "was full; the launch summary is shown first, then why the run was not recorded), 2 for "
    "usage errors of corvane (also a --job-id already recorded).";

// The experiment-tracking bridge as a supervised run calls it.
class TrackingBridgeAdapter : public TrackingBridge {
 public:
  explicit TrackingBridgeAdapter(integrations::WandbBridge& bridge) : bridge_(bridge) {}
  bool active() const override { return bridge_.active(); }
  void log_gpu_metrics(const std::vector<common::Json>& snapshots, std::optional<int64_t> step,
                       std::optional<std::string> phase) override {
    bridge_.log_gpu_metrics(snapshots, step, phase);
  }
  void log_finding(const std::string& event_type, const std::string& severity, const std::string& summary,
                   const common::Json& details, std::optional<int64_t> step,
                   std::optional<std::string> phase) override {
    bridge_.log_finding(event_type, severity, summary, details, step, phase);
  }

 private:
  integrations::WandbBridge& bridge_;
};

// The bridge for --wandb-run (nullptr without it). The API key comes from the credential store
// (`corvane credentials set wandb`) or CORVANE_WANDB_API_KEY; without one there is no log-in.
std::unique_ptr<integrations::WandbBridge> tracking_bridge(const cli::Context& ctx) {
  const auto run_id = ctx.text("wandb_run");
  if (!run_id) return nullptr;
  integrations::BridgeSettings settings{.api_key = config::load_api_key("wandb"),
                                        .entity = ctx.text("wandb_entity"),
                                        .project = ctx.text("wandb_project")};
  integrations::BridgeOptions options;
  if (&ctx.out() != &std::cout) options.out = &ctx.out();
  return std::make_unique<integrations::WandbBridge>(*run_id, settings, std::move(options));
}

bool valid_job_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// A setting refused before the start: the error, then what to write.
[[noreturn]] void refuse_setting(const environment::ConfigError& error) { throw cli::setting_failure(error); }

// The configuration as the launch options change it.
common::Json launch_config(const cli::Context& ctx) {
  common::Json config = ctx.config().is_object() ? ctx.config() : common::Json::object();
  if (auto mode = ctx.text("recovery")) {
    if (!config.contains("recovery") || !config["recovery"].is_object()) config["recovery"] = common::Json::object();
    if (*mode == "off") {
      config["recovery"]["enabled"] = false;
    } else {
      config["recovery"]["enabled"] = true;
      config["recovery"]["mode"] = *mode;
    }
  }
  if (ctx.flag("slurm")) {
    if (!config.contains("cluster") || !config["cluster"].is_object()) config["cluster"] = common::Json::object();
    config["cluster"]["scheduler"] = "slurm";
  }
  return config;
}

// What the operator asked of a launch, read and checked before anything starts.
struct LaunchArgs {
  std::vector<std::string> command;
  std::optional<std::string> job_id;
  common::Json config;
  std::optional<RunSettings> settings;
  std::filesystem::path checkpoint_dir;
};

// The launch's arguments and settings; an exit status when they are refused.
std::optional<common::ExitStatus> read_launch_args(cli::Context& ctx, LaunchArgs& args) {
  args.command = ctx.texts("command");
  if (!args.command.empty() && args.command.front() == "--") args.command.erase(args.command.begin());
  if (args.command.empty()) {
    return cli::usage_error(ctx, "no command to launch");
  }
  args.job_id = ctx.text("job_id");
  if (args.job_id && !valid_job_id(*args.job_id)) {
    return cli::usage_error(ctx, "--job-id takes 1 to 64 letters, digits, '.', '_' or '-'");
  }
  args.config = launch_config(ctx);
  std::string checkpoints;
  try {
    args.settings = read_run_settings(args.config);
    checkpoints = cli::checkpoint_dir(ctx, "checkpoints");
  } catch (const environment::ConfigError& error) {
    refuse_setting(error);
  }
  args.checkpoint_dir = std::filesystem::absolute(checkpoints);
  return std::nullopt;
}

// --pre-check: qualifies this host first; an exit status when the command is not to start.
std::optional<common::ExitStatus> launch_pre_check(cli::Context& ctx, const CommandOptions& options,
                                                   std::optional<common::Json>& pre_check_results) {
  if (!ctx.flag("pre_check")) return std::nullopt;
  if (!options.pre_check) {
    return cli::failure(ctx, "--pre-check is not available in this build");
  }
  common::ExitStatus verdict = common::kExitFailed;
  common::Json results = common::Json::array();
  try {
    verdict = options.pre_check(ctx, results);
  } catch (const std::exception& e) {
    return cli::failure(ctx, std::string("pre-check: ") + e.what());
  }
  if (verdict != common::kExitOk) {
    return cli::failure(ctx, "the pre-check of this host failed; the command was not started");
  }
  pre_check_results = std::move(results);
  return std::nullopt;
}

// Once the command runs, corvane's own lines on a terminal of its own never wait on it for
// long: one that has stopped reading (Ctrl-S, a half-open ssh session) neither keeps a signal
// from being passed on nor corvane from ending.
class LaunchTeller {
 public:
  explicit LaunchTeller(const cli::Context& ctx) : own_streams_(&ctx.out() == &std::cout) {}
  bool own_streams() const { return own_streams_; }
  void operator()(std::ostream& stream, int fd, const std::string& text, double seconds) const {
    if (!own_streams_) {
      stream << text << std::flush;
      return;
    }
    common::write_within(fd, text, seconds);
  }

 private:
  bool own_streams_;
};

// What the run left of each node in the registry: its trust and status after the run.
std::vector<std::string> node_outcomes(const registry::TrustRegistry& trust, const std::vector<std::string>& nodes,
                                       const display::Target& target) {
  std::vector<std::string> outcomes;
  for (const std::string& node : nodes) {
    std::string outcome = common::terminal_line(node) + ": ";
    try {
      if (const auto detail = trust.get_node(node, 0)) {
        // The score as the fleet table (`nodes`) shows it on the same kind of output.
        outcome += "trust " + display::trust_score_text(detail->node.trust_score, target) + ", status " +
                   common::terminal_line(detail->node.status);
      } else {
        outcome += "not in the trust registry";
      }
    } catch (const std::exception& error) {
      outcome += "cannot be read from the trust registry (" + common::terminal_line(error.what()) + ")";
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

// The launch summary: the findings, the cost, and what a live recovery ran, where, and what it
// said.
std::string launch_summary(const cli::Context& ctx, const registry::TrustRegistry& trust, const LaunchResult& result,
                           const RunSettings& settings) {
  display::LaunchView view{.job_id = result.job_id, .returncode = result.returncode};
  for (const auto& f : result.findings) view.findings.push_back(f.view());
  std::ostringstream summary;
  display::Target target = out_target(ctx);
  target.out = &summary;
  view.node_outcomes = node_outcomes(trust, result.node_ids, target);
  // Under srun the GPUs watched are this host's alone.
  if (result.command_elsewhere) {
    view.gpus_watched = node_outcomes(trust, {result.watched_node}, target).front() +
                        " (this host; the command ran on " +
                        (result.node_ids == std::vector<std::string>{result.watched_node}
                             ? std::string("nodes that could not be learnt")
                             : common::terminal_line(common::join(result.node_ids, ","))) +
                        ")";
  } else if (result.node_ids.size() > 1) {
    view.gpus_watched = common::terminal_line(result.watched_node) + " only (this host)";
  }
  view.not_stopped = result.command_not_stopped;
  if (!result.command_started) view.not_started_by = result.stopped_before_start;
  display::display_launch_summary(view, settings.costs, target);
  if (result.recovery) {
    summary << recovery_outcome_line(*result.recovery) << "\n";
    if (!result.recovery->simulated) {
      recovery::show_action_log(summary, result.recovery->action_log, true);
    }
  }
  return summary.str();
}

// A command that could not be started exits as a shell's would: 127 when it is not found, 126
// when it is there but cannot be run (not executable, a directory, a bad interpreter).
common::ExitStatus not_started(cli::Context& ctx, const std::string& program,
                               const environment::ProgramNotStarted& error) {
  const bool on_path = program.find('/') == std::string::npos;
  // A file that is there but whose interpreter (#!) is not also gives ENOENT.
  std::error_code ignored;
  const bool not_found = error.code().value() == ENOENT && (on_path || !std::filesystem::exists(program, ignored));
  if (not_found && on_path) {
    cli::failure(ctx, "cannot start " + program + ": command not found (not on PATH)");
  } else {
    cli::failure(ctx, error.what());
  }
  return not_found ? common::kExitNotFound : common::kExitCannotRun;
}

// The exit status of a launch that ran: the command's, or 1 when it succeeded but its recording
// failed.
common::ExitStatus launch_exit_code(cli::Context& ctx, const registry::TrustRegistry& trust,
                                    const LaunchResult& result) {
  // The command ran as it would have; only its recording failed.
  if (const auto lost = trust.file_lost()) {
    cli::failure(ctx, "recording this run failed: " + *lost);
    if (result.returncode == 0) return common::kExitFailed;
  } else if (result.not_recorded) {
    // A registry that refuses writes (a full disk): the summary above is all there is of the run.
    cli::failure(ctx, "job " + result.job_id +
                          " ran as shown, but its end was not recorded in the trust registry: " + *result.not_recorded);
    if (result.returncode == 0) return common::kExitFailed;
  }
  if (result.command_not_stopped) return common::kExitFailed;
  if (result.recovery && result.recovery->stop_signal != 0)
    return common::exit_after_signal(result.recovery->stop_signal);
  // Stopped before it started: the exit of a command that signal ended, whatever the command did with it.
  if (result.stopped_before_start != 0) return common::exit_after_signal(result.stopped_before_start);
  // A command that signal N ended (a return code of -N).
  if (result.returncode < 0) return common::exit_after_signal(static_cast<int>(-result.returncode));
  return common::ExitStatus::from_child(static_cast<int>(std::min<int64_t>(result.returncode, 255)));
}

common::ExitStatus cmd_launch(cli::Context& ctx, const CommandOptions& options) {
  LaunchArgs args;
  if (const auto refused = read_launch_args(ctx, args)) return *refused;
  const common::Json& config = args.config;
  const RunSettings& settings = *args.settings;
  // The GPU tool answers while the registry is opened; a pre-check (which asks it itself) comes
  // before the run's reading.
  std::optional<EarlyStartReading> early_start_reading;
  if (!ctx.flag("pre_check")) early_start_reading.emplace();
  registry::TrustRegistry trust(ctx.registry_path());
  if (args.job_id && trust.job_exists(*args.job_id)) {
    return cli::usage_error(
        ctx, "job " + *args.job_id + " is already recorded in the trust registry; choose another --job-id");
  }
  std::optional<common::Json> pre_check_results;
  if (const auto refused = launch_pre_check(ctx, options, pre_check_results)) return *refused;

  std::unique_ptr<integrations::WandbBridge> wandb;
  try {
    wandb = tracking_bridge(ctx);
  } catch (const std::exception& error) {
    return cli::failure(ctx, std::string("experiment tracker: ") + error.what());
  }
  std::optional<TrackingBridgeAdapter> bridge;
  if (wandb) bridge.emplace(*wandb);

  recovery::attach_configured_listeners(trust, config);
  TrustRegistryRecorder recorder(trust);
  PlannedRecoveryService recovery_service(
      recovery::LocalDrainProgram{.registry_path = ctx.registry_path(), .config_path = ctx.config_path()}, &ctx.out());
  const LaunchTeller tell(ctx);
  // A signal's notice holds up the signal thread (and so the grace period's end) a second at most.
  ChildSignals child_signals(static_cast<double>(settings.stop_grace_seconds),
                             [&](const std::string& notice) { tell(ctx.err(), STDERR_FILENO, notice + "\n", 1.0); });
  DriverPlatform platform{.out = tell.own_streams() ? nullptr : &ctx.out(),
                          .child_signals = &child_signals,
                          .early_start_reading = early_start_reading ? &*early_start_reading : nullptr};
  LaunchResult result;
  // From the end of the run to corvane's exit (the job recorded, the summary written), a stop
  // signal neither cuts the wrap-up short nor makes the exit status say more than the record: it
  // is held until the exit status is known and then ends corvane with that status. (A live
  // recovery's restart in between takes the stop signals itself, as it does in any command.) Made
  // before the signals are passed on to the command, so that they stay held once that ends.
  common::HeldStopSignals wrap_up;
  try {
    SignalForward forward(child_signals);
    result = run_monitored_command(LaunchRequest{.command = args.command,
                                                 .config = config,
                                                 .settings = &settings,
                                                 .registry = recorder,
                                                 .checkpoint_dir = args.checkpoint_dir,
                                                 .pre_check_result = std::move(pre_check_results),
                                                 .bridge = bridge ? &*bridge : nullptr,
                                                 .job_id = args.job_id,
                                                 .recovery = &recovery_service,
                                                 .confirm_live_recovery = terminal_confirmation(),
                                                 .complete_recovery = false,
                                                 .keep_output_lines = false},
                                   platform);
  } catch (const environment::ConfigError& error) {
    refuse_setting(error);
  } catch (const LaunchRefused& error) {
    // A recovery plan the settings cannot make, or a job id recorded since the check above.
    return cli::failure(ctx, error.what());
  } catch (const environment::ProgramNotStarted& error) {
    return not_started(ctx, args.command.front(), error);
  }
  // The command has ended and its signals are no longer passed on: a live recovery's restart
  // runs now, after a command that failed (one stopped by a signal taken here, or that
  // succeeded, is not rerun). Ctrl-C or SIGHUP during a restart over ssh stops it on the node and
  // records the recovery as interrupted; the summary follows and the exit says which signal it was.
  if (result.recovery && result.recovery->status == "pending") {
    const CommandEnd end{.returncode = result.returncode,
                         .stop_signal = child_signals.first_signal(),
                         .passed_on = child_signals.signalled()};
    if (!restart_refusal(end)) {
      ctx.out() << "[corvane] recovery: the command has ended; now the restart step of the plan" << std::endl;
    }
    complete_recovery_after_run(recovery_service, config, recorder, *result.recovery, end, ctx.err());
  }
  if (wandb) wandb->finish();
  if (result.lines_not_shown > 0) {
    tell(ctx.err(), STDERR_FILENO,
         "[corvane] " + std::to_string(result.lines_not_shown) + " output line(s) of the command were not shown: " +
             (result.output_write_error != 0 ? "standard output could not be written (" +
                                                   std::string(std::strerror(result.output_write_error)) + ")"
                                             : std::string("the terminal could not take them in time")) +
             "\n",
         kStalledOutputSeconds);
  }
  tell(ctx.out(), STDOUT_FILENO, launch_summary(ctx, trust, result, settings), kStalledOutputSeconds);
  return wrap_up.exit_with(launch_exit_code(ctx, trust, result));
}

common::ExitStatus cmd_watch(cli::Context& ctx) {
  WatchOptions options;
  if (auto interval = ctx.text("interval")) {
    int64_t seconds = 0;
    try {
      seconds = environment::parse_duration(*interval);
    } catch (const environment::DurationError&) {
      return cli::usage_error(ctx, "--interval takes a duration: " + std::string(environment::kDurationForms) +
                                       "; got '" + *interval + "'");
    }
    if (seconds < 1) {
      return cli::usage_error(ctx, "--interval must be at least one second");
    }
    options.interval = seconds;
  }
  options.json = ctx.flag("json");
  StopEvent stop;
  common::StopOnSignals signals(stop);
  try {
    return run_watch(ctx.config(), options, stop, out_target(ctx));
  } catch (const environment::ConfigError& error) {
    refuse_setting(error);
  }
}

}  // namespace

void add_commands(cli::FrontEnd& frontend, const CommandOptions& options) {
  auto& watch = frontend.add_command("watch", kWatchDescription);
  watch.footer(kWatchHelp);
  watch
      .option("--interval", {.help = "Seconds between GPU polls, or a duration such as 30s or 2m "
                                     "(default: monitor.poll_interval)",
                             .metavar = "S"})
      .flag("--json", "Print one JSON object a line instead of the finding view")
      .handler(cmd_watch);

  auto& launch = frontend.add_command("launch", kLaunchDescription);
  launch.footer(kLaunchHelp);
  launch
      .option("--recovery", {.help = "Recovery after the first critical finding (default: the recovery section)",
                             .choices = {"off", "confirm", "auto"}})
      .option("--checkpoint-dir", {.help = "Checkpoint directory; the hook file goes here too "
                                           "(default: paths.checkpoint_dir, else ./checkpoints)",
                                   .metavar = "D"})
      .option("--job-id",
              {.help = "Job id to record the run under (default: job- and 8 random hex digits)", .metavar = "ID"})
      .flag("--slurm", "Start the command under srun (as with cluster.scheduler: slurm)")
      .flag("--pre-check",
            "Qualify this host first (quick checks, recorded); the command is not started "
            "when it fails")
      .option("--wandb-run", {.help = "Log GPU metrics and finding alerts to this Weights & Biases run "
                                      "(the run id the training script uses; API key from "
                                      "`corvane credentials set wandb` or CORVANE_WANDB_API_KEY)",
                              .metavar = "ID"})
      .option("--wandb-entity", {.help = "Entity of the --wandb-run run", .metavar = "E"})
      .option("--wandb-project", {.help = "Project of the --wandb-run run", .metavar = "P"})
      .positional("command", {.help = "The training command and its arguments", .remainder = true})
      .handler([options](cli::Context& ctx) { return cmd_launch(ctx, options); });
}

}  // namespace corvane::monitoring
