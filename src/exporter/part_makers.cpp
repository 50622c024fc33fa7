/*
 * Gathers node parts into batches and makes them on the calling thread or, once rows are many, on
 * up to four others. Each thread fills a scratch of its own, so samples are written without a
 * lock. Parts and errors may be read only after finish() has joined the threads.
 */
#include "exporter/part_makers.hpp"

#include <algorithm>
#include <utility>

#include "common/cores.hpp"

namespace corvane::exporter::detail {

void PartMakers::add(NodePart& part, size_t index, const registry::NodeRecord& node,
                     std::string_view latest_metrics_json) {
  batch_.push_back({&part, index, node, std::string(latest_metrics_json)});
  if (batch_.size() < kBatch) return;
  if (threads_.empty()) {
    // A small fleet is made here: threads would cost more (in memory above all) than they save.
    if (index < kInlineRows) {
      make(batch_, *own_);
      batch_.clear();
      return;
    }
    // With every row added from 0 on, eight batches are made above and the ninth, ending at row
    // 1151, gets here.
    start();
  }
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() < 2 * threads_.size()) {
      queue_.push_back(std::move(batch_));
      batch_.clear();
      ready_.notify_one();
      return;
    }
  }
  // The makers have enough to do: this thread makes the batch rather than wait for room.
  make(batch_, *own_);
  batch_.clear();
}

void PartMakers::finish() {
  if (!batch_.empty()) {
    if (threads_.empty()) {
      make(batch_, *own_);
    } else {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(batch_));
      ready_.notify_one();
    }
    batch_.clear();
  }
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void PartMakers::start() {
  // The cores this process may use, the reading thread's among them.
  const size_t cores = common::usable_cores();
  // One core gives one thread, four give three, eight give four.
  const size_t count = std::min<size_t>(4, cores > 1 ? cores - 1 : 1);
  for (size_t i = 0; i < count; ++i) {
    PartScratch* scratch = &scratches_.emplace_back();
    threads_.emplace_back([this, scratch] {
      for (;;) {
        std::vector<Job> jobs;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
          // Closing ends a thread only once the queue is empty, so batches queued before finish()
          // are still made.
          if (queue_.empty()) return;
          jobs = std::move(queue_.front());
          queue_.pop_front();
        }
        make(jobs, *scratch);
      }
    });
  }
}

void PartMakers::make(std::vector<Job>& jobs, PartScratch& scratch) {
  for (Job& job : jobs) {
    try {
      make_part(*job.part, scratch, job.node, job.latest_metrics_json, labels_);
    } catch (const RenderError& e) {
      std::lock_guard lock(error_mutex_);
      // Batches end in any order: an error at row 40 replaces one kept from row 300, not the
      // reverse.
      if (!first_error_ || job.index < first_error_index_) {
        first_error_ = e;
        first_error_index_ = job.index;
      }
    } catch (...) {
      std::lock_guard lock(error_mutex_);
      // An exception leaving a thread's function would end the process, so the first is kept for
      // rethrow().
      if (!failure_) failure_ = std::current_exception();
    }
  }
}

}  // namespace corvane::exporter::detail
