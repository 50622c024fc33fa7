/*
 * Follows a growing file of JSON lines, keeps the latest record of each rank and adds a finding
 * when a new record's gradient norm or step time stands out from the fresh ones. poll() reads what
 * was appended since offset_, cuts it into whole lines and gives each to handle_line(), which
 * stores the record and compares it at once. The offset, file identity, records and cooldowns
 * carry over from poll to poll, and no lock guards them here. hook_monitor_loop() owns one monitor
 * and polls it until the stop event ends a wait.
 */
#include "monitoring/hook_monitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/json_member.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"

namespace corvane::monitoring {

namespace {

constexpr double kFreshSeconds = 15.0;
constexpr double kCooldownSeconds = 30.0;

using common::Fd;

// A field read as a whole number: integers as they are, reals truncated, decimal text.
// nullopt for a value that cannot be read so.
std::optional<int64_t> as_whole(const common::Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 9.2e18 lies just below 2^63 (about 9.223e18); casting a double outside the range of int64_t
    // is undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) return common::parse_int(v.get<std::string>());
  return std::nullopt;
}

std::optional<double> as_real(const common::Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return common::parse_real(v.get<std::string>(), /*allow_special=*/true);
  return std::nullopt;
}

// A present, non-null field.
const common::Json* field(const common::Json& record, const char* key) {
  // A null counts as absent for the fields looked up here; rank and timestamp are fetched with
  // find() instead, so a null there makes the record unusable.
  const common::Json* value = common::member(record, key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// Puts NaN after every number. A plain < is no strict weak ordering once NaN is present, and
// std::sort requires one.
bool nan_last(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end(), nan_last);
  const std::size_t n = values.size();
  if (n == 0) return std::nan("");
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Divides by n, not n - 1, and takes the centre from the caller: handle_line() passes the median.
// For {1, 1, 4} around 1 the result is sqrt(9 / 3), about 1.73.
double stdev(const std::vector<double>& values, double mean) {
  if (values.size() < 2) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += (v - mean) * (v - mean);
  return std::sqrt(sum / static_cast<double>(values.size()));
}

HookThresholds read_hook_thresholds(const common::Json& config) {
  const environment::ConfigView monitor = environment::section(environment::ConfigView(config), "monitor");
  return HookThresholds{.divergence_sigma = environment::get_real(monitor, "rank_divergence_threshold", 2.0),
                        .straggler_threshold = environment::get_real(monitor, "rank_straggler_threshold", 0.1)};
}

HookMonitor::HookMonitor(std::filesystem::path hook_path, const HookThresholds& thresholds, FindingList& findings,
                         TrainingState* training_state, const HookMonitorOptions& options)
    : path_(std::move(hook_path)),
      findings_(findings),
      training_state_(training_state),
      options_(options),
      clock_(options.clock ? *options.clock : system_clock()),
      divergence_sigma_(thresholds.divergence_sigma),
      straggler_threshold_(thresholds.straggler_threshold) {
  // Starts behind the records already in the file. If the file is later replaced or is shorter
  // than this mark, poll() goes back to offset 0.
  if (options.earlier_records) {
    file_id_ = std::pair{options.earlier_records->device, options.earlier_records->inode};
    offset_ = options.earlier_records->size;
  }
}

std::optional<HookFileMark> hook_file_mark(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link gives nullopt, in line with O_NOFOLLOW in
  // poll().
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return HookFileMark{.device = st.st_dev, .inode = st.st_ino, .size = static_cast<std::uint64_t>(st.st_size)};
}

HookMonitor::HookMonitor(std::filesystem::path hook_path, const common::Json& config, FindingList& findings,
                         TrainingState* training_state, const HookMonitorOptions& options)
    : HookMonitor(std::move(hook_path), read_hook_thresholds(config), findings, training_state, options) {}

void HookMonitor::poll() {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The checks that follow use
  // fstat on this descriptor, so they hold for the very file that is read.
  const int raw = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return;  // missing (or a symbolic link): nothing to read this time
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  // Only a regular file of ours: never a FIFO, device or someone else's file.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  if ((file_id_ && *file_id_ != id) || static_cast<std::uint64_t>(st.st_size) < offset_) {
    // Replaced or truncated: a new writer, read from the start.
    offset_ = 0;
    // The overlong line belonged to the old content; with the flag left set, the first line of the
    // new content would be thrown away. Records and cooldowns of the ranks are kept.
    skipping_long_line_ = false;
  }
  file_id_ = id;
  if (static_cast<std::uint64_t>(st.st_size) <= offset_) return;

  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size - offset_, options_.max_bytes_per_poll));
  std::string data(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd.get(), data.data() + got, want - got, static_cast<off_t>(offset_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);

  std::size_t start = 0;
  // The tail of an overlong line is dropped up to its newline, over several polls if need be.
  if (skipping_long_line_) {
    const auto lf = data.find('\n');
    if (lf == std::string::npos) {
      offset_ += data.size();
      return;
    }
    skipping_long_line_ = false;
    start = lf + 1;
  }
  const auto last_lf = data.rfind('\n');
  // last_lf < start means that the only newline found was the one ending the skipped line.
  if (last_lf == std::string::npos || last_lf < start) {
    // No whole line yet: keep waiting, unless the line in progress is already too long.
    if (data.size() - start > options_.max_line_bytes) {
      skipping_long_line_ = true;
      offset_ += data.size();
    } else {
      // Passes only the skipped tail, if there was one; the unfinished line is read again from its
      // beginning next time.
      offset_ += start;
    }
    return;
  }
  // For "a\nb\nc" the offset moves by 4 and the region is "a\nb"; "c" waits for its newline.
  offset_ += last_lf + 1;
  const std::string_view region(data.data() + start, last_lf - start);
  for (std::size_t pos = 0;;) {
    const auto lf = region.find('\n', pos);
    const std::string_view line = region.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (line.size() <= options_.max_line_bytes) handle_line(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
}

// Starts the cooldown as well as testing it, so callers must ask last, when the finding is
// otherwise certain. Allowed at 100, a pair is refused until 130 and allowed again at 130; a
// refusal does not extend the time.
bool HookMonitor::allow(const std::string& kind, int64_t rank, double now) {
  double& until = cooldowns_[{kind, rank}];
  if (until > now) return false;
  until = now + kCooldownSeconds;
  return true;
}

void HookMonitor::handle_line(std::string_view text) {
  const std::string line = common::strip(text);
  if (line.empty()) return;
  const auto parsed = common::try_parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  const common::Json& record = *parsed;

  // Fields that are present but cannot be read make the record unusable: it is skipped.
  int64_t rank = 0;
  // A record without a rank counts as rank 0.
  if (auto it = record.find("rank"); it != record.end()) {
    auto r = as_whole(*it);
    if (!r) return;
    rank = *r;
  }
  std::optional<double> timestamp;
  if (auto it = record.find("timestamp"); it != record.end()) {
    timestamp = as_real(*it);
    if (!timestamp) return;
  }
  RankRecord entry{.timestamp = timestamp};
  if (const common::Json* g = field(record, "gradient_norm")) {
    entry.gradient_norm = as_real(*g);
    if (!entry.gradient_norm) return;
  }
  if (const common::Json* s = field(record, "step_time")) {
    entry.step_time = as_real(*s);
    if (!entry.step_time) return;
  }
  std::optional<int64_t> step;
  if (const common::Json* s = field(record, "step")) {
    step = as_whole(*s);
    if (!step) return;
  }
  // Stored only after every field has been read, so an unusable record leaves the rank's earlier
  // one in place. The entry is replaced whole: a gradient norm missing now is not carried over.
  latest_by_rank_[rank] = entry;

  if (training_state_ && rank == 0) {
    if (const common::Json* p = field(record, "phase")) {
      training_state_->set_phase(p->is_string() ? p->get<std::string>() : common::text_form(*p));
    }
    if (step) training_state_->set_step(*step);
  }

  const double now = clock_.now();
  // Freshness is measured from the record's own timestamp, cooldowns from the clock. With at =
  // 100, records stamped 85 to 115 count; one without a timestamp always does.
  const double at = timestamp.value_or(now);
  std::vector<double> gradients, step_times;
  common::Json peer_ranks = common::Json::array();
  for (const auto& [r, rec] : latest_by_rank_) {
    if (std::fabs(rec.timestamp.value_or(at) - at) > kFreshSeconds) continue;
    // Includes the reporting rank itself, and ranks whose record lacks the value being compared.
    peer_ranks.push_back(r);
    if (rec.gradient_norm) gradients.push_back(*rec.gradient_norm);
    if (rec.step_time) step_times.push_back(*rec.step_time);
  }

  if (entry.gradient_norm && gradients.size() >= 2) {
    const double norm = *entry.gradient_norm;
    const double center = median(gradients);
    double sigma = stdev(gradients, center);
    // Keeps the division below away from a zero spread: norms all equal to 2.0 get sigma 0.1. The
    // negated test also catches a NaN sigma.
    if (!(sigma > 1e-9)) sigma = std::max(std::fabs(center) * 0.05, 1e-6);
    const double z_score = std::fabs(norm - center) / sigma;
    bool ratio_trigger = false;
    // Two values lie equally far from their median, so z_score is about 1 and cannot pass a
    // threshold of 2; their ratio decides instead. For 1.0 and 4.0 the ratio 4 exceeds 2 + 1. The
    // test is symmetric, so whichever rank reports is the one named.
    if (gradients.size() == 2) {
      double smallest = 0.0;
      bool have_smallest = false;
      for (double g : gradients) {
        // Near-zero norms are left out, so a pair of 0 and 5 gives a ratio of 1 and no trigger.
        if (std::fabs(g) > 1e-9 && (!have_smallest || std::fabs(g) < smallest)) {
          smallest = std::fabs(g);
          have_smallest = true;
        }
      }
      const double largest = std::max(std::fabs(gradients[0]), std::fabs(gradients[1]));
      ratio_trigger = smallest > 0 && largest / smallest > divergence_sigma_ + 1.0;
    }
    if ((z_score > divergence_sigma_ || ratio_trigger) && allow(std::string(kRankDivergence), rank, now)) {
      common::Json d = common::Json::object();
      d["rank"] = rank;
      d["gradient_norm"] = norm;
      d["median_gradient_norm"] = center;
      d["z_score"] = common::round_half_even(z_score, 2);
      d["ratio_trigger"] = ratio_trigger;
      d["peer_ranks"] = peer_ranks;
      findings_.append({std::string(kRankDivergence), std::string(kSeverityWarn),
                        "Rank " + std::to_string(rank) + " gradient norm diverged from peers", std::move(d)});
    }
  }

  if (entry.step_time && step_times.size() >= 2) {
    const double step_time = *entry.step_time;
    const double center = median(step_times);
    // The median includes this rank's own time. At a threshold of 0.1, times 1.0, 1.0 and 1.2 flag
    // the last (limit 1.1), but 1.0 and 1.2 alone do not (median 1.1, limit 1.21).
    if (center > 1e-9 && step_time > center * (1.0 + straggler_threshold_) &&
        allow(std::string(kRankStraggler), rank, now)) {
      common::Json d = common::Json::object();
      d["rank"] = rank;
      d["step_time"] = step_time;
      d["median_step_time"] = center;
      d["slowdown_pct"] = common::round_half_even((step_time / center - 1.0) * 100.0, 2);
      d["peer_ranks"] = peer_ranks;
      findings_.append({std::string(kRankStraggler), std::string(kSeverityWarn),
                        "Rank " + std::to_string(rank) + " is consistently slower than peers", std::move(d)});
    }
  }
}

void hook_monitor_loop(const std::filesystem::path& hook_path, const common::Json& config, FindingList& findings,
                       const StopEvent& stop, TrainingState* training_state, const HookMonitorOptions& options) {
  hook_monitor_loop(hook_path, read_hook_thresholds(config), findings, stop, training_state, options);
}

void hook_monitor_loop(const std::filesystem::path& hook_path, const HookThresholds& thresholds, FindingList& findings,
                       const StopEvent& stop, TrainingState* training_state, const HookMonitorOptions& options) {
  // Each wait comes before its poll, so nothing is read at the start, and a stop ends the loop
  // without a last read.
  HookMonitor monitor(hook_path, thresholds, findings, training_state, options);
  const Clock& clock = options.clock ? *options.clock : system_clock();
  while (!clock.wait(stop, options.poll_seconds)) monitor.poll();
}

}  // namespace corvane::monitoring
