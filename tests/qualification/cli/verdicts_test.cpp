// Verdicts of the built `corvane` program on nodes a careful operator would not let run jobs: a
// GPU node without a working driver reached over a real loopback sshd, and a read-only
// checkpoint directory on this host. Each one FAILs, is recorded so, and is left out by
// exclude-list until a later run passes.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/process.hpp"
#include "registry/registry.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::verdicts_test {
namespace {

using common::Json;

// The checks of one node's result, by name.
std::map<std::string, Json> checks_by_name(const Json& result) {
  std::map<std::string, Json> out;
  for (const Json& check : result["checks"]) out[check["name"].get<std::string>()] = check;
  return out;
}

std::vector<std::string> stored_statuses(const std::filesystem::path& db, const std::string& node) {
  registry::TrustRegistry reg(db);
  std::vector<std::string> out;
  for (auto& row :
       reg.connect().execute("SELECT status FROM test_runs WHERE node_id = ? ORDER BY id", {node}).fetchall()) {
    out.push_back(*row.text("status"));
  }
  return out;
}

// An ssh node whose shell has no nvidia-smi, with eight GPUs expected: its GPUs cannot be seen,
// which FAILs gpu_visibility as it does on this host, and the checks that read the inventory say
// why in the local words. Beside it a node that cannot be reached measured nothing: the node
// reached has nobody to be ranked against.
TEST(Verdicts, GpuNodeWithoutDriverOverSshFails) {
  CORVANE_SKIP_WITHOUT_SSHD();
  if (environment::command_exists("nvidia-smi")) GTEST_SKIP() << "nvidia-smi is installed on this host";
  testing_support::TempDir dir{"corvane-nogpu"};
  testing_support::FakeTools tools;
  testing_support::SshServer server({.remote_home = tools.home()});
  const std::string node = "gpu-node-3";
  const std::string dead = "127.0.0.3";  // nothing listens there
  server.route(tools, node);
  const auto db = dir.path() / "trust.db";
  const auto cfg = dir.write("corvane.yaml",
                             "cluster:\n  expected_gpu_count: 8\nremote:\n  mode: ssh\n"
                             "  ssh_multiplex: false\n  ssh_port: " +
                                 std::to_string(server.port()) + "\n");
  const testing_support::RunOptions env{
      .env = {{"HOME", tools.home().string()}, {"PATH", tools.bin().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}},
      .timeout = std::chrono::seconds(240)};
  const std::vector<std::string> inventory_checks = {"--include",      "gpu_visibility", "--include",
                                                     "driver_version", "--include",      "idle_temperature"};
  std::vector<std::string> argv = {testing_support::corvane_program(),
                                   "--registry",
                                   db.string(),
                                   "--config",
                                   cfg.string(),
                                   "test",
                                   "--quick",
                                   "--json",
                                   node};
  argv.insert(argv.end(), inventory_checks.begin(), inventory_checks.end());
  const auto r = testing_support::run_capture(argv, env);
  ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
  const Json results = Json::parse(r.out);
  ASSERT_EQ(results.size(), 1u) << r.out;
  EXPECT_EQ(results[0]["status"], "FAIL");
  auto checks = checks_by_name(results[0]);
  EXPECT_EQ(checks.count("node_access"), 0u) << r.out;
  EXPECT_EQ(checks["gpu_visibility"]["status"], "FAIL");
  EXPECT_EQ(checks["gpu_visibility"]["value"], "0/8");
  EXPECT_EQ(checks["gpu_visibility"]["details"]["inventory_error"], "nvidia-smi not found");
  for (const char* name : {"driver_version", "idle_temperature"}) {
    EXPECT_EQ(checks[name]["status"], "SKIP") << name;
    EXPECT_EQ(checks[name]["value"], "nvidia-smi not found") << name;
  }
  EXPECT_EQ(stored_statuses(db, node), std::vector<std::string>{"FAIL"});
  const auto excluded = testing_support::run_capture(
      {testing_support::corvane_program(), "--registry", db.string(), "exclude-list"}, env);
  EXPECT_EQ(excluded.exit_code, 0) << excluded.err;
  EXPECT_EQ(excluded.out, node + "\n");

  // With a node that cannot be reached beside it, the results view has no ranking to show.
  argv = {testing_support::corvane_program(),
          "--registry",
          db.string(),
          "--config",
          cfg.string(),
          "test",
          "--quick",
          node,
          dead};
  argv.insert(argv.end(), inventory_checks.begin(), inventory_checks.end());
  const auto two = testing_support::run_capture(argv, env);
  ASSERT_EQ(two.exit_code, 1) << two.out << two.err;
  bool seen = false;
  for (const std::string& line : common::splitlines(two.out)) {
    if (line.rfind(node + " ", 0) != 0) continue;
    seen = true;
    EXPECT_NE(line.find("\u2013"), std::string::npos) << two.out;  // "–": no percentile
    EXPECT_EQ(line.find("50.0"), std::string::npos) << two.out;
  }
  EXPECT_TRUE(seen) << two.out;
  EXPECT_EQ(stored_statuses(db, dead), std::vector<std::string>{"SKIP"});
}

// A bind mount of a directory of the test, made read-only, as the checkpoint directory: real fio
// (or the check's own measurement) cannot write there, and both storage checks FAIL saying so.
TEST(Verdicts, ReadOnlyCheckpointDirectoryFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can bind-mount a read-only checkpoint directory here";
  testing_support::TempDir dir{"corvane-rockpt"};
  const auto source = dir.path() / "source";
  const auto checkpoints = dir.path() / "ckpt";
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(checkpoints);
  const std::string target = common::shell_quote(checkpoints.string());
  const auto mounted = testing_support::run_bash("mount --bind " + common::shell_quote(source.string()) + " " + target +
                                                 " && mount -o remount,ro,bind " + target);
  if (mounted.exit_code != 0) {
    testing_support::run_bash("umount " + target + " 2>/dev/null");
    GTEST_SKIP() << "cannot make a read-only bind mount here: " << mounted.err;
  }
  struct Unmount {
    std::string target;
    ~Unmount() { testing_support::run_bash("umount " + target); }
  } unmount{target};
  ASSERT_NE(::access(checkpoints.c_str(), W_OK), 0) << "the bind mount is writable";

  const auto db = dir.path() / "trust.db";
  const testing_support::RunOptions env{.env = {{"HOME", dir.path().string()}}, .timeout = std::chrono::seconds(240)};
  const auto r = testing_support::run_capture(
      {testing_support::corvane_program(), "--registry", db.string(), "test", "--storage", "--include",
       "filesystem_capacity", "--checkpoint-dir", checkpoints.string(), "--node", "localhost", "--json"},
      env);
  ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
  const Json results = Json::parse(r.out);
  ASSERT_EQ(results.size(), 1u) << r.out;
  EXPECT_EQ(results[0]["status"], "FAIL");
  auto checks = checks_by_name(results[0]);
  EXPECT_EQ(checks["storage_io"]["status"], "FAIL") << r.out;
  EXPECT_EQ(checks["storage_io"]["summary"], "Checkpoint directory cannot be written (read-only or permission denied)");
  EXPECT_NE(checks["storage_io"]["value"].get<std::string>().find("Read-only file system"), std::string::npos) << r.out;
  EXPECT_EQ(checks["storage_checkpoint_concurrent"]["status"], "FAIL") << r.out;
  EXPECT_NE(checks["storage_checkpoint_concurrent"]["value"].get<std::string>().find("Read-only file system"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(stored_statuses(db, "localhost"), std::vector<std::string>{"FAIL"});
  const auto excluded = testing_support::run_capture(
      {testing_support::corvane_program(), "--registry", db.string(), "exclude-list"}, env);
  EXPECT_EQ(excluded.out, "localhost\n") << excluded.err;
}

// A host whose PID 1 is not systemd (a container, many VMs): timedatectl exists and cannot
// answer, chronyc has no chronyd to talk to, and ntpq shows a clock 93 minutes off (no peer can
// be selected that far off). The clock check asks each in turn and FAILs the node on ntpq's
// reading. The real timedatectl where it cannot answer here, else a stand-in of its shape.
TEST(Verdicts, ClockSourceThatCannotAnswerGivesWayToTheNext) {
  const std::filesystem::path real_timedatectl = "/usr/bin/timedatectl";
  const bool real = std::filesystem::exists(real_timedatectl) && !std::filesystem::exists("/run/systemd/system");
  for (const bool with_chronyc : {false, true}) {
    SCOPED_TRACE(with_chronyc ? "chronyc, timedatectl, ntpq" : "timedatectl, ntpq");
    testing_support::TempDir dir{"corvane-clock"};
    testing_support::FakeTools tools;
    tools.only_fakes_on_path({"cat"});
    if (real) {
      std::filesystem::create_symlink(real_timedatectl, tools.bin() / "timedatectl");
    } else {
      tools.add_canned("timedatectl",
                       {.err = "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                               "Failed to connect to bus: Host is down\n",
                        .exit_code = 1});
    }
    if (with_chronyc) tools.add_canned("chronyc", {.out = "506 Cannot talk to daemon\n", .exit_code = 1});
    testing_support::AnsweringFake ntpq(tools, "ntpq", {.keys = {{"-p", "peers"}, {"-c rv", "rv"}}});
    ntpq.set("peers",
             "     remote           refid      st t when poll reach   delay   offset  jitter\n"
             "==============================================================================\n"
             " 0.debian.pool.n .POOL.          16 p    -   64    0    0.000   +0.000   0.000\n"
             "+time1.example.n 192.0.2.10       2 u   17   64  377    1.204 +5580012.  0.120\n"
             "-time2.example.n 192.0.2.11       2 u   21   64  377    0.870 +5580019.  0.051\n");
    ntpq.set("rv",
             "associd=0 status=c016 leap_alarm, sync_unspec, 1 event, restart,\n"
             "version=\"ntpd 4.2.8p15@1.3728-o\", leap=11, stratum=16, precision=-24,\n"
             "rootdelay=0.000, rootdisp=1.095, refid=INIT, tc=3, mintc=3, offset=+5580012.339,\n"
             "frequency=+0.000, sys_jitter=0.000000, clk_jitter=0.000, clk_wander=0.000\n");
    const auto db = dir.path() / "trust.db";
    const auto r = testing_support::run_capture({testing_support::corvane_program(), "--registry", db.string(), "test",
                                                 "--full", "--include", "clock_sync", "--node", "localhost", "--json"},
                                                {.env = tools.env_overrides(), .timeout = std::chrono::seconds(120)});
    ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
    const Json results = Json::parse(r.out);
    ASSERT_EQ(results.size(), 1u) << r.out;
    auto checks = checks_by_name(results[0]);
    EXPECT_EQ(checks["clock_sync"]["status"], "FAIL") << r.out;
    EXPECT_EQ(checks["clock_sync"]["summary"], "Clock offset 5580.0s exceeds 10s (daemon=ntp)") << r.out;
    EXPECT_EQ(checks["clock_sync"]["value"], "src=ntp offset=5580012.0ms sync=no") << r.out;
    EXPECT_EQ(checks["clock_sync"]["details"]["source"], "ntp");
    EXPECT_EQ(ntpq.calls(), std::vector<std::string>{"-p"});
    EXPECT_EQ(stored_statuses(db, "localhost"), std::vector<std::string>{"FAIL"});
  }
}

}  // namespace
}  // namespace corvane::qualification::verdicts_test
