// The agent's environment file, systemd unit and artifact set.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "environment/process.hpp"
#include "node_agent/artifacts.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "systemd_verify.hpp"

namespace artifacts_test {

namespace fs = std::filesystem;
using namespace corvane::node_agent;
using corvane::testing_support::TempDir;

namespace {

// Every rendered agent.conf is compared byte for byte with this head plus its settings, so a
// change of the header wording in the renderer has to be made here too.
const std::string kConfHead =
    "# The corvane node agent's settings. Owned by root, readable by\n"
    "# the `corvane` system user via EnvironmentFile=.\n";

// Writes the expected unit out in full instead of deriving it from the renderer; only ExecStart
// varies. The text ends inside the [Install] section, so whatever a test appends lands there.
std::string unit_with(const std::string& exec_start) {
  return "[Unit]\n"
         "Description=Corvane node agent (GPU telemetry to the collector)\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "StartLimitIntervalSec=600\n"
         "StartLimitBurst=5\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "User=corvane\n"
         "Group=corvane\n"
         "SupplementaryGroups=video\n"
         "EnvironmentFile=/etc/corvane/agent.conf\n"
         "ExecStart=" +
         exec_start +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=15\n"
         "MemoryMax=512M\n"
         "CPUWeight=20\n"
         "ProtectSystem=strict\n"
         "NoNewPrivileges=true\n"
         "ReadOnlyPaths=/\n"
         "ReadWritePaths=/var/lib/corvane /var/log/corvane\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

using corvane::node_agent_testing::systemd_complaints;

}  // namespace

// The six lines are the two of kConfHead and four settings. The first case leaves token_file_path
// unset and so also pins its default, /etc/corvane/node-token.
TEST(AgentConf, RendersSixLinesWithValuesAsGiven) {
  struct Case {
    AgentConfFields fields;
    std::string tail;
  };
  const Case cases[] = {
      {{.api_url = "https://api.example", .org_id = "org_abc", .node_id = "n-1"},
       "CORVANE_API_URL=https://api.example\nCORVANE_ORG=org_abc\nCORVANE_NODE_ID=n-1\n"
       "CORVANE_TOKEN_FILE=/etc/corvane/node-token\n"},
      // An empty URL leaves nothing after the sign; blanks, quotes and dollars stand unchanged.
      {{.api_url = "", .org_id = "org \"x\" 'y'", .node_id = "$HOME ${X}", .token_file_path = "/srv/tok en"},
       "CORVANE_API_URL=\nCORVANE_ORG=org \"x\" 'y'\nCORVANE_NODE_ID=$HOME ${X}\nCORVANE_TOKEN_FILE=/srv/tok en\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_agent_conf(c.fields), kConfHead + c.tail);
}

TEST(AgentConf, RefusesLineBreaksNamingTheArgument) {
  struct Case {
    AgentConfFields fields;
    std::string argument;
  };
  // The file holds one setting per line, so a line break within a value would begin another
  // setting: the first case would otherwise add a CORVANE_NODE_ID line of its own. Carriage return
  // and NUL are refused as well. The NUL case passes its length of 3, because a plain literal
  // would be cut off after the n.
  const Case cases[] = {
      {{.api_url = "https://a\nCORVANE_NODE_ID=evil", .org_id = "o", .node_id = "n"}, "api_url"},
      {{.api_url = "u", .org_id = "org\r", .node_id = "n"}, "org_id"},
      {{.api_url = "u", .org_id = "o", .node_id = std::string("n\0x", 3)}, "node_id"},
      {{.api_url = "u", .org_id = "o", .node_id = "n", .token_file_path = "/etc/a\nb"}, "token_file_path"},
  };
  for (const Case& c : cases) {
    try {
      render_agent_conf(c.fields);
      ADD_FAILURE() << "accepted a value for " << c.argument;
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 can match only at the start, so the message has to begin with the
      // argument's name. An exception of another type is not caught here and fails the test.
      EXPECT_EQ(std::string(e.what()).rfind(c.argument, 0), 0u) << e.what();
    }
  }
}

TEST(SystemdUnit, RendersTheDefaultAndAnotherCommandLine) {
  EXPECT_EQ(render_systemd_unit(), unit_with("/usr/local/bin/corvane agent"));
  EXPECT_EQ(render_systemd_unit({.command_line = "/opt/corvane/bin/corvane agent --sample-interval 5"}),
            unit_with("/opt/corvane/bin/corvane agent --sample-interval 5"));
  // A line break would smuggle a further directive into the unit, here an ExecStartPre, so the
  // renderer must throw for the command line and likewise for the user name.
  EXPECT_THROW(render_systemd_unit({.command_line = "/bin/true\nExecStartPre=/bin/evil"}), std::invalid_argument);
  EXPECT_THROW(render_systemd_unit({.user = "root\n"}), std::invalid_argument);
}

TEST(SystemdUnit, PassesAStrictSystemdVerify) {
  if (!corvane::environment::command_exists("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The second argument is the program path that the unit's ExecStart names, so the two must
  // change together, as in the next check. An empty result means that nothing was reported.
  EXPECT_EQ(systemd_complaints(render_systemd_unit(), "/usr/local/bin/corvane"), "");
  EXPECT_EQ(systemd_complaints(render_systemd_unit({.command_line = "/opt/cv/corvane agent"}), "/opt/cv/corvane"), "");
  // The check itself notices a broken unit.
  EXPECT_NE(systemd_complaints(unit_with("/usr/local/bin/corvane agent") + "Bogus=1\n", "/usr/local/bin/corvane"), "");
}

TEST(Artifacts, SameBytesUnderTheRootAndAScratchBase) {
  const ArtifactFields fields{
      .api_url = "https://api.example/", .org_id = "org_1", .node_id = "n-7", .node_token = "tok-secret"};
  const AgentArtifacts live = render_agent_artifacts(fields);
  ArtifactFields scratch_fields = fields;
  scratch_fields.base_dir = "/tmp/scratch-1";
  const AgentArtifacts scratch = render_agent_artifacts(scratch_fields);

  // The order is part of the contract: configuration, token, unit. The modes below and the numeric
  // indexes in the rest of this test rely on it.
  const std::vector<fs::path> live_keys = {"/etc/corvane/agent.conf", "/etc/corvane/node-token",
                                           "/etc/systemd/system/corvane-agent.service"};
  const std::vector<int> modes = {0640, 0640, 0644};
  ASSERT_EQ(live.files.size(), 3u);
  ASSERT_EQ(scratch.files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(live.files[i].first, live_keys[i]);
    // relative_path drops the leading slash. Joining an absolute path with the / operator would
    // discard the scratch base and leave just /etc/corvane/agent.conf.
    EXPECT_EQ(scratch.files[i].first, fs::path("/tmp/scratch-1") / live_keys[i].relative_path());
    // The base directory moves only where the files are written. Their contents keep the live
    // paths, so the scratch agent.conf still names /etc/corvane/node-token.
    EXPECT_EQ(live.files[i].second, scratch.files[i].second) << live_keys[i];
    EXPECT_EQ(live.file_modes.at(live.files[i].first), modes[i]);
    EXPECT_EQ(scratch.file_modes.at(scratch.files[i].first), modes[i]);
  }
  // Together with the lookups above, this rules out a mode for a path that is not among the files.
  EXPECT_EQ(live.file_modes.size(), 3u);
  EXPECT_EQ(live.files[0].second, kConfHead +
                                      "CORVANE_API_URL=https://api.example/\nCORVANE_ORG=org_1\n"
                                      "CORVANE_NODE_ID=n-7\nCORVANE_TOKEN_FILE=/etc/corvane/node-token\n");
  // The token is written exactly as given, with no line break added.
  EXPECT_EQ(live.files[1].second, "tok-secret");
  EXPECT_EQ(live.files[2].second, render_systemd_unit());
  // The commands are compared in order as well: usermod needs the user that the first command
  // creates.
  EXPECT_EQ(live.useradd_actions,
            (std::vector<std::string>{"useradd --system --shell /usr/sbin/nologin --no-create-home corvane",
                                      "groupadd --system corvane", "usermod -a -G video corvane"}));
  EXPECT_EQ(live.systemd_actions,
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable --now corvane-agent"}));
  EXPECT_EQ(live.useradd_actions, scratch.useradd_actions);

  ArtifactFields other = fields;
  other.node_token = "";
  other.command_line = "/opt/corvane agent";
  const AgentArtifacts empty_token = render_agent_artifacts(other);
  // An empty token still yields a file entry, so the three positions do not shift.
  EXPECT_EQ(empty_token.files[1].second, "");
  EXPECT_EQ(empty_token.files[2].second, unit_with("/opt/corvane agent"));
  other.node_id = "n\n";
  EXPECT_THROW(render_agent_artifacts(other), std::invalid_argument);
}

TEST(Artifacts, UnderReRootsAbsoluteAndRelativePaths) {
  struct Case {
    fs::path base, p, expected;
  };
  // The root as base leaves a path as it is, and a relative path is treated as if it began at the
  // root. Path comparison goes by components: a doubled slash makes no difference, but a leftover
  // dot would, so it has to be removed. For the path / nothing remains to append, and the result
  // must be /tmp/x without a trailing slash, which would compare as different.
  const Case cases[] = {
      {"/", "/etc/corvane/agent.conf", "/etc/corvane/agent.conf"},
      {"/tmp/x", "/etc/corvane/agent.conf", "/tmp/x/etc/corvane/agent.conf"},
      {"/tmp/x", "etc/corvane", "/tmp/x/etc/corvane"},
      {"out", "/var//lib/./corvane", "out/var/lib/corvane"},
      {"/tmp/x", "/", "/tmp/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(under(c.base, c.p), c.expected) << c.base << " " << c.p;
}

}  // namespace artifacts_test
