#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/dcgm.hpp"
#include "environment/node.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace dcgm_test {

namespace env = corvane::environment;
namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::testing_support::FakeTools;
using corvane::testing_support::SshServer;
using corvane::testing_support::SshServerOptions;
using corvane::testing_support::TempDir;
using Strings = std::vector<std::string>;

namespace {

// A long-running process whose name is nv-hostengine, in its own process group; killed and
// reaped on destruction.
class RunningEngine {
 public:
  explicit RunningEngine(const TempDir& dir) {
    const fs::path script = dir.write("engine/nv-hostengine", "#!/bin/bash\nwhile :; do /bin/sleep 0.2; done\n", true);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const std::string path = script.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~RunningEngine() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(DcgmDiscovery, CommandTexts) {
  EXPECT_EQ(env::dcgm_discovery_command(), "dcgmi discovery -l");
  const std::string script = env::dcgm_discovery_command({.ensure_hostengine = true});
  const Strings lines = corvane::common::split(script, "\n");
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines.front(),
            "if ! dcgmi discovery -l >/tmp/corvane-dcgm-discovery.out 2>/tmp/corvane-dcgm-discovery.err; then");
  EXPECT_EQ(
      lines[6],
      "      pgrep -x nv-hostengine >/dev/null 2>&1 || (nohup nv-hostengine >/tmp/corvane-nv-hostengine.log 2>&1 &)");
  EXPECT_EQ(lines.back(), "dcgmi discovery -l");
  EXPECT_NE(script.back(), '\n');
}

TEST(DcgmDiscovery, RunsLocallyOrRefusesARemoteNodeWithoutConfig) {
  FakeTools tools;
  tools.add_recorder("dcgmi", {.out = "2 GPUs found.\n"}, "", false);
  // The dcgmi on our PATH answers, even where a login profile would lose it.
  tools.add_profile_line("export PATH=/usr/bin:/bin");
  const auto active = tools.activate();

  for (const std::optional<std::string>& node :
       {std::optional<std::string>(), std::optional<std::string>(env::local_hostname()),
        std::optional<std::string>("localhost")}) {
    const env::CommandResult r = env::run_dcgm_discovery(node);
    EXPECT_EQ(r, (env::CommandResult{{"bash", "-c", "dcgmi discovery -l"}, 0, "2 GPUs found.", ""}));
  }
  EXPECT_EQ(tools.calls("dcgmi").size(), 3u);
  EXPECT_EQ(tools.calls("dcgmi").at(0).args, (Strings{"discovery", "-l"}));

  try {
    env::run_dcgm_discovery("gpu-node-7");
    FAIL() << "a remote node without config must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "config is required for remote dcgm discovery");
  }
  EXPECT_EQ(tools.calls("dcgmi").size(), 3u);  // nothing ran

  // With a configuration that allows no remote execution, the dispatch refuses it as a result.
  const Json config = Json::parse(R"({"remote": {"mode": "local"}})");
  const env::CommandResult refused = env::run_dcgm_discovery("gpu-node-7", config, {.ensure_hostengine = true});
  EXPECT_EQ(refused.returncode, 1);
  EXPECT_EQ(refused.command, (Strings{"bash", "-lc", env::dcgm_discovery_command({.ensure_hostengine = true})}));
  EXPECT_EQ(tools.calls("dcgmi").size(), 3u);
}

TEST(DcgmDiscovery, HostEngineStartedOnlyWhenNotRunning) {
  TempDir state;
  const std::string marker = corvane::common::shell_quote((state.path() / "engine-up").string());
  FakeTools tools;
  // Discovery works once the engine has been started.
  tools.add_recorder("dcgmi", {},
                     "if [ -e " + marker +
                         " ]; then echo '1 GPU found.'; exit 0; fi\n"
                         "echo 'Error: unable to connect to host engine' >&2; exit 1",
                     false);
  tools.add_recorder("nv-hostengine", {}, ": > " + marker, false);
  tools.add_recorder("systemctl", {.exit_code = 1}, "", false);
  tools.add_recorder("sleep", {}, "/bin/sleep \"$@\"", false);  // records each wait, then waits
  // The real pgrep, shown only this test's own children: an engine of another run on this host
  // (a real one on a GPU node, or another test run's stand-in) is none of this test's state.
  tools.add("pgrep", "exec /usr/bin/pgrep -P " + std::to_string(getpid()) + " \"$@\"");
  const auto active = tools.activate();
  const env::DcgmDiscoveryOptions ensure{.ensure_hostengine = true};

  // Engine absent: started in the background, then the final discovery succeeds.
  env::CommandResult r = env::run_dcgm_discovery(std::nullopt, std::nullopt, ensure);
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "1 GPU found.");
  EXPECT_EQ(tools.calls("dcgmi").size(), 2u);
  EXPECT_EQ(tools.calls("nv-hostengine").size(), 1u);

  // Engine up and answering: two discoveries, nothing started, no wait.
  r = env::run_dcgm_discovery(std::nullopt, std::nullopt, ensure);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(tools.calls("dcgmi").size(), 4u);
  EXPECT_EQ(tools.calls("nv-hostengine").size(), 1u);
  EXPECT_EQ(tools.calls("sleep").size(), 1u);  // only the wait after the start above

  // An engine process runs but discovery fails: it is not started a second time.
  fs::remove(state.path() / "engine-up");
  RunningEngine engine(state);
  ASSERT_GT(engine.pid(), 0);
  ASSERT_TRUE(corvane::testing_support::wait_until(
      [] { return corvane::testing_support::run_bash("pgrep -x nv-hostengine").exit_code == 0; },
      std::chrono::seconds(5)));
  r = env::run_dcgm_discovery(std::nullopt, std::nullopt, ensure);
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.stderr_text, "Error: unable to connect to host engine");
  EXPECT_EQ(tools.calls("dcgmi").size(), 6u);
  EXPECT_EQ(tools.calls("nv-hostengine").size(), 1u);
  EXPECT_EQ(tools.calls("sleep").size(), 2u);
}

TEST(DcgmDiscovery, NoHostEngineInstalledMeansNoWait) {
  FakeTools tools;
  tools.add_recorder("dcgmi", {.err = "Error: unable to connect to host engine\n", .exit_code = 1}, "", false);
  tools.add_recorder("sleep", {}, "", false);
  const auto active = tools.activate();
  ASSERT_FALSE(env::command_exists("nv-hostengine"));
  const env::CommandResult r = env::run_dcgm_discovery(std::nullopt, std::nullopt, {.ensure_hostengine = true});
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.stderr_text, "Error: unable to connect to host engine");
  EXPECT_EQ(tools.calls("dcgmi").size(), 2u);
  EXPECT_TRUE(tools.calls("sleep").empty());
}

// The whole host-engine script runs on a node over ssh and answers with the final discovery.
TEST(DcgmDiscovery, RunsTheScriptOnARemoteNode) {
  CORVANE_SKIP_WITHOUT_SSHD();
  FakeTools tools;
  tools.add_recorder("dcgmi", {.out = "4 GPUs found.\n"}, "", false);
  SshServer server(SshServerOptions{.remote_home = tools.home()});
  server.route(tools, server.host());
  const auto active = tools.activate();
  const Json config = {{"remote", {{"mode", "ssh"}, {"ssh_port", server.port()}, {"ssh_multiplex", false}}}};
  const env::CommandResult r = env::run_dcgm_discovery(server.host(), config, {.ensure_hostengine = true});
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "4 GPUs found.");
  EXPECT_EQ(r.command.back(), corvane::common::shell_quote(env::dcgm_discovery_command({.ensure_hostengine = true})));
  EXPECT_EQ(tools.calls("dcgmi").size(), 2u);  // first discovery succeeded, then the final one
}

}  // namespace dcgm_test
