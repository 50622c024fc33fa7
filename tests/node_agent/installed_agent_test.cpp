// The node agent end to end, with nothing standing in for this program: the bootstrap script's
// install block installs the built tree into a temporary prefix (`cmake --install`), the
// installed program's `nodewright --dry-run` writes the agent's files, its unit is the one the
// bootstrap script writes and passes systemd-analyze, and the unit's ExecStart, run with the
// environment file and the node token file, streams samples to a loopback collector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "doctor/bootstrap.hpp"
#include "doctor/heredoc.hpp"
#include "environment/process.hpp"
#include "hosted/child.hpp"
#include "node_agent/artifacts.hpp"
#include "support/fake_tools.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "systemd_verify.hpp"

namespace installed_agent_test {

namespace {

namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::testing_support::HttpServer;
using corvane::testing_support::run_capture;
using corvane::testing_support::TempDir;
using testing::HasSubstr;

// KEY=VALUE lines of an environment file.
std::map<std::string, std::string> environment_file(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : corvane::common::splitlines(text)) {
    const auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(InstalledAgent, BootstrapInstallNodewrightUnitAndAStreamingAgent) {
  TempDir tmp("corvane-installed");
  const fs::path prefix = tmp.path() / "prefix";

  // 1. The bootstrap script's install block, for real, against this already built tree.
  const std::vector<std::string> block = corvane::bootstrap::detail::render_program_install(prefix.string());
  const std::string script =
      "#!/usr/bin/env bash\nset -euo pipefail\nSUDO=''\n" + corvane::common::join(block, "\n") + "\n";
  const fs::path script_file = tmp.write("install.sh", script, true);
  const auto installed = run_capture({"/bin/bash", script_file.string()},
                                     {.env = {{"CORVANE_BUILD_DIR", corvane::testing_support::binary_dir()}},
                                      .cwd = corvane::testing_support::source_dir(),
                                      .timeout = std::chrono::minutes(10)});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const fs::path program = prefix / "bin" / "corvane";
  EXPECT_THAT(installed.out, HasSubstr("corvane "));  // the installed program's --version
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib/corvane/corvane-http-listener.so"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib/corvane/python/corvane_skypilot/__init__.py"));
  const auto version = run_capture({program.string(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, run_capture({corvane::testing_support::corvane_program(), "--version"}).out);
  if (corvane::environment::command_exists("shellcheck")) {
    const auto lint = run_capture({"shellcheck", "-s", "bash", script_file.string()});
    EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;
  }

  // 2. The installed program's nodewright, as a dry run against a loopback hosted service that
  //    also collects the agent's samples.
  HttpServer hosted;
  hosted.on_json("POST", "/api/orgs/*", R"({"node_id": "n-42", "node_token": "nt-secret-9"})");
  hosted.on_json("POST", "/api/nodes/n-42/telemetry", "{}");
  corvane::testing_support::FakeTools tools;
  tools.add("nvidia-smi", R"(case "$1" in
  --query-gpu=name) printf 'NVIDIA H100 80GB HBM3\n' ;;
  *) printf '0, NVIDIA H100 80GB HBM3, GPU-a, 40, 120.5, 700, 1980, 2619, 1024, 81559, 5, 1, 5, 16, 30, 0, 0, 0, 0\n' ;;
esac
)");
  const std::string path = tools.bin().string() + ":/usr/bin:/bin";
  const fs::path dry = tmp.path() / "dry";
  const auto wrote =
      run_capture({program.string(), "nodewright", "--org", "org_abc", "--api-url", hosted.url(), "--dry-run",
                   "--target-dir", dry.string()},
                  {.env = {{"CORVANE_TOKEN", "adm-secret"}, {"HOME", tools.home().string()}, {"PATH", path}}});
  ASSERT_EQ(wrote.exit_code, 0) << wrote.out << wrote.err;
  const std::string unit = corvane::testing_support::read_file(dry / "etc/systemd/system/corvane-agent.service");
  EXPECT_THAT(unit, HasSubstr("\nExecStart=" + program.string() + " agent\n"));
  EXPECT_THAT(unit, HasSubstr("\nUser=corvane\n"));

  // 3. One unit: the bootstrap script's agent block writes exactly these bytes.
  const auto agent_block = corvane::bootstrap::detail::render_agent_install(
      {.collector_url = hosted.url(), .node_id = "n-42"}, prefix.string());
  EXPECT_EQ(corvane::bootstrap_testing::heredoc_text(agent_block, "CORVANE_AGENT_UNIT"), unit);
  if (corvane::environment::command_exists("systemd-analyze")) {
    EXPECT_EQ(corvane::node_agent_testing::systemd_complaints(unit, program.string(), program), "");
  }

  // 4. ExecStart as the service runs it: the environment file's settings, the node token read
  //    from its file (the dry run's copy of /etc/corvane/node-token), no cluster record.
  std::map<std::string, std::string> settings =
      environment_file(corvane::testing_support::read_file(dry / "etc/corvane/agent.conf"));
  EXPECT_EQ(settings.at("CORVANE_TOKEN_FILE"), "/etc/corvane/node-token");
  EXPECT_EQ(settings.at("CORVANE_NODE_ID"), "n-42");
  settings["CORVANE_TOKEN_FILE"] = (dry / "etc/corvane/node-token").string();
  std::map<std::string, std::optional<std::string>> env = {{"HOME", (tmp.path() / "empty-home").string()},
                                                           {"PATH", path},
                                                           {"CORVANE_TOKEN", std::nullopt},
                                                           {"CORVANE_HOSTED_ENABLED", std::nullopt}};
  for (const auto& [key, value] : settings) env[key] = value;
  const std::string exec_start = unit.substr(
      unit.find("\nExecStart=") + 11, unit.find('\n', unit.find("\nExecStart=") + 1) - unit.find("\nExecStart=") - 11);
  const std::vector<std::string> argv = corvane::common::split_whitespace(exec_start);
  ASSERT_EQ(argv, (std::vector<std::string>{program.string(), "agent"}));
  hosted.clear_requests();
  corvane::hosted::test::Child agent(argv, env);
  ASSERT_TRUE(hosted.wait_for_requests(1, std::chrono::seconds(20))) << agent.err();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(std::chrono::seconds(10)), 0) << agent.err();
  const auto sent = hosted.requests();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/nodes/n-42/telemetry");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer nt-secret-9");
  const Json samples = Json::parse(sent[0].body).at("samples");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0]["node_id"], "n-42");
  EXPECT_EQ(samples[0]["sample"]["name"], "NVIDIA H100 80GB HBM3");
  EXPECT_THAT(agent.out(), HasSubstr("Streaming telemetry of node n-42 to " + hosted.url()));
  EXPECT_THAT(agent.out() + agent.err(), testing::Not(HasSubstr("nt-secret-9")));
}

// The agent refuses to run without a usable token file, saying why (the service then stops
// after a few restarts instead of looping).
TEST(InstalledAgent, AgentWithoutAUsableTokenFileSaysWhy) {
  TempDir tmp("corvane-agent-token");
  const fs::path empty = tmp.write("empty", "");
  const fs::path two = tmp.write("two", "a\nb\n");
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {(tmp.path() / "missing").string(), "Error: cannot read the node token: "},
      {empty.string(), "Error: the node token file " + empty.string() + " is empty"},
      {two.string(), "holds more than one line"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& c : cases) {
    const auto r = run_capture(
        {corvane::testing_support::corvane_program(), "agent", "--collector", "http://127.0.0.1:9", "--node-id", "n-1"},
        {.env = {{"CORVANE_TOKEN_FILE", c.file}, {"HOME", tmp.path().string()}}, .timeout = std::chrono::seconds(20)});
    EXPECT_EQ(r.exit_code, 1) << c.file;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << c.file;
  }
  const auto help = run_capture({corvane::testing_support::corvane_program(), "agent", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* said :
       {"--token-file", "CORVANE_TOKEN_FILE", "/api/nodes/NODE_ID/telemetry", "corvane-agent.service"}) {
    EXPECT_THAT(help.out, HasSubstr(said));
  }
}

}  // namespace

}  // namespace installed_agent_test
