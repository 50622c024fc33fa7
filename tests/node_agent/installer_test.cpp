// The install and uninstall steps on the real-install path, driven through the host seam inside
// a scratch root with fake user, group and service tools: this machine's /etc, users and
// systemd are never touched. PATH holds only the fakes, so no real tool can run by mistake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "node_agent/artifacts.hpp"
#include "node_agent/installer.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/tempdir.hpp"

namespace installer_test {

namespace fs = std::filesystem;
using namespace corvane::node_agent;
using corvane::common::Json;
using corvane::testing_support::HttpResponse;
using corvane::testing_support::HttpServer;
using corvane::testing_support::read_file;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::TempDir;
using corvane::testing_support::write_file;
using testing::HasSubstr;
using testing::Not;

namespace {

const char* const kAnswer = R"({"node_id": "n-42", "node_token": "nt-secret-9"})";

// Returns the permission bits with setuid, setgid and sticky. stat follows links, and on failure
// the zeroed structure yields 0 besides the recorded test failure.
int bits_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 07777);
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the size of calls() equals the
// number of tool runs.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Calls the install and removal functions in this process, with every fact about the machine
// supplied by host_ and every external command by a script in bin(). Each script appends to one
// shared log, so calls() shows what ran and in which order, while files are looked up below
// root().
class Installer : public testing::Test {
 protected:
  Installer() {
    fs::create_directories(bin());
    // The commands are looked up through this process's PATH, so it must be replaced before the
    // first install. Deleting a script from bin() later makes that tool count as missing.
    env_.set("PATH", bin().string());
    for (const char* name : {"useradd", "groupadd", "usermod", "systemctl"}) fake(name);
    // This one is written directly and not through fake(), so detecting the GPUs leaves no entry
    // in the log and calls() can be compared with the install steps alone.
    write_file(bin() / "nvidia-smi", "#!/bin/bash\nprintf 'NVIDIA H100\\nNVIDIA H100\\n'\n", true);
    http_.on_json("POST", "/api/orgs/*", kAnswer);
    // The callbacks are asked at run time, so a test can replace one or change group_ after
    // construction. The host name carries a domain part on purpose: "gpu01.rack2" must be
    // registered as "gpu01".
    host_ = HostSystem{.system_name = [] { return std::string("Linux"); },
                       .effective_uid = [] { return std::uint32_t{0}; },
                       .group_id = [this](const std::string&) { return group_; },
                       .user_id = [](const std::string&) { return std::optional<std::uint32_t>(4243); },
                       .host_name = [] { return std::string("gpu01.rack2"); },
                       .install_root = root(),
                       .run_timeout = 10,
                       .agent_program = "/usr/local/bin/corvane"};
  }

  fs::path bin() const { return scratch_.path() / "bin"; }
  fs::path root() const { return scratch_.path() / "root"; }
  fs::path log_file() const { return scratch_.path() / "calls.log"; }
  fs::path unit_file() const { return root() / "etc/systemd/system/corvane-agent.service"; }

  // A fake tool that logs its name, arguments and whether the unit file exists, prints
  // `output` and exits with `status` (bash built-ins only: PATH holds nothing else).
  void fake(const std::string& name, int status = 0, const std::string& output = "") {
    // The output ends up inside single quotes in the script, where a quote cannot be escaped. Each
    // one closes the string, adds an escaped quote and opens it again, so user 'corvane' becomes
    // user '\''corvane'\''.
    std::string quoted;
    for (const char c : output) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // The unit file is tested when the tool runs, which puts the state of the disk into the log:
    // unit=no before a command means that the files were not written yet. Printing through '%s'
    // keeps percent signs in the output from being read as formats.
    write_file(bin() / name,
               "#!/bin/bash\n"
               "unit=no; [ -f '" +
                   unit_file().string() +
                   "' ] && unit=yes\n"
                   "echo \"" +
                   name + " $* (unit=$unit)\" >> '" + log_file().string() +
                   "'\n"
                   "printf '%s' '" +
                   quoted +
                   "'\n"
                   "exit " +
                   std::to_string(status) + "\n",
               true);
  }
  std::vector<std::string> calls() const {
    // The log comes into being with the first tool run, so a missing file means that no tool was
    // called.
    return fs::exists(log_file()) ? lines_of(read_file(log_file())) : std::vector<std::string>{};
  }

  NodewrightOptions options() const { return {.org = "org_abc", .token = "adm-secret", .api_url = http_.url()}; }

  int install(const NodewrightOptions& o) {
    // Both streams are emptied before each run, so assertions see the latest run only, even in
    // tests that install several times.
    out_.str("");
    err_.str("");
    return run_nodewright(o, host_, out_, err_).code();
  }
  int uninstall(bool keep_data) {
    out_.str("");
    err_.str("");
    return run_unnodewright(keep_data, host_, out_, err_).code();
  }

  TempDir scratch_{"corvane-nodeagent"};
  ScopedEnv env_;
  HttpServer http_;
  HostSystem host_;
  // What the group lookup answers: 4242 as the id of the group, or nullopt for a group that does
  // not exist even after the setup commands ran.
  std::optional<std::uint32_t> group_ = 4242;
  std::ostringstream out_, err_;
};

}  // namespace

TEST_F(Installer, InstallsFilesDirectoriesAndTheService) {
  ASSERT_EQ(install(options()), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(out_.str(), "Registering node host=gpu01 org=org_abc api=" + http_.url() +
                            " gpus=2 ...\n"
                            "  -> node_id=n-42\n"
                            "\n"
                            "Agent installed and started. Tail logs with:\n"
                            "  journalctl -u corvane-agent -f\n");
  // The unit column fixes the order: user and group steps run before any unit is on disk, because
  // the files need the group as their owner, and systemd is reloaded only after the unit has been
  // written.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "useradd --system --shell /usr/sbin/nologin --no-create-home corvane (unit=no)",
                         "groupadd --system corvane (unit=no)", "usermod -a -G video corvane (unit=no)",
                         "systemctl daemon-reload (unit=yes)", "systemctl enable --now corvane-agent (unit=yes)"}));

  // command_line is left at its default, so the comparison also needs that default to give the
  // same unit text as the installer writes for host_.agent_program.
  const AgentArtifacts expected = render_agent_artifacts({.api_url = http_.url(),
                                                          .org_id = "org_abc",
                                                          .node_id = "n-42",
                                                          .node_token = "nt-secret-9",
                                                          .base_dir = root()});
  for (const auto& [path, content] : expected.files) {
    EXPECT_EQ(read_file(path), content) << path;
    EXPECT_EQ(bits_of(path), expected.file_modes.at(path)) << path;
  }
  EXPECT_EQ(read_file(root() / "etc/corvane/node-token"), "nt-secret-9");
  for (const char* dir : {"var/lib/corvane", "var/log/corvane"}) {
    EXPECT_TRUE(fs::is_directory(root() / dir)) << dir;
    EXPECT_EQ(bits_of(root() / dir), 0750) << dir;
  }
  // Handing files to the foreign ids 4242 and 4243 takes root, so ownership is checked only then;
  // contents and modes above are checked for every user.
  if (::geteuid() == 0) {
    struct stat st {};
    ::stat((root() / "etc/corvane/node-token").c_str(), &st);
    EXPECT_EQ(st.st_gid, 4242u);
    ::stat((root() / "var/log/corvane").c_str(), &st);
    EXPECT_EQ(st.st_uid, 4243u);
  }

  ASSERT_EQ(http_.request_count(), 1u);
  const auto req = http_.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer adm-secret");
  const Json body = Json::parse(req.body);
  EXPECT_EQ(body.at("hostname"), "gpu01");
  // The fake prints the same model twice, and equal lines are folded into one type with a count of
  // 2.
  EXPECT_EQ(body.at("gpu_inventory").dump(), R"({"count":2,"type":"NVIDIA H100"})");
  EXPECT_THAT(out_.str() + err_.str(), testing::Not(HasSubstr("nt-secret-9")));
}

TEST_F(Installer, ToleratesTakenNamesAndReportsOtherUserStepFailures) {
  // Names that are already taken are no failure, so neither of these two may show up in err_. The
  // groupadd fake exits with 1 and writes "Already Exists" in capitals, so the case of the text
  // must not matter.
  fake("useradd", 9, "useradd: user 'corvane' exists");
  fake("groupadd", 1, "groupadd: group 'corvane' Already Exists\n");
  fs::remove(bin() / "usermod");
  ASSERT_EQ(install(options()), 0);
  // With the script gone the tool cannot be found, which is reported as 127, the shell's code for
  // an unknown command. The install goes on regardless, since the group lookup still succeeds.
  EXPECT_EQ(err_.str(), "  useradd step failed (rc=127): program not found: 'usermod'\n");
  EXPECT_THAT(out_.str(), HasSubstr("Agent installed and started."));
  EXPECT_TRUE(fs::exists(unit_file()));
}

// What a failed step printed is passed on as one line, nothing in it acting on the terminal (a
// byte that starts no character was replaced as it was read).
TEST_F(Installer, AStepsOutputIsShownWithoutItsControlCharacters) {
  // Escape and bell each turn into "?", the tab into a space, and the newline at the end is
  // dropped. The lone byte 0x9b is not valid UTF-8 and appears as U+FFFD, the three bytes ef bf
  // bd.
  fake("systemctl", 1, "Failed \x1b]0;owned\x07to connect\tto bus\x9b\n");
  ASSERT_EQ(install(options()), 1);
  EXPECT_THAT(err_.str(),
              HasSubstr("  systemctl step failed (rc=1): Failed ?]0;owned?to connect to bus\xef\xbf\xbd\n"));
}

TEST_F(Installer, StopsBeforeAnyFileWhenTheGroupIsStillMissing) {
  // The setup commands report success, yet the lookup afterwards finds no group. That lookup
  // decides, and it has to come before the token is written with the group as its only way in for
  // the agent.
  group_ = std::nullopt;
  ASSERT_EQ(install(options()), 1);
  EXPECT_EQ(err_.str(),
            "Error: system group 'corvane' is missing after user/group setup; the node token would be unreadable by "
            "the agent. Run 'groupadd --system corvane' and re-run nodewright.\n");
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(calls().size(), 3u);  // the user and group steps, no systemctl
}

// A service that could not be started is no installed agent: the files stay, the command says
// what failed and ends with 1.
TEST_F(Installer, ReportsFailingServiceStepsAndFailsHonestly) {
  fake("systemctl", 1, "Failed to connect to bus: No such file or directory\n");
  ASSERT_EQ(install(options()), 1);
  // The line appears twice because a failed daemon-reload does not stop the enable step; both are
  // tried before the command gives up.
  EXPECT_EQ(err_.str(),
            "  systemctl step failed (rc=1): Failed to connect to bus: No such file or directory\n"
            "  systemctl step failed (rc=1): Failed to connect to bus: No such file or directory\n"
            "Error: the agent's files are in place but its service was not started; see `systemctl status "
            "corvane-agent` and `journalctl -u corvane-agent`.\n");
  EXPECT_THAT(out_.str(), Not(HasSubstr("Agent installed")));
  EXPECT_TRUE(fs::exists(unit_file()));
}

TEST_F(Installer, RefusesARealInstallOffLinuxOrWithoutRoot) {
  struct Case {
    std::string system;
    std::uint32_t uid;
    std::string message;
  };
  // Darwin is listed with uid 0 and with 1000 and gives the same message, so the platform is
  // checked before the user id.
  const Case cases[] = {
      {"Darwin", 0,
       "Error: nodewright runs on Linux only (got Darwin); use --dry-run to inspect the artifacts on this machine.\n"},
      {"Darwin", 1000,
       "Error: nodewright runs on Linux only (got Darwin); use --dry-run to inspect the artifacts on this machine.\n"},
      {"Linux", 1000, "Error: nodewright must run as root (retry with `sudo corvane nodewright ...`).\n"},
  };
  for (const Case& c : cases) {
    // The lambdas refer to c, which lives for one pass of the loop; each pass installs new ones
    // before anything calls them.
    host_.system_name = [&] { return c.system; };
    host_.effective_uid = [&] { return c.uid; };
    EXPECT_EQ(install(options()), 2);
    // These are the bare messages of the functions. The built program adds its "Run with --help"
    // line after them, as the command tests expect.
    EXPECT_EQ(err_.str(), c.message);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(uninstall(false), 2);
    EXPECT_EQ(err_.str(), c.system == "Linux" ? "Error: unnodewright must run as root.\n"
                                              : "Error: unnodewright runs on Linux only (got Darwin).\n");
  }
  // The checks come before registration, so a refused install leaves no node behind at the
  // service.
  EXPECT_EQ(http_.request_count(), 0u);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Installer, ReportsRegistrationFailures) {
  http_.on_json("POST", "/api/orgs/*", R"({"detail": "bad token adm-secret"})", 401);
  ASSERT_EQ(install(options()), 1);
  // The service repeats the caller's token in its answer, and the error must mask it before
  // showing the text. The token sent was "adm-secret", so exactly that part becomes [redacted].
  EXPECT_EQ(err_.str(), "Error: register failed: HTTP 401 {\"detail\": \"bad token [redacted]\"}\n");
  // The progress line is printed before the request is sent, so it stays even when the service
  // refuses; the node_id line is absent.
  EXPECT_EQ(out_.str(), "Registering node host=gpu01 org=org_abc api=" + http_.url() + " gpus=2 ...\n");

  http_.on("POST", "/api/orgs/*", [](const auto&) { return HttpResponse::text("\xff oops", 500); });
  ASSERT_EQ(install(options()), 1);
  EXPECT_EQ(err_.str(), "Error: register failed: HTTP 500 \xEF\xBF\xBD oops\n");

  // The service's text is shown on one line, without its control characters, cut short with
  // the rest of the error line.
  http_.on("POST", "/api/orgs/*", [](const auto&) {
    // The literal is split after \x07 because a hex escape takes in every hex digit that follows,
    // and the "de" of "denied" would become part of it. The body is just over 30 MiB, so the error
    // must be cut and not passed on whole.
    return HttpResponse::text(
        "\x1b[2J\x1b]0;owned\x07"
        "denied\n" +
            std::string(30u << 20, 'x'),
        403);
  });
  ASSERT_EQ(install(options()), 1);
  // The text after "Error: " is limited to 2000 characters before the dots. "register failed: HTTP
  // 403 " takes 26 and "?[2J?]0;owned?denied " takes 21, which leaves room for 1953 of the x
  // characters.
  EXPECT_EQ(err_.str(),
            "Error: register failed: HTTP 403 ?[2J?]0;owned?denied " + std::string(2000 - 26 - 21, 'x') + "...\n");

  NodewrightOptions refused = options();
  HttpServer closed;
  // The address is read while the server is up and the server is stopped afterwards, which gives a
  // well-formed address where nothing answers.
  refused.api_url = closed.url();
  closed.stop();
  ASSERT_EQ(install(refused), 1);
  EXPECT_THAT(err_.str(), testing::StartsWith("Error: could not reach " + refused.api_url + ": "));
  // No attempt in this test got past registration, so no user or group command may have run.
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Installer, AnAnswerWithoutTheNodesIdentityWritesNothing) {
  for (const char* answer :
       {R"({"node_id": "n-1"})", R"({"node_token": "t"})", R"({"node_id": "n", "node_token": 7})", "null", ""}) {
    http_.on_json("POST", "/api/orgs/*", answer);
    // An answer that cannot be used leaves by exception and not by exit code 1. The exceptions of
    // nlohmann's parser derive from std::exception and not from std::runtime_error, so one of them
    // escaping untranslated would fail this check.
    EXPECT_THROW(install(options()), std::runtime_error) << answer;
    EXPECT_THAT(out_.str(), testing::Not(HasSubstr("node_id="))) << answer;
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Installer, HostNameAndInventoryInTheProgressLine) {
  NodewrightOptions o = options();
  // A host name given as an option is used whole, while the same name taken from the machine is
  // cut at the first dot.
  o.hostname = "gpu01.rack2";
  fs::remove(bin() / "nvidia-smi");
  ASSERT_EQ(install(o), 0);
  EXPECT_EQ(lines_of(out_.str()).at(0),
            "Registering node host=gpu01.rack2 org=org_abc api=" + http_.url() + " gpus=0 ...");
  // Without nvidia-smi the inventory is an empty object and not a count of 0, although the
  // progress line does print gpus=0.
  EXPECT_EQ(Json::parse(http_.requests().back().body).at("gpu_inventory"), Json::object());
}

TEST_F(Installer, TargetDirWithoutDryRunIsIgnored) {
  NodewrightOptions o = options();
  // The run must still install below install_root; a target without dry_run neither redirects the
  // files nor causes an error.
  o.target_dir = (scratch_.path() / "elsewhere").string();
  ASSERT_EQ(install(o), 0);
  EXPECT_FALSE(fs::exists(scratch_.path() / "elsewhere"));
  EXPECT_TRUE(fs::exists(unit_file()));
}

TEST_F(Installer, DryRunWritesUnderTheTargetAndOnlyListsCommands) {
  host_.system_name = [] { return std::string("Darwin"); };  // no precondition applies to a dry run
  host_.effective_uid = [] { return std::uint32_t{1000}; };
  // Neither "out" nor "dry" exists yet, so the run has to create the missing parent as well.
  const fs::path target = scratch_.path() / "out" / "dry";
  NodewrightOptions o = options();
  o.dry_run = true;
  o.target_dir = target.string();
  ASSERT_EQ(install(o), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(out_.str(), "Registering node host=gpu01 org=org_abc api=" + http_.url() +
                            " gpus=2 ...\n"
                            "  -> node_id=n-42\n"
                            "\n"
                            "Dry-run: wrote artifacts to " +
                            target.string() + "\n" + "  " + target.string() + "/etc/corvane/agent.conf  (0640)\n" +
                            "  " + target.string() + "/etc/corvane/node-token  (0640)\n" + "  " + target.string() +
                            "/etc/systemd/system/corvane-agent.service  (0644)\n" +
                            "\n"
                            "  would run:\n"
                            "    useradd --system --shell /usr/sbin/nologin --no-create-home corvane\n"
                            "    groupadd --system corvane\n"
                            "    usermod -a -G video corvane\n"
                            "    systemctl daemon-reload\n"
                            "    systemctl enable --now corvane-agent\n");
  EXPECT_TRUE(calls().empty());
  // Nothing may appear below install_root: a dry run puts its whole tree under the target.
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(bits_of(target), 0700);  // it holds the live node token
  const AgentArtifacts expected = render_agent_artifacts({.api_url = http_.url(),
                                                          .org_id = "org_abc",
                                                          .node_id = "n-42",
                                                          .node_token = "nt-secret-9",
                                                          .base_dir = target});
  for (const auto& [path, content] : expected.files) {
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(bits_of(path), expected.file_modes.at(path));
  }
}

// The result goes into the unit's ExecStart, where systemd splits at spaces, expands % and $ and
// wants an absolute path. A program path with any of these traits is replaced by
// /usr/local/bin/corvane, so the unit never holds a line that would be read differently.
TEST(AgentCommandLine, TakesOnlyAPathSystemdRunsLiterally) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/corvane/bin/corvane", "/opt/corvane/bin/corvane agent"},
      {"/opt/with space/corvane", "/usr/local/bin/corvane agent"},
      {"/opt/pct%i/corvane", "/usr/local/bin/corvane agent"},
      {"/opt/dollar$X/corvane", "/usr/local/bin/corvane agent"},
      {"relative/corvane", "/usr/local/bin/corvane agent"},
      {"", "/usr/local/bin/corvane agent"},
  };
  for (const auto& [program, expected] : cases) EXPECT_EQ(agent_command_line(program), expected) << program;
  // Without a path: this very program, whatever `corvane` PATH holds.
  ScopedEnv env;
  // With a PATH that leads nowhere the answer cannot come from a search; it must match
  // /proc/self/exe, which here is the test binary itself.
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(agent_command_line(), fs::read_symlink("/proc/self/exe").string() + " agent");
}

// ---- unnodewright ------------------------------------------------------------------------------

namespace {

// Reuses the fakes and host of the install tests but builds the installed tree by hand, so removal
// is tested without depending on a working install.
class Uninstall : public Installer {
 protected:
  void lay_out_installation() {
    // site.conf is not among the files an install writes, so it shows whether removal leaves the
    // rest of etc/corvane alone. The nested state/db makes sure that the data directory is removed
    // with its contents.
    for (const char* f :
         {"etc/systemd/system/corvane-agent.service", "etc/corvane/node-token", "etc/corvane/agent.conf",
          "etc/corvane/site.conf", "var/lib/corvane/state/db", "var/log/corvane/agent.log"}) {
      write_file(root() / f, "x");
    }
  }
};

}  // namespace

TEST_F(Uninstall, RemovesTheServiceFilesAndDataUnlessKept) {
  for (const bool keep : {false, true}) {
    // Each pass starts from a fresh tree and an empty log. On the first pass neither exists, which
    // is fine because both calls merely report that nothing was removed.
    fs::remove_all(root());
    fs::remove(log_file());
    lay_out_installation();
    ASSERT_EQ(uninstall(keep), 0) << err_.str();
    EXPECT_EQ(out_.str(),
              "Agent uninstalled. The node stays registered with the hosted service; remove it from the "
              "organisation's nodes there.\n");
    EXPECT_EQ(err_.str(), "");
    // The service is disabled while its unit still exists, and the last reload runs after the unit
    // is gone, so that systemd forgets it.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"systemctl disable --now corvane-agent (unit=yes)",
                                        "systemctl daemon-reload (unit=yes)", "systemctl daemon-reload (unit=no)"}));
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_FALSE(fs::exists(root() / "etc/corvane/node-token"));
    EXPECT_FALSE(fs::exists(root() / "etc/corvane/agent.conf"));
    EXPECT_TRUE(fs::exists(root() / "etc/corvane/site.conf"));
    // keep serves as the expected value: data and logs exist afterwards exactly when they were to
    // be kept, while unit, token and settings go in both cases.
    EXPECT_EQ(fs::exists(root() / "var/lib/corvane/state/db"), keep);
    EXPECT_EQ(fs::exists(root() / "var/log/corvane/agent.log"), keep);
  }
}

TEST_F(Uninstall, NeverInstalledSaysSoAndTouchesNoService) {
  // This fake would fail if it were called. With the empty log below it shows that the missing
  // unit file alone decides that nothing is installed, without asking systemd.
  fake("systemctl", 5, "Failed to disable unit: Unit file corvane-agent.service does not exist.\n");
  fs::create_directories(root());
  ASSERT_EQ(uninstall(false), 0);
  EXPECT_EQ(out_.str(),
            "No agent is installed on this host (no /etc/systemd/system/corvane-agent.service); nothing to "
            "uninstall.\n");
  EXPECT_THAT(out_.str(), Not(HasSubstr("uninstalled")));
  EXPECT_TRUE(calls().empty());
  // Leftover directories of an earlier installation go unless kept.
  write_file(root() / "var/log/corvane/agent.log", "x");
  fs::remove(bin() / "systemctl");  // not even systemctl
  ASSERT_EQ(uninstall(false), 0);
  // Only the log directory was left over here; the message names data and logs together all the
  // same.
  EXPECT_THAT(out_.str(), HasSubstr("nothing to uninstall (removed its leftover data and log directories)."));
  EXPECT_FALSE(fs::exists(root() / "var/log/corvane"));
}

TEST_F(Uninstall, ADirectoryInPlaceOfTheUnitStopsTheRemoval) {
  lay_out_installation();
  fs::remove(unit_file());
  // The inner directory is essential: fs::remove deletes an empty directory without complaint but
  // throws on one that has contents.
  fs::create_directories(unit_file() / "inner");
  EXPECT_THROW(uninstall(false), fs::filesystem_error);
  // The unit goes first, so when that fails the token and the data are still in place and the
  // removal can be repeated once the obstacle is gone.
  EXPECT_TRUE(fs::exists(root() / "etc/corvane/node-token"));
  EXPECT_TRUE(fs::exists(root() / "var/lib/corvane/state/db"));
  // The two calls are the disable and the first reload, both of which come before the attempt to
  // delete the unit.
  EXPECT_EQ(calls().size(), 2u);  // no second reload after a failed removal
}

}  // namespace installer_test
