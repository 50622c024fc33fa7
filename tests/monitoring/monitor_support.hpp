#pragma once
// Shared helpers of the monitoring tests.
#include <unistd.h>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring/records.hpp"

namespace corvane::monitoring_test {

// A clock that does not sleep: each wait moves time forward by the asked seconds at once
// (after `real_pause` real seconds, so that a loop waiting on it does not spin) and then runs
// `on_wait` (with the number of waits so far), which may set the stop event. now() may be read
// from any thread; waits come from one thread.
class ManualClock : public monitoring::Clock {
 public:
  explicit ManualClock(double start = 1000.0, double real_pause = 0.0) : now_(start), real_pause_(real_pause) {}
  double now() const override { return now_.load(); }
  bool wait(const monitoring::StopEvent& stop, double seconds) const override {
    if (stop.is_set()) return true;
    if (real_pause_ > 0 && stop.wait(real_pause_)) return true;
    now_.store(now_.load() + seconds);
    waited.push_back(seconds);
    if (on_wait) on_wait(static_cast<int>(waited.size()));
    return stop.is_set();
  }
  void advance(double seconds) { now_.store(now_.load() + seconds); }

  std::function<void(int)> on_wait{};
  mutable std::vector<double> waited{};

 private:
  mutable std::atomic<double> now_;
  double real_pause_;
};

// Our environment with `overrides` applied ("NAME=value" entries), for a child's whole environment.
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : overrides) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

inline std::vector<std::string> summaries(const std::vector<monitoring::MonitorFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.summary);
  return out;
}

// Where `shown` first parts from `expected` line by line ("" when it holds every line in order
// and no more): large texts compared so that a failure names the line, instead of a diff of
// the two texts, which takes memory in the product of their sizes. Lines of the run's own
// (beginning with "[") are passed over when `skip_own` is set.
inline std::string first_difference(const std::string& shown, const std::vector<std::string>& expected,
                                    bool skip_own = true) {
  std::size_t next = 0;
  std::size_t start = 0;
  while (start < shown.size()) {
    auto lf = shown.find('\n', start);
    if (lf == std::string::npos) lf = shown.size();
    const std::string_view line(shown.data() + start, lf - start);
    start = lf + 1;
    if (skip_own && (line.empty() || line[0] == '[')) continue;
    if (next == expected.size()) return "a line after the last: \"" + std::string(line.substr(0, 200)) + "\"";
    if (line != expected[next]) {
      return "line " + std::to_string(next + 1) + " is \"" + std::string(line.substr(0, 200)) + "\", not \"" +
             expected[next] + "\"";
    }
    ++next;
  }
  if (next != expected.size())
    return "only " + std::to_string(next) + " of " + std::to_string(expected.size()) + " lines";
  return "";
}

}  // namespace corvane::monitoring_test
