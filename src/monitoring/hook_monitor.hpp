#pragma once
// The hook-file monitor: follows the JSON-lines file in which the training ranks report their
// step, phase, gradient norm and step time, raises "rank_divergence" and "rank_straggler"
// findings (at most one per kind and rank every 30 s) and copies rank 0's phase and step into
// the run's training state.
//
// The file sits at a predictable path, possibly in a shared directory: it is opened without
// following a symbolic link and without blocking, and read only when it is a regular file
// owned by this user. Each poll reads at most max_bytes_per_poll; only whole lines are taken
// (the offset stops after the last line feed, so a record caught mid-write is read whole at the
// next poll); a line longer than max_line_bytes is skipped. A file that shrank or was replaced
// is read again from its start. What the file held before the run began is skipped
// (HookMonitorOptions::earlier_records).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "monitoring/records.hpp"

namespace corvane::monitoring {

// A hook file as it stood at one moment: which file, and how far it went.
struct HookFileMark {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
};
// The mark of the regular file at `path` (not followed when a symbolic link); nullopt when there
// is none.
std::optional<HookFileMark> hook_file_mark(const std::filesystem::path& path);

struct HookMonitorOptions {
  const Clock* clock = nullptr;  // polls and cooldowns; the system clock when null
  double poll_seconds = 1.0;
  std::size_t max_bytes_per_poll = 4u << 20;
  std::size_t max_line_bytes = 1u << 20;
  // The file as it stood before the run began (an earlier run under the same job id left it):
  // its records are not this run's and are never read; what is appended to it, or a file that
  // replaces it, is.
  std::optional<HookFileMark> earlier_records = std::nullopt;
};

// The median (the mean of the two middle values for an even count; NaN sorts last).
double median(std::vector<double> values);
// Root-mean-square deviation around `mean`; 0.0 for fewer than 2 values.
double stdev(const std::vector<double>& values, double mean);

// The two thresholds of the monitor section: monitor.rank_divergence_threshold (standard
// deviations, 2.0) and monitor.rank_straggler_threshold (fraction of the median, 0.1).
struct HookThresholds {
  double divergence_sigma = 2.0;
  double straggler_threshold = 0.1;
};
// Throws environment::ConfigError for a value that is no number.
HookThresholds read_hook_thresholds(const common::Json& config);

class HookMonitor {
 public:
  HookMonitor(std::filesystem::path hook_path, const HookThresholds& thresholds, FindingList& findings,
              TrainingState* training_state, const HookMonitorOptions& options = {});
  // Reads the thresholds from the configuration.
  HookMonitor(std::filesystem::path hook_path, const common::Json& config, FindingList& findings,
              TrainingState* training_state, const HookMonitorOptions& options = {});

  // One look at the file: the new whole lines, each handled in order.
  void poll();
  // One line of the file (surrounding white space ignored; blank and non-JSON lines skipped).
  void handle_line(std::string_view text);

 private:
  struct RankRecord {
    std::optional<double> timestamp;
    std::optional<double> gradient_norm;
    std::optional<double> step_time;
  };
  bool allow(const std::string& kind, int64_t rank, double now);

  std::filesystem::path path_;
  FindingList& findings_;
  TrainingState* training_state_;
  HookMonitorOptions options_;
  const Clock& clock_;
  double divergence_sigma_;
  double straggler_threshold_;
  std::map<int64_t, RankRecord> latest_by_rank_;
  std::map<std::pair<std::string, int64_t>, double> cooldowns_;
  std::uint64_t offset_ = 0;
  std::optional<std::pair<dev_t, ino_t>> file_id_{};
  bool skipping_long_line_ = false;
};

// Polls every poll_seconds until the stop event is set.
void hook_monitor_loop(const std::filesystem::path& hook_path, const HookThresholds& thresholds, FindingList& findings,
                       const StopEvent& stop, TrainingState* training_state, const HookMonitorOptions& options = {});
void hook_monitor_loop(const std::filesystem::path& hook_path, const common::Json& config, FindingList& findings,
                       const StopEvent& stop, TrainingState* training_state, const HookMonitorOptions& options = {});

}  // namespace corvane::monitoring
