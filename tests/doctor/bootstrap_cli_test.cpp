// `corvane init` and `corvane bootstrap`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap_fixture.hpp"
#include "cli/config_loader.hpp"
#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "doctor/bootstrap.hpp"
#include "doctor/cli/commands.hpp"
#include "support/frontend_run.hpp"
#include "support/tempdir.hpp"

namespace corvane::doctor::bootstrap_cli_test {
namespace {

namespace fs = std::filesystem;
using bootstrap_testing::ScopedProviders;
using common::Json;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::TempDir;

using Outcome = testing_support::CliOutcome;

// Each call builds its own front end, so options parsed in one run cannot carry over to the next,
// and a test may run several commands in a row. Commands and defaults go in before the run. The
// result holds the exit code and the captured output and error text, which the tests check
// separately.
Outcome run_cli(const std::vector<std::string>& args) {
  cli::FrontEnd frontend("corvane");
  add_commands(frontend);
  // As the real front end does: built-in defaults under every configuration. They must never
  // be written into the operator's file.
  frontend.set_default_config(common::parse_json(R"({"test": {"quick": {"idle_temp_warn": 65}}})"));
  return testing_support::run_frontend(frontend, args);
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
// regular file gives 0640 and not 0100640. When stat fails the expectation is recorded and the
// test goes on; the zeroed struct then makes the result 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(InitCommand, CreatesTheConfigurationFromTheProfile) {
  // Declared first, so it is destroyed last and covers the command runs and the direct renderer
  // calls in the test.
  ScopedProviders scoped;
  TempDir dir("corvane-init");
  const fs::path file = dir.path() / "cluster.yaml";
  // Repeated --node options add up in the order given. The empty --ssh-key is a given value, and
  // is expected in the file as an empty string.
  const Outcome run = run_cli({"--config", file.string(), "init", "--provider", "ferolin", "--cluster-name", "lab",
                               "--node", "gpu1", "--node", "gpu2", "--ssh-port", "2200", "--ssh-key", ""});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Notes: Optimized for Ferolin Cloud GPU instances"));
  EXPECT_EQ(mode_of(file), 0640U);
  const Json written = cli::load_config_file(file);
  // The whole document is compared, so an extra section, such as the "test" defaults from run_cli,
  // fails here too. Types count as well: the port must be the number 2200, not the text "2200".
  // Values not given on the command line, such as the ssh user and checkpoint directory, have to
  // come from the profile.
  EXPECT_EQ(common::dumps(written), common::dumps(common::parse_json(R"({
      "cluster": {"provider": "ferolin", "name": "lab", "scheduler": "none", "nodes": ["gpu1", "gpu2"]},
      "paths": {"checkpoint_dir": "/home/ubuntu/checkpoints"},
      "remote": {"mode": "local", "ssh_user": "ubuntu", "ssh_port": 2200, "ssh_key_path": ""},
      "bootstrap": {"provider_notes": "Optimized for Ferolin Cloud GPU instances using Ubuntu or Ferolin Stack images."}
  })")));
}

TEST(InitCommand, KeepsOtherKeysAndTheFilesMode) {
  ScopedProviders scoped;
  TempDir dir("corvane-init");
  // The input mixes block and inline maps, a real, a list of maps, escapes with both kinds of
  // quotes, and a "paths" key without a value, so that rewriting the file meets each of them.
  const fs::path file = dir.write("c.yaml",
                                  "# operator's file\n"
                                  "cluster:\n"
                                  "  name: prod\n"
                                  "  expected_gpu_count: 8\n"
                                  "  slurm:\n"
                                  "    partition: h100\n"
                                  "    requeue: yes\n"
                                  "monitor:\n"
                                  "  thresholds: {temp_c: 85.5, ecc: 0}\n"
                                  "  notes: \"caf\\u00e9 \\\"quoted\\\" 'x' $HOME\"\n"
                                  "  interval: 30\n"
                                  "paths:\n"
                                  "remote: {mode: ssh}\n"
                                  "topology:\n"
                                  "  racks:\n"
                                  "    - name: r1\n"
                                  "      nodes: [a, b]\n");
  // 0600 differs from the 0640 a newly created file gets, so the later check can tell a kept mode
  // from a default one.
  fs::permissions(file, fs::perms(0600), fs::perm_options::replace);
  // Loaded before init rewrites the file. The comparison is between parsed values, since layout
  // and comments need not survive.
  const Json before = cli::load_config_file(file);

  const Outcome run = run_cli({"--config", file.string(), "init", "--provider", "slurmstandin"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(mode_of(file), 0600U);
  const Json after = cli::load_config_file(file);
  EXPECT_FALSE(after.contains("test"));  // the defaults stay out of the file
  EXPECT_EQ(after["monitor"], before["monitor"]);
  EXPECT_EQ(after["topology"], before["topology"]);
  EXPECT_EQ(after["cluster"]["name"], "prod");
  EXPECT_EQ(after["cluster"]["slurm"]["partition"], "h100");
  EXPECT_EQ(after["cluster"]["slurm"]["requeue"], true);
  // The slurm map is merged key by key: this key now stands beside the partition and requeue that
  // were there before.
  EXPECT_EQ(after["cluster"]["slurm"]["gpus_per_node"], 8);
  // A profile value wins over an existing one: the file said ssh. The name above stays prod
  // because no --cluster-name was given.
  EXPECT_EQ(after["remote"]["mode"], "slurm");
  // "paths:" was null in the input, so init has to turn it into a map before it can hold this key.
  EXPECT_EQ(after["paths"]["checkpoint_dir"], "/shared/checkpoints");
  EXPECT_EQ(after["bootstrap"]["provider_notes"], "Slurm cluster reached through srun.");

  // Applying the same profile again changes nothing.
  const std::string first = read_file(file);
  ASSERT_EQ(run_cli({"--config", file.string(), "init", "--provider", "slurmstandin"}).code, 0);
  // Bytes are compared here, not parsed values, so changed key order or quoting that grows with
  // each rewrite would also fail.
  EXPECT_EQ(read_file(file), first);
}

TEST(InitCommand, RefusalsLeaveTheFileAlone) {
  ScopedProviders scoped;
  TempDir dir("corvane-init");
  const Outcome no_config = run_cli({"init", "--provider", "ferolin"});
  EXPECT_EQ(no_config.code, 1);
  EXPECT_THAT(no_config.err, HasSubstr("Error: corvane init needs --config PATH"));

  const fs::path missing = dir.path() / "new.yaml";
  const Outcome unknown = run_cli({"--config", missing.string(), "init", "--provider", "nosuch"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Error: unknown provider: nosuch"));
  // The provider has to be refused before a new configuration is created, or an empty or partial
  // file would stay behind.
  EXPECT_FALSE(fs::exists(missing));

  // What the writer cannot give back unchanged is not written: a real in exponent form (it
  // would read back as text), a key the written form cannot hold.
  const std::pair<std::string, std::string> lossy_cases[] = {
      {"cluster: {}\nmonitor:\n  tiny: 0.00001\n", "monitor.tiny"},
      {"cluster: {}\nmonitor:\n  \"odd: key\": 1\n", "does not read back"},
  };
  for (const auto& [text, error] : lossy_cases) {
    SCOPED_TRACE(text);
    const fs::path file = dir.write("lossy.yaml", text);
    const Outcome lossy = run_cli({"--config", file.string(), "init", "--provider", "ferolin"});
    EXPECT_EQ(lossy.code, 1);
    EXPECT_THAT(lossy.err, HasSubstr(error));
    // The file must still hold the exact original bytes, comparing text and not values, so even a
    // harmless reformatting counts as a write.
    EXPECT_EQ(read_file(file), text);
  }
}

TEST(BootstrapCommand, PrintsOrWritesTheScript) {
  ScopedProviders scoped;
  TempDir dir("corvane-bootstrap-cli");
  const Outcome printed = run_cli({"bootstrap", "ferolin"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  // The expected text comes from the renderer itself, so this checks what the command passes on
  // and that it prints nothing else. Without --config the path is "corvane.yaml".
  EXPECT_EQ(printed.out, bootstrap::render_bootstrap_script("ferolin", "corvane.yaml"));

  // The --config path (which need not exist here) is what the node's doctor gets; the
  // keyring settings come from its bootstrap section when it does exist.
  const Outcome remote_path = run_cli({"--config", "/etc/corvane/cluster.yaml", "bootstrap", "ferolin"});
  EXPECT_EQ(remote_path.code, 0) << remote_path.err;
  // The newlines at both ends pin the complete line, so a longer path or trailing text would not
  // match.
  EXPECT_THAT(remote_path.out, HasSubstr("\ncorvane_config=\"/etc/corvane/cluster.yaml\"\n"));
  EXPECT_THAT(remote_path.out, HasSubstr("\"$corvane_bin\" --config \"$corvane_config\" doctor --json"));
  // 64 characters, the length of a SHA-256 digest in hex.
  const std::string sum(64, 'b');
  const fs::path config =
      dir.write("c.yaml", "bootstrap:\n  keyring_host: mirror.lan\n  keyring_sha256: " + sum + "\n");
  const Outcome settings = run_cli({"--config", config.string(), "bootstrap", "ferolin"});
  EXPECT_THAT(settings.out, HasSubstr("\"https://mirror.lan/compute/cuda/"));
  EXPECT_THAT(settings.out, HasSubstr(sum));

  // The test does not create the "out" directory, so the command has to do it before writing.
  const fs::path output = dir.path() / "out/boot.sh";
  const Outcome written = run_cli({"bootstrap", "orchestrator", "--output", output.string(), "--agent-collector",
                                   "http://127.0.0.1:9000", "--node-id", "n7"});
  ASSERT_EQ(written.code, 0) << written.err;
  EXPECT_EQ(read_file(output),
            bootstrap::render_bootstrap_script("orchestrator", "corvane.yaml",
                                               bootstrap::AgentInstall{"http://127.0.0.1:9000", "n7"}));
  EXPECT_EQ(mode_of(output), 0755U);
  EXPECT_THAT(written.out, HasSubstr(output.string()));
}

TEST(BootstrapCommand, RefusalsWriteNothing) {
  ScopedProviders scoped;
  TempDir dir("corvane-bootstrap-cli");
  const fs::path output = dir.path() / "boot.sh";
  struct Case {
    std::vector<std::string> args;
    std::string error;
    // Cases that leave out the code expect 1; the clash of options sets 2, which keeps usage
    // errors apart from rejected values.
    int code = 1;
  };
  // The cases share one output path, which works because none may create it. In a shell,
  // "$(reboot)" would be a command substitution, and the newline in "a\nb" could start another
  // line of the script, so such values are refused, not written.
  const Case cases[] = {
      // Options that do not go together: a usage error.
      {{"bootstrap", "orchestrator", "--output", output.string(), "--node-id", "n7"},
       "--agent-collector and --node-id go together",
       2},
      {{"bootstrap", "orchestrator", "--output", output.string(), "--agent-collector", "http://c", "--node-id",
        "n7$(reboot)"},
       "invalid node id"},
      {{"--config", "c%h.yaml", "bootstrap", "orchestrator", "--output", output.string()},
       "invalid configuration path"},
      {{"bootstrap", "nosuch", "--output", output.string()}, "unknown provider: nosuch"},
      {{"bootstrap", "ferolin", "--output", output.string(), "--source", "a\nb"}, "invalid source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Outcome run = run_cli(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_THAT(run.err, HasSubstr("Error: "));
    EXPECT_THAT(run.err, HasSubstr(c.error));
    // Output stays empty on failure, so redirecting it to a file cannot leave part of a script
    // there.
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(output));
  }
}

// A provider it does not know: the error names the ones it knows (the name as typed, its
// control characters made harmless), for `bootstrap` and `init` alike.
TEST(BootstrapCommand, UnknownProviderListsTheKnownOnes) {
  ScopedProviders scoped;
  TempDir dir("corvane-bootstrap-cli");
  // The hex escape ends at "[", which is not a hex digit; a letter from a to f in its place would
  // become part of it. init gets a --config path so that it reaches the provider check and does
  // not stop at the missing option.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"bootstrap", "no\x1b[2Jsuch"},
                                               std::vector<std::string>{"--config", (dir.path() / "c.yaml").string(),
                                                                        "init", "--provider", "no\x1b[2Jsuch"}}) {
    SCOPED_TRACE(args.front());
    const Outcome run = run_cli(args);
    // The providers registered by then (the commands register the built-in ones).
    const std::string known = common::join(bootstrap::supported_providers(), ", ");
    // Guards the check below, which would prove little with an empty list.
    EXPECT_THAT(known, HasSubstr("ferolin"));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("Error: unknown provider: no"));
    // The name is matched in two pieces, "no" and "such", leaving open what replaces the control
    // character between them.
    EXPECT_THAT(run.err, HasSubstr("such (the providers known are " + known + ")\n"));
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "c.yaml"));
}

// --source goes into the script as given.
TEST(BootstrapCommand, SourceGoesIntoTheScript) {
  ScopedProviders scoped;
  const Outcome run = run_cli({"bootstrap", "ferolin", "--source", "https://git.example.com/c.git"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The nullopt fills the agent argument, which comes before the options, and means no agent is
  // installed.
  EXPECT_EQ(run.out, bootstrap::render_bootstrap_script("ferolin", "corvane.yaml", std::nullopt,
                                                        {.source = "https://git.example.com/c.git"}));
  EXPECT_THAT(run.out, HasSubstr("\ncorvane_source=https://git.example.com/c.git\n"));
}

}  // namespace
}  // namespace corvane::doctor::bootstrap_cli_test
