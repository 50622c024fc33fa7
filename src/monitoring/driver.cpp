#include "monitoring/driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "environment/child.hpp"
#include "environment/config.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/host_snapshot.hpp"
#include "environment/process.hpp"
#include "monitoring/output.hpp"
#include "monitoring/output_stream.hpp"
#include "monitoring/slurm_wrap.hpp"
#include "monitoring/worker.hpp"
#include "profiles/gpu_profiles.hpp"

namespace corvane::monitoring {

namespace {

using environment::ChildOptions;
using environment::ChildProcess;

constexpr std::size_t kEchoBacklogBytes = 16u << 20;  // lines beyond this wait, then are counted
constexpr std::size_t kEchoBatchBytes = 1u << 20;     // taken by the writer at a time
constexpr double kEchoWaitSeconds = 0.25;             // the longest a full backlog holds up the reader
constexpr std::size_t kSpareBuffers = 8;              // emptied echo texts kept for the reader
constexpr double kFreeDiskFloorGb = 1.0;
constexpr int kReaderSliceMs = 100;
constexpr std::size_t kReadBytes = 256u << 10;
constexpr int kPipeBytes = 1 << 20;            // asked of the kernel for the output pipe
constexpr double kLeftoverGraceSeconds = 0.1;  // for what the command left in its group, after SIGTERM

// Writes the command's output to the terminal on a thread of its own, so that a slow terminal
// holds up the reader and, through the pipe, the training command only briefly. While the
// terminal keeps up, a full backlog waits for it to take the next piece (a pipe into a fast
// reader gets every line); once it has not done so for kEchoWaitSeconds it has fallen behind,
// and what it cannot take is not shown, and counted, without waiting again until it has taken
// all that was queued. The count is said on the terminal when it catches up, and is part of
// the run's result.
class EchoWriter {
 public:
  // With `fd` (standard output's descriptor when `out` is std::cout), the text goes to the
  // descriptor directly, a batch in one request, after `out` is flushed.
  EchoWriter(std::ostream& out, std::shared_ptr<std::mutex> out_mutex, int fd = -1) : s_(std::make_shared<Shared>()) {
    s_->out = &out;
    s_->out_mutex = std::move(out_mutex);
    s_->fd = fd;
    thread_ = std::thread([s = s_] { run(*s); });
  }
  ~EchoWriter() { finish(0.0); }
  EchoWriter(const EchoWriter&) = delete;
  EchoWriter& operator=(const EchoWriter&) = delete;

  // Queues `lines` lines of text (each ending in LF).
  void push(std::string text, std::size_t lines) {
    if (lines == 0) return;
    std::unique_lock lock(s_->mutex);
    if (s_->closing) {
      s_->not_shown += lines;  // too late for the terminal
      return;
    }
    const auto room = [&] { return s_->closing || s_->backlog + text.size() <= kEchoBacklogBytes; };
    if (!room() && !s_->behind && !s_->cv.wait_for(lock, std::chrono::duration<double>(kEchoWaitSeconds), room)) {
      s_->behind = true;
    }
    if (s_->closing) {
      s_->not_shown += lines;
      return;
    }
    if (!room()) {
      s_->dropped += lines;
      s_->not_shown += lines;
      keep_spare(*s_, std::move(text));
      return;
    }
    s_->backlog += text.size();
    s_->queue.push_back(Block{std::move(text), lines});
    s_->cv.notify_all();
  }

  // An empty text to fill, with the room of one written before where there is one: the same few
  // buffers go round between the reader and the writer instead of fresh memory for every read.
  std::string take_buffer() {
    std::lock_guard lock(s_->mutex);
    if (s_->spare.empty()) return {};
    std::string text = std::move(s_->spare.back());
    s_->spare.pop_back();
    return text;
  }

  // Lets the writer empty its queue for up to `seconds`, then stops it; a writer stuck on the
  // terminal is left to finish by itself, and what it still held counts as not shown.
  void finish(double seconds) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(s_->mutex);
    s_->closing = true;
    s_->cv.notify_all();
    s_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return s_->done; });
    if (!s_->done) {
      for (const auto& block : s_->queue) s_->not_shown += block.lines;
      s_->queue.clear();
      lock.unlock();
      thread_.detach();
      return;
    }
    lock.unlock();
    thread_.join();
  }

  // Lines not shown so far.
  std::uint64_t not_shown() const {
    std::lock_guard lock(s_->mutex);
    return s_->not_shown;
  }

 private:
  struct Block {
    std::string text;
    std::size_t lines = 0;
  };
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<Block> queue;
    std::vector<std::string> spare;  // emptied texts for the reader to fill again
    std::size_t backlog = 0;         // bytes queued
    bool behind = false;             // the terminal fell behind: lines are counted without waiting
    std::uint64_t dropped = 0;       // not shown since the last notice
    std::uint64_t not_shown = 0;     // not shown in all
    bool closing = false;
    bool done = false;
    std::ostream* out = nullptr;
    std::shared_ptr<std::mutex> out_mutex;
    int fd = -1;
  };

  // Writes the blocks to `fd`, many in one request; the lines of the blocks not written whole
  // (the terminal or pipe is gone) count as not shown.
  static std::uint64_t write_blocks(int fd, const std::deque<Block>& batch) {
    constexpr std::size_t kMostPerRequest = 64;
    std::vector<iovec> pieces;
    auto next = batch.begin();
    while (next != batch.end()) {
      pieces.clear();
      auto past = next;
      for (; past != batch.end() && pieces.size() < kMostPerRequest; ++past) {
        pieces.push_back({const_cast<char*>(past->text.data()), past->text.size()});
      }
      std::size_t first = 0;  // the first piece not written whole
      while (first < pieces.size()) {
        const ssize_t n = ::writev(fd, pieces.data() + first, static_cast<int>(pieces.size() - first));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          std::uint64_t lost = 0;
          for (auto it = next + static_cast<std::ptrdiff_t>(first); it != batch.end(); ++it) lost += it->lines;
          return lost;
        }
        auto left = static_cast<std::size_t>(n);
        while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
        if (first < pieces.size()) {
          pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
          pieces[first].iov_len -= left;
        }
      }
      next = past;
    }
    return 0;
  }

  // Keeps an emptied text for the reader (a few, of a read's size at most). Called with the mutex
  // held.
  static void keep_spare(Shared& s, std::string text) {
    if (s.spare.size() >= kSpareBuffers || text.capacity() > 2 * kReadBytes) return;
    text.clear();
    s.spare.push_back(std::move(text));
  }

  static void run(Shared& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.cv.wait(lock, [&] { return !s.queue.empty() || s.closing; });
      if (s.queue.empty() && s.dropped == 0) break;  // closing, and nothing left to say
      // A piece of the queue at a time, so that its room comes back in small steps.
      std::deque<Block> batch;
      std::size_t taken = 0;
      while (!s.queue.empty() && (batch.empty() || taken + s.queue.front().text.size() <= kEchoBatchBytes)) {
        taken += s.queue.front().text.size();
        batch.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
      }
      s.backlog -= taken;
      if (s.queue.empty()) s.behind = false;  // caught up with all that was queued
      s.cv.notify_all();
      const std::uint64_t dropped = std::exchange(s.dropped, 0);
      lock.unlock();
      std::uint64_t failed = 0;
      {
        std::lock_guard out_lock(*s.out_mutex);
        if (dropped > 0) {
          *s.out << "[corvane] " << dropped << " output line(s) not shown: the terminal fell behind\n";
        }
        if (s.fd >= 0) {
          s.out->flush();  // what others wrote to the stream goes first
          failed = write_blocks(s.fd, batch);
        } else {
          for (const auto& block : batch) {
            s.out->write(block.text.data(), static_cast<std::streamsize>(block.text.size()));
            // A terminal or pipe that is gone takes nothing more: the rest counts as not shown.
            if (!*s.out) failed += block.lines;
          }
          s.out->flush();
        }
      }
      lock.lock();
      s.not_shown += failed;
      for (auto& block : batch) keep_spare(s, std::move(block.text));
    }
    s.done = true;
    s.cv.notify_all();
  }

  std::shared_ptr<Shared> s_;
  std::thread thread_;
};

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

// Reads the command's output until it ends (or the reader is told to stop): every line is
// classified, echoed and counted, and the last stretch is kept in the run's tail. Memory does
// not grow with the output: findings go on the run's list once per signature (delivery shows
// one per signature anyway), and the tail is a fixed ring.
void read_output(const std::shared_ptr<MonitoredRunState>& state, const std::shared_ptr<ChildProcess>& child,
                 EchoWriter& echo) {
  const Clock& clock = state->clock ? *state->clock : system_clock();
  OutputScanner scanner;
  SignatureSet queued;
  const OutputScanner::FindingSink sink = [&](MonitorFinding&& finding) {
    if (queued.insert(finding)) state->findings.append(std::move(finding));
  };
  const std::unique_ptr<char[]> buffer(new char[kReadBytes]);  // not filled: reads touch what they use
  // Lines are taken a read at a time: one lock, one time stamp and one echo hand-over per read.
  auto hand_on = [&](std::string& text, std::size_t lines) {
    if (lines == 0) return;
    state->last_output_at.store(clock.now());
    {
      std::lock_guard lock(state->output_mutex);
      state->output_tail.append(text);
      state->output_line_count += lines;
    }
    echo.push(std::move(text), lines);
  };
  struct Closed {
    StopEvent& event;
    ~Closed() { event.set(); }
  } closed{state->output_closed};
  const int fd = child->output_fd();
  ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);  // fewer, larger reads; the default size works too
  while (!state->stop_reader.load()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kReaderSliceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer.get(), kReadBytes);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    std::string text = echo.take_buffer();
    if (n == 0) {
      const std::size_t lines = scanner.finish(text, sink);
      hand_on(text, lines);
      break;
    }
    text.reserve(static_cast<std::size_t>(n) + 64);
    const std::size_t lines = scanner.feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)), text, sink);
    hand_on(text, lines);
  }
}

}  // namespace

ChildSignals::ChildSignals(double grace_seconds, Notice notice)
    : grace_seconds_(grace_seconds), notice_(std::move(notice)) {}

void ChildSignals::forward(int sig) {
  std::lock_guard lock(mutex_);
  if (group_ <= 0) return;
  const int passed = sig == SIGHUP ? SIGTERM : sig;
  ::kill(-group_, passed);
  if (!first_signal_) {
    first_signal_ = std::chrono::steady_clock::now();
    if (notice_) {
      const char* name = sigabbrev_np(sig);
      notice_("[corvane] " + (name ? "SIG" + std::string(name) : "a signal") +
              " received: passed on to the command, which is killed if it has not ended within " +
              seconds_text(grace_seconds_));
    }
  }
}

void ChildSignals::enforce_grace() {
  std::lock_guard lock(mutex_);
  if (group_ <= 0 || killed_ || !first_signal_) return;
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - *first_signal_;
  if (waited.count() < grace_seconds_) return;
  killed_ = true;
  if (notice_) {
    notice_("[corvane] the command has not ended " + seconds_text(grace_seconds_) +
            " after the signal: killing its process group (SIGKILL)");
  }
  ::kill(-group_, SIGKILL);
}

void ChildSignals::attach(int process_group) {
  std::lock_guard lock(mutex_);
  group_ = process_group;
}

void ChildSignals::detach() {
  std::lock_guard lock(mutex_);
  group_ = 0;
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

// What a run knows before anything is recorded or started.
struct PreparedRun {
  RunSettings settings;
  std::string node_id;
  std::vector<std::string> command;  // under srun where the settings ask for it
  profiles::GPUProfile profile;
  std::size_t gpu_count = 0;  // GPUs of the inventory at the start
};

PreparedRun prepare_run(const LaunchRequest& request, const std::function<common::Json()>& host_snapshot,
                        const std::function<std::vector<environment::GpuInfo>()>& inventory) {
  RunSettings settings = request.settings ? *request.settings : read_run_settings(request.config);
  const common::Json host = host_snapshot();
  const auto hostname = host.find("hostname");
  if (hostname == host.end() || !hostname->is_string()) throw std::runtime_error("the host snapshot has no host name");
  std::vector<std::string> command = maybe_wrap_srun(request.command, settings.srun);
  const std::vector<environment::GpuInfo> gpus = inventory();
  const std::string raw_gpu_name = !gpus.empty() ? gpus.front().name : settings.gpu_type.value_or("");
  profiles::GPUProfile profile = profiles::detect_gpu_profile(raw_gpu_name, settings.config);
  return PreparedRun{.settings = std::move(settings),
                     .node_id = hostname->get<std::string>(),
                     .command = std::move(command),
                     .profile = std::move(profile),
                     .gpu_count = gpus.size()};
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

  void apply(const common::Json& snapshot, double now, std::size_t gpu_count) {
    const int64_t hang_timeout = state_.settings.hang_timeout;
    if (now - state_.last_output_at.load() > static_cast<double>(hang_timeout)) {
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
                              "GPU inventory shrank during launch monitoring", std::move(details)});
    }
    last_gpu_count_ = gpu_count;
    if (auto it = snapshot.find("disk_free_gb");
        it != snapshot.end() && it->is_number() && it->get<double>() < kFreeDiskFloorGb) {
      common::Json details = common::Json::object();
      details["disk_free_gb"] = *it;
      state_.findings.append({std::string(kFilesystemLost), std::string(kSeverityCritical),
                              "Less than 1GB of free disk remains in the working volume", std::move(details)});
    }
  }

 private:
  MonitoredRunState& state_;
  std::size_t last_gpu_count_;
};

// The three monitors beside the command: GPU telemetry, the kernel log, the hook file.
std::vector<std::unique_ptr<Worker>> start_monitors(const std::shared_ptr<MonitoredRunState>& state,
                                                    const PreparedRun& run, const DriverPlatform& platform,
                                                    const std::function<std::vector<environment::GpuInfo>()>& inventory,
                                                    const std::filesystem::path& hook_path) {
  std::vector<std::unique_ptr<Worker>> monitors;
  TelemetryPlatform telemetry_platform = platform.telemetry;
  if (!telemetry_platform.inventory) telemetry_platform.inventory = inventory;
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
  if (!kernel_options.inventory) kernel_options.inventory = inventory;
  monitors.push_back(std::make_unique<Worker>("kernel log watcher", [state, kernel_options] {
    dmesg_watcher_loop(state->findings, state->stop_background, kernel_options);
  }));
  monitors.push_back(std::make_unique<Worker>("hook file monitor", [state, hook_path, options = platform.hook_monitor] {
    hook_monitor_loop(hook_path, state->settings.hook, state->findings, state->stop_background, &state->training_state,
                      options);
  }));
  return monitors;
}

}  // namespace

LaunchResult run_monitored_command(const LaunchRequest& request, const DriverPlatform& platform) {
  const Clock& clock = platform.clock ? *platform.clock : system_clock();
  std::function<std::vector<environment::GpuInfo>()> inventory = platform.inventory;
  if (!inventory) inventory = [] { return environment::detect_gpu_inventory(); };
  std::function<common::Json()> host_snapshot = platform.host_snapshot;
  if (!host_snapshot) host_snapshot = [] { return environment::host_snapshot(); };
  std::ostream& out = platform.out ? *platform.out : std::cout;

  // Everything the run needs from the configuration is read and checked before anything is
  // recorded or started.
  PreparedRun run = prepare_run(request, host_snapshot, inventory);

  auto state = std::make_shared<MonitoredRunState>();
  state->settings = std::move(run.settings);
  state->registry = &request.registry;
  state->checkpoint_dir = request.checkpoint_dir;
  state->bridge = request.bridge;
  state->recovery_service = request.recovery;
  state->confirm_live_recovery = request.confirm_live_recovery;
  state->node_id = run.node_id;
  state->gpu_type = state->settings.gpu_type.value_or("UNKNOWN");
  state->runtime_costs = state->settings.costs;
  state->clock = &clock;
  state->finding_target = platform.finding_target ? *platform.finding_target
                          : platform.out          ? display::plain_target(*platform.out)
                                                  : display::terminal_target();
  state->command_text = environment::pretty_command(run.command);
  // The plan check needs a job id; the operator's is checked against the registry below.
  state->job_id = request.job_id.value_or(new_job_id());
  check_recovery_plan(request, *state);
  const std::string node_id = state->node_id;
  const RunSettings& settings = state->settings;

  request.registry.ensure_node(node_id, state->gpu_type);
  record_new_job(request, *state, start_metadata(request, node_id));

  // From here on the job is open in the registry: every way out closes it.
  std::shared_ptr<ChildProcess> child;
  std::unique_ptr<EchoWriter> echo;
  std::vector<std::unique_ptr<Worker>> monitors;
  std::unique_ptr<Worker> reader;
  auto stop_everything = [&](double grace) {
    state->stop_reader.store(true);
    state->stop_background.set();
    if (child) {
      if (platform.child_signals) platform.child_signals->detach();
      child->terminate(grace);
    }
    if (reader && !reader->wait_for(kThreadWaitSeconds)) reader->release();
    for (auto& m : monitors) {
      if (!m->wait_for(kThreadWaitSeconds)) m->release();
    }
    if (echo) echo->finish(kThreadWaitSeconds);
  };

  try {
    {
      std::lock_guard lock(*state->out_mutex);
      out << "[corvane] monitoring job " << state->job_id << " on " << node_id
          << " (poll=" << settings.poll_interval_text << ", hang_timeout=" << settings.hang_timeout_text << ")"
          << std::endl;
    }
    state->last_output_at.store(clock.now());
    const std::filesystem::path hook_path = request.checkpoint_dir / (state->job_id + "-hooks.jsonl");
    std::filesystem::create_directories(request.checkpoint_dir);
    // The monitors' own inventory reads end with the run instead of holding up its end.
    std::function<std::vector<environment::GpuInfo>()> monitor_inventory = platform.inventory;
    if (!monitor_inventory) {
      monitor_inventory = [state] { return environment::detect_gpu_inventory(state->stop_background.fd()); };
    }
    monitors = start_monitors(state, run, platform, monitor_inventory, hook_path);

    child = std::make_shared<ChildProcess>(
        run.command,
        ChildOptions{.merge_stderr = true,
                     .environment = child_environment(state->job_id, hook_path.string(), request.extra_env),
                     .stop_with_owner = true});
    if (platform.child_signals) platform.child_signals->attach(child->group());
    echo = std::make_unique<EchoWriter>(out, state->out_mutex, platform.out ? -1 : STDOUT_FILENO);
    reader = std::make_unique<Worker>("output reader",
                                      [state, child, echo = echo.get()] { read_output(state, child, *echo); });

    RunHealthRules health(*state, run.gpu_count);
    const double pass_seconds = static_cast<double>(std::max<int64_t>(1, settings.telemetry.poll_interval));
    while (!child->has_exited()) {
      // A pass sleeps until its time is up or the output ends (the command is exiting); after
      // that it watches the exit itself.
      if (!state->output_closed.is_set()) {
        clock.wait(state->output_closed, pass_seconds);
      } else {
        child->wait_exit_for(pass_seconds);
      }
      const common::Json snapshot = host_snapshot();
      health.apply(snapshot, clock.now(), inventory().size());
      flush_new_findings(*state);
      maybe_trigger_recovery(*state);
    }

    // The command has exited: read what it left in the pipe (often the crash trace) before
    // the reader stops. Whatever is left of its process group goes too.
    if (!reader->wait_for(kThreadWaitSeconds)) {
      // Something the command left behind still holds the pipe.
      child->signal_group(SIGTERM);
      reader->wait_for(1.0);
    }
    state->stop_reader.store(true);
    if (platform.child_signals) platform.child_signals->detach();
    // Give what the command left in its group a moment to go on its own before the SIGKILL;
    // a group with nobody left needs no moment.
    child->signal_group(SIGTERM);
    child->wait_group_empty_for(kLeftoverGraceSeconds);
    const int64_t returncode = child->terminate(0.0);
    if (!reader->wait_for(kThreadWaitSeconds)) reader->release();
    echo->finish(kThreadWaitSeconds);

    state->stop_background.set();
    for (auto& m : monitors) {
      if (!m->wait_for(kThreadWaitSeconds)) m->release();
    }
    if (reader->done()) child->close_output();

    flush_new_findings(*state);
    maybe_trigger_recovery(*state);
    flush_new_findings(*state);  // a hand-over failure of the last pass is itself a finding
    report_unrecorded_events(*state);

    const std::string status = returncode == 0 ? "completed" : "failed";
    request.registry.finish_job(state->job_id, status, {node_id});

    LaunchResult result{.job_id = state->job_id, .returncode = returncode};
    result.findings = state->delivered_findings;
    {
      std::lock_guard lock(state->output_mutex);
      if (request.keep_output_lines) result.output_lines = state->output_tail.lines();
      result.output_line_count = state->output_line_count;
    }
    result.lines_not_shown = echo->not_shown();
    result.recovery = state->recovery_result;
    return result;
  } catch (...) {
    stop_everything(kThreadWaitSeconds);
    try {
      request.registry.finish_job(state->job_id, "failed", {node_id});
    } catch (...) {
      // The first error is the one worth reporting.
    }
    throw;
  }
}

}  // namespace corvane::monitoring
