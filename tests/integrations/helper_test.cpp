// The bridge through the real python3 helper, against a stub wandb module written by the test
// (it records every call to a file, prints to standard output as the real library does, and
// refuses the key "bad").
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/text.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "tracking_fixture.hpp"

namespace corvane::integrations::helper_test {
namespace {

// The stub stands in for the library inside the helper process, so its log file is how the test
// learns what arrived. Login records whether the key was found in the environment or the arguments
// and whether it was the expected one, never the key itself.
constexpr const char* kStubWandb = R"PY(
import json, os, sys
print("wandb: stub loaded")  # the real library prints too; it must not reach the answers

def _record(*items):
    with open(os.environ["STUB_WANDB_LOG"], "a") as f:
        f.write(json.dumps(items) + "\n")

class AlertLevel:
    WARN = "AlertLevel.WARN"
    ERROR = "AlertLevel.ERROR"

class _Run:
    def log(self, metrics, **keywords):
        _record("log", metrics, keywords)

    def finish(self):
        _record("finish")

def login(key=None, relogin=None):
    _record("login", {"relogin": relogin, "key_in_env": any(key in v for v in os.environ.values()),
                      "key_in_argv": any(key in a for a in sys.argv), "good": key == "good-key"})
    if key == "bad":
        raise ValueError("the key bad was rejected")
    return True

def init(**keywords):
    _record("init", keywords)
    if keywords.get("id") == "missing":
        raise RuntimeError("run missing does not exist")
    return _Run()

def alert(**keywords):
    _record("alert", keywords)
)PY";

// An absolute path, so the tests do not depend on PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Child processes of this test process (helpers that were not stopped would show here).
int children() {
  int count = 0;
  // Kept as text because the parent id is read as text from each stat file.
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process directories have purely numeric names; the other entries of /proc are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself contain blanks or a closing parenthesis,
    // so the fields are counted from the last one. In "12 (a) b) S 7" the rest begins at "S 7".
    const size_t close = line.rfind(')');
    // A process may end between the listing and the read, which leaves an empty line to skip.
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the blank after it, leaving the state and then the parent id as
    // the first two words.
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // A zombie has already ended and merely waits to be collected, so it does not count as a
    // running helper.
    if (ppid == self && state != "Z") ++count;
  }
  return count;
}

struct StubTracker {
  testing_support::TempDir dir{"corvane-tracklink"};
  // Built from dir, so it must stay declared after it.
  std::filesystem::path log = dir.path() / "calls.jsonl";
  testing_support::ScopedEnv env;
  Messages messages;
  std::ostringstream out;

  // Without the module the stub directory is still created but stays empty, so PYTHONPATH names a
  // real directory that offers no wandb.
  explicit StubTracker(bool with_wandb = true) {
    if (with_wandb) dir.write("stub/wandb.py", kStubWandb);
    std::filesystem::create_directories(dir.path() / "stub");
    // The key is placed in this process's environment on purpose. A helper that simply inherited
    // it would make the stub report key_in_env as true.
    env.set("PYTHONPATH", (dir.path() / "stub").string())
        .set("STUB_WANDB_LOG", log.string())
        .set("CORVANE_WANDB_API_KEY", "good-key");
  }
  // The bridge receives the address of out, so this object must outlive the bridges it makes.
  std::unique_ptr<WandbBridge> bridge(const std::string& run_id, const BridgeSettings& settings,
                                      const HelperOptions& options = {.python = kPython}) {
    return std::make_unique<WandbBridge>(
        run_id, settings, BridgeOptions{.client = make_helper_client(options), .log = messages.sink(), .out = &out});
  }
  // The stub creates its log on the first recorded call, so a missing file means no calls. Each
  // line holds one JSON array, with the call's name first.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    if (!std::filesystem::exists(log)) return out;
    for (const auto& line : common::splitlines(testing_support::read_file(log)))
      out.push_back(common::parse_json(line));
    return out;
  }
};

bool have_python() { return std::filesystem::exists(kPython); }

// Follows one run through the real helper process and compares what the stub received, call by
// call.
TEST(TrackerHelper, AttachLogAlertAndFinishEndToEnd) {
  if (!have_python()) GTEST_SKIP() << kPython << " is not installed";
  // Counted beforehand so that unrelated children of the test process do not upset the final
  // check.
  const int before = children();
  StubTracker t;
  {
    auto bridge = t.bridge("run-7", {.api_key = "good-key", .entity = "team", .project = ""});
    ASSERT_TRUE(bridge->active()) << (t.messages.records.empty() ? "" : t.messages.records[0].message);
    EXPECT_EQ(t.out.str(), "[corvane] W&B bridge attached to run run-7\n");
    bridge->log_gpu_metrics({Json{{"index", 0}, {"temperature_c", 61}, {"memory_used_mb", 128}}}, 3, "train");
    // NaN is not standard JSON, so this checks that it crosses to the helper and back into the log
    // as a number.
    bridge->log_gpu_metrics({Json{{"index", 1}, {"temperature_c", std::nan("")}}});
    bridge->log_finding("thermal_warning", "CRITICAL", "hot", Json{{"note", "it's"}}, 4, std::nullopt);
    bridge->finish();
  }
  EXPECT_TRUE(t.messages.records.empty());
  const auto calls = t.calls();
  // Login, init, two metric logs, one alert and the finish.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].dump(), R"(["login",{"relogin":true,"key_in_env":false,"key_in_argv":false,"good":true}])");
  // The empty project arrives as null, while resume and reinit are added without the caller asking
  // for them.
  EXPECT_EQ(calls[1].dump(),
            R"(["init",{"id":"run-7","entity":"team","project":null,"resume":"allow","reinit":true}])");
  EXPECT_EQ(calls[2].dump(),
            R"(["log",{"corvane/gpu0/temp_c":61,"corvane/gpu0/mem_used_gb":0.12,"corvane/phase":"train"},{"step":3}])");
  EXPECT_EQ(calls[3][0], "log");
  EXPECT_TRUE(calls[3][1]["corvane/gpu1/temp_c"].is_number_float());
  EXPECT_EQ(calls[3][2], Json::object());  // no step keyword at all
  EXPECT_EQ(calls[4].dump(),
            R"(["alert",{"title":"[corvane] thermal_warning","text":"hot\nStep: 4\nDetails: {'note': \"it's\"}",)"
            R"("level":"AlertLevel.ERROR"}])");
  EXPECT_EQ(calls[5].dump(), R"(["finish"])");
  // The helper ended with the bridge.
  EXPECT_TRUE(testing_support::wait_until([&] { return children() <= before; }, std::chrono::seconds(5)));
}

// Four separate setups, each in its own scope so that its bridges and environment are gone before
// the next begins.
TEST(TrackerHelper, RefusedKeyAndMissingRunAndMissingLibrary) {
  if (!have_python()) GTEST_SKIP() << kPython << " is not installed";
  {
    StubTracker t;
    try {
      t.bridge("run-1", {.api_key = "bad"});
      ADD_FAILURE() << "constructed";
    } catch (const TrackingError& error) {
      // The stub's own message contains the key "bad"; it must come back with the key masked.
      EXPECT_EQ(std::string(error.what()), "the key *** was rejected");
    }
  }
  {
    StubTracker t;
    // No key is given, so the attach goes straight to init, where the stub raises for this id.
    auto bridge = t.bridge("missing", {});
    EXPECT_FALSE(bridge->active());
    ASSERT_EQ(t.messages.records.size(), 1u);
    EXPECT_EQ(t.messages.records[0].message,
              "[corvane] Failed to attach to W&B run missing: run missing does not exist");
  }
  {
    StubTracker t(/*with_wandb=*/false);
    auto first = t.bridge("run-1", {.api_key = "good-key"});
    auto second = t.bridge("run-1", {.api_key = "good-key"});
    EXPECT_FALSE(first->active());
    EXPECT_FALSE(second->active());
    // One warning per bridge, although both failed for the same reason.
    ASSERT_EQ(t.messages.records.size(), 2u);
    EXPECT_NE(t.messages.records[1].message.find("wandb not installed"), std::string::npos);
    EXPECT_EQ(t.out.str(), "");
    EXPECT_TRUE(t.calls().empty());
  }
  {
    StubTracker t;
    // An interpreter that cannot be started is reported like a missing library, not as an
    // exception.
    auto bridge = t.bridge("run-1", {}, {.python = "/nonexistent/python3"});
    EXPECT_FALSE(bridge->active());
    ASSERT_EQ(t.messages.records.size(), 1u);
    EXPECT_NE(t.messages.records[0].message.find("wandb not installed"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::integrations::helper_test
