// The operator's documents against the built program: every command and every built-in
// configuration key is documented, every command the documents name exists, and the README's
// quick start and the example configuration files run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/known_keys.hpp"
#include "common/exit_status.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace docs_test {

namespace {

namespace fs = std::filesystem;
using corvane::testing_support::RunOptions;
using corvane::testing_support::RunResult;
using corvane::testing_support::TempDir;

const std::string& program() { return corvane::testing_support::corvane_program(); }

std::string read_doc(const std::string& relative) {
  std::ifstream in(fs::path(corvane::testing_support::source_dir()) / relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// README.md and every file of docs/, one text.
std::string all_docs() {
  std::string text = read_doc("README.md");
  for (const auto& entry : fs::directory_iterator(fs::path(corvane::testing_support::source_dir()) / "docs")) {
    if (entry.path().extension() == ".md") text += "\n" + read_doc("docs/" + entry.path().filename().string());
  }
  return text;
}

RunResult run_program(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> argv = {program()};
  argv.insert(argv.end(), args.begin(), args.end());
  return corvane::testing_support::run_capture(argv, options);
}

// The command names a help page lists: lines "  name   description".
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  static const std::regex kLine(R"(^  ([a-z][a-z-]*)\s{2,}\S.*$)");
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) names.push_back(m[1]);
  }
  return names;
}

// The dotted paths of every key of a YAML text made of nested maps (what `config default` prints):
// "test", "test.quick", "test.quick.idle_temp_warn", ...
std::vector<std::string> yaml_key_paths(const std::string& yaml) {
  std::vector<std::string> paths;
  std::vector<std::pair<std::size_t, std::string>> stack;  // indentation and key
  std::istringstream in(yaml);
  static const std::regex kKey(R"(^( *)([A-Za-z_][A-Za-z0-9_]*):.*$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kKey)) continue;
    const std::size_t indent = m[1].length();
    while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
    std::string path;
    for (const auto& [_, key] : stack) path += key + ".";
    path += m[2].str();
    paths.push_back(path);
    stack.emplace_back(indent, m[2].str());
  }
  return paths;
}

// Every number a help page's "Exit status:" sentence names is one of the statuses the commands
// share (common/exit_status.hpp): 0, 1, 2, 3, 126, 127, "128 + N" and 128 + the stop signals.
void expect_named_statuses(const std::string& command, const std::string& page) {
  using namespace corvane::common;
  const std::set<int> named = {kExitOk.code(),
                               kExitFailed.code(),
                               kExitUsage.code(),
                               kExitNotRun.code(),
                               kExitCannotRun.code(),
                               kExitNotFound.code(),
                               exit_after_signal(SIGHUP).code(),
                               exit_after_signal(SIGINT).code(),
                               exit_after_signal(SIGTERM).code()};
  const std::size_t at = page.find("Exit status:");
  if (at == std::string::npos) return;
  const std::string text = page.substr(at);
  static const std::regex kNumber(R"(\b([0-9]+)\b( \+ N)?)");
  for (std::sregex_iterator it(text.begin(), text.end(), kNumber), end; it != end; ++it) {
    const int status = std::stoi((*it)[1]);
    if ((*it)[2].matched) {
      EXPECT_EQ(status, kExitSignalBase) << command << ": " << text;
    } else {
      EXPECT_TRUE(named.contains(status)) << command << " names exit status " << status << ": " << text;
    }
  }
}

TEST(Docs, EveryCommandAndEveryBuiltInKeyIsDocumented) {
  const RunResult help = run_program({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  const std::vector<std::string> commands = listed_commands(help.out);
  ASSERT_GE(commands.size(), 25u) << help.out;
  const std::string reference = read_doc("docs/commands.md");
  for (const std::string& command : commands) {
    EXPECT_NE(reference.find("### `corvane " + command + "`"), std::string::npos) << command;
    // Every command's help page says what it exits with, a group's as well as its commands'.
    const RunResult page = run_program({command, "--help"});
    EXPECT_EQ(page.exit_code, 0) << command;
    std::vector<std::string> pages = {page.out};
    for (const std::string& child : listed_commands(page.out)) {
      pages.push_back(run_program({command, child, "--help"}).out);
    }
    for (const std::string& text : pages) {
      EXPECT_THAT(text, testing::HasSubstr("Exit status:")) << command;
      expect_named_statuses(command, text);
    }
  }

  const RunResult defaults = run_program({"config", "default"});
  ASSERT_EQ(defaults.exit_code, 0);
  const std::vector<std::string> keys = yaml_key_paths(defaults.out);
  ASSERT_GE(keys.size(), 10u) << defaults.out;
  const std::string configuration = read_doc("docs/configuration.md");
  std::set<std::string> parents;
  for (const std::string& key : keys) {
    if (const auto dot = key.rfind('.'); dot != std::string::npos) parents.insert(key.substr(0, dot));
  }
  for (const std::string& key : keys) {
    if (parents.contains(key)) continue;  // a section: its keys are named in full
    EXPECT_NE(configuration.find("`" + key + "`"), std::string::npos) << key;
  }
  // And the other way round: a documented key under a built-in section is a built-in key.
  static const std::regex kDocumented(R"(`((?:test|monitor)\.[a-z_.]+)`)");
  const std::set<std::string> known(keys.begin(), keys.end());
  for (std::sregex_iterator it(configuration.begin(), configuration.end(), kDocumented), end; it != end; ++it) {
    const std::string key = (*it)[1];
    // Read with their defaults, not built in.
    static const std::set<std::string> kReadWithDefaults = {
        "monitor.stop_grace_period",
        "monitor.structural_monitoring",
        "monitor.rank_straggler_threshold",
        "monitor.rank_divergence_threshold",
        "test.performance.short_training_steps",
        "test.performance.gpu_straggler_warn_ratio",
        "test.network.expected_inter_node_gbps",
    };
    if (kReadWithDefaults.contains(key)) continue;
    EXPECT_TRUE(known.contains(key)) << "documented but not built in: " << key;
  }
}

// The keys a row of the configuration reference names in its first cell: "`cluster.slurm.partition`,
// `account`" names cluster.slurm.partition and cluster.slurm.account (a bare name is a key beside
// the full path before it); "`providers.<name>.api_base`" a key below providers.
std::set<std::string> documented_keys(const std::string& reference) {
  std::set<std::string> keys;
  std::istringstream in(reference);
  static const std::regex kName(R"(`([A-Za-z_<>][A-Za-z0-9_.<>]*)`)");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `")) continue;
    const std::string cell = line.substr(2, line.find(" |", 2) - 2);
    std::string parent;
    for (std::sregex_iterator it(cell.begin(), cell.end(), kName), end; it != end; ++it) {
      const std::string name = (*it)[1];
      if (name.find('.') != std::string::npos) {
        keys.insert(name);
        parent = name.substr(0, name.rfind('.') + 1);
      } else {
        keys.insert(parent + name);
      }
    }
  }
  return keys;
}

// Whether the list of known keys takes `key` (a ".*" entry takes any key below it).
bool known_key(const std::string& key) {
  for (std::string_view entry : corvane::cli::known_configuration_keys()) {
    if (entry == key) return true;
    if (entry.ends_with(".*")) {
      const std::string_view parent = entry.substr(0, entry.size() - 2);
      if (key == parent || (key.starts_with(parent) && key.size() > parent.size() && key[parent.size()] == '.')) {
        return true;
      }
    }
  }
  return false;
}

// One list of the keys the commands read: the warning about unknown keys uses it, and the
// configuration reference documents every key of it and no other.
TEST(Docs, TheReferenceDocumentsExactlyTheKeysTheCommandsRead) {
  const std::set<std::string> documented = documented_keys(read_doc("docs/configuration.md"));
  ASSERT_GE(documented.size(), 40u);
  for (std::string_view entry : corvane::cli::known_configuration_keys()) {
    std::string key(entry);
    if (key.ends_with(".*")) {
      // A free map: its name documented, or keys below it.
      key.resize(key.size() - 2);
      const auto below = documented.lower_bound(key + ".");
      const bool some_below = below != documented.end() && below->starts_with(key + ".");
      EXPECT_TRUE(documented.contains(key) || some_below) << "read but not documented: " << key;
      continue;
    }
    EXPECT_TRUE(documented.contains(key)) << "read but not documented: " << key;
  }
  for (const std::string& key : documented) {
    EXPECT_TRUE(known_key(key)) << "documented but no command reads it: " << key;
  }
}

TEST(Docs, EveryCommandTheDocumentsNameExists) {
  const RunResult help = run_program({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  const std::vector<std::string> listed = listed_commands(help.out);
  const std::set<std::string> commands(listed.begin(), listed.end());
  std::map<std::string, std::vector<std::string>> nested;  // a group's own commands
  const std::string docs = all_docs();
  // Command lines: in backticks, after a shell prompt or on a usage line (not prose).
  static const std::regex kUse(R"((?:`|\$ |Usage: )corvane ([a-z][a-z-]*)(?: ([a-z][a-z-]*))?)");
  std::size_t uses = 0;
  for (std::sregex_iterator it(docs.begin(), docs.end(), kUse), end; it != end; ++it, ++uses) {
    const std::string command = (*it)[1];
    if (!commands.contains(command)) {
      ADD_FAILURE() << "documented command does not exist: " << it->str();
      continue;
    }
    if (!(*it)[2].matched) continue;
    if (!nested.contains(command)) nested[command] = listed_commands(run_program({command, "--help"}).out);
    const auto& own = nested[command];
    const std::string sub = (*it)[2];
    if (own.empty() || std::find(own.begin(), own.end(), sub) != own.end()) continue;
    // A word after a group that is none of its commands must still be something it takes.
    const RunResult tried = run_program({command, sub, "--help"});
    EXPECT_EQ(tried.exit_code, 0) << "corvane " << command << " " << sub << ": " << tried.err;
  }
  EXPECT_GE(uses, 100u);
}

TEST(Docs, TheReadmeIsTheGuideAndTheBuildInternalsLiveInTheDeveloperGuide) {
  const std::string readme = read_doc("README.md");
  ASSERT_TRUE(readme.starts_with("# Corvane\n"));
  // The guide's parts, within the first screenfuls.
  const std::string head = readme.substr(0, readme.find("## More"));
  for (const char* part : {"## Set-up", "## Quick start", "## The daily loop", "## Exit status", "## More"}) {
    const std::size_t at = readme.find(part);
    ASSERT_NE(at, std::string::npos) << part;
    EXPECT_LT(std::count(readme.begin(), readme.begin() + static_cast<std::ptrdiff_t>(at), '\n'), 110) << part;
  }
  const std::string guide = read_doc("docs/developer-guide.md");
  for (const char* internal : {"ccache", "CORVANE_UNITY_BATCH", "startup_order.txt", "ThreadSanitizer", "./dev fuzz",
                               "./dev bench", ".ci/run", "CI=true bash .ci/run"}) {
    EXPECT_EQ(head.find(internal), std::string::npos) << internal;
    EXPECT_NE(guide.find(internal), std::string::npos) << internal;
  }
}

// The commands of the README's quick start ("$ corvane …" lines, and the one inside the sbatch
// line), run as written against a copy of the one-host example in a scratch directory.
TEST(Docs, TheQuickStartRuns) {
  TempDir dir;
  fs::copy_file(fs::path(corvane::testing_support::source_dir()) / "examples/one-host.yaml",
                dir.path() / "corvane.yaml");
  std::ofstream(dir.path() / "train.py") << "print('step 1 loss 0.5')\n";
  const std::string readme = read_doc("README.md");
  const std::string quick =
      readme.substr(readme.find("## Quick start"), readme.find("## The daily loop") - readme.find("## Quick start"));
  std::vector<std::string> lines;
  static const std::regex kDollar(R"(\$ (corvane [^\n]*))");
  static const std::regex kInner(R"(\$\((corvane [^)]*)\))");
  for (std::sregex_iterator it(quick.begin(), quick.end(), kDollar), end; it != end; ++it) lines.push_back((*it)[1]);
  for (std::sregex_iterator it(quick.begin(), quick.end(), kInner), end; it != end; ++it) lines.push_back((*it)[1]);
  ASSERT_GE(lines.size(), 6u) << quick;
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"HOME", dir.path().string()},
                 {"CORVANE_REGISTRY", std::nullopt},
                 {"CORVANE_HOSTED_ENABLED", "0"},
                 {"PATH", fs::path(program()).parent_path().string() + ":" + std::string(std::getenv("PATH"))}};
  options.timeout = std::chrono::seconds(120);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // python on the README's lines is this machine's python3.
    std::string command = std::regex_replace(line, std::regex(R"(\bpython\b)"), "python3");
    const RunResult r = corvane::testing_support::run_bash(command, options);
    EXPECT_FALSE(r.timed_out);
    // This host may have no GPU: the qualification and doctor may FAIL (1), never a usage error.
    EXPECT_LE(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.find("Run with --help"), std::string::npos) << r.err;
    if (line.find(" launch ") != std::string::npos) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_THAT(r.out, testing::HasSubstr("step 1 loss 0.5"));
      EXPECT_THAT(r.out, testing::HasSubstr("Launch Summary"));
    }
  }
  // The qualification was recorded: the fleet commands show this host.
  EXPECT_EQ(run_program({"nodes", "--json"}, options).exit_code, 0);
}

TEST(Docs, TheExampleConfigurationsRun) {
  TempDir dir;
  const fs::path examples = fs::path(corvane::testing_support::source_dir()) / "examples";
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"HOME", dir.path().string()},
                 {"CORVANE_REGISTRY", (dir.path() / "trust.db").string()},
                 {"CORVANE_HOSTED_ENABLED", "0"}};
  // One host: a quick qualification of this host with the example's thresholds.
  const RunResult one = run_program({"--config", (examples / "one-host.yaml").string(), "test", "--quick", "--include",
                                     "host_basic_health", "--json"},
                                    options);
  EXPECT_LE(one.exit_code, 1) << one.err;
  EXPECT_THAT(one.out, testing::HasSubstr("host_basic_health"));
  // Slurm: the batch script comes from cluster.slurm.
  const RunResult slurm = run_program(
      {"--config", (examples / "slurm.yaml").string(), "slurm", "script", "--", "python3", "train.py"}, options);
  EXPECT_EQ(slurm.exit_code, 0) << slurm.err;
  for (const char* line : {"#SBATCH --partition=gpu", "#SBATCH --account=ml-research", "#SBATCH --gpus-per-node=8",
                           "#SBATCH --time=04:00:00", "#SBATCH --nodes=4"}) {
    EXPECT_THAT(slurm.out, testing::HasSubstr(line));
  }
  // ssh nodes: doctor reads remote.mode and looks for the ssh client (no node is asked).
  const RunResult ssh = run_program({"--config", (examples / "ssh-nodes.yaml").string(), "doctor", "--json"}, options);
  EXPECT_LE(ssh.exit_code, 1) << ssh.err;
  EXPECT_THAT(ssh.out, testing::HasSubstr("\"ssh\""));
  // Every example reads without a configuration error.
  for (const auto& entry : fs::directory_iterator(examples)) {
    const RunResult r = run_program({"--config", entry.path().string(), "exclude-list"}, options);
    EXPECT_EQ(r.err.find("configuration"), std::string::npos) << entry.path() << ": " << r.err;
  }
}

}  // namespace

}  // namespace docs_test
