#include "monitoring/worker.hpp"

#include <chrono>
#include <exception>
#include <iostream>

#include "common/failure.hpp"

namespace corvane::monitoring {

Worker::Worker(std::string name, std::function<void()> body) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, name = std::move(name), body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& error) {
      common::report_warning(std::cerr, name + " stopped: " + error.what());
    } catch (...) {
      common::report_warning(std::cerr, name + " stopped: unknown error");
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  });
}

Worker::~Worker() {
  if (thread_.joinable()) thread_.join();
}

bool Worker::wait_for(double seconds) {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return state_->done; });
  const bool finished = state_->done;
  lock.unlock();
  if (finished && thread_.joinable()) thread_.join();
  return finished;
}

bool Worker::done() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void Worker::release() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace corvane::monitoring
