// The bootstrap script run by bash against stand-ins for the node's tools: privileges, the
// retrying package wrapper, the driver check, the keyring download, the environment and the
// doctor run. PATH holds only the stand-ins and a few real utilities, so a tool that is not
// faked is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bootstrap_fixture.hpp"
#include "doctor/bootstrap.hpp"
#include "environment/child.hpp"
#include "environment/process.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::bootstrap::script_run_test {
namespace {

namespace fs = std::filesystem;
using bootstrap_testing::ScopedProviders;
using testing::HasSubstr;
using testing::Not;
using testing_support::FakeOutput;
using testing_support::FakeTools;
using testing_support::RunResult;
using testing_support::TempDir;

using Args = std::vector<std::string>;

constexpr const char* kProjectLine = "project(corvane VERSION 0.2.0 LANGUAGES C CXX)\n";

class Node {
 public:
  Node() {
    // Real utilities the script and the recorders need.
    for (const char* tool : {"mkdir", "env", "cat", "mktemp", "sha256sum", "rm", "tee", "touch", "dirname", "grep",
                             "find", "sort", "head", "mv", "tar", "git"}) {
      for (const char* dir : {"/usr/bin/", "/bin/"}) {
        if (fs::exists(std::string(dir) + tool)) {
          fs::create_symlink(std::string(dir) + tool, tools.bin() / tool);
          break;
        }
      }
    }
    tools.add("id", "[ \"$1\" = -u ] && echo " + std::string("0"));
    tools.add_recorder("apt-get");
    tools.add_canned("nvidia-smi", {.out = "GPU 0: H100\n"});
    tools.add_canned("dcgmi", {});
    tools.add_recorder("python3", {}, "if [ \"$1\" = -m ]; then mkdir -p .venv/bin && : > .venv/bin/activate; fi");
    tools.add_recorder("cmake");
    // The installed program: the script installs into the prefix whose bin/ is the fakes' (see run).
    tools.add_recorder("corvane", {.err = "doctor found problems\n", .exit_code = 1},
                       "if [ \"$1\" = --version ]; then echo 'corvane 1.0.0'; exit 0; fi; "
                       "if [ \"$3\" = init ]; then : > \"$2\"; exit 0; fi");
    tools.add_recorder("sleep");
    fs::create_directories(work.path());
    // The script runs in a source checkout unless a test says otherwise.
    work.write("CMakeLists.txt", kProjectLine);
  }

  void uid(int value) { tools.add("id", "[ \"$1\" = -u ] && echo " + std::to_string(value)); }

  // Runs the script with its install prefix moved to the fakes' directory, so that
  // PREFIX/bin/corvane is the recording corvane; from its file, or with `inline_text` as the
  // text of `bash -c`.
  RunResult run(std::string script, bool inline_text = false) {
    const std::string prefix_line = "corvane_prefix=\"" + std::string(kDefaultInstallPrefix) + "\"";
    const auto at = script.find(prefix_line);
    if (at != std::string::npos) {
      script.replace(at, prefix_line.size(), "corvane_prefix=\"" + tools.root().string() + "\"");
    }
    const fs::path file = work.write("bootstrap.sh", script, true);
    return testing_support::run_capture(
        inline_text ? Args{"/bin/bash", "-c", script} : Args{"/bin/bash", file.string()},
        {.env = {{"PATH", tools.bin().string()}, {"HOME", tools.home().string()}}, .cwd = work.path()});
  }

  std::vector<Args> args_of(const std::string& name) const {
    std::vector<Args> out;
    for (const auto& call : tools.calls(name)) out.push_back(call.args);
    return out;
  }

  FakeTools tools;
  TempDir work{"corvane-node"};
};

const Args kUpdate = {"update"};
const Args kBasePackages = {"python3",
                            "python3-venv",
                            "python3-pip",
                            "git",
                            "curl",
                            "openssh-client",
                            "pciutils",
                            "numactl",
                            "iproute2",
                            "build-essential",
                            "cmake",
                            "ninja-build",
                            "pkg-config",
                            "nlohmann-json3-dev",
                            "libsqlite3-dev",
                            "libcurl4-openssl-dev",
                            "libcpp-httplib-dev",
                            "libcli11-dev",
                            "libyaml-cpp-dev",
                            "libfmt-dev",
                            "libre2-dev",
                            "libssl-dev",
                            "libncurses-dev",
                            "libmaxminddb-dev",
                            "libicu-dev",
                            "pybind11-dev",
                            "python3-dev"};
Args with_packages(Args head) {
  head.insert(head.end(), kBasePackages.begin(), kBasePackages.end());
  return head;
}
const Args kInstall = with_packages({"install", "-y"});

TEST(BootstrapRun, PreparesTheNodeAndIgnoresTheDoctorsVerdict) {
  ScopedProviders scoped;
  Node node;
  const std::string config = (node.work.path() / "etc" / "corvane" / "c.yaml").string();
  const RunResult r = node.run(render_bootstrap_script("ferolin", config));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Corvane bootstrap: ferolin profile\nOptimized for Ferolin Cloud"));
  EXPECT_TRUE(r.out.ends_with("corvane 1.0.0\nBootstrap complete. Next: " + (node.tools.bin() / "corvane").string() +
                              " --config " + config + " test --quick\n"))
      << r.out;
  // The doctor's verdict is said, and the preparation goes on.
  EXPECT_THAT(r.err, HasSubstr("doctor found problems\ncorvane doctor reported a problem (see its report above).\n"));
  EXPECT_EQ(node.args_of("apt-get"), (std::vector<Args>{kUpdate, kInstall}));
  EXPECT_EQ(node.args_of("python3"), (std::vector<Args>{{"-m", "venv", "--system-site-packages", ".venv"}}));
  // The project's own build, installed into the prefix; then the installed program's doctor.
  EXPECT_EQ(node.args_of("cmake"),
            (std::vector<Args>{{"-S", node.work.path().string(), "-B", "build", "-G", "Ninja",
                                "-DCMAKE_BUILD_TYPE=Release", "-DCORVANE_TESTS=OFF", "-DCORVANE_BENCH=OFF"},
                               {"--build", "build", "--target", "corvane", "corvane_http_listener", "corvane_skypilot"},
                               {"--install", "build", "--prefix", node.tools.root().string()}}));
  // The configuration the doctor reads is written from the profile first, where there is none.
  const auto doctor = node.tools.calls("corvane");
  ASSERT_EQ(doctor.size(), 3U);
  EXPECT_EQ(doctor[0].args, (Args{"--version"}));
  EXPECT_EQ(doctor[1].args, (Args{"--config", config, "init", "--provider", "ferolin"}));
  EXPECT_EQ(doctor[2].args, (Args{"--config", config, "doctor", "--json"}));
  const auto doctor_env = doctor[2].env;
  EXPECT_EQ(doctor_env.at("FEROLIN_CLOUD"), "true");
  EXPECT_EQ(doctor_env.at("DEBIAN_FRONTEND"), "noninteractive");
  EXPECT_TRUE(node.tools.calls("sleep").empty());
}

TEST(BootstrapRun, StopsWithoutRootRightsOrDriver) {
  ScopedProviders scoped;
  const std::string script = render_bootstrap_script("orchestrator", "c.yaml");
  {
    // Neither root nor sudo: nothing is installed.
    Node node;
    node.uid(1000);
    const RunResult r = node.run(script);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Need root or sudo to install bootstrap dependencies.\n");
    EXPECT_TRUE(node.tools.calls("apt-get").empty());
  }
  {
    // With sudo, every package command goes through it.
    Node node;
    node.uid(1000);
    node.tools.add_recorder("sudo", {}, "\"$@\"; exit $?");
    const RunResult r = node.run(script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(node.args_of("sudo"),
              (std::vector<Args>{{"apt-get", "update"},
                                 with_packages({"apt-get", "install", "-y"}),
                                 {"cmake", "--install", "build", "--prefix", node.tools.root().string()}}));
  }
  {
    // No driver: stop after the base packages, before any Python work.
    Node node;
    fs::remove(node.tools.bin() / "nvidia-smi");
    const RunResult r = node.run(script);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("nvidia-smi is missing. Install the NVIDIA driver"));
    EXPECT_EQ(node.args_of("apt-get").size(), 2U);
    EXPECT_TRUE(node.tools.calls("python3").empty());
  }
}

// Run where there is no source to build, the script says what it needs and stops before
// anything is installed.
TEST(BootstrapRun, WithoutASourceItStopsFirstSayingWhatItNeeds) {
  ScopedProviders scoped;
  {
    Node node;
    fs::remove(node.work.path() / "CMakeLists.txt");
    const RunResult r = node.run(render_bootstrap_script("ferolin", "c.yaml"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(node.work.path().string() + " is no corvane source checkout"));
    EXPECT_THAT(r.err, HasSubstr("corvane bootstrap ferolin --source GIT-URL-OR-ARCHIVE"));
    EXPECT_TRUE(node.tools.calls("apt-get").empty());
  }
  {
    // Another project's checkout is no source of this one.
    Node node;
    node.work.write("CMakeLists.txt", "project(other VERSION 1.0)\n");
    EXPECT_EQ(node.run(render_bootstrap_script("ferolin", "c.yaml")).exit_code, 1);
    EXPECT_TRUE(node.tools.calls("apt-get").empty());
  }
  {
    Node node;
    const RunResult r =
        node.run(render_bootstrap_script("ferolin", "c.yaml", std::nullopt, {.source = "/srv/missing/corvane.tar.xz"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "This script builds corvane from the source archive /srv/missing/corvane.tar.xz, which is not here: "
              "copy it to this node first.\n");
    EXPECT_TRUE(node.tools.calls("apt-get").empty());
  }
}

// A source given when the script was made is fetched once, with the real git and tar, into
// ./corvane-src (an archive's one top directory is looked into) and built from there.
TEST(BootstrapRun, FetchesTheGivenSourceOnceAndBuildsIt) {
  ScopedProviders scoped;
  if (!environment::command_exists("git") || !environment::command_exists("tar")) GTEST_SKIP() << "needs git and tar";
  TempDir sources("corvane-sources");
  sources.write("tree/corvane-0.2/CMakeLists.txt", kProjectLine);
  sources.write("tree/corvane-0.2/src/CMakeLists.txt", "add_subdirectory(x)\n");
  sources.write("other/CMakeLists.txt", "project(other VERSION 1.0)\n");
  const std::string repo = (sources.path() / "tree" / "corvane-0.2").string();
  const auto made = testing_support::run_bash(
      "set -e\ncd '" + repo +
      "'\ngit init -q . && git add -A && git -c user.name=t -c user.email=t@example.com commit -qm source\n"
      "tar -cf ../../corvane.tar -C .. corvane-0.2\ntar -cf ../../other.tar -C ../../other .\n");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  struct Case {
    std::string source;
    std::string built_from;  // below the working directory
  };
  for (const Case& c : std::vector<Case>{{repo, "corvane-src"},
                                         {(sources.path() / "corvane.tar").string(), "corvane-src/corvane-0.2"}}) {
    SCOPED_TRACE(c.source);
    Node node;
    fs::remove(node.work.path() / "CMakeLists.txt");
    const std::string script = render_bootstrap_script("ferolin", "c.yaml", std::nullopt, {.source = c.source});
    const RunResult first = node.run(script);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string src = (node.work.path() / c.built_from).string();
    EXPECT_TRUE(fs::is_regular_file(node.work.path() / c.built_from / "src" / "CMakeLists.txt"));
    EXPECT_FALSE(fs::exists(node.work.path() / "corvane-src.part"));
    const std::vector<Args> cmake = node.args_of("cmake");
    ASSERT_FALSE(cmake.empty());
    EXPECT_EQ(cmake.front(), (Args{"-S", src, "-B", src + "/build", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                                   "-DCORVANE_TESTS=OFF", "-DCORVANE_BENCH=OFF"}));
    // Run again, the fetched source is used as it is.
    testing_support::write_file(node.work.path() / c.built_from / "kept", "");
    ASSERT_EQ(node.run(script).exit_code, 0);
    EXPECT_TRUE(fs::exists(node.work.path() / c.built_from / "kept"));
  }
  // An archive of something else is said to be no source, and nothing is built.
  Node node;
  fs::remove(node.work.path() / "CMakeLists.txt");
  const RunResult r = node.run(
      render_bootstrap_script("ferolin", "c.yaml", std::nullopt, {.source = (sources.path() / "other.tar").string()}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("No corvane source in " + (node.work.path() / "corvane-src").string()));
  EXPECT_TRUE(node.tools.calls("cmake").empty());
}

TEST(BootstrapRun, PackageWrapperGivesUpAfterEighteenTries) {
  ScopedProviders scoped;
  Node node;
  // Plain logging fakes: 35 calls of the recorder would make this test slow.
  const fs::path log = node.tools.root() / "calls.log";
  node.tools.add("apt-get", "echo \"apt-get $*\" >> '" + log.string() + "'; echo 'Could not get lock' >&2; exit 100");
  node.tools.add("sleep", "echo \"sleep $*\" >> '" + log.string() + "'");
  const RunResult r = node.run(render_bootstrap_script("orchestrator", "c.yaml"));
  EXPECT_EQ(r.exit_code, 1);
  std::string expected = "apt-get update\n";
  for (int i = 0; i < 17; ++i) expected += "sleep 10\napt-get update\n";
  EXPECT_EQ(testing_support::read_file(log), expected);
  EXPECT_THAT(r.err, HasSubstr("retrying in 10s (1/18)..."));
  EXPECT_THAT(r.err, HasSubstr("retrying in 10s (17/18)..."));
  EXPECT_THAT(r.err, Not(HasSubstr("(18/18)")));
  EXPECT_THAT(r.err, HasSubstr("Command failed after 18 attempts: apt-get update\n"));
  EXPECT_TRUE(node.tools.calls("python3").empty());
}

// DCGM installed but its host engine not answering: the engine is started, also while other
// command lines name it (a `tail -f` of its log, the script itself run as `bash -c` text). Only
// a process of that very name is an engine that runs.
TEST(BootstrapRun, StartsTheHostEngineWhateverElseNamesIt) {
  ScopedProviders scoped;
  const TempDir logs{"corvane-engine-log"};
  const fs::path log = logs.write("corvane-nv-hostengine.log", "");
  environment::ChildProcess decoy({"/usr/bin/tail", "-f", log.string()});
  const std::string script = render_bootstrap_script("orchestrator", "c.yaml");
  for (const bool inline_text : {false, true}) {
    SCOPED_TRACE(inline_text ? "bash -c" : "bash FILE");
    Node node;
    node.tools.add_canned("dcgmi", {.err = "Error: unable to connect to host engine\n", .exit_code = 1});
    node.tools.add_recorder("nv-hostengine", {}, "", false);
    fs::create_symlink("/usr/bin/nohup", node.tools.bin() / "nohup");
    // The real pgrep, shown only this test's own children (the decoy and the script's bash): an
    // engine of another run on this host is none of this test's state.
    node.tools.add("pgrep", "exec /usr/bin/pgrep -P " + std::to_string(getpid()) + " \"$@\"");
    ASSERT_EQ(testing_support::run_capture({"/usr/bin/pgrep", "-f", "-P", std::to_string(getpid()), "nv-hostengine"})
                  .exit_code,
              0)
        << "the decoy names the engine on its command line";
    const RunResult r = node.run(script, inline_text);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(testing_support::wait_until([&] { return node.tools.calls("nv-hostengine").size() == 1; },
                                            std::chrono::seconds(10)))
        << "the host engine was not started";
    EXPECT_EQ(node.args_of("sleep"), (std::vector<Args>{{"2"}}));
  }
}

// Without dcgmi and with no DCGM package known: the keyring is fetched, checked and installed,
// then the package that became known is installed.
class KeyringDownload : public testing::Test {
 protected:
  void SetUp() override {
    fs::remove(node.tools.bin() / "dcgmi");
    // apt-cache knows datacenter-gpu-manager once the keyring package was installed.
    const std::string marker = (node.tools.root() / "keyring-installed").string();
    node.tools.add("apt-cache", "[ \"$2\" = datacenter-gpu-manager ] && [ -e '" + marker + "' ]");
    node.tools.add_recorder(
        "dpkg", {}, "cp \"$2\" '" + (node.tools.root() / "installed.deb").string() + "' && : > '" + marker + "'");
    fs::create_symlink("/bin/cp", node.tools.bin() / "cp");
    // wget writes the keyring to the -O file and records where that was.
    node.tools.add_recorder("wget", {},
                            "printf 'keyring package' > \"$3\"; ls -ld \"$(dirname \"$3\")\" > '" +
                                (node.tools.root() / "dir-listing").string() + "'");
    fs::create_symlink("/bin/ls", node.tools.bin() / "ls");
  }

  Node node;
};

TEST_F(KeyringDownload, ChecksumMismatchInstallsNothing) {
  ScopedProviders scoped;
  const RunResult r = node.run(
      render_bootstrap_script("orchestrator", "c.yaml", std::nullopt, {.keyring_sha256 = std::string(64, '0')}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(node.tools.calls("wget").size(), 1U);
  EXPECT_TRUE(node.tools.calls("dpkg").empty());
  EXPECT_THAT(r.out, HasSubstr("Install NVIDIA DCGM from the official NVIDIA repository"));
  EXPECT_EQ(node.args_of("apt-get"), (std::vector<Args>{kUpdate, kInstall}));
}

TEST_F(KeyringDownload, VerifiedKeyringIsInstalledFromAPrivateDirectory) {
  ScopedProviders scoped;
  const auto sum = testing_support::run_bash("printf 'keyring package' | sha256sum");
  const std::string actual = sum.out.substr(0, 64);
  const RunResult r = node.run(render_bootstrap_script("orchestrator", "c.yaml", std::nullopt,
                                                       {.keyring_host = "127.0.0.1:9", .keyring_sha256 = actual}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto wget = node.args_of("wget");
  ASSERT_EQ(wget.size(), 1U);
  EXPECT_EQ(wget[0][3], "https://127.0.0.1:9/compute/cuda/repos/ubuntu2204/x86_64/cuda-keyring_1.1-1_all.deb");
  const std::string file = wget[0][2];
  EXPECT_FALSE(file.starts_with("/tmp/cuda-keyring")) << file;
  const auto dpkg = node.args_of("dpkg");
  ASSERT_EQ(dpkg.size(), 1U);
  EXPECT_EQ(dpkg[0], (Args{"-i", file}));
  EXPECT_EQ(testing_support::read_file(node.tools.root() / "installed.deb"), "keyring package");
  // Only its owner could reach the directory, and it is gone afterwards.
  EXPECT_TRUE(testing_support::read_file(node.tools.root() / "dir-listing").starts_with("drwx------"));
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
  EXPECT_EQ(node.args_of("apt-get"),
            (std::vector<Args>{kUpdate, kInstall, kUpdate, {"install", "-y", "datacenter-gpu-manager"}}));
}

TEST(BootstrapRun, OrchestratorNotesArePrintedNotRun) {
  ScopedProviders scoped;
  Node node;
  node.tools.add_recorder("sky");
  const RunResult r = node.run(render_bootstrap_script("orchestrator", "c.yaml"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n" + bootstrap_testing::kOrchestratorNotes + "\n"));
  EXPECT_TRUE(node.tools.calls("sky").empty());
}

}  // namespace
}  // namespace corvane::bootstrap::script_run_test
