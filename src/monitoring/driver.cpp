#include "monitoring/driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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
#include "common/output_channel.hpp"
#include "environment/child.hpp"
#include "environment/config.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/host_snapshot.hpp"
#include "environment/process.hpp"
#include "monitoring/job_allocation.hpp"
#include "monitoring/output.hpp"
#include "monitoring/output_stream.hpp"
#include "monitoring/slurm_wrap.hpp"
#include "monitoring/worker.hpp"
#include "profiles/gpu_profiles.hpp"

namespace corvane::monitoring {

namespace {

using environment::ChildOptions;
using environment::ChildProcess;

constexpr std::size_t kEchoBacklogBytes = 16u << 20;  // the command's bytes queued before it waits for room
constexpr std::size_t kEchoBatchBytes = 1u << 20;     // taken by the writer at a time
constexpr std::int64_t kHeldSayMs = 1000;             // the longest a line of ours waits for the command's
constexpr std::size_t kSpareBuffers = 8;              // emptied echo texts kept for the reader
constexpr double kFreeDiskFloorGb = 1.0;
constexpr int kReaderSliceMs = 100;
constexpr std::size_t kReadBytes = 256u << 10;
constexpr int kPipeBytes = 1 << 20;            // asked of the kernel for the output pipe
constexpr double kLeftoverGraceSeconds = 0.1;  // for what the command left in its group, after SIGTERM

// Writes the run's output, the command's bytes as it wrote them and the run's own lines between
// them, on a thread of its own, so that no other thread ever waits on the terminal and no lock
// is held while a write waits. A pipe or file gets every byte: a full backlog holds up the reader
// and, through the pipe, the command, as if it wrote there itself. Only an interactive terminal
// that has taken nothing for kStalledOutputSeconds falls behind: the command's bytes it cannot
// take are then not shown, and their lines counted, until it has taken all that was queued; the
// count is said on it then, and is part of the run's result. When the run ends the writer
// empties its queue while the destination keeps taking bytes, and gives up on one that has taken
// nothing for kStalledOutputSeconds.
class EchoWriter {
 public:
  // Writes to `stream` when one is given (nothing else writes to it while the writer lives),
  // else to the descriptor `fd`; `interactive`: a stream that stands for a terminal.
  EchoWriter(std::ostream* stream, int fd, bool interactive) : s_(std::make_shared<Shared>(fd)) {
    s_->stream = stream;
    s_->interactive = stream ? interactive : s_->channel.kind() == common::OutputChannel::Kind::terminal;
    s_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    s_->progress.store(common::steady_nanoseconds());
    thread_ = std::thread([s = s_] { run(*s); });
  }
  ~EchoWriter() { finish(0.0); }
  EchoWriter(const EchoWriter&) = delete;
  EchoWriter& operator=(const EchoWriter&) = delete;

  bool interactive() const { return s_->interactive; }

  // Queues the command's `bytes`, which complete `lines` lines.
  void push(std::string bytes, std::size_t lines) {
    if (bytes.empty()) return;
    std::unique_lock lock(s_->mutex);
    const auto room = [&] { return s_->closing || s_->backlog + bytes.size() <= kEchoBacklogBytes; };
    while (!room() && !s_->behind) {
      s_->cv.wait_for(lock, std::chrono::milliseconds(100));
      if (!s_->interactive || room()) continue;
      const double idle = static_cast<double>(common::steady_nanoseconds() - s_->progress.load()) / 1e9;
      if (idle >= kStalledOutputSeconds) s_->behind = true;
    }
    if (s_->closing || !room()) {
      if (!s_->closing) s_->dropped += lines;
      s_->not_shown += lines;
      keep_spare(*s_, std::move(bytes));
      return;
    }
    s_->backlog += bytes.size();
    if (!s_->held.empty()) {
      // The run's lines held for the end of the command's line go in after that end.
      const auto lf = bytes.find('\n');
      if (lf != std::string::npos) {
        std::string rest = bytes.substr(lf + 1);
        bytes.resize(lf + 1);
        s_->queue.push_back(Block{std::move(bytes), lines, true});
        s_->mid_line = false;
        release_held(*s_);
        bytes = std::move(rest);
        lines = 0;
      }
    }
    if (!bytes.empty()) {
      s_->mid_line = bytes.back() != '\n';
      s_->queue.push_back(Block{std::move(bytes), lines, true});
    }
    s_->cv.notify_all();
  }

  // Queues the run's own `text` (whole lines), on a line of its own: it never waits and is never
  // dropped while the run lasts. While the command's output ends inside a line, the text waits
  // for the end of that line, kHeldSayMs at most.
  void say(std::string text) {
    if (text.empty()) return;
    std::lock_guard lock(s_->mutex);
    if (s_->done) return;
    if (s_->mid_line) {
      if (s_->held.empty()) s_->held_since = common::steady_nanoseconds();
      s_->held.push_back(std::move(text));
    } else {
      s_->queue.push_back(Block{std::move(text), 0, false});
    }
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

  // Lets the writer empty its queue while the destination takes something at least every
  // `stall_seconds`, then stops it: what it could not write counts as not shown. A writer stuck
  // inside a blocking write (a destination that cannot be written without one) is left to
  // finish by itself.
  void finish(double stall_seconds) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(s_->mutex);
    // What follows the run's output starts on a line of its own.
    release_held(*s_);
    if (std::exchange(s_->mid_line, false) && !s_->done) s_->queue.push_back(Block{"\n", 0, false});
    s_->closing = true;
    s_->cv.notify_all();
    while (!s_->done) {
      s_->cv.wait_for(lock, std::chrono::milliseconds(50));
      const double idle = static_cast<double>(common::steady_nanoseconds() - s_->progress.load()) / 1e9;
      if (!s_->done && idle >= stall_seconds) break;
    }
    if (!s_->done) {
      s_->abandon = true;
      for (const auto& block : s_->queue) s_->not_shown += block.lines;
      s_->queue.clear();
      const std::uint64_t one = 1;
      if (s_->wake.open()) (void)!::write(s_->wake.get(), &one, sizeof one);
      s_->cv.notify_all();
      // A bounded writer sees the wake-up at once.
      s_->cv.wait_for(lock, std::chrono::seconds(1), [this] { return s_->done; });
    }
    if (!s_->done) {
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
    bool command = true;  // the command's bytes (else the run's own line)
  };
  struct Shared {
    explicit Shared(int fd) : channel(fd) {}
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<Block> queue;
    std::vector<std::string> spare;  // emptied texts for the reader to fill again
    std::size_t backlog = 0;         // bytes of the command's queued
    bool behind = false;             // the terminal fell behind: lines are counted without waiting
    bool mid_line = false;           // the command's bytes queued last end inside a line
    std::deque<std::string> held;    // the run's lines waiting for the end of that line
    std::int64_t held_since = 0;
    std::uint64_t dropped = 0;    // not shown since the last notice
    std::uint64_t not_shown = 0;  // not shown in all
    bool closing = false;
    bool abandon = false;  // the destination took nothing for too long: the writer stops
    bool done = false;
    bool interactive = false;
    std::ostream* stream = nullptr;
    common::OutputChannel channel;
    common::Fd wake;                        // readable once the writer is to give up
    std::atomic<std::int64_t> progress{0};  // when the destination last took a byte
  };

  // Writes the blocks; returns the command's lines of those not written whole.
  static std::uint64_t write_blocks(Shared& s, const std::deque<Block>& batch) {
    std::uint64_t lost = 0;
    bool failed = false;
    for (const auto& block : batch) {
      if (failed) {
        lost += block.lines;
        continue;
      }
      if (s.stream) {
        s.stream->write(block.text.data(), static_cast<std::streamsize>(block.text.size()));
        s.stream->flush();
        failed = !*s.stream;  // a stream that is gone takes nothing more
        if (!failed) s.progress.store(common::steady_nanoseconds());
      } else {
        // No time limit while the run lasts (a pipe's reader sets the pace); the end of the
        // run wakes a write that waits too long.
        failed = s.channel.write(block.text, -1.0, s.wake.get(), &s.progress) < block.text.size();
      }
      if (failed) lost += block.lines;
    }
    return lost;
  }

  // Queues the held lines of the run; after a command's line cut short, on a line of their own.
  // Called with the mutex held.
  static void release_held(Shared& s) {
    if (s.held.empty()) return;
    if (std::exchange(s.mid_line, false)) s.held.front().insert(s.held.front().begin(), '\n');
    for (auto& text : s.held) s.queue.push_back(Block{std::move(text), 0, false});
    s.held.clear();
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
      const auto held_too_long = [&] {
        return !s.held.empty() && common::steady_nanoseconds() - s.held_since >= kHeldSayMs * 1'000'000;
      };
      const auto ready = [&] { return !s.queue.empty() || s.closing || s.abandon || held_too_long(); };
      while (!ready()) {
        if (s.held.empty()) {
          s.cv.wait(lock);
        } else {
          s.cv.wait_for(lock, std::chrono::milliseconds(50));
        }
      }
      if (s.closing || held_too_long()) release_held(s);
      if (s.abandon || (s.queue.empty() && s.closing)) break;
      // A piece of the queue at a time, so that its room comes back in small steps.
      std::deque<Block> batch;
      std::size_t taken = 0;
      while (!s.queue.empty() && (batch.empty() || taken + s.queue.front().text.size() <= kEchoBatchBytes)) {
        taken += s.queue.front().text.size();
        if (s.queue.front().command) s.backlog -= s.queue.front().text.size();
        batch.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
      }
      s.cv.notify_all();
      // A destination stalls from when it has something to take.
      s.progress.store(common::steady_nanoseconds());
      lock.unlock();
      const std::uint64_t failed = write_blocks(s, batch);
      lock.lock();
      s.not_shown += failed;
      for (auto& block : batch) keep_spare(s, std::move(block.text));
      if (s.queue.empty() && s.behind) {
        // Caught up with all that was queued: the terminal is told what it missed.
        s.behind = false;
        if (s.dropped > 0) {
          s.queue.push_back(Block{"[corvane] " + std::to_string(std::exchange(s.dropped, 0)) +
                                      " output line(s) not shown: the terminal fell behind\n",
                                  0, false});
        }
      }
    }
    s.done = true;
    s.cv.notify_all();
  }

  std::shared_ptr<Shared> s_;
  std::thread thread_;
};

// The run's own lines (findings, notices) as a stream: each completed line goes to the echo
// writer, between the command's output, so that nothing but the writer waits on the terminal.
class SayStream : public std::ostream {
 public:
  explicit SayStream(EchoWriter& echo) : std::ostream(&buffer_), buffer_(echo) {}

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(EchoWriter& echo) : echo_(echo) {}

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      text_.append(s, static_cast<std::size_t>(n));
      hand_on();
      return n;
    }
    int overflow(int c) override {
      if (c == traits_type::eof()) return 0;
      text_.push_back(static_cast<char>(c));
      if (c == '\n') hand_on();
      return c;
    }
    int sync() override {
      hand_on();
      return 0;
    }

   private:
    void hand_on() {
      const auto last = text_.rfind('\n');
      if (last == std::string::npos) return;
      echo_.say(text_.substr(0, last + 1));
      text_.erase(0, last + 1);
    }
    EchoWriter& echo_;
    std::string text_;
  };
  Buffer buffer_;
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

// Reads the command's output until it ends (or the reader is told to stop): its bytes go to
// the echo as they came, every line is classified and counted, and the last stretch of the
// record text is kept in the run's tail. Memory does not grow with the output: findings go on
// the run's list once per signature (delivery shows one per signature anyway), and the tail is
// a fixed ring.
void read_output(const std::shared_ptr<MonitoredRunState>& state, const std::shared_ptr<ChildProcess>& child,
                 EchoWriter& echo) {
  const Clock& clock = state->clock ? *state->clock : system_clock();
  OutputScanner scanner;
  SignatureSet queued;
  const OutputScanner::FindingSink sink = [&](MonitorFinding&& finding) {
    if (queued.insert(finding)) state->findings.append(std::move(finding));
  };
  std::string record;
  const std::unique_ptr<char[]> buffer(new char[kReadBytes]);  // not filled: reads touch what they use
  // Lines are taken a read at a time: one lock, one time stamp and one echo hand-over per read.
  auto hand_on = [&](std::string bytes, std::size_t lines) {
    if (bytes.empty() && record.empty()) return;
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
    std::string bytes = echo.take_buffer();
    bytes.assign(buffer.get(), static_cast<std::size_t>(n));
    if (n == 0) {
      const std::size_t lines = scanner.finish(record, sink);
      hand_on(std::string(), lines);
      break;
    }
    const std::size_t lines = scanner.feed(bytes, record, sink);
    hand_on(std::move(bytes), lines);
  }
}

}  // namespace

ChildSignals::ChildSignals(double grace_seconds, Notice notice)
    : grace_seconds_(grace_seconds), notice_(std::move(notice)) {}

void ChildSignals::forward(int sig) {
  std::string notice;
  {
    std::lock_guard lock(mutex_);
    if (!send_) return;
    send_(sig == SIGHUP ? SIGTERM : sig);
    if (first_signal_) return;
    first_signal_ = std::chrono::steady_clock::now();
    const char* name = sigabbrev_np(sig);
    notice = "[corvane] " + (name ? "SIG" + std::string(name) : "a signal") +
             " received: passed on to the command, which is killed if it has not ended within " +
             seconds_text(grace_seconds_);
  }
  // Said without the lock: a terminal that takes nothing holds up no signal.
  if (notice_) notice_(notice);
}

void ChildSignals::enforce_grace() {
  {
    std::lock_guard lock(mutex_);
    if (!send_ || killed_ || !first_signal_) return;
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - *first_signal_;
    if (waited.count() < grace_seconds_) return;
    killed_ = true;
    send_(SIGKILL);
  }
  if (notice_) {
    notice_("[corvane] the command has not ended " + seconds_text(grace_seconds_) +
            " after the signal: killing it and all it started (SIGKILL)");
  }
}

void ChildSignals::attach(std::function<void(int)> send) {
  std::lock_guard lock(mutex_);
  send_ = std::move(send);
}

void ChildSignals::detach() {
  std::lock_guard lock(mutex_);
  send_ = nullptr;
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
  double waited_until_ = 0.0;  // when the command was last seen waiting for its allocation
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

}  // namespace

LaunchResult run_monitored_command(const LaunchRequest& request, const DriverPlatform& platform) {
  const Clock& clock = platform.clock ? *platform.clock : system_clock();
  std::function<std::vector<environment::GpuInfo>()> inventory = platform.inventory;
  if (!inventory) inventory = [] { return environment::detect_gpu_inventory(); };
  std::function<common::Json()> host_snapshot = platform.host_snapshot;
  if (!host_snapshot) host_snapshot = [] { return environment::host_snapshot(); };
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
  state->command_text = environment::pretty_command(run.command);
  // The plan check needs a job id; the operator's is checked against the registry below.
  state->job_id = request.job_id.value_or(new_job_id());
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
  auto echo = std::make_unique<EchoWriter>(platform.out, out_fd, platform.out_interactive);
  SayStream say(*echo);
  state->finding_target = run_output_target(platform, say);
  std::shared_ptr<ChildProcess> child;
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
    echo->finish(kStalledOutputSeconds);
  };

  try {
    echo->say("[corvane] monitoring job " + state->job_id + " on " + node_id + " (poll=" + settings.poll_interval_text +
              ", hang_timeout=" + settings.hang_timeout_text + ")\n");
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
        run.command, ChildOptions{.merge_stderr = true,
                                  .environment = child_environment(state->job_id, hook_path.string(), command_env),
                                  .stop_with_owner = true});
    if (platform.child_signals) platform.child_signals->attach(child->signal_sender());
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
      const bool settled = settle_job_nodes(*state, allocation, false);
      health.apply(snapshot, clock.now(), inventory().size(), !settled);
      if (settled) {
        flush_new_findings(*state);
        maybe_trigger_recovery(*state);
      }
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

    state->stop_background.set();
    for (auto& m : monitors) {
      if (!m->wait_for(kThreadWaitSeconds)) m->release();
    }
    if (reader->done()) child->close_output();

    settle_job_nodes(*state, allocation, true);
    flush_new_findings(*state);
    maybe_trigger_recovery(*state);
    // Only now, with the command ended, may a live recovery's restart run.
    if (request.complete_recovery) complete_recovery_after_run(*state);
    flush_new_findings(*state);  // a hand-over failure of the last pass is itself a finding
    report_unrecorded_events(*state);

    const std::string status = returncode == 0 ? "completed" : "failed";
    request.registry.finish_job(state->job_id, status, job_nodes(*state));
    // The outcome is recorded; the terminal gets what is left while it takes it.
    echo->finish(kStalledOutputSeconds);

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
      request.registry.finish_job(state->job_id, "failed", job_nodes(*state));
    } catch (...) {
      // The first error is the one worth reporting.
    }
    throw;
  }
}

}  // namespace corvane::monitoring
