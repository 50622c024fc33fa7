#pragma once
// A background thread of a run: its body's error is reported as a warning on standard error and
// ends that thread alone; the owner waits for it with a time-out.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::monitoring {

class Worker {
 public:
  // Starts `body` on a new thread. An error escaping it is reported on standard error by
  // common::report_warning, its text cleaned: "Warning: <name> stopped: <error>".
  Worker(std::string name, std::function<void()> body);
  // Waits for the thread (however long it takes) unless it was released.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Waits at most `seconds` for the body to end; true when it has.
  bool wait_for(double seconds);
  bool done() const;
  // Lets a thread that has not ended run on by itself; it holds its own copy of everything it
  // uses, so this is safe once the body's references outlive it (see the callers).
  void release();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvane::monitoring
