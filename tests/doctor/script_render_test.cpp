// The bootstrap script's text: golden scripts, shell checks, the provider's overrides, the
// rendering and the refusals of operator values, the agent block and the script file writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bootstrap_fixture.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "doctor/bootstrap.hpp"
#include "environment/process.hpp"
#include "heredoc.hpp"
#include "node_agent/artifacts.hpp"
#include "providers/base/registry.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::bootstrap::script_render_test {
namespace {

namespace fs = std::filesystem;
using bootstrap_testing::OverrideStandin;
using bootstrap_testing::ScopedProviders;
using bootstrap_testing::script_lines;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::run_capture;
using testing_support::TempDir;

// These values pass the refusal checks and are part of orchestrator_agent.sh, so a change here
// also changes that golden file.
const AgentInstall kAgent{.collector_url = "https://collector.example.com:8443/v1/ingest", .node_id = "gpu-node-07"};

// Compares with a golden file; CORVANE_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& text) {
  // The path points into the source tree, so an update changes the checkout itself and shows up as
  // a difference there.
  const fs::path file = fs::path(::corvane::testing_support::source_dir()) / "tests" / "doctor" / "golden" / name;
  // Only the exact value "1" rewrites; another value, or none, just compares. After a rewrite the
  // comparison below still runs, against the file just written.
  if (const char* update = std::getenv("CORVANE_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    testing_support::write_file(file, text);
  }
  EXPECT_EQ(text, read_file(file)) << "golden file " << file;
}

// Counts newline characters, so the result equals the number of lines only for text that ends in a
// newline, as the scripts here do.
int line_count(const std::string& text) {
  int n = 0;
  for (const char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
// comparing with 0755 also rules out those extra bits. If stat fails, the failure is recorded and
// the zeroed record gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Covers the two shapes of the script, with and without the agent block. The golden files pin the
// exact text, and the remaining checks give the properties that a regenerated golden file must
// still have.
TEST(BootstrapScript, GoldenScriptsPassBashAndShellcheck) {
  ScopedProviders scoped;
  const std::string with_agent = render_bootstrap_script("orchestrator", "configs/cluster.yaml", kAgent);
  const std::string ferolin = render_bootstrap_script("ferolin", "/etc/corvane/cluster.yaml");
  expect_golden("orchestrator_agent.sh", with_agent);
  expect_golden("ferolin.sh", ferolin);
  // The part without an agent is 96 lines for both providers, and the agent block adds 59. Other
  // tests address lines by fixed index, so a changed count here usually means that those indices
  // need changing too.
  EXPECT_EQ(line_count(with_agent), 96 + 59);
  EXPECT_EQ(line_count(ferolin), 96);
  for (const std::string* text : {&with_agent, &ferolin}) {
    EXPECT_TRUE(text->starts_with("#!/usr/bin/env bash\nset -euo pipefail\n\n"));
    // Without an agent the script ends with the hint about the quick test; with one it ends with
    // the closing fi of the agent block. Either way there is exactly one newline at the end.
    EXPECT_TRUE(text->ends_with("test --quick\\n' \"$corvane_bin\" \"$corvane_config\"\n") || text->ends_with("fi\n"));
    EXPECT_FALSE(text->ends_with("\n\n"));
  }
  // Same inputs, same text.
  EXPECT_EQ(render_bootstrap_script("orchestrator", "configs/cluster.yaml", kAgent), with_agent);

  TempDir dir("corvane-bootstrap");
  for (const auto& [name, text] : {std::pair{"a.sh", with_agent}, std::pair{"f.sh", ferolin}}) {
    const auto path = dir.write(name, text);
    // The -n option makes bash parse the script without running any of it.
    const auto syntax = run_capture({"/bin/bash", "-n", path.string()});
    EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
    if (!environment::command_exists("shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
    // The severity limit leaves out shellcheck's info and style findings; a warning or an error
    // gives a nonzero exit.
    const auto lint = run_capture({"shellcheck", "-S", "warning", path.string()});
    EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;
  }
}

TEST(BootstrapScript, ProviderOverridesShapeTheVenvAndEnvironmentLines) {
  ScopedProviders scoped;
  struct Case {
    providers::BootstrapOverrides overrides;
    std::string venv;         // line 74
    std::string environment;  // line 4
  };
  // Without extra variables the environment line is "true", a command that does nothing. The line
  // is there either way, so the indices of the lines after it do not depend on the provider.
  // Several exports are joined with && on that same line.
  const Case cases[] = {
      {{}, "python3 -m venv .venv", "true"},
      {{.venv_args = {"--system-site-packages"}, .extra_env = {{"A", "1"}}},
       "python3 -m venv --system-site-packages .venv",
       "export A=1"},
      {{.venv_args = {"--clear", "--prompt=gpu"}, .extra_env = {{"A", "1"}, {"B", "x"}}},
       "python3 -m venv --clear --prompt=gpu .venv",
       "export A=1 && export B=x"},
      // Values a shell would split or expand are quoted so that they arrive as given.
      {{.venv_args = {"--prompt=my env"}, .extra_env = {{"NOTE", "two words"}, {"HOMEISH", "$HOME"}}},
       "python3 -m venv '--prompt=my env' .venv",
       "export NOTE='two words' && export HOMEISH='$HOME'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.venv);
    // The overrides are shared by the whole provider, not passed to the renderer, so they have to
    // be set before the script is rendered.
    OverrideStandin::overrides() = c.overrides;
    const auto lines = script_lines(render_bootstrap_script("Override-Standin", "c.yaml"));
    // Stops the test when the length is off, because the lines are read by fixed index below.
    ASSERT_EQ(lines.size(), 94U);
    EXPECT_EQ(lines[1], "echo 'Corvane bootstrap: Override-Standin profile'");
    EXPECT_EQ(lines[4], c.environment);
    EXPECT_EQ(lines[74], c.venv);
  }
  // What the quoted line exports, as bash sees it.
  OverrideStandin::overrides() = cases[3].overrides;
  const auto lines = script_lines(render_bootstrap_script("Override-Standin", "c.yaml"));
  // Runs the rendered line itself. Printing $HOME literally shows that the single quotes kept the
  // shell from expanding the value, and "two words" arrives as one value.
  const auto r = testing_support::run_bash(lines[4] + " && printf '%s|%s' \"$NOTE\" \"$HOMEISH\"");
  EXPECT_EQ(r.out, "two words|$HOME");

  // Quoting can carry any value but not a variable name with a blank in it: bash refuses such a
  // name in export. It is therefore refused when the script is rendered.
  OverrideStandin::overrides() = {.venv_args = {}, .extra_env = {{"BAD NAME", "1"}}};
  EXPECT_THROW(render_bootstrap_script("Override-Standin", "c.yaml"), InvalidValueError);
}

// The orchestrator's notes contain backticks, which bash would run as commands inside double
// quotes. The renderer escapes them so that echo prints them.
TEST(BootstrapScript, NotesAreEchoedWithoutRunningAnything) {
  ScopedProviders scoped;
  const auto lines = script_lines(render_bootstrap_script("orchestrator", "c.yaml"));
  EXPECT_EQ(lines[2],
            "echo \"SkyPilot-managed cluster. Node IPs are read from SKYPILOT_NODE_IPS at runtime. Recovery uses "
            "\\`sky exec\\` / \\`sky launch --retry-until-up\\`.\"");
  // Notes without $ or backticks stand exactly as JSON writes them.
  EXPECT_EQ(script_lines(render_bootstrap_script("ferolin", "c.yaml"))[2],
            "echo \"Optimized for Ferolin Cloud GPU instances using Ubuntu or Ferolin Stack images.\"");

  TempDir dir("corvane-notes");
  // Puts a program named sky first on PATH that leaves a file beside bin when it is run. If the
  // backticks in the notes were live, echoing the notes would create that file.
  dir.write("bin/sky", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../sky-ran\"\n", true);
  const auto r =
      testing_support::run_bash(lines[2], {.env = {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}}});
  // The output is the original notes with echo's newline, so the escaping is gone once the shell
  // has read the line.
  EXPECT_EQ(r.out, bootstrap_testing::kOrchestratorNotes + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "sky-ran"));
}

TEST(BootstrapScript, ConfigurationPathRendering) {
  ScopedProviders scoped;
  struct Case {
    ScriptPath path;
    std::string shown;
    std::string used;  // what the script's steps then name, from the directory it runs in (P) and HOME (H)
  };
  // A path given as text has its backslashes turned into "/". "C:/cfg/cluster.yaml" does not start
  // with "/", so the script treats it as relative and puts the working directory in front. The
  // tilde and the ".." stay in the text: the first is resolved when the script runs, the second is
  // not simplified at all.
  const Case cases[] = {
      {ScriptPath("C:\\cfg\\cluster.yaml"), "C:/cfg/cluster.yaml", "P/C:/cfg/cluster.yaml"},
      {ScriptPath(std::string("~/cluster.yaml")), "~/cluster.yaml", "H/cluster.yaml"},
      {ScriptPath(fs::path("relative/../c.yaml")), "relative/../c.yaml", "P/relative/../c.yaml"},
      {ScriptPath(fs::path("/abs/dir/c.yaml")), "/abs/dir/c.yaml", "/abs/dir/c.yaml"},
  };
  TempDir dir("corvane-config-path");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const auto lines = script_lines(render_bootstrap_script("orchestrator", c.path, kAgent));
    EXPECT_EQ(lines[86], "corvane_config=\"" + c.shown + "\"");
    // The "||" turns a failing doctor into a message; under set -e its nonzero exit would
    // otherwise end the script here.
    EXPECT_EQ(lines[92],
              "\"$corvane_bin\" --config \"$corvane_config\" doctor --json || echo 'corvane doctor "
              "reported a problem (see its report above).' >&2");
    // Only these two lines are run, in the temporary directory and with HOME set to "H", so the
    // printed path shows which of the two was put in front.
    const auto r = testing_support::run_bash(lines[86] + "\n" + lines[87] + "\nprintf '%s' \"$corvane_config\"",
                                             {.env = {{"HOME", "H"}}, .cwd = dir.path()});
    std::string used = c.used;
    // Replaces just the letter P, leaving the slash, so "P/relative/../c.yaml" becomes the
    // temporary directory followed by "/relative/../c.yaml".
    if (used.starts_with("P/")) used.replace(0, 1, dir.path().string());
    EXPECT_EQ(r.out, used);
  }
}

TEST(BootstrapScript, UnsafeValuesAreRefusedBeforeAnyText) {
  ScopedProviders scoped;
  // Each refused character, in each of the three values; the error names the value.
  const std::vector<std::string> bad = {"a$b",
                                        "a`b",
                                        "a'b",
                                        "a\"b",
                                        "a%b",
                                        "a\nb",
                                        "a\tb",
                                        "a\x7f"  // NOLINT(bugprone-suspicious-missing-comma): ends the escape
                                        "b",
                                        "n\xc3\xa9ud"};
  for (const std::string& value : bad) {
    SCOPED_TRACE(value);
    // Expects InvalidValueError with the name of the value in its message. An accepted value is
    // recorded as a failure and the remaining checks go on; an exception of another type ends the
    // test.
    const auto refused = [&](auto&& render, const std::string& what) {
      try {
        render();
        ADD_FAILURE() << "accepted as " << what;
      } catch (const InvalidValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr(what));
      }
    };
    refused([&] { render_bootstrap_script("orchestrator", value); }, "configuration path");
    refused([&] { render_bootstrap_script("orchestrator", "c.yaml", AgentInstall{value, "n1"}); }, "collector URL");
    refused([&] { render_bootstrap_script("orchestrator", "c.yaml", AgentInstall{"http://c", value}); }, "node id");
    // Calls the agent block's renderer directly: it checks its values itself and does not rely on
    // the caller having done so.
    refused([&] { detail::render_agent_install(AgentInstall{"http://c", value}, "/opt/corvane"); }, "node id");
    refused(
        [&] { render_bootstrap_script("orchestrator", "c.yaml", std::nullopt, {.install_prefix = "/opt/" + value}); },
        "install prefix");
  }
  // The prefix lands in ExecStart= and in shell words: absolute, without blanks.
  for (const std::string prefix : {"opt/corvane", "", "/opt/my corvane"}) {
    EXPECT_THROW(render_bootstrap_script("orchestrator", "c.yaml", std::nullopt, {.install_prefix = prefix}),
                 InvalidValueError)
        << prefix;
  }
  // A backslash survives only in a file-system path (text has it turned into "/").
  EXPECT_THROW(render_bootstrap_script("orchestrator", fs::path("a\\b")), InvalidValueError);
  // A URL is not a path, so its backslash is refused and not turned into "/".
  EXPECT_THROW(render_bootstrap_script("orchestrator", "c.yaml", AgentInstall{"http://c\\x", "n"}), InvalidValueError);

  // Unknown providers and bad keyring settings.
  EXPECT_THROW(render_bootstrap_script("nosuch", "c.yaml"), providers::UnknownProviderError);
  // The setting is a host, optionally with a port, and not the start of a URL: a slash or a
  // command substitution in it is refused.
  EXPECT_THROW(render_bootstrap_script("ferolin", "c.yaml", std::nullopt, {.keyring_host = "x.com/$(id)"}),
               InvalidValueError);
  // A SHA-256 digest has 64 hexadecimal digits; this one has three.
  EXPECT_THROW(render_bootstrap_script("ferolin", "c.yaml", std::nullopt, {.keyring_sha256 = "abc"}),
               InvalidValueError);
}

TEST(BootstrapScript, KeyringLineDownloadsIntoAPrivateDirectory) {
  ScopedProviders scoped;
  const auto plain = script_lines(render_bootstrap_script("ferolin", "c.yaml"));
  // The download, the install and the package update are one && chain, so a failed step skips the
  // rest, and "|| true" keeps that from ending the script. The directory is removed afterwards in
  // both cases, unless mktemp gave no name and there is nothing to remove.
  EXPECT_EQ(plain[46],
            "      keyring_dir=\"$(mktemp -d)\" && wget -q -O \"$keyring_dir/cuda-keyring.deb\" "
            "\"https://developer.download.nvidia.com/compute/cuda/repos/ubuntu2204/x86_64/cuda-keyring_1.1-1_all.deb\" "
            "&& $SUDO dpkg -i \"$keyring_dir/cuda-keyring.deb\" && apt_with_retry $SUDO apt-get update || true; "
            "[ -z \"${keyring_dir:-}\" ] || rm -rf \"$keyring_dir\"");
  // The digest is given in capitals and expected in lower case in the script.
  const std::string sum(64, 'A');
  const auto checked = script_lines(render_bootstrap_script(
      "ferolin", "c.yaml", std::nullopt, {.keyring_host = "mirror.internal:8443", .keyring_sha256 = sum}));
  EXPECT_THAT(checked[46], HasSubstr("\"https://mirror.internal:8443/compute/cuda/repos/ubuntu2204/x86_64/"));
  // The checksum test stands between the download and dpkg in the same && chain, so a file that
  // does not match is not installed. It is added to the existing line, which is why the line count
  // stays 94.
  EXPECT_THAT(checked[46], HasSubstr("echo \"" + std::string(64, 'a') +
                                     "  $keyring_dir/cuda-keyring.deb\" | sha256sum -c --status - && $SUDO dpkg"));
  EXPECT_EQ(checked.size(), 94U);
}

// The install block builds and installs this program; the script's doctor runs the installed
// one. (tests/node_agent runs the block for real into a temporary prefix.)
TEST(InstallBlock, BuildsAndInstallsIntoThePrefix) {
  ScopedProviders scoped;
  const auto lines =
      script_lines(render_bootstrap_script("ferolin", "c.yaml", std::nullopt, {.install_prefix = "/srv/cv"}));
  const std::vector<std::string> block(lines.begin() + 76, lines.begin() + 86);
  EXPECT_EQ(block, detail::render_program_install("/srv/cv"));
  EXPECT_EQ(block.front(), "corvane_prefix=\"/srv/cv\"");
  EXPECT_THAT(block, testing::Contains("$SUDO cmake --install \"$corvane_build\" --prefix \"$corvane_prefix\""));
  // Running the installed program last makes set -e stop the script if it cannot start, before the
  // script's doctor step uses it.
  EXPECT_EQ(block.back(), "\"$corvane_bin\" --version");
  EXPECT_THAT(lines[32], HasSubstr(" cmake ninja-build "));  // the build's packages come with the base ones
  for (const std::string& line : lines) EXPECT_THAT(line, testing::Not(HasSubstr("pip install")));
}

// Where the source comes from: the checkout the script runs in (checked first of all, before
// anything is installed), or the git repository or archive named when the script was made,
// written into it single-quoted.
TEST(InstallBlock, SourceGivenOrTheCheckoutItRunsIn) {
  ScopedProviders scoped;
  const auto plain = script_lines(render_bootstrap_script("ferolin", "c.yaml"));
  // The condition holds only when there is neither a configured build directory nor this project's
  // CMakeLists.txt in the working directory. The message that follows names --source as the way
  // out.
  EXPECT_EQ(plain[5],
            "if [ ! -f \"${CORVANE_BUILD_DIR:-build}/CMakeCache.txt\" ] && ! grep -qs '^project(corvane ' "
            "CMakeLists.txt; then");
  EXPECT_THAT(plain[6], HasSubstr("corvane bootstrap ferolin --source GIT-URL-OR-ARCHIVE"));
  // The choice of sudo, which the installing steps need, comes only after the source check.
  EXPECT_EQ(plain[9], "if [ \"$(id -u)\" -eq 0 ]; then");
  struct Case {
    std::string source;
    std::string fetch;  // the line that fetches it
  };
  // The shell ends the variable's name at the dot, so this is the source directory's path with
  // ".part" added. The "--" keeps a source that starts with a dash from being read as a git
  // option.
  const std::string clone = "  git clone --depth 1 -- \"$corvane_source\" \"$corvane_src.part\"";
  const std::string untar = "  mkdir -p \"$corvane_src.part\" && tar -xf \"$corvane_source\" -C \"$corvane_src.part\"";
  // The ending decides: names in .tar.gz or .tgz are unpacked, the others are cloned. "x.tar.git"
  // is cloned, so ".tar" in the middle of a name is not enough. The odd names with quotes, blanks
  // and substitutions are there for the quoting.
  const Case cases[] = {
      {"https://git.example.com/corvane.git", clone},
      {"/srv/src/corvane-0.2.0.tar.gz", untar},
      {"it's $(here).tgz", untar},
      {"-u x `y`", clone},
      {"ssh://git@host/x.tar.git", clone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string script =
        render_bootstrap_script("ferolin", "c.yaml", std::nullopt, {.install_prefix = "/srv/cv", .source = c.source});
    const auto lines = script_lines(script);
    EXPECT_EQ(lines[5], "corvane_source=" + common::shell_quote(c.source));
    // Lets bash read the assignment back, so the result has to match the source character for
    // character with nothing in it expanded.
    const auto r = testing_support::run_bash(lines[5] + "\nprintf '%s' \"$corvane_source\"");
    EXPECT_EQ(r.out, c.source);
    const std::vector<std::string> block = detail::render_program_install("/srv/cv", c.source);
    EXPECT_THAT(block, testing::Contains(c.fetch));
    EXPECT_THAT(block, testing::Contains("corvane_build=\"${CORVANE_BUILD_DIR:-$corvane_src/build}\""));
    // The block has to stand in the script as one unbroken run of lines, not merely line by line.
    EXPECT_NE(script.find(common::join(block, "\n")), std::string::npos);
    // The quoted delimiter keeps the outer shell from expanding the script, so the inner bash -n
    // parses exactly the rendered text.
    const auto syntax = testing_support::run_bash("bash -n <<'SCRIPT'\n" + script + "SCRIPT\n");
    EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
  }
  // Single quotes could carry a newline or a control character, but these are refused all the
  // same, as is an empty source.
  for (const std::string bad : {"", "a\nb", "x\x7f.tar"}) {
    EXPECT_THROW(render_bootstrap_script("ferolin", "c.yaml", std::nullopt, {.source = bad}), InvalidValueError) << bad;
  }
}

// The agent block writes the one unit of the node agent (the bytes `corvane nodewright` writes
// for the same program) and its environment file, and never holds the node token.
TEST(AgentBlock, WritesTheInstallersUnitAndSettings) {
  ScopedProviders scoped;
  const auto lines = detail::render_agent_install(kAgent, "/opt/corvane");
  // Takes the text between a heredoc's start and its delimiter out of the block, which is what the
  // script would write to the file.
  auto heredoc = [&](const std::string& delimiter) { return bootstrap_testing::heredoc_text(lines, delimiter); };
  // Compares with the node agent's own renderer instead of a copied text, so a change to the unit
  // on one side alone fails here. The command line is the install prefix with "/bin/corvane agent"
  // added.
  EXPECT_EQ(heredoc("CORVANE_AGENT_UNIT"),
            node_agent::render_systemd_unit({.command_line = "/opt/corvane/bin/corvane agent"}));
  EXPECT_EQ(heredoc("CORVANE_AGENT_CONF"),
            node_agent::render_agent_conf({.api_url = kAgent.collector_url, .node_id = kAgent.node_id}));
  EXPECT_EQ(lines.front(), "echo 'Installing corvane agent...'");
  EXPECT_THAT(lines, testing::Contains("  $SUDO systemctl enable --now corvane-agent.service"));
  // The token is read from the environment when the script runs and goes to tee through a pipe, so
  // it stands neither in the script nor among tee's arguments.
  EXPECT_THAT(
      lines, testing::Contains("  printf '%s' \"$CORVANE_NODE_TOKEN\" | $SUDO tee /etc/corvane/node-token >/dev/null"));
  // An element holding a newline would count as one entry here but as several lines in the script,
  // and the fixed line indices would no longer fit.
  for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos);

  // Without a token (none given, none in place) the block stops the script before installing anything.
  TempDir dir("corvane-agent-block");
  dir.write("bin/test", "#!/bin/sh\nexit 1\n", true);
  // The fake getent leaves the file "installed" in the working directory. Its absence afterwards
  // shows that the block stopped before it reached that step.
  dir.write("bin/getent", "#!/bin/sh\ntouch installed\n", true);
  // The block is run on its own, so SUDO has to be set here, if only to nothing: under set -u an
  // unset one would end the run for the wrong reason.
  const auto r = testing_support::run_bash(
      "set -euo pipefail\nSUDO=''\n" + common::join(lines, "\n") + "\n",
      {.env = {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}, {"CORVANE_NODE_TOKEN", std::nullopt}},
       .cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("The agent needs its node token: set CORVANE_NODE_TOKEN"));
  EXPECT_FALSE(fs::exists(dir.path() / "installed"));
}

TEST(ScriptWriter, WritesAnExecutableFileAndGivesThePathBack) {
  ScopedProviders scoped;
  TempDir dir("corvane-writer");
  const std::string expected = render_bootstrap_script("ferolin", "cluster.yaml");

  // Missing parents are created; mode 0755 whatever the umask.
  const fs::path nested = dir.path() / "a/b/c/bootstrap.sh";
  // A umask of 077 would cut 0755 down to 0700, so the mode can come out right only if the writer
  // sets it explicitly. The umask belongs to the whole process and is put back straight after the
  // call.
  const mode_t old_mask = ::umask(077);
  EXPECT_EQ(doctor::maybe_write_bootstrap_script("ferolin", "cluster.yaml", nested), nested);
  ::umask(old_mask);
  EXPECT_EQ(read_file(nested), expected);
  EXPECT_EQ(mode_of(nested), 0755U);

  // An existing file is replaced and made executable.
  const fs::path existing = dir.write("old.sh", "something else entirely, and longer than the script? no");
  // Starts from a mode without execute bits, so keeping the existing file's mode would be noticed.
  fs::permissions(existing, fs::perms(0600), fs::perm_options::replace);
  doctor::maybe_write_bootstrap_script("ferolin", "cluster.yaml", existing);
  EXPECT_EQ(read_file(existing), expected);
  EXPECT_EQ(mode_of(existing), 0755U);

  // A relative path is written below the working directory and given back as it came.
  const fs::path cwd = fs::current_path();
  // The working directory is restored before the expectations, so a failing one does not affect
  // the tests after it.
  fs::current_path(dir.path());
  const fs::path relative = doctor::maybe_write_bootstrap_script("ferolin", "cluster.yaml", "rel/b.sh");
  fs::current_path(cwd);
  EXPECT_EQ(relative, fs::path("rel/b.sh"));
  EXPECT_EQ(read_file(dir.path() / "rel/b.sh"), expected);

  // An unknown provider: the directory is created, nothing is written into it.
  EXPECT_THROW(doctor::maybe_write_bootstrap_script("nosuch", "cluster.yaml", dir.path() / "new/b.sh"),
               providers::UnknownProviderError);
  // The parent directory is made before the provider is looked up, so it remains after the error.
  // The empty directory shows that no partial script was left.
  EXPECT_TRUE(fs::is_directory(dir.path() / "new"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "new"));
}

}  // namespace
}  // namespace corvane::bootstrap::script_render_test
