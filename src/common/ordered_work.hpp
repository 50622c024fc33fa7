#pragma once
// Work on a stream of items on threads of their own, the items handed back in the order they
// came: a long read (rows of a registry file) keeps the calling thread busy reading and taking
// the results while the costly step in between runs on the other cores.
//
// The caller fills items one at a time (next(), then filled()); they go out in batches and every
// batch comes back, worked on, in order, to the `take` of the call that finds it back. Items and
// batches are reused, so an item keeps its room from batch to batch; at most a few batches per
// thread are out at once, so memory stays bounded however long the stream. The threads start
// with the first full batch: a stream shorter than one batch starts none and is worked on the
// calling thread, as it is when no thread can start. What the work throws is thrown by the call
// that takes its batch; the threads are stopped and joined when the object goes.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/cores.hpp"

namespace corvane::common {

template <typename Item>
class OrderedWork {
 public:
  // `work` runs on one item at a time on the threads (several items at once across them);
  // `threads` of at most 1 works on every item on the calling thread.
  OrderedWork(std::size_t threads, std::size_t batch_items, std::function<void(Item&)> work)
      : threads_(threads), batch_items_(std::max<std::size_t>(batch_items, 1)), work_(std::move(work)) {}
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;
  ~OrderedWork() { stop(); }

  // The item to fill next (it stays in its place until it is taken).
  Item& next() {
    if (!filling_) filling_ = spare();
    Batch& batch = *filling_;
    if (batch.used == batch.items.size()) batch.items.emplace_back();
    return batch.items[batch.used];
  }

  // The item of next() is filled; `take` gets every item whose batch has come back, in order.
  template <typename Take>
  void filled(Take&& take) {
    if (++filling_->used < batch_items_) return;
    submit(std::move(filling_));
    take_returned(take, false);
  }

  // Every item not yet taken, in order.
  template <typename Take>
  void finish(Take&& take) {
    if (filling_ && filling_->used > 0) submit(std::move(filling_));
    take_returned(take, true);
  }

 private:
  struct Batch {
    std::vector<Item> items;
    std::size_t used = 0;
    bool done = false;  // worked on (guarded by the mutex)
    std::exception_ptr error;
  };

  void work_on(Batch& batch) {
    for (std::size_t i = 0; i < batch.used; ++i) work_(batch.items[i]);
  }

  std::unique_ptr<Batch> spare() {
    if (spares_.empty()) {
      auto batch = std::make_unique<Batch>();
      batch->items.reserve(batch_items_);  // items stay where they are filled
      return batch;
    }
    std::unique_ptr<Batch> batch = std::move(spares_.back());
    spares_.pop_back();
    return batch;
  }

  void submit(std::unique_ptr<Batch> batch) {
    if (threads_ > 1 && workers_.empty() && !tried_) start();
    Batch* raw = batch.get();
    order_.push_back(std::move(batch));
    if (workers_.empty()) {
      work_on(*raw);
      raw->done = true;
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      raw->done = false;
      pending_.push_back(raw);
    }
    wake_.notify_one();
  }

  // Takes the batches that have come back, in order; with `all` it waits for every one, else
  // only while too many are out.
  template <typename Take>
  void take_returned(Take& take, bool all) {
    while (!order_.empty()) {
      Batch& batch = *order_.front();
      const bool wait = all || order_.size() > 2 * workers_.size() + 2;
      {
        std::unique_lock lock(mutex_);
        if (!batch.done) {
          if (!wait) return;
          returned_.wait(lock, [&] { return batch.done; });
        }
      }
      if (batch.error) std::rethrow_exception(batch.error);
      for (std::size_t i = 0; i < batch.used; ++i) take(batch.items[i]);
      batch.used = 0;
      spares_.push_back(std::move(order_.front()));
      order_.pop_front();
    }
  }

  void start() {
    tried_ = true;
    try {
      for (std::size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // As many as could start; with none, the items are worked on here.
    }
  }

  void run() {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        batch = pending_.front();
        pending_.pop_front();
      }
      try {
        work_on(*batch);
      } catch (...) {
        batch->error = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex_);
        batch->done = true;
      }
      returned_.notify_all();
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  const std::size_t threads_;
  const std::size_t batch_items_;
  const std::function<void(Item&)> work_;
  bool tried_ = false;
  std::unique_ptr<Batch> filling_;
  std::deque<std::unique_ptr<Batch>> order_;  // out or back, not yet taken, in the order they came
  std::vector<std::unique_ptr<Batch>> spares_;
  std::mutex mutex_;
  std::condition_variable wake_;      // a batch is pending, or the threads stop
  std::condition_variable returned_;  // a batch is done
  std::deque<Batch*> pending_;        // out, not yet taken by a thread
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::common
