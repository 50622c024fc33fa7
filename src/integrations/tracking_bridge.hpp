#pragma once
// The experiment-tracking bridge: GPU telemetry and monitoring findings of a supervised run,
// logged into the Weights & Biases run that the training script itself writes to.
//
// WandbBridge attaches once, at construction, through a TrackingClient (log-in when an API key
// is given, then attach to the run by id) and is then "attached" until finish(); otherwise it
// is inert and every call does nothing. A missing tracker library or a failed attach is only a
// warning; a failed log-in is an error for the creator. Failures while logging metrics or
// raising alerts are debug messages and are swallowed.
//
// Messages go to the named logger "corvane.tracklink" (a LogSink the creator may replace);
// only the attach confirmation is printed, on the given output stream.
//
// Threads: log_gpu_metrics (telemetry thread) and log_finding (supervising loop) may run at
// once; finish() may race a late log_gpu_metrics from a thread that was joined with a time-out.
// The run handle is shared and read or taken under a short lock (only to copy the pointer, never
// around a tracker call): such a late call sees either the live handle or an inert bridge.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace corvane::integrations {

inline constexpr std::string_view kTracklinkLogger = "corvane.tracklink";

enum class LogLevel { debug, info, warning, error };

// Receives every message of a named logger. The default sink writes warnings and errors to
// standard error and drops the rest.
using LogSink = std::function<void(LogLevel level, std::string_view logger, const std::string& message)>;
LogSink default_log_sink();

// An error of the tracking client (its own, or of talking to it).
struct TrackingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class AlertLevel { warn, error };

// The attached tracking run: the handle that wandb.init returns.
class TrackingRun {
 public:
  virtual ~TrackingRun() = default;
  // run.log(metrics) or run.log(metrics, step=step). Throws TrackingError.
  virtual void log(const common::Json& metrics, std::optional<int64_t> step) = 0;
  // run.finish(). Throws TrackingError.
  virtual void finish() = 0;
};

struct InitRequest {
  std::string id{};
  std::optional<std::string> entity{};
  std::optional<std::string> project{};
  // Passed as resume="allow", reinit=True.
};

// The experiment tracker as the bridge uses it.
class TrackingClient {
 public:
  virtual ~TrackingClient() = default;
  // Whether the tracker library could be loaded. Throws TrackingError when loading it failed
  // for another reason than its absence.
  virtual bool available() = 0;
  // wandb.login(key=key, relogin=True). Throws TrackingError.
  virtual void login(const std::string& key) = 0;
  // wandb.init(id=..., entity=..., project=..., resume="allow", reinit=True). Throws TrackingError.
  virtual std::shared_ptr<TrackingRun> init(const InitRequest& request) = 0;
  // wandb.alert(title=..., text=..., level=AlertLevel.ERROR / WARN). Throws TrackingError.
  virtual void alert(const std::string& title, const std::string& text, AlertLevel level) = 0;
};

// The tracker through a python3 helper process (embedded Python program) that imports wandb
// and answers one JSON line per request. Calls are serialised; each answer is awaited for at
// most `reply_timeout`, after which the helper is stopped and every later call fails. The API
// key travels on the helper's standard input only; the helper's environment is this process's
// without CORVANE_WANDB_API_KEY. When python3 cannot be started the tracker counts as not
// available.
struct HelperOptions {
  std::string python = "python3";  // looked up on PATH when it holds no '/'
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds start_timeout{std::chrono::seconds(60)};  // answer to the first request (import)
};
std::shared_ptr<TrackingClient> make_helper_client(const HelperOptions& options = {});

struct BridgeSettings {
  std::optional<std::string> api_key{};
  std::optional<std::string> entity{};
  std::optional<std::string> project{};
};

struct BridgeOptions {
  std::shared_ptr<TrackingClient> client{};  // none: make_helper_client()
  LogSink log{};                             // none: default_log_sink()
  std::ostream* out = nullptr;               // the attach confirmation; none: standard output
};

// A training step as the bridge files it: null gives none, integers stay, other numbers are
// truncated toward zero (12.9 -> 12), booleans count as 0 and 1; anything else is refused with
// std::invalid_argument.
std::optional<int64_t> step_value(const common::Json& step);

class WandbBridge {
 public:
  // Attaches to the tracking run `run_id`. Throws TrackingError when the log-in fails (with the
  // key removed from its message); every other trouble leaves the bridge inert with a warning.
  WandbBridge(const std::string& run_id, const BridgeSettings& settings = {}, BridgeOptions options = {});
  ~WandbBridge();
  WandbBridge(const WandbBridge&) = delete;
  WandbBridge& operator=(const WandbBridge&) = delete;

  // True exactly while attached (a single atomic load).
  bool active() const { return active_.load(std::memory_order_acquire); }
  // Ends the attachment (the run's finish, its error swallowed); later calls do nothing.
  void finish();

  // One metric map per poll: corvane/gpu<i>/temp_c, util_pct, mem_used_gb, mem_util_pct,
  // power_w, ecc_uncorrected, then corvane/phase. Lost or failed GPUs are skipped; nothing
  // is logged when the map is empty. Throws std::invalid_argument for snapshots that are not
  // maps, an index that is not a number, or a reading that is not a number.
  void log_gpu_metrics(const std::vector<common::Json>& snapshots, std::optional<int64_t> step = std::nullopt,
                       const std::optional<std::string>& phase = std::nullopt);
  // One alert per WARN or CRITICAL finding; other severities are ignored.
  void log_finding(const std::string& event_type, const std::string& severity, const std::string& summary,
                   const common::Json& details, std::optional<int64_t> step = std::nullopt,
                   const std::optional<std::string>& phase = std::nullopt);

  // The metric map log_gpu_metrics would log (empty: nothing to log).
  static common::Json metric_map(const std::vector<common::Json>& snapshots, const std::optional<std::string>& phase);
  // The alert text of log_finding.
  static std::string alert_text(const std::string& summary, const common::Json& details, std::optional<int64_t> step,
                                const std::optional<std::string>& phase);

 private:
  void log(LogLevel level, const std::string& message) const;

  std::shared_ptr<TrackingClient> client_;
  LogSink sink_;
  // The handle, copied or taken under run_mutex_. (Not std::atomic<std::shared_ptr>: libstdc++
  // 12's load() releases its internal lock with relaxed order, so a later exchange() races the
  // read it made; ThreadSanitizer reports it.)
  std::shared_ptr<TrackingRun> current_run() const;
  mutable std::mutex run_mutex_;
  std::shared_ptr<TrackingRun> run_;
  std::atomic<bool> active_{false};
  std::mutex finish_mutex_;
};

}  // namespace corvane::integrations
