#include "monitoring/driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/output_channel.hpp"
#include "common/proc_stat.hpp"
#include "common/process_identity.hpp"
#include "common/signal_name.hpp"
#include "environment/child.hpp"
#include "environment/config.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/host_snapshot.hpp"
#include "environment/process.hpp"
#include "monitoring/delivery.hpp"
#include "monitoring/echo_writer.hpp"
#include "monitoring/job_allocation.hpp"
#include "monitoring/output.hpp"
#include "monitoring/output_stream.hpp"
#include "monitoring/slurm_wrap.hpp"
#include "monitoring/snapshot.hpp"
#include "monitoring/worker.hpp"
#include "profiles/gpu_profiles.hpp"

namespace corvane::monitoring {

namespace {

using environment::ChildOptions;
using environment::ChildProcess;

constexpr double kFreeDiskFloorGb = 1.0;
constexpr int kReaderSliceMs = 100;
constexpr int kPipeBytes = 1 << 20;            // asked of the kernel for the output pipe
constexpr double kLeftoverGraceSeconds = 0.1;  // for what the command left in its group, after SIGTERM
constexpr double kSuspendedSeconds = 5.0;      // a pass this much longer than asked was spent stopped
// While the pass after the output's end reads the host, the command's exit is watched in slices
// this long (the exit itself is seen at once).
constexpr double kEndingPassSliceSeconds = 0.01;

// "10s", "2.5s".
std::string seconds_text(double seconds) { return common::seconds_text(seconds) + "s"; }

std::string new_job_id() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned int> dist(0, 0xFFFFFFFFu);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", dist(rd));
  return std::string("job-") + buf;
}

bool is_own_secret(std::string_view name) {
  if (name == "CORVANE_TOKEN" || name == "CORVANE_METRICS_TOKEN") return true;
  return name.starts_with("CORVANE_") && name.ends_with("_API_KEY") && name.size() > 16;
}

// Reads the command's output until it ends (or the reader is told to stop): its bytes go to
// the echo as they came, every line is classified and counted, and (`keep_tail`) the last
// stretch of the record text is kept in the run's tail. Memory does not grow with the output: findings go on
// the run's list once per signature (delivery shows one per signature anyway), and the tail is
// a fixed ring.
void read_output(const std::shared_ptr<MonitoredRunState>& state, const std::shared_ptr<ChildProcess>& child,
                 EchoWriter& echo, bool keep_tail) {
  const Clock& clock = state->clock ? *state->clock : system_clock();
  OutputScanner scanner(keep_tail);
  SignatureSet queued;
  const OutputScanner::FindingSink sink = [&](MonitorFinding&& finding) {
    if (queued.insert(finding)) state->findings.append(std::move(finding));
  };
  std::string record;
  const std::unique_ptr<char[]> buffer(new char[kOutputReadBytes]);  // not filled: reads touch what they use
  // Lines are taken a read at a time: one lock, one time stamp and one echo hand-over per read.
  auto hand_on = [&](std::string bytes, std::size_t lines) {
    if (bytes.empty() && record.empty() && lines == 0) return;
    state->last_output_at.store(clock.now());
    {
      std::lock_guard lock(state->output_mutex);
      state->output_tail.append(record);
      state->output_line_count += lines;
    }
    record.clear();
    echo.push(std::move(bytes), lines);
  };
  struct Closed {
    StopEvent& event;
    ~Closed() { event.set(); }
  } closed{state->output_closed};
  const int fd = child->output_fd();
  ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);  // fewer, larger reads; the default size works too
  // Reads that find nothing say so at once: while output flows, no poll comes between them.
  const int flags = ::fcntl(fd, F_GETFL);
  const bool nonblocking = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  bool wait_first = !nonblocking;
  while (!state->stop_reader.load()) {
    if (wait_first) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kReaderSliceMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
    }
    const ssize_t n = ::read(fd, buffer.get(), kOutputReadBytes);
    if (n < 0) {
      wait_first = true;
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    wait_first = !nonblocking;
    std::string bytes = echo.take_buffer();
    bytes.assign(buffer.get(), static_cast<std::size_t>(n));
    if (n == 0) {
      const std::size_t lines = scanner.finish(record, sink);
      hand_on(std::string(), lines);
      return;
    }
    const std::size_t lines = scanner.feed(bytes, record, sink);
    hand_on(std::move(bytes), lines);
  }
  scanner.finish_findings(sink);
}

}  // namespace

ChildSignals::ChildSignals(double grace_seconds, Notice notice)
    : grace_seconds_(grace_seconds), notice_(std::move(notice)) {}

std::string ChildSignals::pass_on(int sig) {
  send_(sig == SIGHUP ? SIGTERM : sig);
  if (first_signal_) return std::string();
  first_signal_ = std::chrono::steady_clock::now();
  // A hung-up terminal is passed on as a termination request: the notice says what was sent.
  const std::string passed = sig == SIGHUP ? "SIGTERM sent to the command" : "passed on to the command";
  return "[corvane] " + common::signal_abbreviation(sig).value_or("a signal") + " received: " + passed +
         ", which is killed if it has not ended within " + seconds_text(grace_seconds_);
}

void ChildSignals::forward(int sig) {
  int none = 0;
  first_taken_.compare_exchange_strong(none, sig);
  std::string notice;
  {
    std::lock_guard lock(mutex_);
    if (sig == held_untaken_) {
      held_untaken_ = 0;  // the signal held before the start, taken only now
      return;
    }
    if (!send_) {
      // Before the command runs the signal is kept for its start.
      if (!attached_ && before_start_ == 0) before_start_ = sig;
      return;
    }
    notice = pass_on(sig);
  }
  // Said without the lock: a terminal that takes nothing holds up no signal.
  if (notice_ && !notice.empty()) notice_(notice);
}

void ChildSignals::enforce_grace() {
  {
    std::lock_guard lock(mutex_);
    if (!send_ || killed_at_ || !first_signal_) return;
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - *first_signal_;
    if (waited.count() < grace_seconds_) return;
    killed_at_ = std::chrono::steady_clock::now();
    send_(SIGKILL);
  }
  if (notice_) {
    notice_("[corvane] the command has not ended " + seconds_text(grace_seconds_) +
            " after the signal: killing it and all it started (SIGKILL)");
  }
}

void ChildSignals::suspend() {
  {
    std::lock_guard lock(mutex_);
    if (send_) {
      send_(SIGSTOP);
    } else if (starting_) {
      // The command is being started: corvane stops once the command can be stopped with it.
      suspend_held_ = true;
      return;
    }
  }
  // Stopped as SIGTSTP's own action would: the shell sees the job stopped; its SIGCONT goes on.
  ::kill(::getpid(), SIGSTOP);
}

void ChildSignals::resume() {
  std::lock_guard lock(mutex_);
  suspend_held_ = false;
  if (send_) send_(SIGCONT);
}

void ChildSignals::starting() {
  std::lock_guard lock(mutex_);
  if (!attached_) starting_ = true;
}

void ChildSignals::attach(std::function<void(int)> send) {
  std::string notice;
  bool suspend = false;
  {
    std::lock_guard lock(mutex_);
    hold_pending();
    send_ = std::move(send);
    attached_ = true;
    starting_ = false;
    // Came while the command was being started: it gets the signal at once.
    if (send_ && before_start_ != 0) notice = pass_on(before_start_);
    if (suspend_held_) {
      suspend_held_ = false;
      suspend = true;
      if (send_) send_(SIGSTOP);
    }
  }
  if (notice_ && !notice.empty()) notice_(notice);
  if (suspend) ::kill(::getpid(), SIGSTOP);
}

void ChildSignals::detach() {
  std::lock_guard lock(mutex_);
  send_ = nullptr;
}

bool ChildSignals::signalled() const {
  std::lock_guard lock(mutex_);
  return first_signal_.has_value();
}

void ChildSignals::hold_pending() {
  if (attached_ || before_start_ != 0) return;
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, sig) == 1) {
      before_start_ = sig;
      held_untaken_ = sig;
      return;
    }
  }
}

int ChildSignals::before_start() {
  std::lock_guard lock(mutex_);
  hold_pending();
  return before_start_;
}

bool ChildSignals::gave_up() const {
  std::lock_guard lock(mutex_);
  if (!killed_at_) return false;
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - *killed_at_;
  return waited.count() >= kKillWaitSeconds;
}

std::vector<std::string> child_environment(const std::string& job_id, const std::string& hook_path,
                                           const std::map<std::string, std::string>& extra_env) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  auto put = [&](const std::string& name, const std::string& value) {
    if (!values.contains(name)) order.push_back(name);
    values[name] = value;
  };
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (is_own_secret(name)) continue;
    put(name, entry.substr(eq + 1));
  }
  put("CORVANE_JOB_ID", job_id);
  put("CORVANE_HOOK_FILE", hook_path);
  for (const auto& [name, value] : extra_env) put(name, value);
  std::vector<std::string> env;
  env.reserve(order.size());
  for (const auto& name : order) env.push_back(name + "=" + values[name]);
  return env;
}

namespace {

// Whether nvidia-smi, amd-smi or rocm-smi is on PATH.
bool gpu_tool_on_path() {
  return environment::command_exists("nvidia-smi") || environment::command_exists("amd-smi") ||
         environment::command_exists("rocm-smi");
}

// What a run knows before anything is recorded or started.
struct PreparedRun {
  RunSettings settings;
  std::string node_id;
  std::vector<std::string> command;  // under srun where the settings ask for it
  profiles::GPUProfile profile;
  std::size_t gpu_count = 0;  // GPUs of the inventory at the start
  // Read once before the start when the platform gives no inventory of its own: the monitors'
  // first inventory and the telemetry's first reading.
  std::optional<StartReading> start{};
};

// The GPU profile of the inventory's first GPU, else of the configured GPU type.
profiles::GPUProfile gpu_profile(const std::vector<environment::GpuInfo>& gpus, const RunSettings& settings) {
  const std::string raw_gpu_name = !gpus.empty() ? gpus.front().name : settings.gpu_type.value_or("");
  return profiles::detect_gpu_profile(raw_gpu_name, settings.config);
}

// `inventory`: the platform's own, read here; without it the inventory is taken later from the
// start reading (take_start_reading).
PreparedRun prepare_run(const LaunchRequest& request, const std::function<common::Json()>& host_snapshot,
                        const std::function<std::vector<environment::GpuInfo>()>& inventory) {
  RunSettings settings = request.settings ? *request.settings : read_run_settings(request.config);
  const common::Json host = host_snapshot();
  const auto hostname = host.find("hostname");
  if (hostname == host.end() || !hostname->is_string()) throw std::runtime_error("the host snapshot has no host name");
  std::vector<std::string> command = maybe_wrap_srun(request.command, settings.srun);
  const std::vector<environment::GpuInfo> gpus = inventory ? inventory() : std::vector<environment::GpuInfo>{};
  profiles::GPUProfile profile = gpu_profile(gpus, settings);
  return PreparedRun{.settings = std::move(settings),
                     .node_id = hostname->get<std::string>(),
                     .command = std::move(command),
                     .profile = std::move(profile),
                     .gpu_count = gpus.size()};
}

// The start reading, taken as the run's inventory (its count and GPU profile) and the monitors'
// first reading.
void take_start_reading(PreparedRun& run, StartReading reading, const RunSettings& settings) {
  run.profile = gpu_profile(reading.gpus, settings);
  run.gpu_count = reading.gpus.size();
  run.start = std::move(reading);
}

// The recovery plan is made once as a check while nothing runs yet: a key it needs that is
// missing or bad refuses the launch here instead of failing the hand-over mid-run.
void check_recovery_plan(const LaunchRequest& request, const MonitoredRunState& state) {
  if (!state.settings.recovery.enabled || !request.recovery) return;
  try {
    request.recovery->check_plan(state.settings.config, state.job_id, state.node_id, state.command_text,
                                 state.checkpoint_dir);
  } catch (const environment::ConfigError&) {
    throw;
  } catch (const std::exception& error) {
    throw LaunchRefused(std::string("the recovery plan cannot be made: ") + error.what());
  }
}

// Records the job under an id nobody used before: the operator's (refused when taken) or a
// new random one.
void record_new_job(const LaunchRequest& request, MonitoredRunState& state, const common::Json& metadata) {
  if (request.job_id) {
    state.job_id = *request.job_id;
    if (!request.registry.start_new_job(state.job_id, state.command_text, metadata)) {
      throw LaunchRefused("job " + state.job_id +
                          " is already recorded in the trust registry; choose another --job-id");
    }
    return;
  }
  for (int attempt = 0;; ++attempt) {
    if (request.registry.start_new_job(state.job_id, state.command_text, metadata)) return;
    if (attempt == 8) throw std::runtime_error("no unused job id found");
    state.job_id = new_job_id();
  }
}

common::Json start_metadata(const LaunchRequest& request, const std::string& node_id) {
  common::Json metadata = common::Json::object();
  metadata["node_id"] = node_id;
  metadata["pre_check"] =
      request.pre_check_result && request.pre_check_result->is_array() && !request.pre_check_result->empty()
          ? *request.pre_check_result
          : common::Json::array();
  if (const char* slurm_job = std::getenv("SLURM_JOB_ID"); slurm_job && *slurm_job) {
    metadata["slurm_job_id"] = slurm_job;
  }
  return metadata;
}

// The driver's own finding rules, applied once per supervision pass: no output for longer
// than the hang time-out, a GPU inventory smaller than at the last pass, a nearly full
// working volume.
class RunHealthRules {
 public:
  RunHealthRules(MonitoredRunState& state, std::size_t gpu_count) : state_(state), last_gpu_count_(gpu_count) {}

  // `queued`: the command waits for its Slurm allocation (its nodes are not known yet). That
  // wait is no silence of the command: the hang time-out counts from the later of its last line
  // and the end of the wait. (A Slurm that never names the nodes holds the count back too: a
  // hang found then would be recorded against this host, which is not where the job runs.)
  void apply(const common::Json& snapshot, double now, std::size_t gpu_count, bool queued) {
    const int64_t hang_timeout = state_.settings.hang_timeout;
    if (queued) waited_until_ = now;
    if (now - std::max(state_.last_output_at.load(), waited_until_) > static_cast<double>(hang_timeout)) {
      common::Json details = common::Json::object();
      details["hang_timeout_s"] = hang_timeout;
      state_.findings.append({std::string(kTrainingHang), std::string(kSeverityCritical),
                              "No command output observed within hang timeout", std::move(details)});
      state_.last_output_at.store(now);
    }
    if (last_gpu_count_ != 0 && gpu_count < last_gpu_count_) {
      common::Json details = common::Json::object();
      details["before"] = last_gpu_count_;
      details["after"] = gpu_count;
      state_.findings.append({std::string(kMetricDisappearance), std::string(kSeverityCritical),
                              "GPU inventory shrank during launch monitoring", std::move(details), true});
    }
    last_gpu_count_ = gpu_count;
    if (auto it = snapshot.find("disk_free_gb");
        it != snapshot.end() && it->is_number() && it->get<double>() < kFreeDiskFloorGb) {
      common::Json details = common::Json::object();
      details["disk_free_gb"] = *it;
      state_.findings.append({std::string(kFilesystemLost), std::string(kSeverityCritical),
                              "Less than 1GB of free disk remains in the working volume", std::move(details), true});
    }
  }

 private:
  MonitoredRunState& state_;
  std::size_t last_gpu_count_;
  double waited_until_ = 0.0;  // when the command was last seen waiting for its allocation
};

using InventoryRead = std::function<std::vector<environment::GpuInfo>()>;

// A monitor's inventory: the one read at the start for its first call, read afresh after that.
InventoryRead first_from_start(const std::optional<StartReading>& start, const InventoryRead& fresh) {
  if (!start) return fresh;
  return [first = std::optional(start->gpus), fresh]() mutable {
    if (!first) return fresh();
    std::vector<environment::GpuInfo> gpus = std::move(*first);
    first.reset();
    return gpus;
  };
}

// The three monitors beside the command: GPU telemetry, the kernel log, the hook file.
std::vector<std::unique_ptr<Worker>> start_monitors(const std::shared_ptr<MonitoredRunState>& state,
                                                    const PreparedRun& run, const DriverPlatform& platform,
                                                    const InventoryRead& inventory,
                                                    const std::filesystem::path& hook_path,
                                                    std::shared_ptr<ChildProcess> held_follower) {
  std::vector<std::unique_ptr<Worker>> monitors;
  TelemetryPlatform telemetry_platform = platform.telemetry;
  if (!telemetry_platform.inventory) telemetry_platform.inventory = first_from_start(run.start, inventory);
  if (run.start) telemetry_platform.start_reading = run.start->snapshots;
  monitors.push_back(std::make_unique<Worker>("telemetry monitor", [state, profile = run.profile, telemetry_platform] {
    hardware_telemetry_loop(TelemetryLoopArgs{.config = state->settings.config,
                                              .findings = state->findings,
                                              .stop = state->stop_background,
                                              .last_output_at = state->last_output_at,
                                              .gpu_profile = profile,
                                              .bridge = state->bridge,
                                              .training_state = &state->training_state,
                                              .settings = state->settings.telemetry},
                            telemetry_platform);
  }));
  KernelLogOptions kernel_options = platform.kernel_log;
  if (!kernel_options.inventory) kernel_options.inventory = first_from_start(run.start, inventory);
  if (held_follower) kernel_options.held_follower = std::move(held_follower);
  monitors.push_back(std::make_unique<Worker>("kernel log watcher", [state, kernel_options] {
    dmesg_watcher_loop(state->findings, state->stop_background, kernel_options);
  }));
  HookMonitorOptions hook_options = platform.hook_monitor;
  // A file left under this job id by an earlier run: only what this run appends to it is read.
  hook_options.earlier_records = hook_file_mark(hook_path);
  monitors.push_back(std::make_unique<Worker>("hook file monitor", [state, hook_path, options = hook_options] {
    hook_monitor_loop(hook_path, state->settings.hook, state->findings, state->stop_background, &state->training_state,
                      options);
  }));
  return monitors;
}

// Where delivery shows findings: the platform's target, or the terminal's, with every write to
// the run's own output going through the echo writer (`say`) instead.
display::Target run_output_target(const DriverPlatform& platform, std::ostream& say) {
  display::Target target = platform.finding_target ? *platform.finding_target
                           : platform.out          ? display::plain_target(*platform.out)
                           : platform.out_fd >= 0  ? display::plain_target(say)
                                                   : display::terminal_target();
  if (target.out == (platform.out ? platform.out : &std::cout)) target.out = &say;
  return target;
}

// A new run's shared state, from the request and what was prepared for it.
std::shared_ptr<MonitoredRunState> new_run_state(const LaunchRequest& request, PreparedRun& run, const Clock& clock) {
  auto state = std::make_shared<MonitoredRunState>();
  state->settings = std::move(run.settings);
  state->registry = &request.registry;
  state->checkpoint_dir = request.checkpoint_dir;
  state->bridge = request.bridge;
  state->recovery_service = request.recovery;
  state->confirm_live_recovery = request.confirm_live_recovery;
  state->node_id = run.node_id;
  state->host_id = run.node_id;
  state->gpu_type = state->settings.gpu_type.value_or("UNKNOWN");
  state->runtime_costs = state->settings.costs;
  state->clock = &clock;
  state->command_text = environment::pretty_command(run.command);
  // The plan check needs a job id; the operator's is checked against the registry later.
  state->job_id = request.job_id.value_or(new_job_id());
  return state;
}

// The parts of a live run: the command, its output's reader and echo, the monitors beside it.
struct LiveRun {
  std::shared_ptr<MonitoredRunState> state;
  const DriverPlatform& platform;
  std::unique_ptr<EchoWriter> echo;
  // The command's guard and the kernel log follower's, started held while the run is prepared
  // (hold_command); the command once started.
  std::shared_ptr<ChildProcess> held;
  std::shared_ptr<ChildProcess> held_follower;
  std::shared_ptr<ChildProcess> child;
  std::vector<std::unique_ptr<Worker>> monitors;
  std::unique_ptr<Worker> reader;
  // What the end of the command could not stop (described for the operator), and whether the
  // command itself is among it.
  std::vector<std::string> not_stopped{};
  bool command_not_stopped = false;

  void stop_monitors() {
    state->stop_background.set();
    for (auto& m : monitors) {
      if (!m->wait_for(kThreadWaitSeconds)) m->release();
    }
  }

  // Ends everything at once (an error of the run): the reader, the monitors, the command's
  // process group, the echo.
  void stop_everything(double grace) {
    state->stop_reader.store(true);
    state->stop_background.set();
    held.reset();  // nothing was started under them
    held_follower.reset();
    if (child) {
      if (platform.child_signals) platform.child_signals->detach();
      child->terminate(grace);
    }
    if (reader && !reader->wait_for(kThreadWaitSeconds)) reader->release();
    stop_monitors();
    echo->finish(kStalledOutputSeconds);
  }
};

// The hook file of the run's job.
std::filesystem::path hook_file(const LaunchRequest& request, const MonitoredRunState& state) {
  return request.checkpoint_dir / (state.job_id + "-hooks.jsonl");
}

// How the command is started: under a guard, with the run's environment; `held`: see
// hold_command.
ChildOptions command_options(const LaunchRequest& request, const MonitoredRunState& state,
                             const std::map<std::string, std::string>& command_env, bool held) {
  return ChildOptions{.merge_stderr = true,
                      .environment = child_environment(state.job_id, hook_file(request, state).string(), command_env),
                      .stop_with_owner = true,
                      .held = held};
}

// Starts the command's guard, which starts the command only when start_command says so, and the
// kernel log follower's, which its watcher starts: while the GPU tool has yet to answer, what
// starting the guards takes goes beside that wait instead of after it.
void hold_command(LiveRun& live, const PreparedRun& run, const LaunchRequest& request,
                  const std::map<std::string, std::string>& command_env) {
  if (!live.platform.kernel_log.held_follower) live.held_follower = hold_first_follower(live.platform.kernel_log);
  live.held = std::make_shared<ChildProcess>(run.command, command_options(request, *live.state, command_env, true));
}

// Starts the monitors, the command (under the guard hold_command started, if it did) and the
// reader of its output.
void start_command(LiveRun& live, const PreparedRun& run, const LaunchRequest& request,
                   const std::map<std::string, std::string>& command_env) {
  const auto& state = live.state;
  const DriverPlatform& platform = live.platform;
  const std::filesystem::path hook_path = hook_file(request, *state);
  std::filesystem::create_directories(request.checkpoint_dir);
  // The monitors' own inventory reads end with the run instead of holding up its end.
  std::function<std::vector<environment::GpuInfo>()> monitor_inventory = platform.inventory;
  if (!monitor_inventory) {
    monitor_inventory = [state] { return environment::detect_gpu_inventory(state->stop_background.fd()); };
  }
  live.monitors = start_monitors(state, run, platform, monitor_inventory, hook_path, std::move(live.held_follower));

  if (platform.child_signals) platform.child_signals->starting();
  try {
    if (live.held) {
      live.held->start_held();
      live.child = std::move(live.held);
    } else {
      live.child = std::make_shared<ChildProcess>(run.command, command_options(request, *state, command_env, false));
    }
  } catch (...) {
    if (platform.child_signals) platform.child_signals->attach({});  // nothing to pass signals on to
    throw;
  }
  if (platform.child_signals) platform.child_signals->attach(live.child->signal_sender());
  // The guard all the command starts stays under: while it runs, something of the job may.
  if (const auto guard = common::process_identity(live.child->group())) {
    try {
      request.registry.note_job(state->job_id, "guard", common::identity_to_json(*guard));
    } catch (const std::exception&) {
      // A registry that takes no writes now never stops the command; the job then stays open
      // by its supervisor alone.
    }
  }
  live.reader = std::make_unique<Worker>(
      "output reader", [state, child = live.child, echo = live.echo.get(), keep_tail = request.keep_output_lines] {
        read_output(state, child, *echo, keep_tail);
      });
}

// What a supervision pass reads of the host: its snapshot and its GPU count.
struct PassReading {
  common::Json snapshot;
  std::size_t gpu_count = 0;
};

// Applies a pass's reading: the health rules, then delivery and the recovery hand-over once the
// allocation's nodes are known.
void apply_pass(MonitoredRunState& state, RunHealthRules& health, std::optional<JobAllocation>& allocation,
                const PassReading& reading, const Clock& clock) {
  const bool settled = settle_job_nodes(state, allocation, false);
  health.apply(reading.snapshot, clock.now(), reading.gpu_count, !settled);
  if (settled) {
    flush_new_findings(state);
    maybe_trigger_recovery(state);
  }
}

// Supervision passes until the command exits. The pass that follows the end of the output (the
// command is exiting; a GPU lost in a crash shows there) reads the host beside the command's
// exit: when the command has exited first, the reading is returned, to be applied once its end
// is taken care of.
std::optional<std::future<PassReading>> supervise(LiveRun& live, std::optional<JobAllocation>& allocation,
                                                  RunHealthRules& health,
                                                  const std::function<common::Json()>& host_snapshot,
                                                  const std::function<std::vector<environment::GpuInfo>()>& inventory,
                                                  const Clock& clock) {
  MonitoredRunState& state = *live.state;
  // The GPU tool answers while the host is read.
  const auto read_pass = [&host_snapshot, &inventory] {
    std::future<std::size_t> gpu_count = std::async(std::launch::async, [&inventory] { return inventory().size(); });
    PassReading reading{.snapshot = host_snapshot()};
    reading.gpu_count = gpu_count.get();
    return reading;
  };
  const double poll_seconds = static_cast<double>(std::max<int64_t>(1, state.settings.telemetry.poll_interval));
  ChildSignals* signals = live.platform.child_signals;
  auto last_health = std::chrono::steady_clock::now();
  while (!live.child->has_exited()) {
    // A command that outlived its SIGKILL is not ours to stop: the run ends without it.
    if (signals && signals->gave_up()) break;
    // Once a stop signal was passed on, the command's end (or its outliving the SIGKILL) is
    // watched closely.
    const double pass_seconds = signals && signals->signalled() ? std::min(poll_seconds, 0.25) : poll_seconds;
    // A pass sleeps until its time is up or the output ends (the command is exiting); after
    // that it watches the exit itself.
    const auto slept_from = std::chrono::steady_clock::now();
    if (!state.output_closed.is_set()) {
      clock.wait(state.output_closed, pass_seconds);
    } else {
      live.child->wait_exit_for(pass_seconds);
    }
    // A pass far longer than asked: corvane was stopped (Ctrl-Z) with its command, which wrote
    // nothing meanwhile because it was stopped too; its silence counts from now.
    if (std::chrono::steady_clock::now() - slept_from >
        std::chrono::duration<double>(pass_seconds + kSuspendedSeconds)) {
      state.last_output_at.store(clock.now());
    }
    // The health rules keep their own pace.
    const auto now = std::chrono::steady_clock::now();
    if (pass_seconds < poll_seconds && now - last_health < std::chrono::duration<double>(poll_seconds)) continue;
    last_health = now;
    if (state.output_closed.is_set()) {
      std::future<PassReading> reading = std::async(std::launch::async, read_pass);
      while (reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (live.child->wait_exit_for(kEndingPassSliceSeconds)) return reading;
      }
      apply_pass(state, health, allocation, reading.get(), clock);
      continue;
    }
    apply_pass(state, health, allocation, read_pass(), clock);
  }
  return std::nullopt;
}

// The command has exited: reads what it left in the pipe (often the crash trace) before the
// reader stops, ends whatever is left of its process group and the monitors (doing
// `while_monitors_stop` as they end); the command's exit code.
int64_t end_command(LiveRun& live, const std::function<void()>& while_monitors_stop) {
  ChildProcess& child = *live.child;
  Worker& reader = *live.reader;
  if (!reader.wait_for(kThreadWaitSeconds)) {
    // Something the command left behind still holds the pipe.
    child.signal_group(SIGTERM);
    reader.wait_for(1.0);
  }
  live.state->stop_reader.store(true);
  if (live.platform.child_signals) live.platform.child_signals->detach();
  // Give what the command left in its group a moment to go on its own before the SIGKILL;
  // a group with nobody left needs no moment.
  child.signal_group(SIGTERM);
  child.wait_group_empty_for(kLeftoverGraceSeconds);
  const int64_t returncode = child.terminate(0.0);
  for (const pid_t pid : child.not_stopped()) {
    live.not_stopped.push_back(common::describe_process(pid));
    if (pid == child.pid()) live.command_not_stopped = true;
  }
  if (!reader.wait_for(kThreadWaitSeconds)) reader.release();
  live.state->stop_background.set();
  while_monitors_stop();
  live.stop_monitors();
  if (reader.done()) child.close_output();
  return returncode;
}

// What the end of the run could not stop, on the terminal and as the job's end reason.
void tell_not_stopped(LiveRun& live, const LaunchRequest& request) {
  const std::string count = std::to_string(live.not_stopped.size());
  std::string reason = count + " process(es) of the command could not be stopped (not ours to signal) and run on: ";
  for (std::size_t i = 0; i < live.not_stopped.size(); ++i) reason += (i ? "; " : "") + live.not_stopped[i];
  live.echo->say("[corvane] " + reason + "\n");
  try {
    request.registry.note_job(live.state->job_id, "end_reason", reason);
  } catch (const std::exception&) {
    // finish_job below says whether the registry takes writes.
  }
}

// "SIGTERM", or "signal N" for one without a name.
using common::signal_name;

// Notes on the job why it is recorded as stopped: a stop signal came before the command started.
void note_stopped_before_start(const LaunchRequest& request, const MonitoredRunState& state, int sig, bool started) {
  const std::string reason = signal_name(sig) + " came before the command had started" +
                             (started ? "; the command got it as it started" : "; the command was not started");
  try {
    request.registry.note_job(state.job_id, "end_reason", reason);
  } catch (const std::exception&) {
    // finish_job after this says whether the registry takes writes.
  }
}

// Notes on the job that its operator stopped it: the stop signal, in the hand-over's words.
void note_stopped_by_operator(const LaunchRequest& request, const MonitoredRunState& state, int sig) {
  try {
    request.registry.note_job(state.job_id, "stop_signal", signal_name(sig));
    request.registry.note_job(state.job_id, "end_reason", "the command was stopped by " + signal_name(sig));
  } catch (const std::exception&) {
    // finish_job after this says whether the registry takes writes.
  }
}

// Records the run's end; why the registry refused it, when it did (the run has ended as it
// would have: its outcome is still to be shown).
std::optional<std::string> record_end(const LaunchRequest& request, const MonitoredRunState& state,
                                      const std::string& status) {
  try {
    request.registry.finish_job(state.job_id, status, job_nodes(state));
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

LaunchResult run_result(const LaunchRequest& request, MonitoredRunState& state, const EchoWriter& echo,
                        int64_t returncode) {
  LaunchResult result{.job_id = state.job_id, .returncode = returncode};
  result.findings = state.delivered_findings;
  {
    std::lock_guard lock(state.output_mutex);
    if (request.keep_output_lines) result.output_lines = state.output_tail.lines();
    result.output_line_count = state.output_line_count;
  }
  result.lines_not_shown = echo.not_shown();
  result.output_write_error = echo.write_error();
  result.node_ids = job_nodes(state);
  result.watched_node = state.host_id;
  result.command_elsewhere = state.host_outside_job;
  result.recovery = state.recovery_result;
  return result;
}

}  // namespace

EarlyStartReading::EarlyStartReading() {
  if (!gpu_tool_on_path()) return;
  // Made before the caller blocks the stop signals for the run (a thread takes the mask of the
  // thread that starts it): this one is blocked every signal sent to the process, which would
  // otherwise take its default action here, ending corvane with the job open. Signals of its own
  // faults stay as they are.
  sigset_t others;
  sigfillset(&others);
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&others, sig);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &others, &old);
  // Detached: a stop signal that ends corvane before the run has started (its default course)
  // leaves no thread to join behind. The reading is waited for before this object goes.
  std::promise<StartReading> promise;
  std::shared_future<StartReading> reading = promise.get_future().share();
  try {
    std::thread([promise = std::move(promise), fd = stop_.fd()]() mutable {
      try {
        promise.set_value(read_start_reading(fd));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }).detach();
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  reading_ = std::move(reading);
}

EarlyStartReading::~EarlyStartReading() {
  stop_.set();
  if (reading_.valid()) reading_.wait();
}

LaunchResult run_monitored_command(const LaunchRequest& request, const DriverPlatform& platform) {
  const Clock& clock = platform.clock ? *platform.clock : system_clock();
  std::function<std::vector<environment::GpuInfo>()> inventory = platform.inventory;
  if (!inventory) inventory = [] { return environment::detect_gpu_inventory(); };
  std::function<common::Json()> host_snapshot = platform.host_snapshot;
  if (!host_snapshot) host_snapshot = [] { return environment::host_snapshot(); };
  // Without an inventory of the platform's own, nvidia-smi is asked once before the start for
  // both the inventory and the telemetry's first reading; the tool answers while the run is
  // prepared and recorded (or was asked before, by the caller).
  // (A host without any GPU tool has its answer at once: nothing is started for it.)
  std::shared_future<StartReading> start_reading;
  if (!platform.inventory) {
    if (platform.early_start_reading) start_reading = platform.early_start_reading->reading();
    if (!start_reading.valid()) {
      start_reading = std::async(gpu_tool_on_path() ? std::launch::async : std::launch::deferred, [] {
                        return read_start_reading();
                      }).share();
    }
  }
  // Everything the run needs from the configuration is read and checked before anything is
  // recorded or started.
  PreparedRun run = prepare_run(request, host_snapshot, platform.inventory);
  const std::shared_ptr<MonitoredRunState> state = new_run_state(request, run, clock);
  check_recovery_plan(request, *state);
  const std::string node_id = state->node_id;
  const RunSettings& settings = state->settings;

  request.registry.ensure_node(node_id, state->gpu_type);
  record_new_job(request, *state, start_metadata(request, node_id));
  // Under srun the command runs on the allocation's nodes: its findings are theirs.
  std::optional<JobAllocation> allocation = JobAllocation::for_command(run.command, state->job_id);
  std::map<std::string, std::string> command_env = allocation ? allocation->command_env() : decltype(command_env){};
  for (const auto& [name, value] : request.extra_env) command_env[name] = value;

  // From here on the job is open in the registry: every way out closes it.
  // Everything the run writes to its output goes through the echo writer.
  const int out_fd = platform.out_fd >= 0 ? platform.out_fd : STDOUT_FILENO;
  LiveRun live{.state = state,
               .platform = platform,
               .echo = std::make_unique<EchoWriter>(platform.out, out_fd, platform.out_interactive)};
  SayStream say(*live.echo);
  state->finding_target = run_output_target(platform, say);
  try {
    live.echo->say("[corvane] monitoring job " + state->job_id + " on " + node_id +
                   " (poll=" + settings.poll_interval_text + ", hang_timeout=" + settings.hang_timeout_text + ")\n");
    if (start_reading.valid() && start_reading.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
      hold_command(live, run, request, command_env);
    }
    // The start reading is in before the command's silence is timed and before a stop signal
    // that came meanwhile is looked for.
    if (start_reading.valid()) take_start_reading(run, start_reading.get(), settings);
    state->last_output_at.store(clock.now());
    // A stop signal that came before the start (a scheduler's preemption, Ctrl-C at once): the
    // command is not started at all.
    if (const int sig = platform.child_signals ? platform.child_signals->before_start() : 0) {
      live.echo->say("[corvane] " + signal_name(sig) +
                     " received before the command started: the command was not started\n");
      note_stopped_before_start(request, *state, sig, false);
      const std::optional<std::string> not_recorded = record_end(request, *state, "stopped");
      live.echo->finish(kStalledOutputSeconds);
      LaunchResult result = run_result(request, *state, *live.echo, -sig);
      result.not_recorded = not_recorded;
      result.stopped_before_start = sig;
      result.command_started = false;
      return result;
    }
    start_command(live, run, request, command_env);
    RunHealthRules health(*state, run.gpu_count);
    std::optional<std::future<PassReading>> ending_pass =
        supervise(live, allocation, health, host_snapshot, inventory, clock);
    const int64_t returncode = end_command(live, [&] {
      if (ending_pass) apply_pass(*state, health, allocation, ending_pass->get(), clock);
    });

    settle_job_nodes(*state, allocation, true);
    flush_new_findings(*state);
    maybe_trigger_recovery(*state);
    // Only now, with the command ended, may a live recovery's restart run, and only after a
    // command that failed.
    if (request.complete_recovery) {
      const ChildSignals* signals = platform.child_signals;
      complete_recovery_after_run(*state, CommandEnd{.returncode = returncode,
                                                     .stop_signal = signals ? signals->first_signal() : 0,
                                                     .passed_on = signals && signals->signalled()});
    }
    flush_new_findings(*state);  // a hand-over failure of the last pass is itself a finding
    report_unrecorded_events(*state);

    const bool stopped = live.not_stopped.empty();
    if (!stopped) tell_not_stopped(live, request);
    // One that came while the command was being started was passed on as it started.
    const int before_start = platform.child_signals ? platform.child_signals->before_start() : 0;
    if (before_start != 0 && stopped) note_stopped_before_start(request, *state, before_start, true);
    // A stop signal the run passed on to its command ended it: its operator (or scheduler) stopped
    // it, as the hand-over judges it; a command that failed or ended itself by a signal failed.
    const int operator_stop = platform.child_signals && platform.child_signals->signalled() && returncode != 0
                                  ? platform.child_signals->first_signal()
                                  : 0;
    if (before_start == 0 && operator_stop != 0 && stopped) note_stopped_by_operator(request, *state, operator_stop);
    const std::string status = !stopped             ? "failed"
                               : before_start != 0  ? "stopped"
                               : operator_stop != 0 ? "stopped"
                               : returncode == 0    ? "completed"
                                                    : "failed";
    const std::optional<std::string> not_recorded = record_end(request, *state, status);
    // The outcome is recorded; the terminal gets what is left while it takes it.
    live.echo->finish(kStalledOutputSeconds);
    LaunchResult result = run_result(request, *state, *live.echo, returncode);
    result.not_recorded = not_recorded;
    result.processes_not_stopped = live.not_stopped;
    result.command_not_stopped = live.command_not_stopped;
    result.stopped_before_start = before_start;
    return result;
  } catch (...) {
    live.stop_everything(kThreadWaitSeconds);
    try {
      request.registry.finish_job(state->job_id, "failed", job_nodes(*state));
    } catch (...) {
      // The first error is the one worth reporting.
    }
    throw;
  }
}

}  // namespace corvane::monitoring
