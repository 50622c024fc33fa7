#pragma once
// Shared helpers of the monitoring tests.
#include <functional>
#include <string>
#include <vector>

#include "monitoring/records.hpp"

namespace corvane::monitoring_test {

// A clock that never sleeps: each wait moves time forward by the asked seconds at once and
// then runs `on_wait` (with the number of waits so far), which may set the stop event.
class ManualClock : public monitoring::Clock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(start) {}
  double now() const override { return now_; }
  bool wait(const monitoring::StopEvent& stop, double seconds) const override {
    if (stop.is_set()) return true;
    now_ += seconds;
    waited.push_back(seconds);
    if (on_wait) on_wait(static_cast<int>(waited.size()));
    return stop.is_set();
  }
  void advance(double seconds) { now_ += seconds; }

  std::function<void(int)> on_wait{};
  mutable std::vector<double> waited{};

 private:
  mutable double now_;
};

inline std::vector<std::string> summaries(const std::vector<monitoring::MonitorFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.summary);
  return out;
}

}  // namespace corvane::monitoring_test
