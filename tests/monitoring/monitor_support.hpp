#pragma once
// Shared helpers of the monitoring tests.
#include <unistd.h>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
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
    if (!overrides.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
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

}  // namespace corvane::monitoring_test
