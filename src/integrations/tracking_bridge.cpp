/*
 * Forwards GPU readings and findings to a Weights & Biases run by way of a Python child process.
 * WandbBridge talks to a TrackingClient; the built-in one, HelperClient, and the HelperRun it
 * hands out share one HelperProcess, which sends each request as a JSON line and waits for the
 * answer line. The constructor checks availability, logs in if it has a key, then attaches, and
 * only after that is the bridge active. Metrics go through the run handle and alerts through the
 * client. finish() clears the active flag before it takes the handle away, so late calls find
 * nothing to use.
 */
#include "integrations/tracking_bridge.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_member.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_tracking_bridge.hpp"
#include "environment/child.hpp"

namespace corvane::integrations {

using common::Json;

namespace {

constexpr const char* kNotInstalled =
    "[corvane] wandb not installed \xe2\x80\x94 hardware metrics will not be logged to W&B. Install with: pip install "
    "wandb";
constexpr const char* kKeyVariable = "CORVANE_WANDB_API_KEY";
// How long stop_locked waits for the helper to leave by itself before it sends SIGKILL.
constexpr double kHelperExitWait = 2.0;  // seconds

// Keeps an error text with line breaks on a single log line. Each break character becomes one
// blank, so "\r\n" leaves two.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// ---- The python helper --------------------------------------------------------------------

class HelperProcess {
 public:
  // Nothing is started here; the process is launched by the first startable() or call().
  explicit HelperProcess(HelperOptions options) : options_(std::move(options)) {}
  // Can block for about two seconds when the helper does not leave by itself.
  ~HelperProcess() { stop(); }

  // One request and its answer; throws TrackingError. `timeout` overrides the reply time-out.
  Json call(const Json& request, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    // The lock is held for the whole exchange, since answers carry no request number and are
    // matched by order alone. A second caller therefore waits until the first has its answer or
    // has timed out.
    std::lock_guard lock(mutex_);
    if (broken_) throw TrackingError(broken_reason_);
    if (!child_) launch();
    // JSON escapes line breaks inside strings, so the added newline is the only one and marks the
    // end of the request.
    const std::string line = common::dumps(request, {.compact = true}) + "\n";
    size_t sent = 0;
    // send may accept only part of the line, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
    // closed peer into an error return, where SIGPIPE would by default end this process. fail()
    // does not return, so `n` is positive when it is added.
    while (sent < line.size()) {
      const ssize_t n = ::send(child_->output_fd(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("the tracker helper stopped reading: " + std::string(std::strerror(errno)));
      sent += static_cast<size_t>(n);
    }
    const std::string answer_line = read_line(timeout.value_or(options_.reply_timeout));
    auto answer = common::try_parse_json(answer_line);
    // An unreadable line means that requests and answers may be out of step, so the helper is
    // stopped. A well-formed answer without a true "ok" is only this request's failure: it throws,
    // but the helper stays usable.
    if (!answer || !answer->is_object()) fail("the tracker helper answered something unreadable");
    if (!answer->value("ok", false)) {
      // On this non-const object, operator[] inserts null for a missing key, so an answer without
      // "error" gets the general message.
      const Json& error = (*answer)["error"];
      throw TrackingError(error.is_string() ? error.get<std::string>() : "the tracker failed");
    }
    return *answer;
  }

  // Whether the helper could be started at all (python3 present).
  bool startable() {
    // A successful launch leaves the child in place for the next call(). A failed one is
    // remembered in broken_, so it is not tried again.
    std::lock_guard lock(mutex_);
    if (child_) return true;
    if (broken_) return false;
    try {
      launch();
      return true;
    } catch (const TrackingError&) {
      return false;
    }
  }

 private:
  void launch() {
    // The API key is handed over on the helper's input, never through the environment.
    std::vector<std::string> env_text;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      // The '=' after the name is checked as well, so a variable whose name merely begins with
      // this one is kept. Reading that position is valid because strncmp has matched all the
      // characters before it.
      if (std::strncmp(*e, kKeyVariable, std::strlen(kKeyVariable)) == 0 && (*e)[std::strlen(kKeyVariable)] == '=') {
        continue;
      }
      env_text.emplace_back(*e);
    }
    try {
      // The helper program is passed as text after -c, so no script file is needed. -u turns off
      // Python's output buffering, which could otherwise hold back an answer line.
      child_ = std::make_unique<environment::ChildProcess>(
          std::vector<std::string>{options_.python, "-u", "-c", std::string(embedded::tracklink_helper_py)},
          environment::ChildOptions{.keep_stderr = true, .conversation = true, .environment = std::move(env_text)});
    } catch (const std::system_error& error) {
      mark_broken(error.what());
    }
  }

  std::string read_line(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so interrupted waits and partial lines do not extend the time
    // allowed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the socket is read, so a line that has already arrived is
      // returned at once. Bytes after its newline stay for the next call.
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // The remaining time is cut to whole milliseconds, so less than one millisecond counts as
      // expired. The message likewise shows whole seconds: 60000 ms is reported as 60 s.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        fail("the tracker helper did not answer within " + std::to_string(timeout.count() / 1000) + " s");
      }
      pollfd p{child_->output_fd(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      // A poll that timed out goes back to the top, where the deadline check ends the wait.
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(child_->output_fd(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 means that the helper closed its end; a partial line still in the buffer is
      // given up.
      if (n <= 0) fail("the tracker helper ended");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Makes the failure permanent: call() throws this same reason from now on, and neither call()
  // nor startable() launches again. The callers hold mutex_.
  [[noreturn]] void mark_broken(const std::string& reason) {
    broken_ = true;
    broken_reason_ = reason;
    throw TrackingError(reason);
  }

  // The helper can no longer be trusted to answer in order: stop it for good.
  [[noreturn]] void fail(const std::string& reason) {
    // The child has to be stopped first, because mark_broken leaves by throwing. After a time-out
    // this also keeps a late answer from being taken for the answer to the next request.
    stop_locked();
    mark_broken(reason);
  }

  void stop() {
    // The locking form is for the destructor. fail() runs with mutex_ already held and uses
    // stop_locked, since locking a std::mutex twice in one thread is undefined.
    std::lock_guard lock(mutex_);
    stop_locked();
  }

  void stop_locked() {
    if (child_) {
      ::shutdown(child_->output_fd(), SHUT_WR);  // end of input: the helper leaves its loop
      // The order is end of input, a limited wait, SIGKILL if needed, then the final wait; without
      // the kill, that last wait could block on a helper that ignores the end of input.
      if (!child_->wait_exit_for(kHelperExitWait)) child_->signal_group(SIGKILL);
      child_->wait();
      child_.reset();
    }
    // Leftover bytes belong to the stopped child and must not be read as an answer.
    buffer_.clear();
  }

  HelperOptions options_;
  std::mutex mutex_;
  // Null before the first launch and again after a stop.
  std::unique_ptr<environment::ChildProcess> child_;
  // Bytes received but not yet handed out as a line.
  std::string buffer_;
  // Once set it stays set, and broken_reason_ holds the text thrown by later calls.
  bool broken_ = false;
  std::string broken_reason_;
};

class HelperRun : public TrackingRun {
 public:
  // Sharing ownership keeps the helper process alive for as long as either a run handle or the
  // client exists.
  explicit HelperRun(std::shared_ptr<HelperProcess> helper) : helper_(std::move(helper)) {}
  void log(const Json& metrics, std::optional<int64_t> step) override {
    Json request = {{"op", "log"}, {"metrics", metrics}};
    // The key is left out when there is no step; a step of 0 is sent.
    if (step) request["step"] = *step;
    helper_->call(request);
  }
  // Ends the tracking run only; the process is stopped when its last owner goes away.
  void finish() override { helper_->call(Json{{"op", "finish"}}); }

 private:
  std::shared_ptr<HelperProcess> helper_;
};

class HelperClient : public TrackingClient {
 public:
  explicit HelperClient(const HelperOptions& options)
      : helper_(std::make_shared<HelperProcess>(options)), start_timeout_(options.start_timeout) {}

  bool available() override {
    // A helper that cannot be started yields false, while an error during the "hello" exchange is
    // thrown to the caller. That first exchange has its own time limit, start_timeout_.
    if (!helper_->startable()) return false;
    return helper_->call(Json{{"op", "hello"}}, start_timeout_).value("available", false);
  }
  void login(const std::string& key) override {
    try {
      helper_->call(Json{{"op", "login"}, {"key", key}});
    } catch (const TrackingError& error) {
      // The tracker's error text might quote the key, so each occurrence is masked before the
      // message travels further.
      throw TrackingError(common::replace_all(error.what(), key, "***"));
    }
  }
  std::shared_ptr<TrackingRun> init(const InitRequest& request) override {
    // Entity and project are sent as null when unset, so the request has the same keys each time.
    // A refused request throws before the run handle is created.
    Json call = {{"op", "init"}, {"id", request.id}, {"entity", nullptr}, {"project", nullptr}};
    if (request.entity) call["entity"] = *request.entity;
    if (request.project) call["project"] = *request.project;
    helper_->call(call);
    return std::make_shared<HelperRun>(helper_);
  }
  void alert(const std::string& title, const std::string& text, AlertLevel level) override {
    helper_->call(Json{
        {"op", "alert"}, {"title", title}, {"text", text}, {"level", level == AlertLevel::error ? "ERROR" : "WARN"}});
  }

 private:
  std::shared_ptr<HelperProcess> helper_;
  std::chrono::milliseconds start_timeout_;
};

// ---- Metric maps ---------------------------------------------------------------------------

// A reading that has to be a number (booleans count as 0 and 1, as Python's arithmetic does).
double reading(const Json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  throw std::invalid_argument(std::string(key) + " is not a number: " + common::dumps(value));
}

int64_t gpu_index(const Json& snapshot) {
  // A missing index means GPU 0, but an explicit null is refused. Strings go through parse_int,
  // and fractions are cut toward zero, so 1.9 gives 1.
  auto it = snapshot.find("index");
  if (it == snapshot.end()) return 0;
  const Json& value = *it;
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double x = value.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), which keeps the conversion to int64_t
    // defined. NaN, infinities and larger values fall through to the throw.
    if (std::isfinite(x) && std::fabs(x) < 9.2e18) return static_cast<int64_t>(std::trunc(x));
  } else if (value.is_string()) {
    if (auto parsed = common::parse_int(value.get_ref<const std::string&>())) return *parsed;
  }
  throw std::invalid_argument("GPU index is not an integer: " + common::dumps(value));
}

// A key that is missing and a key that holds null are treated alike: no reading.
bool present(const Json& snapshot, const char* key) {
  auto it = snapshot.find(key);
  return it != snapshot.end() && !it->is_null();
}

// round(x, places) that keeps an integer an integer, as Python's round does.
Json rounded(const Json& value, int places, const char* key) {
  // Integers return unchanged, so 250 is logged as 250, while 249.96 with one place becomes 250.0.
  if (value.is_number_integer() || value.is_number_unsigned()) return value;
  return common::round_half_even(reading(value, key), places);
}

}  // namespace

LogSink default_log_sink() {
  return [](LogLevel level, std::string_view, const std::string& message) {
    // Relies on the declaration order of LogLevel, from debug up to error.
    if (level >= LogLevel::warning) std::cerr << message << std::endl;
  };
}

std::shared_ptr<TrackingClient> make_helper_client(const HelperOptions& options) {
  return std::make_shared<HelperClient>(options);
}

std::optional<int64_t> step_value(const Json& step) {
  if (step.is_null()) return std::nullopt;
  if (step.is_boolean()) return step.get<bool>() ? 1 : 0;
  if (step.is_number_integer() || step.is_number_unsigned()) return step.get<int64_t>();
  if (step.is_number_float()) {
    const double x = step.get<double>();
    // Same range guard as in gpu_index; unlike there, a string is refused even if it holds digits.
    if (std::isfinite(x) && std::fabs(x) < 9.2e18) return static_cast<int64_t>(std::trunc(x));
  }
  throw std::invalid_argument("a training step must be a number, not " + common::dumps(step));
}

// ---- The bridge ----------------------------------------------------------------------------

WandbBridge::WandbBridge(const std::string& run_id, const BridgeSettings& settings, BridgeOptions options)
    : client_(options.client ? std::move(options.client) : make_helper_client()),
      sink_(options.log ? std::move(options.log) : default_log_sink()) {
  // Returning here leaves run_ empty and active_ false, which is the inert state.
  if (!client_->available()) {
    log(LogLevel::warning, kNotInstalled);
    return;
  }
  if (settings.api_key && !settings.api_key->empty()) {
    try {
      client_->login(*settings.api_key);
    } catch (const std::exception& error) {
      // Masked here too, because the client may be one supplied by the caller that does not do it.
      // Any standard exception from the log-in becomes a TrackingError.
      throw TrackingError(common::replace_all(error.what(), *settings.api_key, "***"));
    }
  }
  try {
    InitRequest request{.id = run_id};
    // Empty strings count as unset, so the client sees no entity or project at all.
    if (settings.entity && !settings.entity->empty()) request.entity = settings.entity;
    if (settings.project && !settings.project->empty()) request.project = settings.project;
    std::shared_ptr<TrackingRun> run = client_->init(request);
    if (!run) throw TrackingError("no run handle");
    {
      std::lock_guard lock(run_mutex_);
      run_ = std::move(run);
    }
    // Set only after run_ holds the handle. The release store pairs with the acquire load in
    // active(), so a thread that sees true also sees the attached run.
    active_.store(true, std::memory_order_release);
    std::ostream& out = options.out != nullptr ? *options.out : std::cout;
    out << "[corvane] W&B bridge attached to run " << run_id << "\n";
    out.flush();
  } catch (const std::exception& error) {
    log(LogLevel::warning, "[corvane] Failed to attach to W&B run " + run_id + ": " + one_line(error.what()));
  }
}

// Does not call finish(): the handle and the client are just released, and a helper process stops
// once nothing else owns it.
WandbBridge::~WandbBridge() = default;

void WandbBridge::log(LogLevel level, const std::string& message) const {
  try {
    sink_(level, kTracklinkLogger, message);
  } catch (...) {
    // A failing log destination must not end the run.
  }
}

std::shared_ptr<TrackingRun> WandbBridge::current_run() const {
  // The caller gets its own shared pointer and uses it after the lock is released, so the run
  // object survives even if finish() empties run_ in the meantime.
  std::lock_guard lock(run_mutex_);
  return run_;
}

void WandbBridge::finish() {
  // Held to the end, so a second concurrent finish() waits for the first, then finds no handle and
  // returns. The flag is cleared first to turn new calls away.
  std::lock_guard lock(finish_mutex_);
  active_.store(false, std::memory_order_release);
  std::shared_ptr<TrackingRun> run;
  {
    std::lock_guard run_lock(run_mutex_);
    // The handle is swapped out under run_mutex_, but the tracker is called after that lock is
    // released, so current_run() does not wait for a slow tracker.
    run.swap(run_);
  }
  if (!run) return;
  try {
    run->finish();
  } catch (...) {
    // Ending the attachment never fails for the caller.
  }
}

Json WandbBridge::metric_map(const std::vector<Json>& snapshots, const std::optional<std::string>& phase) {
  Json metrics = Json::object();
  for (const Json& snapshot : snapshots) {
    if (!snapshot.is_object()) throw std::invalid_argument("a GPU snapshot is not a map");
    // Tested before the index is read, so a lost GPU with an unusable index is skipped and does
    // not throw.
    if (common::is_truthy(common::member_or_null(snapshot, "gpu_lost")) ||
        common::is_truthy(common::member_or_null(snapshot, "query_error")))
      continue;
    const std::string prefix = "corvane/gpu" + std::to_string(gpu_index(snapshot));
    // Each present() check also guards the lookup after it, since operator[] on a const JSON
    // object requires the key to exist. Temperature and utilisation are copied with their JSON
    // type unchanged.
    if (present(snapshot, "temperature_c")) metrics[prefix + "/temp_c"] = snapshot["temperature_c"];
    if (present(snapshot, "util_gpu")) metrics[prefix + "/util_pct"] = snapshot["util_gpu"];
    if (present(snapshot, "memory_used_mb")) {
      const double used = reading(snapshot["memory_used_mb"], "memory_used_mb");
      // With 40960 MB used of 81920 MB, this gives 40.0 here and 50.0 percent below. The
      // percentage needs both readings, and a total of 0 is left out to avoid dividing by zero.
      metrics[prefix + "/mem_used_gb"] = common::round_half_even(used / 1024.0, 2);
      if (present(snapshot, "memory_total_mb")) {
        const double total = reading(snapshot["memory_total_mb"], "memory_total_mb");
        if (total != 0.0) metrics[prefix + "/mem_util_pct"] = common::round_half_even(used / total * 100.0, 1);
      }
    }
    if (present(snapshot, "power_draw_w")) {
      metrics[prefix + "/power_w"] = rounded(snapshot["power_draw_w"], 1, "power_draw_w");
    }
    if (present(snapshot, "ecc_uncorrected")) metrics[prefix + "/ecc_uncorrected"] = snapshot["ecc_uncorrected"];
  }
  // A phase alone makes the map non-empty, so it is still logged when all GPUs were skipped.
  if (phase && !phase->empty()) metrics["corvane/phase"] = *phase;
  return metrics;
}

std::string WandbBridge::alert_text(const std::string& summary, const Json& details, std::optional<int64_t> step,
                                    const std::optional<std::string>& phase) {
  // Optional parts each add a line in a fixed order, for example "\nPhase: train" and then
  // "\nStep: 12". Step 0 is shown, because only its presence is tested; empty details add nothing.
  std::string text = summary;
  if (phase && !phase->empty()) text += "\nPhase: " + *phase;
  if (step) text += "\nStep: " + std::to_string(*step);
  if (!details.empty()) text += "\nDetails: " + common::python_literal(details);
  return text;
}

void WandbBridge::log_gpu_metrics(const std::vector<Json>& snapshots, std::optional<int64_t> step,
                                  const std::optional<std::string>& phase) {
  // Checked before the snapshots, so an inert bridge does not validate them. When attached,
  // metric_map runs outside the try block, and its std::invalid_argument reaches the caller.
  if (!active()) return;
  const Json metrics = metric_map(snapshots, phase);
  if (metrics.empty()) return;
  std::shared_ptr<TrackingRun> run = current_run();
  if (!run) return;  // finished meanwhile
  try {
    run->log(metrics, step);
  } catch (const std::exception& error) {
    log(LogLevel::debug, "[corvane] W&B metric log failed: " + one_line(error.what()));
  }
}

void WandbBridge::log_finding(const std::string& event_type, const std::string& severity, const std::string& summary,
                              const Json& details, std::optional<int64_t> step,
                              const std::optional<std::string>& phase) {
  // Checked before active(), so wrong details are refused even when the bridge is inert.
  if (!details.is_object()) throw std::invalid_argument("finding details must be a map");
  if (!active()) return;
  // The match is exact and case-sensitive.
  if (severity != "WARN" && severity != "CRITICAL") return;
  const std::string text = alert_text(summary, details, step, phase);
  try {
    // Alerts use client_, which stays set after finish(), so the active() test above is what stops
    // them. CRITICAL is sent as an error and WARN as a warning.
    client_->alert("[corvane] " + event_type, text, severity == "CRITICAL" ? AlertLevel::error : AlertLevel::warn);
  } catch (const std::exception& error) {
    log(LogLevel::debug, "[corvane] W&B alert failed: " + one_line(error.what()));
  }
}

}  // namespace corvane::integrations
