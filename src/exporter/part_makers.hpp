#pragma once
// The thread pool of a rendering: node parts made afresh on other threads a batch at a time once
// there are many (a first rendering), the first row's error reported in row order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exporter/node_parts.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter::detail {

// Parts made afresh on other threads a batch at a time once there are many (a first
// rendering): reading the stored metrics is most of a rendering's work. A batch that finds the
// makers' queue full is made by the thread that read it, as a maker would.
class PartMakers {
 public:
  static constexpr size_t kBatch = 128;
  static constexpr size_t kInlineRows = 1024;

  PartMakers(const ConfigLabels& labels, std::deque<PartScratch>& scratches)
      : labels_(labels), scratches_(scratches), own_(&scratches.emplace_back()) {}
  PartMakers(const PartMakers&) = delete;
  PartMakers& operator=(const PartMakers&) = delete;
  ~PartMakers() { finish(); }

  // `part` is made from these values, here or on a maker thread; it must not move meanwhile.
  void add(NodePart& part, size_t index, const registry::NodeRecord& node, std::string_view latest_metrics_json);

  // Makes what is left and waits for the makers.
  void finish();

  // After finish(): the first row's RenderError in row order, or any other error a maker met.
  void rethrow() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (first_error_) throw *first_error_;
  }

 private:
  struct Job {
    NodePart* part;
    size_t index;
    registry::NodeRecord node;
    std::string latest_metrics_json;
  };

  void start();

  void make(std::vector<Job>& jobs, PartScratch& scratch);

  const ConfigLabels& labels_;
  std::deque<PartScratch>& scratches_;
  PartScratch* own_;  // the reading thread's
  std::vector<Job> batch_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<Job>> queue_;
  bool closing_ = false;
  std::mutex error_mutex_;
  std::optional<RenderError> first_error_;
  size_t first_error_index_ = 0;
  std::exception_ptr failure_;
};

}  // namespace corvane::exporter::detail
