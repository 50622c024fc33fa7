// Host names, the dispatch of node commands by remote.mode, refused node ids, and program probes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "environment/config.hpp"
#include "environment/node.hpp"
#include "support/fake_tools.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace node_test {

namespace env = corvane::environment;
namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::testing_support::FakeTools;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::SshServer;
using corvane::testing_support::SshServerOptions;
using corvane::testing_support::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Read straight from the system call, so the expected names do not come from the code under test.
std::string system_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is never offered, so the text ends in a NUL even
  // when the name fills the room given.
  EXPECT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  return buf;
}

// Fake ssh, srun and scontrol that only record their calls, with SLURM_JOB_NODELIST set so that
// the Slurm route would ask scontrol first.
struct RecordingRoutes {
  // Declared before vars, so it is destroyed after vars: the changed environment is gone before
  // the tools are.
  FakeTools tools;
  ScopedEnv vars;
  RecordingRoutes() {
    // Each fake prints its own text, so a result shows which route ran.
    tools.add_recorder("ssh", {.out = "via ssh\n"}, "", false);
    tools.add_recorder("srun", {.out = "via srun\n"}, "", false);
    tools.add_recorder("scontrol", {.out = "othernode\n"}, "", false);
    vars = tools.activate();
    vars.set("SLURM_JOB_NODELIST", "othernode");
    // Tests may themselves run inside a Slurm job; an inherited value must not join the one set
    // above.
    vars.unset("SLURM_NODELIST");
  }
  // Zero means no route was even begun, since a lone scontrol query counts too.
  std::size_t calls() const {
    return tools.calls("ssh").size() + tools.calls("srun").size() + tools.calls("scontrol").size();
  }
};

TEST(LocalNames, HoldTheHostNameItsShortFormAndTheLoopbackNames) {
  const std::string host = system_hostname();
  // Without a dot find() gives npos and substr() keeps the whole name: "gpu1.lab" becomes "gpu1",
  // while "gpu1" stays as it is.
  const std::string short_host = host.substr(0, host.find('.'));
  EXPECT_EQ(env::local_hostname(), short_host);
  const auto names = env::local_hostnames();
  EXPECT_EQ(names, (std::set<std::string>{host, short_host, "localhost", "127.0.0.1"}));
  // The set folds equal names: host "gpu1.lab" gives four, "gpu1" three, and "localhost" only two.
  EXPECT_GE(names.size(), 2u);
  EXPECT_LE(names.size(), 4u);

  struct Case {
    std::string node_id;
    bool local;
  };
  // The match is exact: case, blanks, a final dot and other loopback addresses all make an id
  // remote. The empty id is local only if the host name is empty or starts with a dot, which
  // leaves an empty short form.
  const std::vector<Case> cases = {
      {"localhost", true},
      {"127.0.0.1", true},
      {host, true},
      {short_host, true},
      {"LOCALHOST", false},
      {"localhost ", false},
      {" 127.0.0.1", false},
      {"127.0.0.2", false},
      {"::1", false},
      {host + ".", false},
      {"", host.empty() || short_host.empty()},
  };
  for (const auto& c : cases) EXPECT_EQ(env::is_local_node(c.node_id), c.local) << "'" << c.node_id << "'";
}

TEST(RunNodeShell, LocalNamesRunHereWhateverTheMode) {
  RecordingRoutes routes;
  const std::vector<Json> configs = {
      Json::object(),
      Json::parse(R"({"remote": {"mode": "ssh"}})"),
      Json::parse(R"({"remote": {"mode": "slurm"}})"),
      // The configuration is not read at all for this host.
      Json::parse(R"({"remote": ["not", "a", "map"]})"),
  };
  // bash -c without further arguments sets $0 to "bash", and printf repeats its format for each
  // argument, so the output is "bash|a b|done". A lost level of quoting would split "a b".
  const std::string command = "printf '%s|' \"$0\" 'a b'; echo done";
  for (const auto& config : configs) {
    for (const std::string& node : {std::string("localhost"), std::string("127.0.0.1"), env::local_hostname()}) {
      const auto r = env::run_node_shell(node, config, command, 10);
      // Local runs use -c; the refusals in the tests below report -lc instead.
      EXPECT_EQ(r.command, (std::vector<std::string>{"bash", "-c", command})) << node;
      EXPECT_EQ(r.returncode, 0) << node << " " << r.stderr_text;
      EXPECT_EQ(r.stdout_text, "bash|a b|done") << node;
    }
  }
  EXPECT_EQ(routes.calls(), 0u);
}

TEST(RunNodeShell, RemoteModeSelectsTheRouteOrRefuses) {
  struct Case {
    Json config;
    std::string route;  // "ssh", "srun", or the expected refusal stderr
  };
  // The mode is trimmed and lower-cased before it is compared and quoted: " SSH " takes the ssh
  // route and " KuBe " is refused as kube. Only a missing mode defaults to local; an empty or
  // blank one is refused with nothing after the equals sign, and the number 5 is treated as the
  // text "5".
  const std::vector<Case> cases = {
      {Json::object(), "Node node7 is not local and remote.mode=local"},
      {Json::parse(R"({"remote": {}})"), "Node node7 is not local and remote.mode=local"},
      {Json::parse(R"({"remote": {"mode": "local"}})"), "Node node7 is not local and remote.mode=local"},
      {Json::parse(R"({"remote": {"mode": "ssh"}})"), "ssh"},
      {Json::parse(R"({"remote": {"mode": " SSH "}})"), "ssh"},
      {Json::parse(R"({"remote": {"mode": "slurm"}})"), "srun"},
      {Json::parse(R"({"remote": {"mode": "Slurm\t"}})"), "srun"},
      {Json::parse(R"({"remote": {"mode": "kubernetes"}})"), "Node node7 is not local and remote.mode=kubernetes"},
      {Json::parse(R"({"remote": {"mode": " KuBe "}})"), "Node node7 is not local and remote.mode=kube"},
      {Json::parse(R"({"remote": {"mode": ""}})"), "Node node7 is not local and remote.mode="},
      {Json::parse(R"({"remote": {"mode": "   "}})"), "Node node7 is not local and remote.mode="},
      {Json::parse(R"({"remote": {"mode": 5}})"), "Node node7 is not local and remote.mode=5"},
  };
  const std::string command = "echo \"it's\" | cat";
  for (const auto& c : cases) {
    // Made afresh for each case, so the call counts start at zero.
    RecordingRoutes routes;
    const auto r = env::run_node_shell("node7", c.config, command, 10);
    SCOPED_TRACE(c.config.dump());
    if (c.route == "ssh" || c.route == "srun") {
      // Fatal, because front() and back() on an empty vector are undefined.
      ASSERT_FALSE(r.command.empty());
      EXPECT_EQ(r.command.front(), c.route);
      // ssh hands its words to a shell on the node, which parses them again, so the command
      // travels as one quoted word with its inner apostrophe written as '"'"'. srun passes
      // arguments on as they are, so there the command stays unquoted.
      EXPECT_EQ(r.command.back(), c.route == "ssh" ? "'echo \"it'\"'\"'s\" | cat'" : command);
      EXPECT_EQ(r.returncode, 0);
      EXPECT_EQ(r.stdout_text, "via " + c.route);
      EXPECT_EQ(routes.tools.calls(c.route).size(), 1u);
    } else {
      // Compares the whole result: the command that was asked for, code 1, empty stdout and the
      // refusal on stderr.
      EXPECT_EQ(r, (env::CommandResult{{"bash", "-lc", command}, 1, "", c.route}));
      EXPECT_EQ(routes.calls(), 0u);
    }
  }
}

TEST(RunNodeShell, UnusableRemoteSectionIsAConfigurationError) {
  RecordingRoutes routes;
  // A null is an error here, for the section as for the mode, although leaving either out means
  // local.
  for (const char* text : {R"({"remote": ["ssh"]})", R"({"remote": "ssh"})", R"({"remote": null})",
                           R"({"remote": {"mode": null}})", R"({"remote": {"mode": ["ssh"]}})"}) {
    const Json config = Json::parse(text);
    // Caught by hand instead of with EXPECT_THROW, because the key path and the message are
    // checked as well.
    try {
      env::run_node_shell("node7", config, "true");
      ADD_FAILURE() << "no error for " << text;
    } catch (const env::ConfigError& e) {
      EXPECT_THAT(e.key_path(), StartsWith("remote")) << text;
      EXPECT_THAT(e.what(), HasSubstr("remote")) << text;
    }
  }
  // The top level must be a map too, not just the remote section.
  const Json not_a_map = Json::array();
  EXPECT_THROW(env::run_node_shell("node7", not_a_map, "true"), env::ConfigError);
  EXPECT_EQ(routes.calls(), 0u);
}

// Ids that ssh would read as an option, or that would split into several words, never reach
// ssh, scontrol or srun: a refusal comes back and no process runs.
TEST(RunNodeShell, RefusesNodeIdsThatCouldBeReadAsOptionsOrSplit) {
  TempDir scratch;
  // This file would appear if the touch inside an id were ever run.
  const fs::path marker = scratch.path() / "pwned";
  // The faults have an order. The first id has both a leading dash and a blank and is reported for
  // the dash; tab, CR and U+0085 are control characters as well but are reported as white space.
  // The id with a NUL needs its explicit length of 7, or the string would end at "node7".
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"-oProxyCommand=touch " + marker.string(), "begins with '-'"},
      {"-oProxyCommand=touch${IFS}" + marker.string(), "begins with '-'"},
      {"-F" + marker.string(), "begins with '-'"},
      {"-", "begins with '-'"},
      {"node7 -oProxyCommand=x", "white space"},
      {"node7\ttouch", "white space"},
      {"node7\nid", "white space"},
      {"node7\r", "white space"},
      {"node7\xc2\xa0x", "white space"},  // no-break space
      {std::string("node7\0x", 7), "NUL"},
      {"node7\x7f", "control character"},
      {"node7\x01", "control character"},
      {"node7\xc2\x85", "white space"},  // next line, U+0085
  };
  for (const char* mode : {"ssh", "slurm"}) {
    for (const auto& [id, fault] : ids) {
      RecordingRoutes routes;
      Json config = {{"remote", {{"mode", mode}}}};
      const auto r = env::run_node_shell(id, config, "echo hi", 10);
      SCOPED_TRACE(std::string(mode) + " '" + id + "'");
      EXPECT_EQ(r.returncode, 1);
      EXPECT_EQ(r.stdout_text, "");
      EXPECT_EQ(r.command, (std::vector<std::string>{"bash", "-lc", "echo hi"}));
      EXPECT_THAT(r.stderr_text, StartsWith("Refusing node id '"));
      EXPECT_THAT(r.stderr_text, HasSubstr(fault));
      // The ids holding a newline or a NUL must come back escaped, so that the message stays one
      // line of text.
      EXPECT_EQ(r.stderr_text.find('\n'), std::string::npos) << "one line: " << r.stderr_text;
      EXPECT_EQ(r.stderr_text.find('\0'), std::string::npos);
      EXPECT_EQ(routes.calls(), 0u);
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

// The refusal quotes the value with every byte that could act on the terminal escaped: a
// control byte, each byte of a C1 or bidirectional control, a byte outside UTF-8.
TEST(UnsafeRemoteName, TheRefusalShowsTheValueEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node7\x1b[2J", "Refusing node id 'node7\\x1b[2J': it contains a control character"},
      {"node7\xc2\x9b"
       "31m",
       "Refusing node id 'node7\\xc2\\x9b31m': it contains a control character"},
      {"-node\\7", "Refusing node id '-node\\\\7': it begins with '-', which ssh and srun would read as an option"},
      {"-node\xe2\x80\xae"
       "7\xff",
       "Refusing node id '-node\\xe2\\x80\\xae7\\xff': it begins with '-', which ssh and srun would read as an option"},
      {"-gp\u00fc", "Refusing node id '-gp\u00fc': it begins with '-', which ssh and srun would read as an option"},
  };
  for (const auto& [value, message] : cases) EXPECT_EQ(env::unsafe_remote_name(value, "node id"), message) << value;
  // No value means the name may be used.
  EXPECT_EQ(env::unsafe_remote_name("gpu-07", "node id"), std::nullopt);
}

TEST(RunNodeShell, RefusesSshUsersThatCouldBeReadAsOptionsOrSplit) {
  TempDir scratch;
  const fs::path marker = scratch.path() / "pwned";
  // The user ends up in front of the host in ssh's destination word, so it is held to the same
  // rules as a node id.
  for (const std::string& user : {"-oProxyCommand=touch " + marker.string(), std::string("-lroot"),
                                  std::string("ops x"), std::string("ops\nx"), std::string("o\x1bps")}) {
    RecordingRoutes routes;
    Json config = {{"remote", {{"mode", "ssh"}, {"ssh_user", user}}}};
    const auto r = env::run_node_shell("node7", config, "echo hi", 10);
    EXPECT_EQ(r.returncode, 1) << user;
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_THAT(r.stderr_text, StartsWith("Refusing ssh user (remote.ssh_user) '")) << user;
    EXPECT_EQ(routes.calls(), 0u);
    EXPECT_FALSE(fs::exists(marker));
  }
  // Surrounding blanks are trimmed before the check, as for the destination itself.
  RecordingRoutes routes;
  Json config = {{"remote", {{"mode", "ssh"}, {"ssh_user", " ops "}}}};
  EXPECT_EQ(env::run_node_shell("node7", config, "echo hi", 10).returncode, 0);
  // Fatal, since the next line indexes the first call.
  ASSERT_EQ(routes.tools.calls("ssh").size(), 1u);
  EXPECT_THAT(routes.tools.calls("ssh")[0].args, testing::Contains("ops@node7"));
}

TEST(ShellCommandExists, LocalLookupRemoteProbeAndNoRoute) {
  RecordingRoutes routes;
  routes.tools.add("corvane-fake-tool", "exit 0");
  // A number is no valid remote section and would raise a ConfigError if read, so the lookups
  // below also show that it is not.
  const Json bad_remote = Json::parse(R"({"remote": 7})");
  // Without a node id, or for this host, the local search path decides; no configuration is read.
  EXPECT_TRUE(env::shell_command_exists("corvane-fake-tool"));
  EXPECT_TRUE(env::shell_command_exists("corvane-fake-tool", "localhost", bad_remote));
  EXPECT_FALSE(env::shell_command_exists("corvane-no-such-tool", std::nullopt, bad_remote));
  EXPECT_TRUE(env::shell_command_exists("bash", env::local_hostname()));
  // A remote node without a configuration: false at once.
  EXPECT_FALSE(env::shell_command_exists("bash", "node7"));
  // A configuration whose mode refuses the node: false.
  const Json empty = Json::object();
  // A refusal comes back as false, not as an exception.
  EXPECT_FALSE(env::shell_command_exists("bash", "node7", empty));
  EXPECT_EQ(routes.calls(), 0u);

  // Over ssh: one quoted word in the probe text, a 12-second probe.
  const Json config = {{"remote", {{"mode", "ssh"}, {"ssh_multiplex", false}}}};
  // The fake ssh exits with 0 whatever it is asked, so this true comes from the exit status alone.
  EXPECT_TRUE(env::shell_command_exists("odd name'q", "node7", config));
  const auto calls = routes.tools.calls("ssh");
  ASSERT_EQ(calls.size(), 1u);
  // Quoted twice: the name as one word within the probe text, then the whole text as one word for
  // ssh.
  EXPECT_EQ(calls[0].args.back(), corvane::common::shell_quote("command -v 'odd name'\"'\"'q' >/dev/null 2>&1"));
  // From here on the fake ssh fails, and a failed probe means the program is absent.
  routes.tools.add_canned("ssh", {.exit_code = 1});
  EXPECT_FALSE(env::shell_command_exists("bash", "node7", config));
}

// The probe against a real node: names with blanks and quotes arrive as one word.
TEST(ShellCommandExists, ProbesTheNodeOverSsh) {
  CORVANE_SKIP_WITHOUT_SSHD();
  FakeTools tools;
  tools.add("tool with 'quotes'", "exit 0");
  // The server's remote home is that of the fake tools, the same one the quoted tool was added to.
  SshServer server(SshServerOptions{.remote_home = tools.home()});
  server.route(tools, server.host());
  auto vars = tools.activate();
  const Json config = {{"remote", {{"mode", "ssh"}, {"ssh_port", server.port()}, {"ssh_multiplex", false}}}};
  EXPECT_TRUE(env::shell_command_exists("tool with 'quotes'", server.host(), config));
  EXPECT_TRUE(env::shell_command_exists("bash", server.host(), config));
  // Only the first part of an existing name, so it must not match.
  EXPECT_FALSE(env::shell_command_exists("tool with", server.host(), config));
  // Left unquoted, the "; true" would end the probe with status 0 and report a missing program as
  // present.
  EXPECT_FALSE(env::shell_command_exists("corvane-no-such-tool; true", server.host(), config));
}

}  // namespace

}  // namespace node_test
