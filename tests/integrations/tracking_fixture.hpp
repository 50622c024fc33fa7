/*
 * Replaces the tracking service in tests of the bridge. Harness builds a bridge over a FakeClient,
 * whose init hands out a FakeRun, and both write to one shared FakeTracker that the test inspects
 * afterwards. Each fake call is recorded before its failure flag is checked, so a failed call is
 * still in the list. The lists of calls and messages are guarded by mutexes, so they can be filled
 * from other threads.
 */
#pragma once
// A tracking client that records every call (and fails where told to), and a log sink that
// keeps the bridge's messages.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/tracking_bridge.hpp"

namespace corvane::integrations {

using common::Json;

struct FakeTracker {
  std::mutex mutex;
  std::vector<std::string> calls;  // "login key", "init {...}", "log {...} step=N", "alert ...", "finish"
  bool available = true;
  bool fail_login = false;
  bool fail_init = false;
  bool fail_log = false;
  bool fail_alert = false;
  bool fail_finish = false;
  // Counts log calls without taking the lock. It is raised before the call is added, so it can
  // briefly run ahead of the list.
  std::atomic<int> logs{0};

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can walk it while more calls arrive.
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class FakeRun : public TrackingRun {
 public:
  explicit FakeRun(std::shared_ptr<FakeTracker> t) : t_(std::move(t)) {}
  void log(const Json& metrics, std::optional<int64_t> step) override {
    ++t_->logs;
    t_->add("log " + metrics.dump() + (step ? " step=" + std::to_string(*step) : std::string()));
    if (t_->fail_log) throw TrackingError("network down");
  }
  void finish() override {
    t_->add("finish");
    if (t_->fail_finish) throw TrackingError("finish failed");
  }

 private:
  std::shared_ptr<FakeTracker> t_;
};

class FakeClient : public TrackingClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeTracker> t) : t_(std::move(t)) {}
  bool available() override { return t_->available; }
  void login(const std::string& key) override {
    t_->add("login " + key);
    // The error text contains the key, so a test can check what becomes of it in the bridge's
    // messages.
    if (t_->fail_login) throw TrackingError("invalid API key " + key);
  }
  std::shared_ptr<TrackingRun> init(const InitRequest& r) override {
    // An entity or project that is not set is recorded as "None", which tells it apart from an
    // empty string.
    t_->add("init id=" + r.id + " entity=" + r.entity.value_or("None") + " project=" + r.project.value_or("None"));
    if (t_->fail_init) throw TrackingError("run not found");
    return std::make_shared<FakeRun>(t_);
  }
  void alert(const std::string& title, const std::string& text, AlertLevel level) override {
    // Any level other than error is written as WARN.
    t_->add("alert title=" + title + " level=" + (level == AlertLevel::error ? "ERROR" : "WARN") + " text=" + text);
    if (t_->fail_alert) throw TrackingError("alert refused");
  }

 private:
  std::shared_ptr<FakeTracker> t_;
};

struct LogRecord {
  LogLevel level;
  std::string logger;
  std::string message;
};

struct Messages {
  std::mutex mutex;
  std::vector<LogRecord> records;
  LogSink sink() {
    // The sink holds a pointer to this object, which must therefore outlive it. The logger name
    // arrives as a view and is copied, as the view may not last beyond the call.
    return [this](LogLevel level, std::string_view logger, const std::string& message) {
      std::lock_guard lock(mutex);
      records.push_back({level, std::string(logger), message});
    };
  }
};

// A bridge over a fake tracker, with its messages and standard output kept.
struct Harness {
  std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
  Messages messages;
  std::ostringstream out;

  // The bridge gets pointers into this harness for its messages and output, so the harness must
  // outlive it. Bridges made by the same harness share one tracker.
  std::unique_ptr<WandbBridge> bridge(const std::string& run_id = "run-1", const BridgeSettings& settings = {}) {
    return std::make_unique<WandbBridge>(
        run_id, settings,
        BridgeOptions{.client = std::make_shared<FakeClient>(tracker), .log = messages.sink(), .out = &out});
  }
};

}  // namespace corvane::integrations
