// Every command's failure path on the built program, in one shape: standard error starts with
// the error line, the exit status is the one the command documents for that failure, nothing
// on standard error moves the cursor or starts an escape (outside text quoted in a message
// included), and standard output carries no error line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "environment/node.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::cli::failure_paths_test {

namespace {

namespace fs = std::filesystem;
using testing_support::RunResult;
using testing_support::TempDir;

// Escape sequences a hostile text may carry: a colour, a screen clear, a window title ended by
// BEL, and CSI as the one C1 byte (U+009B).
constexpr const char* kHostile = "\x1b[31m\x1b[2J\x1b]0;owned\x07\xc2\x9b";

// What a case's files and command line may name, as placeholders: {dir} (the case's own
// directory, also its HOME's parent), {closed_port} (a loopback port nothing listens on),
// {busy_port} (one the test holds a listener on) and {host} (this host's node name).
struct Scene {
  fs::path dir;
  int closed_port = 0;
  int busy_port = 0;

  std::string fill(std::string text) const {
    const std::pair<std::string, std::string> values[] = {
        {"{dir}", dir.string()},
        {"{closed_port}", std::to_string(closed_port)},
        {"{busy_port}", std::to_string(busy_port)},
        {"{host}", environment::local_hostname()},
    };
    for (const auto& [key, value] : values) {
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }
  void write(const std::string& relative, const std::string& text) const {
    testing_support::write_file(dir / relative, fill(text));
  }
};

// One failing command line. `env` is set for that run over the table's own environment
// (HOME={dir}/home, no CORVANE_REGISTRY, no provider keys); args, env values and
// first_line_start may hold the placeholders of Scene.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int exit_code;
  const char* first_line_start;
  std::function<void(const Scene&)> setup = nullptr;
};

RunResult run_corvane(const Scene& scene, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> argv{testing_support::corvane_program()};
  for (const std::string& arg : args) argv.push_back(scene.fill(arg));
  std::map<std::string, std::optional<std::string>> overrides{
      {"HOME", (scene.dir / "home").string()}, {"CORVANE_REGISTRY", std::nullopt}, {"COLUMNS", std::nullopt}};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string name(variable.substr(0, variable.find('=')));
    if (name.starts_with("CORVANE_") && name.ends_with("_API_KEY")) overrides[name] = std::nullopt;
  }
  for (const auto& [name, value] : env) overrides[name] = scene.fill(value);
  return testing_support::run_capture(
      argv, {.env = overrides, .input = "", .cwd = scene.dir, .timeout = std::chrono::seconds(90)});
}

// A trust registry at {dir}/trust.db holding the nodes, written by the program itself.
std::function<void(const Scene&)> registry_with(std::vector<std::string> nodes) {
  return [nodes = std::move(nodes)](const Scene& scene) {
    for (const std::string& node : nodes) {
      const RunResult r = run_corvane(scene, {"--registry", "{dir}/trust.db", "local-drain", node});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  };
}

std::function<void(const Scene&)> file(std::string relative, std::string text) {
  return [relative = std::move(relative), text = std::move(text)](const Scene& scene) { scene.write(relative, text); };
}

// The offset of the first character on `text` that a terminal would act on (a control
// character other than the line feed, DEL, a C1 control, a byte that is not UTF-8); npos when
// there is none.
std::size_t control_at(std::string_view text) {
  if (!common::is_valid_utf8(text)) return 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t cp = common::utf8_next(text, i);
    if ((cp < 0x20 && cp != U'\n') || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) return at;
  }
  return std::string_view::npos;
}

// A recovery configuration as an operator writes one: a live recovery, two standby nodes in
// the faulty node's rack.
constexpr const char* kLiveRecovery =
    "cluster:\n  scheduler: none\n"
    "recovery:\n  live_execute: true\n  mode: confirm\n  post_recovery_verify_steps: 1\n"
    "  standby_pool: [gpu-07, gpu-12]\n"
    "topology:\n  racks:\n    r4:\n      nodes: [gpu-07, gpu-12]\n      switch: s2\n";
constexpr const char* kLiveRecoveryHere =
    "cluster:\n  scheduler: none\n"
    "recovery:\n  live_execute: true\n  mode: confirm\n  post_recovery_verify_steps: 1\n";

std::vector<FailureCase> failure_cases() {
  const std::string hostile = kHostile;
  return {
      // The front end: command lines that do not parse, configurations that cannot be read.
      {"unknown command", {"lauch"}, {}, 2, "Error: unknown command 'lauch'; did you mean 'launch'?"},
      {"unknown option quoting escapes", {"nodes", "--" + hostile}, {}, 2, "Error: unknown option '--?[31m?[2J"},
      {"bad option value", {"metrics", "serve", "--port", "x"}, {}, 2, "Error: --port takes a whole number"},
      {"unexpected argument", {"config", "default", "extra"}, {}, 2, "Error: unexpected argument 'extra'"},
      {"missing configuration file",
       {"--config", "{dir}/missing.yaml", "nodes"},
       {},
       1,
       "Error: configuration file not found: {dir}/missing.yaml"},
      {"configuration that does not read",
       {"--config", "{dir}/c.yaml", "doctor"},
       {},
       1,
       "Error: {dir}/c.yaml: line 2: ",
       file("c.yaml", "cluster:\n  name: \"a\x1b[31m\n")},

      // credentials, config
      {"credentials set without a key", {"credentials", "set", "kestrane"}, {}, 1, "Error: no API key given"},
      {"credentials list of a key file that is a directory, HOME quoting escapes",
       {"credentials", "list"},
       {{"HOME", "{dir}/h" + hostile}},
       1,
       "Error: credentials file: cannot read {dir}/h?[31m?[2J?]0;owned?\?/.corvane/credentials.yaml",
       [hostile](const Scene& scene) {
         fs::create_directories(scene.dir / ("h" + hostile) / ".corvane/credentials.yaml");
       }},

      // doctor, init, bootstrap
      {"doctor without a cluster section",
       {"--config", "{dir}/c.yaml", "doctor"},
       {},
       1,
       "Error: missing required configuration key: cluster",
       file("c.yaml", "paths: {}\n")},
      {"init without --config", {"init", "--provider", "vast"}, {}, 1, "Error: corvane init needs --config PATH"},
      {"init with a provider name quoting escapes",
       {"--config", "{dir}/c.yaml", "init", "--provider", hostile},
       {},
       1,
       "Error: unknown provider: ?[31m?[2J?]0;owned?? (the providers known are "},
      {"bootstrap for an unknown provider", {"bootstrap", "nope"}, {}, 1, "Error: unknown provider: nope"},

      // console, optimize, nccl
      {"console without a terminal", {"console"}, {}, 1, "Error: the console needs a terminal"},
      {"optimize a script that is not there, its name quoting escapes",
       {"optimize", "{dir}/train" + hostile + ".sh"},
       {},
       1,
       "Error: cannot read script {dir}/train?[31m?[2J?]0;owned??.sh"},
      {"nccl on one node", {"nccl", "--nodes", "gpu-01"}, {}, 1, "Error: --nodes needs two or more nodes"},

      // metrics serve
      {"metrics serve on a port out of range",
       {"metrics", "serve", "--port", "70000"},
       {},
       1,
       "Error: --port must be from 0 to 65535, not 70000"},
      {"metrics serve on a port in use",
       {"--registry", "{dir}/trust.db", "metrics", "serve", "--host", "127.0.0.1", "--port", "{busy_port}"},
       {},
       1,
       "Error: cannot listen on 127.0.0.1:{busy_port}: ",
       registry_with({"gpu-01"})},
      {"metrics serve with a token file that is a directory",
       {"metrics", "serve", "--token-file", "{dir}"},
       {},
       1,
       "Error: cannot read the token file {dir}: it is a directory"},

      // test, burnin
      {"test without a cluster section",
       {"--config", "{dir}/c.yaml", "test", "--quick"},
       {},
       1,
       "Error: {host}: missing required configuration key: cluster",
       file("c.yaml", "paths: {}\n")},
      {"burnin without a cluster section",
       {"--config", "{dir}/c.yaml", "burnin", "--duration", "1"},
       {},
       1,
       "Error: {host}: missing required configuration key: cluster",
       file("c.yaml", "paths: {}\n")},
      {"test with a registry that is a directory",
       {"--registry", "{dir}", "test", "--quick"},
       {},
       1,
       "Error: cannot open registry {dir}: "},
      {"test of a node id that cannot be used",
       {"test", "--quick", "--node", "gpu\x1b[31m"},
       {},
       2,
       "Error: Refusing node id '"},

      // notify test, recover
      {"notify test without a webhook", {"notify", "test"}, {}, 1, "Error: notify.webhook_url is not set"},
      {"notify test to a receiver that is not there",
       {"--config", "{dir}/c.yaml", "notify", "test"},
       {},
       1,
       "Error: webhook failed: ",
       file("c.yaml", "notify:\n  webhook_url: http://127.0.0.1:{closed_port}/hook\n")},
      {"recover without a recovery section",
       {"--config", "{dir}/c.yaml", "recover", "gpu-07", "--job", "job-42"},
       {},
       1,
       "Error: missing required configuration key: recovery",
       file("c.yaml", "cluster:\n  scheduler: none\n")},
      {"recover whose restart cannot be placed",
       {"--config", "{dir}/c.yaml", "--registry", "{dir}/trust.db", "recover", "gpu-07", "--job", "job-42", "--command",
        "true", "--checkpoint-dir", "{dir}/ckpt", "--execute"},
       {},
       3,
       "Error: the restart of job-42 was not run: ",
       file("c.yaml", kLiveRecovery)},
      {"recover whose restart fails",
       {"--config", "{dir}/c.yaml", "--registry", "{dir}/trust.db", "recover", "gpu-07", "--job", "job-42", "--command",
        "exit 4", "--checkpoint-dir", "{dir}/ckpt", "--execute"},
       {},
       1,
       "Error: Recovery of job-42 on gpu-07 failed (",
       file("c.yaml", kLiveRecoveryHere)},

      // watch, launch
      {"watch with a setting quoting escapes",
       {"--config", "{dir}/c.yaml", "watch"},
       {},
       1,
       "Error: invalid configuration key monitor.poll_interval: expected a duration, got '?[31m?[2J",
       file("c.yaml", "cluster: {}\nmonitor:\n  poll_interval: \"\\e[31m\\e[2J\\x9b\"\n")},
      {"launch with a setting quoting escapes",
       {"--config", "{dir}/c.yaml", "launch", "--", "true"},
       {},
       1,
       "Error: invalid configuration key monitor.stop_grace_period: expected a duration, got '?[31m?",
       file("c.yaml", "cluster: {}\nmonitor:\n  stop_grace_period: \"\\e[31m\\x9b\"\n")},
      {"launch of a command not on PATH",
       {"launch", "--", "corvane-no-such-command"},
       {},
       127,
       "Error: cannot start corvane-no-such-command: command not found (not on PATH)"},
      {"launch of a file that cannot be run",
       {"launch", "--", "{dir}/notes.txt"},
       {},
       126,
       "Error: cannot start {dir}/notes.txt: ",
       file("notes.txt", "not a program\n")},
      {"launch with a job id it cannot use",
       {"launch", "--job-id", "a/b", "--", "true"},
       {},
       2,
       "Error: --job-id takes 1 to 64"},

      // the fleet commands: a registry that is not there, nodes and jobs it does not know
      {"nodes of a registry that is not there, its name quoting escapes",
       {"--registry", "{dir}/r" + hostile + ".db", "nodes"},
       {},
       1,
       "Error: no trust registry at {dir}/r?[31m?[2J?]0;owned??.db (nothing recorded yet"},
      {"intelligence of a registry that is not there",
       {"--registry", "{dir}/none.db", "intelligence"},
       {},
       1,
       "Error: no trust registry at {dir}/none.db"},
      {"report of a registry that is not there",
       {"--registry", "{dir}/none.db", "report"},
       {},
       1,
       "Error: no trust registry at {dir}/none.db"},
      {"report to a file that cannot be written",
       {"--registry", "{dir}/trust.db", "report", "--output", "{dir}/notes.txt/report.md"},
       {},
       1,
       "Error: cannot write {dir}/notes.txt/report.md: ",
       [](const Scene& scene) {
         registry_with({"gpu-01"})(scene);
         scene.write("notes.txt", "a file, not a directory\n");
       }},
      {"compare of a registry that is not there",
       {"--registry", "{dir}/none.db", "compare", "gpu-01", "gpu-02"},
       {},
       1,
       "Error: no trust registry at {dir}/none.db"},
      {"compare of nodes it does not know, one quoting escapes",
       {"--registry", "{dir}/trust.db", "compare", "gpu-01", "gpu" + hostile},
       {},
       1,
       "Error: the trust registry knows no node gpu?[31m?[2J?]0;owned?? (see `corvane nodes`",
       registry_with({"gpu-01"})},
      {"node of a registry that is not there",
       {"--registry", "{dir}/none.db", "node", "gpu-01"},
       {},
       1,
       "Error: no trust registry at {dir}/none.db"},
      {"node status set on a node it does not know",
       {"--registry", "{dir}/trust.db", "node", "gpu-02", "--set-status", "ok", "--reason", "checked"},
       {},
       1,
       "Error: no node gpu-02 in the trust registry {dir}/trust.db",
       registry_with({"gpu-01"})},
      {"status of a job it does not know",
       {"--registry", "{dir}/trust.db", "status", "--job", "job-9"},
       {},
       1,
       "Error: no job job-9 in the trust registry {dir}/trust.db",
       registry_with({"gpu-01"})},
      {"exclude-list of a registry that is not there",
       {"--registry", "{dir}/none.db", "exclude-list"},
       {},
       1,
       "Error: no trust registry at {dir}/none.db"},
      {"exclude-list for Slurm of a node id no host list can carry",
       {"--registry", "{dir}/trust.db", "exclude-list", "--format", "slurm"},
       {},
       1,
       "Error: node id \"a,b\" cannot be written in a Slurm host list",
       registry_with({"a,b", "gpu[1"})},
      {"local-drain into a file that is not a registry",
       {"--registry", "{dir}/notes.txt", "local-drain", "gpu-01"},
       {},
       1,
       "Error: cannot prepare registry statement: file is not a database",
       file("notes.txt", "not a registry\n")},
  };
}

class FailurePaths : public testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    busy_port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }

  int listener_ = -1;
  int busy_port_ = 0;
};

TEST_F(FailurePaths, EveryCommandReportsOneErrorLineWithItsExitStatus) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir("corvane-failure");
    const Scene scene{.dir = dir.path(), .closed_port = testing_support::free_port(), .busy_port = busy_port_};
    fs::create_directories(scene.dir / "home");
    if (c.setup) c.setup(scene);
    const RunResult r = run_corvane(scene, c.args, c.env);
    ASSERT_FALSE(r.timed_out);
    // Shown escaped: a fault here must not reach the terminal running the tests either.
    const std::string err = testing::PrintToString(r.err);
    EXPECT_EQ(r.exit_code, c.exit_code) << err;
    const std::string first_line = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(first_line.starts_with("Error: ")) << err;
    EXPECT_TRUE(first_line.starts_with(scene.fill(c.first_line_start))) << err;
    EXPECT_TRUE(r.err.ends_with("\n")) << err;
    EXPECT_EQ(control_at(r.err), std::string::npos) << err;
    for (const std::string& line : common::splitlines(r.out)) {
      EXPECT_FALSE(line.starts_with("Error:")) << testing::PrintToString(r.out);
    }
  }
}

}  // namespace

}  // namespace corvane::cli::failure_paths_test
