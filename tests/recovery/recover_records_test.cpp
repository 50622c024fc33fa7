// `corvane recover --execute` run as the built program, each step of it interrupted by a real
// stop signal or left without a registry to record into: what had run is recorded (or, when it
// cannot be, shown and said), an interruption costs the node no trust, and the exit says what
// happened. The steps wait on a file the fake tool or the restart writes, never on a sleep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "environment/child.hpp"
#include "registry/registry.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace recover_records_test {

namespace {

namespace fs = std::filesystem;
using corvane::environment::ChildProcess;
using corvane::testing_support::FakeTools;
using corvane::testing_support::random_pause;
using corvane::testing_support::RunResult;
using corvane::testing_support::TempDir;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

const std::string kProgram = corvane::testing_support::corvane_program();

// A command that says it began and its pid (a line "begun PID" in `marker`), and otherwise runs
// until it is stopped.
std::string held_step(const fs::path& marker) {
  return "exec >/dev/null 2>&1; echo \"begun $$\" >> '" + marker.string() + "'; while :; do sleep 0.1 & wait; done";
}

class RecoverRecords : public testing::Test {
 protected:
  std::vector<std::string> argv(const std::string& config, const fs::path& registry, std::vector<std::string> tail) {
    dir_.write("config.yaml", config);
    std::vector<std::string> a = {kProgram,     "--config",        (dir_.path() / "config.yaml").string(),
                                  "--registry", registry.string(), "recover"};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("PATH=") || entry.starts_with("CORVANE_REGISTRY=")) continue;
      out.push_back(entry);
    }
    out.push_back("PATH=" + tools_.bin().string() + ":/usr/bin:/bin");
    return out;
  }
  std::string read_all(ChildProcess& child) {
    return corvane::testing_support::read_until(
        child.output_fd(), [](const std::string&) { return false; }, std::chrono::seconds(60));
  }

  TempDir dir_;
  FakeTools tools_;
};

const std::string kKubernetes =
    "cluster:\n  scheduler: kubernetes\n"
    "recovery:\n  mode: auto\n  live_execute: true\n  post_recovery_verify_steps: 1\n";
const std::string kHere =
    "cluster:\n  scheduler: none\n"
    "recovery:\n  mode: auto\n  live_execute: true\n  post_recovery_verify_steps: 1\n";

// Ctrl-C, SIGTERM or SIGHUP while the drain or the restart runs (a drain through the cluster's
// tool, a restart through it or on this host) at a random moment: the running step is stopped,
// the recovery recorded as interrupted with its action log and summarised, the exit is 128 + N,
// and the node keeps its trust (stopping a recovery is the operator's act, no fault of the node).
TEST_F(RecoverRecords, AStopSignalInAnyStepIsRecordedShownAndCostsTheNodeNoTrust) {
  struct Case {
    const char* step;  // "drain", "restart through kubectl", "restart here"
    int signal;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"drain", SIGINT, "SIGINT"},           {"drain", SIGTERM, "SIGTERM"},
      {"drain", SIGHUP, "SIGHUP"},           {"drain", SIGINT, "SIGINT"},
      {"kubectl restart", SIGINT, "SIGINT"}, {"kubectl restart", SIGTERM, "SIGTERM"},
      {"restart here", SIGINT, "SIGINT"},    {"restart here", SIGTERM, "SIGTERM"},
      {"restart here", SIGHUP, "SIGHUP"},    {"restart here", SIGINT, "SIGINT"},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string job = "job-" + std::to_string(++round);
    const std::string node = "gpu-" + std::to_string(round);
    SCOPED_TRACE(job + ": " + c.step + ", " + c.name);
    const fs::path marker = dir_.path() / (job + ".steps");
    const bool here = std::string(c.step) == "restart here";
    const bool in_drain = std::string(c.step) == "drain";
    // kubectl: the drain ("taint") or the restart ("rollout") is held, the other answers at once.
    tools_.add("kubectl", std::string("case \"$1\" in ") + (in_drain ? "taint" : "rollout") + ") " + held_step(marker) +
                              ";; *) echo done;; esac");
    const fs::path registry = dir_.path() / "trust.db";
    std::vector<std::string> args = {node,       "--job", job, "--checkpoint-dir", (dir_.path() / "ck").string(),
                                     "--execute"};
    if (here) {
      args.push_back("--command");
      args.push_back(held_step(marker));
    }
    ChildProcess recover(argv(here ? kHere : kKubernetes, registry, args),
                         {.merge_stderr = true, .environment = env()});
    ASSERT_TRUE(corvane::testing_support::wait_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; },
                                                     std::chrono::seconds(30)));
    ASSERT_TRUE(corvane::testing_support::wait_until(
        [&] { return corvane::testing_support::read_file(marker).ends_with("\n"); }, std::chrono::seconds(5)));
    const int step_pid = std::stoi(corvane::testing_support::read_file(marker).substr(6));
    random_pause(300);
    ::kill(recover.pid(), c.signal);
    const std::string out = read_all(recover);
    const auto code = recover.wait_for(30);
    ASSERT_TRUE(code.has_value()) << out;
    EXPECT_EQ(*code, 128 + c.signal) << out;
    // The step was stopped, not left running.
    EXPECT_TRUE(corvane::testing_support::wait_until([&] { return !corvane::testing_support::process_alive(step_pid); },
                                                     std::chrono::seconds(30)))
        << out;

    const std::string head = "\nRecovery of " + job + " interrupted by " + c.name;
    if (in_drain) {
      EXPECT_THAT(out, HasSubstr("\n  drain interrupted by " + std::string(c.name) + "; it was stopped\n"));
      EXPECT_THAT(out, HasSubstr(head + " during the drain: the drain of " + node +
                                 " was stopped (the node may not be drained); nothing of job " + job +
                                 " was stopped and the restart did not run\n"));
    } else {
      EXPECT_THAT(out, HasSubstr("\n  restart interrupted by " + std::string(c.name) + "; it was stopped\n"));
      EXPECT_THAT(out,
                  ContainsRegex(head + " during the restart (through Kubernetes|on this host \\([^)]*\\)): (drained " +
                                node + "|" + node + " was already in quarantine), the restart was stopped"));
    }
    const auto events = corvane::registry::TrustRegistry(registry).list_recovery_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().job_id, job);
    EXPECT_EQ(events.front().status, "interrupted");
    EXPECT_THAT(events.front().details.dump(), HasSubstr("interrupted by " + std::string(c.name)));
    // No trust moved, no fault counted for the keystroke.
    const auto detail = corvane::registry::TrustRegistry(registry).get_node(node);
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->node.total_faults, 0);
    EXPECT_EQ(detail->node.last_fault, std::nullopt);
    if (!here) {
      EXPECT_EQ(detail->node.trust_score, 1.0);
    }
  }
}

// A stop signal at a random moment of a whole live recovery (the drain is the program's own
// local-drain into the registry, the restart a short command here): whatever step it hits, a
// recovery that drained the node is recorded, and its exit says how it ended (0 recovered, or
// 128 + N with the recovery recorded as interrupted); never an exit by the signal that leaves
// the drain unrecorded.
TEST_F(RecoverRecords, AStopSignalAtARandomMomentNeverLeavesADrainUnrecorded) {
  const fs::path registry = dir_.path() / "trust.db";
  const std::vector<std::pair<int, const char*>> signals = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (int round = 0; round < 15; ++round) {
    const auto& [sig, name] = signals[static_cast<std::size_t>(round) % signals.size()];
    const std::string job = "rnd-" + std::to_string(round);
    const std::string node = "node-" + std::to_string(round);
    SCOPED_TRACE(job + " " + name);
    ChildProcess recover(argv(kHere, registry,
                              {node, "--job", job, "--command", "sleep 0.4", "--checkpoint-dir",
                               (dir_.path() / "ck").string(), "--execute"}),
                         {.merge_stderr = true, .environment = env()});
    random_pause(1200);
    ::kill(recover.pid(), sig);
    const std::string out = read_all(recover);
    const auto code = recover.wait_for(30);
    ASSERT_TRUE(code.has_value()) << out;
    SCOPED_TRACE("exit " + std::to_string(*code));
    const corvane::registry::TrustRegistry trust(registry);
    const auto detail = trust.get_node(node);
    std::vector<std::string> statuses;
    for (const auto& event : trust.list_recovery_events()) {
      if (event.job_id == job) statuses.push_back(event.status);
    }
    // Whatever the moment, a drained node has its recovery recorded.
    if (detail && detail->node.status == "quarantine") {
      EXPECT_EQ(statuses.size(), 1u) << out;
    }
    if (*code == 0) {
      EXPECT_EQ(statuses, std::vector<std::string>{"completed"}) << out;
    } else {
      // Outside the recovery's steps the program's own stop handler ends it (128 + N) or the
      // signal does (-N): before anything ran, or once all was recorded and shown.
      EXPECT_TRUE(*code == 128 + sig || *code == -sig) << out;
      if (statuses.empty()) {
        EXPECT_FALSE(detail && detail->node.status == "quarantine") << out;
        EXPECT_THAT(out, Not(HasSubstr("drain exit="))) << out;
      } else if (statuses == std::vector<std::string>{"completed"}) {
        EXPECT_THAT(out, HasSubstr("\nRecovered " + job + ": ")) << out;
      } else {
        EXPECT_EQ(*code, 128 + sig) << out;
        EXPECT_EQ(statuses, std::vector<std::string>{"interrupted"}) << out;
        EXPECT_THAT(out, HasSubstr("\nRecovery of " + job + " interrupted by " + name)) << out;
      }
    }
    if (detail) {
      EXPECT_EQ(detail->node.total_faults, 0) << out;
    }
  }
}

// The registry cannot take the record once the restart ran: the disk holding it is full (a small
// tmpfs that the restart fills), or the registry's directory was deleted meanwhile. The action
// log and the summary are shown first (the node was drained and the job restarted: a rerun would
// start it twice), then that the recovery was not recorded and why; never exit 0.
TEST_F(RecoverRecords, ARecoveryThatCannotBeRecordedIsShownAndNeverSucceeds) {
  const fs::path small = dir_.path() / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=512k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  struct Case {
    const char* what;
    fs::path registry;
    std::string restart;  // the restart's own act on the registry's file system
    std::string why;      // what the error says
  };
  const fs::path gone_dir = dir_.path() / "gone";
  const std::vector<Case> cases = {
      {"full disk", small / "trust.db",
       "echo restarted; dd if=/dev/zero of='" + (small / "filler").string() + "' bs=64k 2>/dev/null; true",
       "registry statement failed: "},
      {"deleted directory", gone_dir / "trust.db", "echo restarted; rm -rf '" + gone_dir.string() + "'", "was deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.registry.parent_path());
    // The registry exists before the recovery (the drain records into it).
    corvane::registry::TrustRegistry(c.registry).ensure_node("gpu-07");
    const auto r = corvane::testing_support::run_capture(
        argv(kHere, c.registry,
             {"gpu-07", "--job", "job-42", "--command", c.restart, "--checkpoint-dir", (dir_.path() / "ck").string(),
              "--execute"}),
        {.env = {{"PATH", tools_.bin().string() + ":/usr/bin:/bin"}, {"CORVANE_REGISTRY", std::nullopt}},
         .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // What was done is shown, whole: the log and the summary.
    EXPECT_THAT(r.out, HasSubstr("\nAction log:\n"));
    EXPECT_THAT(r.out, HasSubstr("\n  restart exit=0\n  restart stdout: restarted\n"));
    EXPECT_THAT(r.out, ContainsRegex("\nRecovered job-42: (drained gpu-07|gpu-07 was already in quarantine), "
                                     "restarted on this host \\([^)]*\\) \\(exit 0\\) \\(downtime "));
    EXPECT_THAT(r.err, HasSubstr("Error: the recovery of job-42 was carried out as shown but not recorded: "));
    EXPECT_THAT(r.err, HasSubstr(c.why)) << r.err;
    fs::remove(small / "filler");
  }
}

}  // namespace

}  // namespace recover_records_test
