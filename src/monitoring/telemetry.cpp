/*
 * Polls the GPUs while a training command runs and turns the readings into findings.
 * hardware_telemetry_loop picks a backend, counts the GPUs and polls until the stop event is set;
 * the snapshots of one poll go to the tracking bridge first and then one by one through
 * TelemetryRules. The rules remember earlier counter values and streaks of bad polls per GPU, so
 * one TelemetryRules object has to see the polls in order. A value of the wrong kind throws out of
 * the loop, and a guard shuts NVML down on the way if that backend was in use.
 */
#include "monitoring/telemetry.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "environment/duration.hpp"
#include "environment/gpu_inventory.hpp"

namespace corvane::monitoring {

namespace {

using environment::ConfigView;

constexpr double kInventoryCheckSeconds = 60.0;
constexpr double kLowUtilPercent = 10.0;
// The streak limits count polls, not seconds, so the time they cover grows with poll_interval:
// five polls at 10 s span about 50 s.
constexpr int64_t kLowUtilPolls = 5;
constexpr int64_t kHighTempPolls = 3;
constexpr int64_t kLowPowerPolls = 3;
constexpr double kBusyUtilPercent = 40.0;
constexpr double kNvlinkCriticalPerMinute = 10.0;
// Polls in a row without an answer after which telemetry that answered counts as stopped: one
// slow or failed query on a busy node is no sign of a fault.
constexpr int64_t kSilentPolls = 2;

// A snapshot value read with a presence test: nullptr when absent or null.
const Json* present(const GpuSnapshot& snapshot, const char* key) {
  // The returned pointer points into the snapshot, so it is good only while that snapshot lives
  // unchanged.
  auto it = snapshot.find(key);
  if (it == snapshot.end() || it->is_null()) return nullptr;
  return &*it;
}

// Throws instead of falling back to a default, naming the key and the value, so a malformed
// reading is not mistaken for a healthy zero. JSON booleans are refused too, as they are not
// numbers.
double as_number(const Json& value, std::string_view what) {
  if (!value.is_number()) {
    throw std::invalid_argument("telemetry value " + std::string(what) + " is not a number: " + common::dumps(value));
  }
  return value.get<double>();
}

// A count kept as an integer when it is one, so that deltas stay whole.
Json as_count(const Json& value, std::string_view what) {
  // Called for its type check alone; the converted number is dropped.
  as_number(value, what);
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    // Unsigned counts are made signed so that a later subtraction can go below zero when a counter
    // restarts. A count above INT64_MAX does not fit and becomes a double, at the cost of exact
    // low digits.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return static_cast<double>(u);
  }
  return value;
}

Json count_difference(const Json& a, const Json& b) {
  // Whole counts are subtracted as integers, since doubles lose single steps above 2^53. If either
  // side is a double, both are taken as doubles.
  if (a.is_number_integer() && b.is_number_integer()) return a.get<int64_t>() - b.get<int64_t>();
  return a.get<double>() - b.get<double>();
}

bool positive(const Json& v) { return v.get<double>() > 0; }

int64_t whole(double v) {
  // The bound lies just under 2^63, so the cast below stays within int64_t; NaN and infinities are
  // refused for the same reason. A fraction is cut off, 2.7 giving 2.
  if (!std::isfinite(v) || std::fabs(v) > 9.2e18) throw std::invalid_argument("telemetry index out of range");
  return static_cast<int64_t>(std::trunc(v));
}

std::string gpu(int64_t index) { return "GPU " + std::to_string(index); }

// Whether a poll got an answer from the GPUs: at least one snapshot that is not a failed query
// (a lost GPU is an answer, and a finding of its own).
bool answered(const std::vector<GpuSnapshot>& snapshots) {
  // One answering GPU is enough, even if the queries of the others failed. An empty list gives
  // false.
  return std::any_of(snapshots.begin(), snapshots.end(), [](const GpuSnapshot& snap) {
    if (!snap.is_object()) return true;  // the rules refuse it
    const auto it = snap.find("query_error");
    return it == snap.end() || !common::is_truthy(*it);
  });
}

}  // namespace

TelemetrySettings read_telemetry_settings(const Json& config) {
  const ConfigView root(config);
  const ConfigView monitor = environment::require_section(root, "monitor");
  TelemetrySettings s;
  // At least 1, because the ECC and NVLink rates divide by the interval and the loop waits that
  // long between polls.
  s.poll_interval = std::max<int64_t>(1, environment::require_duration(monitor, "poll_interval"));
  const ConfigView thermal = environment::require_section(monitor, "thermal");
  s.warn_temp = environment::require_real(thermal, "warn");
  s.critical_temp = environment::require_real(thermal, "critical");
  s.ecc_warn_rate = environment::require_real(environment::require_section(monitor, "ecc"), "sbe_rate_warn");
  s.structural_monitoring = environment::get_bool(monitor, "structural_monitoring", true);
  return s;
}

// Six polls, but no less than 15 seconds, so that short intervals do not make a job look idle
// between two lines of output: an interval of 1 gives 15 s, 10 gives 60 s.
double activity_window(int64_t poll_interval) { return std::max(6.0 * static_cast<double>(poll_interval), 15.0); }

TelemetryRules::TelemetryRules(const TelemetrySettings& settings, int64_t baseline_count, double start_time,
                               FindingList& findings, InventoryCount inventory_count)
    : settings_(settings),
      baseline_count_(baseline_count),
      last_count_check_(start_time),
      findings_(findings),
      inventory_count_(std::move(inventory_count)) {}

void TelemetryRules::add(std::string_view event_type, std::string_view severity, std::string summary, Json details) {
  findings_.append(
      MonitorFinding{std::string(event_type), std::string(severity), std::move(summary), std::move(details), true});
}

// Runs the rules on one GPU's snapshot, in a fixed order. A lost GPU or a failed query returns
// before any rule touches its stored values, so the next good reading is compared with the last
// good one and streaks are neither advanced nor reset.
void TelemetryRules::apply_snapshot(const GpuSnapshot& snap, bool active_job) {
  if (!snap.is_object()) throw std::invalid_argument("a telemetry snapshot is not a map");
  // A snapshot without an index is kept under -1, so its history does not mix with that of GPU 0.
  int64_t index = -1;
  if (const Json* v = present(snap, "index")) index = whole(as_number(*v, "index"));

  // 1, 2: lost GPU, failed query.
  if (auto it = snap.find("gpu_lost"); it != snap.end() && common::is_truthy(*it)) {
    add(kMetricDisappearance, kSeverityCritical, gpu(index) + " was lost from NVML", gpu_details(index));
    return;
  }
  if (auto it = snap.find("query_error"); it != snap.end() && common::is_truthy(*it)) return;

  check_temperature(snap, index);
  check_uncorrected_ecc(snap, index);
  check_corrected_ecc_rate(snap, index);
  check_throttling(snap, index);
  // Read (and checked) once for rules 7 and 9.
  const Json* util = present(snap, "util_gpu");
  // Checked even when no job is active, so a malformed value is refused either way; the two rules
  // that use it then read it without a check of their own.
  if (util) as_number(*util, "util_gpu");
  if (util && active_job) check_low_utilisation(*util, index);
  if (active_job) check_memory_drop(snap, index);
  check_power(snap, index, util, active_job);
  check_nvlink_errors(snap, index);
}

Json TelemetryRules::gpu_details(int64_t index) {
  Json d = Json::object();
  d["gpu_index"] = index;
  return d;
}

// 3: temperature.
void TelemetryRules::check_temperature(const GpuSnapshot& snap, int64_t index) {
  const Json* v = present(snap, "temperature_c");
  if (!v) return;
  const double t = as_number(*v, "temperature_c");
  int64_t& count = high_temp_polls_[index];
  // One poll at or below the warning level ends the streak. The streak also advances during
  // critical polls, so a GPU cooling from critical to merely warm after two or more hot polls is
  // warned about at once.
  count = t > settings_.warn_temp ? count + 1 : 0;
  // A critical temperature is reported on the first poll that shows it, without waiting for a
  // streak, and replaces the warning for that poll.
  if (t > settings_.critical_temp) {
    Json d = gpu_details(index);
    d["temperature_c"] = *v;
    add(kThermalWarning, kSeverityCritical, gpu(index) + " temperature reached " + common::format_fixed(t, 1) + "C",
        std::move(d));
  } else if (count >= kHighTempPolls) {
    Json d = gpu_details(index);
    d["temperature_c"] = *v;
    add(kThermalWarning, kSeverityWarn,
        gpu(index) + " temperature stayed above " + common::format_fixed(settings_.warn_temp, 0) + "C", std::move(d));
  }
}

// 4: uncorrectable ECC.
void TelemetryRules::check_uncorrected_ecc(const GpuSnapshot& snap, int64_t index) {
  const Json* v = present(snap, "ecc_uncorrected");
  if (!v) return;
  const Json u = as_count(*v, "ecc_uncorrected");
  // try_emplace stores the reading only if the GPU has none yet, and otherwise leaves the previous
  // one for the comparison. Errors counted before the first poll are therefore taken as the
  // starting point and not reported.
  auto [it, fresh] = previous_uncorrected_.try_emplace(index, u);
  const Json delta = count_difference(u, it->second);
  if (!fresh && positive(delta)) {
    Json d = gpu_details(index);
    d["delta"] = delta;
    add(kEccDbe, kSeverityCritical, gpu(index) + " reported a new uncorrectable ECC error", std::move(d));
  }
  // Stored even when the counter went down, as after a reset. Readings 5, 0, 1 report a delta of 1
  // on the third poll; keeping the 5 would hide new errors until the count passed it again.
  it->second = u;
}

// 5: correctable ECC rate, taking two readings to be one poll interval apart.
void TelemetryRules::check_corrected_ecc_rate(const GpuSnapshot& snap, int64_t index) {
  const Json* v = present(snap, "ecc_corrected");
  if (!v) return;
  const Json c = as_count(*v, "ecc_corrected");
  auto [it, fresh] = previous_corrected_.try_emplace(index, c);
  // A first reading is compared with itself and gives 0; a counter that restarted gives a negative
  // difference, which is raised to 0.
  const double delta = std::max(count_difference(c, it->second).get<double>(), 0.0);
  // Scaled to an hour: 2 new errors at a 30 s interval are 2 * 3600 / 30 = 240 per hour. With
  // short intervals a single error already gives a high rate, 360 per hour at 10 s.
  const double rate = delta * 3600.0 / static_cast<double>(settings_.poll_interval);
  if (rate > settings_.ecc_warn_rate) {
    Json d = gpu_details(index);
    d["rate_per_hour"] = common::round_half_even(rate, 2);
    add(kEccSbeRate, kSeverityWarn, gpu(index) + " correctable ECC error rate is elevated", std::move(d));
  }
  it->second = c;
}

// 6: clock throttling: the NVML bit mask, else the nvidia-smi reason text.
void TelemetryRules::check_throttling(const GpuSnapshot& snap, int64_t index) {
  uint64_t mask = 0;
  if (const Json* v = present(snap, "throttle_reasons")) {
    const double m = as_number(*v, "throttle_reasons");
    // An unsigned mask is read directly, because going through a double could lose bits.
    mask = v->is_number_unsigned() ? v->get<uint64_t>() : static_cast<uint64_t>(whole(m));
  }
  if (mask != 0) {
    // Each known reason that is set gets a finding of its own, and its "mask" detail holds that
    // one bit, not the whole mask.
    for (const auto& [bit, label] : kThrottleReasonMasks) {
      if ((mask & bit) == 0) continue;
      Json d = gpu_details(index);
      d["mask"] = bit;
      add(kClockThrottle, kSeverityWarn, gpu(index) + " reported " + std::string(label), std::move(d));
    }
    // A non-zero mask settles the matter: the text is not consulted, even if no bit had a label.
    return;
  }
  std::string text;
  if (const Json* v = present(snap, "throttle_reasons_text")) {
    if (!v->is_string()) throw std::invalid_argument("telemetry value throttle_reasons_text is not text");
    text = v->get<std::string>();
  }
  const std::string lower = common::to_lower_ascii(text);
  // The patterns are searched for in the lower-cased text, so a pattern holding a capital letter
  // would not match. The finding below keeps the text as the tool wrote it.
  const bool matched =
      !lower.empty() && std::any_of(kThrottleReasonTextPatterns.begin(), kThrottleReasonTextPatterns.end(),
                                    [&](std::string_view p) { return lower.find(p) != std::string::npos; });
  if (matched) {
    Json d = gpu_details(index);
    d["reason"] = text;
    add(kClockThrottle, kSeverityWarn, gpu(index) + " reported active clock throttling", std::move(d));
  }
}

// 7: low utilisation during an active job.
void TelemetryRules::check_low_utilisation(const Json& util, int64_t index) {
  int64_t& count = low_util_polls_[index];
  // A poll at 10% or more starts the count again, so short pauses between training steps do not
  // add up to a finding.
  count = util.get<double>() < kLowUtilPercent ? count + 1 : 0;
  if (count >= kLowUtilPolls) {
    Json d = gpu_details(index);
    d["util_gpu"] = util;
    add(kLowGpuUtil, kSeverityWarn, gpu(index) + " utilization stayed below 10%", std::move(d));
  }
}

// 8: sudden memory drop during an active job.
void TelemetryRules::check_memory_drop(const GpuSnapshot& snap, int64_t index) {
  const Json* v = present(snap, "memory_used_mb");
  if (!v) return;
  const double used = as_number(*v, "memory_used_mb");
  double total = 0.0;
  if (const Json* t = present(snap, "memory_total_mb")) total = as_number(*t, "memory_total_mb");
  auto [it, fresh] = previous_memory_used_.try_emplace(index, used);
  const double previous = it->second;
  // The floors of 1024 and 512 MiB keep small allocations from counting, and stand alone when the
  // total is unknown and taken as 0. With a total of 80000, the GPU must have held at least 8000
  // and lost at least 4000.
  const double meaningful_before = std::max(1024.0, 0.1 * total);
  const double meaningful_drop = std::max(512.0, 0.05 * total);
  // The loss must also be more than half: from 60000 a fall to 20000 is reported, one to 35000 is
  // not. On a first reading previous equals used, so the drop is 0 and nothing is reported.
  if (previous >= meaningful_before && previous - used >= meaningful_drop && used < 0.5 * previous) {
    Json d = gpu_details(index);
    d["before_mb"] = common::round_half_even(previous, 2);
    d["after_mb"] = common::round_half_even(used, 2);
    add(kMemoryDrop, kSeverityWarn, gpu(index) + " memory usage dropped suddenly", std::move(d));
  }
  it->second = used;
}

// 9: power above the limit, or low for a busy device (`util` may be absent).
void TelemetryRules::check_power(const GpuSnapshot& snap, int64_t index, const Json* util, bool active_job) {
  const Json* draw = present(snap, "power_draw_w");
  const Json* limit = present(snap, "power_limit_w");
  // Both rules are fractions of the limit, so a missing or zero limit leaves nothing to compare
  // with. This also checks the limit's type before it is read as a double below.
  if (!draw || !limit || as_number(*limit, "power_limit_w") == 0.0) return;
  const double p = as_number(*draw, "power_draw_w");
  const double l = limit->get<double>();
  // With a limit of 400 W, a draw above 440 W is reported at once, while the low-power rule looks
  // for less than 60 W at 40% utilisation or more, three polls running.
  if (p > 1.1 * l) {
    Json d = gpu_details(index);
    d["power_draw_w"] = common::round_half_even(p, 2);
    d["power_limit_w"] = common::round_half_even(l, 2);
    add(kPowerAnomaly, kSeverityWarn, gpu(index) + " power draw exceeded expected limit", std::move(d));
    return;
  }
  const bool util_ready = util && util->get<double>() >= kBusyUtilPercent;
  const bool low_power = active_job && util_ready && p < 0.15 * l;
  int64_t& count = low_power_polls_[index];
  count = low_power ? count + 1 : 0;
  if (count >= kLowPowerPolls) {
    Json d = gpu_details(index);
    d["power_draw_w"] = common::round_half_even(p, 2);
    d["power_limit_w"] = common::round_half_even(l, 2);
    // util cannot be null here: the count is above zero only when low_power held in this same
    // poll, and that requires a utilisation value.
    d["util_gpu"] = *util;
    add(kPowerAnomaly, kSeverityWarn, gpu(index) + " power draw stayed unusually low for a busy device", std::move(d));
  }
}

// 10: NVLink error counters that grew.
void TelemetryRules::check_nvlink_errors(const GpuSnapshot& snap, int64_t index) {
  auto it = snap.find("nvlink_errors");
  if (it == snap.end()) return;
  if (!it->is_object()) throw std::invalid_argument("telemetry value nvlink_errors is not a map");
  for (const auto& [link_key, counters] : it->items()) {
    const auto link = common::parse_int(link_key);
    if (!link) throw std::invalid_argument("NVLink link number is not a whole number: " + link_key);
    if (!counters.is_object()) throw std::invalid_argument("NVLink counters of link " + link_key + " are not a map");
    for (const auto& [name, value] : counters.items()) {
      const Json v = as_count(value, "nvlink counter");
      // Each counter of each link has its own history, keyed by GPU, link and name, so a link or
      // counter that first appears later starts from its own first reading.
      auto [prev, fresh] = previous_nvlink_.try_emplace({index, link_key, name}, v);
      const Json diff = count_difference(v, prev->second);
      if (!fresh && positive(diff)) {
        // Scaled to a minute: at a 30 s interval 4 new errors give 8 per minute, a warning, and 6
        // give 12, which is critical.
        const double rate = diff.get<double>() * 60.0 / static_cast<double>(settings_.poll_interval);
        Json d = gpu_details(index);
        d["link"] = *link;
        d["counter"] = name;
        d["delta"] = diff;
        add(kNvlinkErrors, rate > kNvlinkCriticalPerMinute ? kSeverityCritical : kSeverityWarn,
            gpu(index) + " link " + std::to_string(*link) + " accumulated " + name + " errors", std::move(d));
      }
      prev->second = v;
    }
  }
}

void TelemetryRules::apply_inventory(double now) {
  if (!settings_.structural_monitoring) return;
  // Counting can start external tools, so it is not done at each poll. The constructor sets the
  // last check to the start time, when the caller has just counted, so the first recount comes a
  // minute later at the earliest.
  if (now - last_count_check_ < kInventoryCheckSeconds) return;
  const auto current = static_cast<int64_t>(inventory_count_());
  // A baseline of 0 means the number of GPUs was not known, so no shrinkage can be told. The
  // baseline is not lowered after a finding, so a lasting loss is appended again at each check.
  if (baseline_count_ > 0 && current < baseline_count_) {
    Json d = Json::object();
    d["before"] = baseline_count_;
    d["after"] = current;
    add(kMetricDisappearance, kSeverityCritical, "GPU inventory shrank during runtime monitoring", std::move(d));
  }
  last_count_check_ = now;
}

int64_t nvlink_probe_count(const profiles::GPUProfile& profile) {
  if (profile.has_nvlink() == false) return 0;
  // A profile without a positive link count gets the default number, so that its links are still
  // probed.
  return profile.nvlink_link_count() > 0 ? profile.nvlink_link_count() : kDefaultNvlinkLinkCount;
}

// Runs until the stop event is set, no backend is found or a rule throws. The hooks in platform
// replace the clock, the inventory and the backend; those left empty fall back to the real ones.
void hardware_telemetry_loop(const TelemetryLoopArgs& args, const TelemetryPlatform& platform) {
  const Clock& clock = platform.clock ? *platform.clock : system_clock();
  std::function<std::vector<environment::GpuInfo>()> inventory = platform.inventory;
  if (!inventory) inventory = [] { return environment::detect_gpu_inventory(); };
  const NvmlLibrary* nvml = nullptr;
  // One missing hook is enough to need the library, since either fallback is handed the nvml
  // pointer.
  const bool real_backend = !platform.build_backend || !platform.read_snapshots;
  if (real_backend) nvml = nvml_library();

  const TelemetrySettings settings = args.settings ? *args.settings : read_telemetry_settings(args.config);
  // A reading taken at the start stands for the real backend's probe and first poll.
  std::optional<std::vector<GpuSnapshot>> start_reading =
      platform.build_backend || platform.read_snapshots ? std::nullopt : platform.start_reading;
  const TelemetryBackend backend =
      platform.build_backend ? platform.build_backend()
                             : build_nvml_backend(nvml, args.stop.fd(), start_reading ? &*start_reading : nullptr);
  // The start reading is in the shell backend's form, so it can serve as a first poll for that
  // backend only; any other does its own first query.
  if (backend.mode != "shell") start_reading.reset();

  // NVML goes down again however the loop ends, errors included.
  struct ShutdownGuard {
    std::function<void()> fn;
    ~ShutdownGuard() {
      if (!fn) return;
      try {
        // Swallowed because an exception leaving a destructor ends the program, and this one may
        // run while another exception is already on its way out.
        fn();
      } catch (...) {
      }
    }
  } shutdown_guard;
  if (backend.mode == "nvml") {
    if (platform.shutdown_nvml) {
      shutdown_guard.fn = platform.shutdown_nvml;
    } else if (nvml) {
      shutdown_guard.fn = [nvml] { nvml->shutdown(); };
    }
  }

  // No backend found while the run was ending: the probe may have been cut short by the stop,
  // which says nothing about the GPUs, so nothing is reported.
  if (backend.mode == "none" && args.stop.is_set()) return;
  const std::vector<environment::GpuInfo> gpus = inventory();
  const auto detect_profile = [&] {
    // The first GPU's name stands for the whole host; the configured gpu_type is used only when
    // the inventory lists none.
    const std::string raw_gpu_name =
        !gpus.empty() ? gpus.front().name
                      : environment::get_text(environment::section(ConfigView(args.config), "cluster"), "gpu_type", "");
    return profiles::detect_gpu_profile(raw_gpu_name, args.config);
  };
  const profiles::GPUProfile profile = args.gpu_profile ? *args.gpu_profile : detect_profile();
  const int64_t link_count = nvlink_probe_count(profile);

  if (backend.mode == "none") {
    // A fact about the monitoring, not a fault of the node: shown, and recorded without moving
    // the node's trust.
    args.findings.append(MonitorFinding{std::string(kTelemetryUnavailable), std::string(kSeverityInfo),
                                        "GPU telemetry backend unavailable", Json::object(), true});
    return;
  }
  const auto baseline_count = static_cast<int64_t>(gpus.size());
  Json ready = Json::object();
  ready["backend"] = backend.mode;
  ready["gpu_count"] = baseline_count;
  args.findings.append(
      MonitorFinding{std::string(kTelemetryReady), std::string(kSeverityInfo),
                     "Telemetry backend " + backend.mode + " attached to " +
                         (baseline_count == 0 ? std::string("unknown") : std::to_string(baseline_count)) + " GPU(s)",
                     std::move(ready), true});

  // An inventory cut short by the stop lists no GPU: it counts as unchanged, never as lost GPUs.
  TelemetryRules rules(settings, baseline_count, clock.now(), args.findings, [&inventory, &args, baseline_count] {
    // The stop event is read after the count, not before, so a stop that arrives while the
    // inventory is being taken is still noticed.
    const std::size_t count = inventory().size();
    return args.stop.is_set() ? static_cast<std::size_t>(baseline_count) : count;
  });
  const double window = activity_window(settings.poll_interval);
  const auto interval = static_cast<double>(settings.poll_interval);
  // A host whose GPU telemetry never answered is a fact about the monitoring (INFO, above);
  // telemetry that answered and then falls silent is a warning about the GPUs, often the first
  // sign of one fallen off the bus. Once per stretch of silence.
  bool ever_answered = false;
  int64_t silent_polls = 0;

  while (!args.stop.is_set()) {
    std::vector<GpuSnapshot> snapshots;
    if (start_reading) {
      snapshots = std::move(*start_reading);
      // Moving the list out does not empty the optional, so without the reset later passes would
      // take this branch again instead of polling.
      start_reading.reset();
    } else {
      snapshots = platform.read_snapshots ? platform.read_snapshots(backend, link_count)
                                          : read_gpu_snapshots(nvml, backend, link_count, args.stop.fd());
    }
    // With answers written A and silence S, the polls A S S S A S S warn at the third and the
    // last: the equality test fires once as the count reaches 2, and an answer sets it back to 0.
    // Silence before any answer is not counted.
    if (answered(snapshots)) {
      ever_answered = true;
      silent_polls = 0;
    } else if (ever_answered && !args.stop.is_set() && ++silent_polls == kSilentPolls) {
      // A query cut short by the stop says nothing about the GPUs: not counted.
      Json details = Json::object();
      details["backend"] = backend.mode;
      args.findings.append(MonitorFinding{std::string(kTelemetryUnavailable), std::string(kSeverityWarn),
                                          "GPU telemetry stopped answering", std::move(details), true});
    }
    // An empty poll leaves the stored readings and streaks as they are, so a streak carries on
    // across it.
    if (!snapshots.empty()) {
      const double now = clock.now();
      // last_output_at must come from the same clock as now, or the difference means nothing. At
      // an interval of 5 s, output within the last 30 s makes the job active.
      const bool active_job = (now - args.last_output_at.load()) < window;
      if (args.bridge && args.bridge->active()) {
        std::optional<int64_t> step;
        std::optional<std::string> phase;
        if (args.training_state) {
          step = args.training_state->step();
          phase = args.training_state->phase();
        }
        // Logged before the rules run, so the metrics of a poll are handed over even if a rule
        // then throws on one of its values.
        args.bridge->log_gpu_metrics(snapshots, step, phase);
      }
      for (const GpuSnapshot& snap : snapshots) rules.apply_snapshot(snap, active_job);
      rules.apply_inventory(now);
    }
    // The wait starts after the poll's work, so polls lie the interval plus the query time apart,
    // while the rates count the interval alone.
    if (clock.wait(args.stop, interval)) break;
  }
}

}  // namespace corvane::monitoring
