// `corvane nodewright` and `corvane unnodewright` as the built program. A real installation is
// only ever attempted as an unprivileged user (setpriv), where it stops at the root check;
// everything else is a dry run into temporary directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "environment/process.hpp"
#include "node_agent/artifacts.hpp"
#include "node_agent/installer.hpp"
#include "support/fake_tools.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace command_test {

namespace fs = std::filesystem;
using namespace corvane::node_agent;
using corvane::testing_support::FakeTools;
using corvane::testing_support::HttpServer;
using corvane::testing_support::read_file;
using corvane::testing_support::RunResult;
using corvane::testing_support::TempDir;
using testing::HasSubstr;
using testing::Not;

namespace {

// Passed as argv[0] of each child and also handed to agent_command_line below, so the path the
// installed unit is expected to name is the very path that was started.
const std::string kProgram = ::corvane::testing_support::corvane_program();
using Env = std::map<std::string, std::optional<std::string>>;

// Runs the program as a child process against fakes held by the test process: tools_ supplies the
// GPU tool, http_ answers the registration, and env() points the child at both. Tests judge a run
// by its output, the files it left and the requests http_ recorded.
class NodewrightCommand : public testing::Test {
 protected:
  NodewrightCommand() {
    // One printed line stands for one GPU, which is where gpus=1 in the expected progress line
    // comes from.
    tools_.add("nvidia-smi", "printf 'NVIDIA L4\\n'");
    http_.on_json("POST", "/api/orgs/*", R"({"node_id": "n-7", "node_token": "nt-live-token"})");
    // Readable for an unprivileged child; the scratch temporary directory is shared like /tmp.
    for (const fs::path& p : {tools_.root(), tools_.bin(), tools_.home()}) fs::permissions(p, fs::perms(0755));
    // Mode 01777 lets any user create entries here, which a child running as nobody needs; the
    // sticky bit keeps users from removing each other's entries.
    fs::permissions(tmp_.path(), fs::perms(01777));
  }

  Env env() const {
    // The fake tools come first in PATH, so the fake nvidia-smi hides a real one in /usr/bin. The
    // token and service address travel by environment alone, so a test that passes neither flag
    // checks these defaults.
    return {{"HOME", tools_.home().string()}, {"PATH", tools_.bin().string() + ":/usr/bin:/bin"},
            {"TMPDIR", tmp_.path().string()}, {"CORVANE_TOKEN", "adm-env-token"},
            {"CORVANE_API_URL", http_.url()}, {"CORVANE_HOSTED_ENABLED", std::nullopt}};
  }
  RunResult run(std::vector<std::string> args, const Env& e) const {
    // args is the function's own copy, so putting the program in front leaves the caller's vector
    // as it was; loops below still read args.back() after the call.
    args.insert(args.begin(), kProgram);
    return corvane::testing_support::run_capture(args, {.env = e, .timeout = std::chrono::seconds(60)});
  }
  RunResult run(std::vector<std::string> args) const { return run(std::move(args), env()); }

  // The same command as user nobody; nullopt (with the reason) when that cannot be arranged.
  std::optional<RunResult> run_as_nobody(std::vector<std::string> args, std::string& why_not) const {
    // Both early returns fill why_not before giving nullopt, so a caller can hand the text
    // straight to GTEST_SKIP.
    if (::geteuid() != 0) {
      why_not = "switching to user nobody needs root";
      return std::nullopt;
    }
    if (!corvane::environment::command_exists("setpriv") || ::getpwnam("nobody") == nullptr) {
      why_not = "setpriv or the user nobody is missing";
      return std::nullopt;
    }
    // setpriv changes the user and group and then starts the program in its own place. Clearing
    // the supplementary groups matters because the child would otherwise keep those of root and
    // could reach files nobody cannot.
    args.insert(args.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kProgram});
    return corvane::testing_support::run_capture(args, {.env = env(), .timeout = std::chrono::seconds(60)});
  }

  FakeTools tools_;
  TempDir tmp_{"corvane-nodewright-tmp"};
  HttpServer http_;
};

}  // namespace

TEST_F(NodewrightCommand, DryRunAsAnOrdinaryUserWritesOnlyItsPrivateDirectory) {
  std::string why_not;
  const auto r = run_as_nobody({"nodewright", "--org", "org_abc", "--dry-run", "--hostname", "gpu07"}, why_not);
  // Being unable to switch users says nothing about the program, so the test is skipped, not
  // failed.
  if (!r) GTEST_SKIP() << why_not;
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->err, "");

  // The only new thing anywhere we look: one private directory in the temporary directory.
  std::vector<fs::path> made(fs::directory_iterator(tmp_.path()), fs::directory_iterator());
  // This has to be an ASSERT: front() on an empty vector is undefined, and a second entry would
  // mean the run left something beside its one directory.
  ASSERT_EQ(made.size(), 1u);
  const fs::path dir = made.front();
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the name
  // starts with this prefix.
  EXPECT_EQ(dir.filename().string().rfind("corvane-install-", 0), 0u) << dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a stray
  // special bit fails the comparison too. Exactly 0700 is required because the directory holds the
  // node token.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getpwnam("nobody")->pw_uid);

  const std::string d = dir.string();
  // The whole output is compared, so wording, order and the printed modes are all fixed here. The
  // directory in it is the one found on disk, which proves that the program reports the place it
  // really wrote to.
  EXPECT_EQ(r->out, "Registering node host=gpu07 org=org_abc api=" + http_.url() +
                        " gpus=1 ...\n"
                        "  -> node_id=n-7\n"
                        "\n"
                        "Dry-run: wrote artifacts to " +
                        d + "\n" + "  " + d + "/etc/corvane/agent.conf  (0640)\n" + "  " + d +
                        "/etc/corvane/node-token  (0640)\n" + "  " + d +
                        "/etc/systemd/system/corvane-agent.service  (0644)\n" +
                        "\n"
                        "  would run:\n"
                        "    useradd --system --shell /usr/sbin/nologin --no-create-home corvane\n"
                        "    groupadd --system corvane\n"
                        "    usermod -a -G video corvane\n"
                        "    systemctl daemon-reload\n"
                        "    systemctl enable --now corvane-agent\n");

  // The unit runs the program that installed it.
  const AgentArtifacts expected = render_agent_artifacts({.api_url = http_.url(),
                                                          .org_id = "org_abc",
                                                          .node_id = "n-7",
                                                          .node_token = "nt-live-token",
                                                          .base_dir = dir,
                                                          .command_line = agent_command_line(kProgram)});
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) files.push_back(e.path());
  }
  // Counting everything that is not a directory catches an extra file, which the content check on
  // the expected paths would miss.
  EXPECT_EQ(files.size(), 3u);
  // The test process is root whenever it gets this far, which is why it can read files below a
  // directory that is 0700 and owned by nobody.
  for (const auto& [path, content] : expected.files) EXPECT_EQ(read_file(path), content) << path;
  EXPECT_TRUE(fs::is_directory(dir / "var/lib/corvane"));

  ASSERT_EQ(http_.request_count(), 1u);
  // The registration carries the caller's token from CORVANE_TOKEN; the node token exists only
  // once the service has answered.
  EXPECT_EQ(http_.requests().at(0).header("Authorization"), "Bearer adm-env-token");
}

TEST_F(NodewrightCommand, RealInstallAndRemovalNeedRoot) {
  std::string why_not;
  const auto install = run_as_nobody({"nodewright", "--org", "org_abc"}, why_not);
  if (!install) GTEST_SKIP() << why_not;
  // Code 2 marks a command that may not start as given, as with the usage errors below; a
  // registration that fails ends with 1.
  EXPECT_EQ(install->exit_code, 2);
  EXPECT_EQ(install->err,
            "Error: nodewright must run as root (retry with `sudo corvane nodewright ...`).\n"
            "Run with --help for more information.\n");
  // Even the "Registering node" line is absent, so the root check comes before any progress
  // output.
  EXPECT_EQ(install->out, "");
  const auto remove = run_as_nobody({"unnodewright"}, why_not);
  // The first call already got past every condition of run_as_nobody, so a nullopt here is a
  // failure and not a reason to skip.
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->exit_code, 2);
  EXPECT_EQ(remove->err, "Error: unnodewright must run as root.\nRun with --help for more information.\n");
  EXPECT_EQ(http_.request_count(), 0u);
}

TEST_F(NodewrightCommand, TokenDefaultComesFromTheEnvironmentAndNeverShows) {
  const RunResult help = run({"nodewright", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // The variable is set for this child, so a help text that printed option defaults with their
  // values would expose the token.
  EXPECT_THAT(help.out, Not(HasSubstr("adm-env-token")));
  for (const char* text : {"Org ID (e.g. org_xxx)", "--token", "--api-url", "--hostname", "--dry-run", "--target-dir",
                           "Backend URL (default: https://api.corvane.dev)"}) {
    EXPECT_THAT(help.out, HasSubstr(text));
  }
  const RunResult top = run({"--help"});
  EXPECT_THAT(top.out, HasSubstr("nodewright"));
  EXPECT_THAT(top.out, HasSubstr("unnodewright"));

  struct Case {
    std::vector<std::string> extra;
    std::string authorization;
  };
  // Without the flag the environment's token is sent; a --token on the command line takes its
  // place, so "given" is sent and not "adm-env-token".
  const Case cases[] = {
      {{}, "Bearer adm-env-token"}, {{"--token", "given"}, "Bearer given"}, {{"--token", ""}, "Bearer"}};
  for (const Case& c : cases) {
    TempDir out;
    std::vector<std::string> args = {"nodewright", "--org",        "org_abc",
                                     "--dry-run",  "--target-dir", (out.path() / "d").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // http_ lives through all cases, so the record is emptied first; otherwise the second run
    // would count 2 requests and at(0) would still show the first token.
    http_.clear_requests();
    const RunResult r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(http_.request_count(), 1u);
    const std::string sent = http_.requests().at(0).header("Authorization").value_or("?");
    EXPECT_EQ(corvane::environment::pretty_command({sent}), corvane::environment::pretty_command({c.authorization}))
        << "sent " << sent;
    // The node token may reach the file but neither output stream, since terminal output tends to
    // end up in logs.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("nt-live-token")));
  }
}

TEST_F(NodewrightCommand, CommandLineMistakesAreUsageErrors) {
  // The last two cases each give one command an option that belongs to the other: --keep-data is
  // for removal and --org for installation.
  const std::vector<std::vector<std::string>> bad = {
      {"nodewright", "--dry-run"},  // no --org
      {"nodewright", "--org", "o", "--dry-run", "--keep-data"},
      {"unnodewright", "--org", "o"},
  };
  for (const auto& args : bad) {
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args.back();
    EXPECT_THAT(r.err, testing::StartsWith("Error: "));
  }
  // The arguments are rejected before the service is contacted, so a mistyped command registers no
  // node.
  EXPECT_EQ(http_.request_count(), 0u);
}

TEST_F(NodewrightCommand, RegistrationFailuresExitOne) {
  // This takes the place of the successful answer set up by the fixture for the same route.
  http_.on_json("POST", "/api/orgs/*", R"({"detail": "invalid token"})", 401);
  TempDir out;
  const RunResult refused =
      run({"nodewright", "--org", "org_abc", "--dry-run", "--target-dir", (out.path() / "d").string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: register failed: HTTP 401 {\"detail\": \"invalid token\"}\n");
  // Registration comes before any writing, so a refusal leaves not even the target directory
  // behind. The second run below can therefore use the same path again.
  EXPECT_FALSE(fs::exists(out.path() / "d"));

  http_.on_json("POST", "/api/orgs/*", R"({"node_id": "n-7"})");
  const RunResult incomplete =
      run({"nodewright", "--org", "org_abc", "--dry-run", "--target-dir", (out.path() / "d").string()});
  EXPECT_EQ(incomplete.exit_code, 1);
  // The status is a success here, but the answer lacks a field; the error has to name that field.
  EXPECT_THAT(incomplete.err, HasSubstr("node_token"));
  EXPECT_FALSE(fs::exists(out.path() / "d"));
}

TEST_F(NodewrightCommand, DryRunNeverWritesOutsideItsDirectoryThroughLinks) {
  TempDir out;
  const fs::path target = out.path() / "d";
  const fs::path elsewhere = out.path() / "elsewhere";
  // The target exists beforehand so that the link can be planted in it; the run must object to the
  // link inside and not to the directory being there.
  fs::create_directories(target);
  fs::create_directories(elsewhere);
  // A link where the dry run puts etc/corvane: the agent's files would land in `elsewhere`.
  fs::create_symlink(elsewhere, target / "etc");
  const RunResult r = run({"nodewright", "--org", "org_abc", "--dry-run", "--target-dir", target.string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("symbolic link"));
  // Registration has already succeeded by the time files are written, so the program holds a live
  // token when it composes this error.
  EXPECT_THAT(r.err, Not(HasSubstr("nt-live-token")));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace command_test
